// Drives the server client through its requests, one step per pair of arguments, and prints one
// JSON line per step: {"step", "ok", "error", "answer"}. Built for Windows (WinHTTP, run under
// Wine) and for Linux (libcurl) from this one source, so that the stand-in server sees both
// builds send the same input; scripts/check-windows-client.sh judges the lines and what the
// stand-in recorded.
//
//   client_check TOKEN STEP ARG [STEP ARG]...
//
// Each line also says how many seconds the step took; a failed ping's answer is the status and
// Retry-After the client noted.
// Steps: ping URL, private URL, activities URL, screenshot URL, kept URL (two pings and an upload
// over one kept connection), deadline URL (a ping cut off by a deadline 2 s on), login URL,
// trust PEM-FILE (Windows: adds the certificate authority to the user's Root store).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/json_writer.h"
#include "sync/client.h"

#ifdef _WIN32
#include "../trust_root.h"
#endif

namespace {

using zemtally::sync::Json;
using zemtally::sync::ServerClient;

std::chrono::steady_clock::time_point step_start;

void report(const std::string& step, bool ok, const std::string& error, const Json& answer) {
  Json line = Json::object();
  line["seconds"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - step_start).count();
  line["step"] = step;
  line["ok"] = ok;
  line["error"] = error;
  line["answer"] = answer;
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

// The same input on every platform: non-ASCII text, and image bytes with every byte value.
std::vector<Json> activities() {
  Json a = Json::object();
  a["app"] = "editor";
  a["title"] = "Grüße – ☃ \"quoted\"";
  a["start"] = 1700000000.5;
  a["duration"] = 61;
  Json b = a;
  b["app"] = "terminal";
  b["title"] = "";
  return {a, b};
}

std::string image_bytes() {
  std::string s;
  for (int round = 0; round < 300; ++round)
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>((i * 7 + round) & 0xff));
  return s;
}

zemtally::sync::ShotMeta shot_meta() {
  return {{"taken_at", "1700000000"}, {"app", "editor"}, {"title", "Grüße ☃"}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: client_check TOKEN STEP ARG [STEP ARG]...\n");
    return 2;
  }
  const std::string token = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string step = argv[i], arg = argv[i + 1];
    step_start = std::chrono::steady_clock::now();
    try {
      if (step == "trust") {
#ifdef _WIN32
        std::string error = zemtally::windows_checks::trust_root(arg);
        report(step, error.empty(), error, nullptr);
#else
        report(step, true, "", nullptr);  // the Linux peer trusts through SSL_CERT_FILE
#endif
        continue;
      }
      ServerClient c(arg, token, 5.0);
      c.request_limit = 20.0;
      if (step == "ping") {
        auto got = c.ping();
        Json answer = got ? *got : Json();
        if (!got) {
          // What the schedule is told about a failure.
          auto f = c.last_failure();
          answer = Json::object();
          answer["status"] = f.status;
          answer["retry_after"] = f.retry_after ? Json(*f.retry_after) : Json();
        }
        report(step, got.has_value(), c.last_error(), answer);
      } else if (step == "activities") {
        bool ok = c.post_activities(activities());
        report(step, ok, c.last_error(), nullptr);
      } else if (step == "screenshot") {
        bool ok = c.post_screenshot(image_bytes(), shot_meta());
        report(step, ok, c.last_error(), nullptr);
      } else if (step == "kept") {
        ServerClient k = c.with_kept_connection();
        bool ok = k.ping().has_value();
        ok = k.ping().has_value() && ok;
        ok = k.post_activities(activities()) && ok;
        report(step, ok, k.last_error(), nullptr);
      } else if (step == "private") {
        auto got = c.get_private();
        report(step, got.has_value(), c.last_error(), got ? *got : Json());
      } else if (step == "deadline") {
        c.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        auto got = c.ping();
        report(step, got.has_value(), c.last_error(), got ? *got : Json());
      } else if (step == "login") {
        Json got = c.login("demo", "pässword");
        report(step, !got.contains("ok") || got["ok"] != false, c.last_error(), got);
      } else {
        report(step, false, "unknown step", nullptr);
      }
    } catch (const std::exception& e) {
      report(step, false, std::string("exception: ") + e.what(), nullptr);
    }
  }
  return 0;
}
