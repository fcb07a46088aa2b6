#pragma once
// The desktop sessions' tests ask the session probe (one LinuxBackend for the life of the
// process, as in the agent) a command a line, each answer closed by a numbered mark.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil.h"

namespace testutil {

class SessionProbe {
 public:
  SessionProbe(std::vector<std::string> argv, const ProcOptions& o) : child_(std::move(argv), o) {}

  std::string ask(const std::string& cmd, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    ++seq_;
    child_.write_stdin(cmd + "\nmark " + std::to_string(seq_) + "\n");
    std::string marker = "@" + std::to_string(seq_) + "\n";
    const std::string& out = child_.read_until(marker, timeout);
    size_t end = out.find(marker);
    if (end == std::string::npos) return "<no answer>";
    std::string answer = out.substr(begin_, end - begin_);
    begin_ = end + marker.size();
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  nlohmann::json window() { return nlohmann::json::parse(ask("window"), nullptr, false); }
  double idle() { return std::stod(ask("idle")); }
  int pid() const { return child_.pid(); }

 private:
  Child child_;
  int seq_ = 0;
  size_t begin_ = 0;
};

}  // namespace testutil
