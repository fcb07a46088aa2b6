#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one runner of external programs: no shell, an argument vector, a bounded wait.
namespace zemtally::process {

// The longest any one tool run may take.
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{1000};

enum class Outcome {
  not_started,  // not found, not executable, or the system refused to start it
  exited,       // ran to its end; `status` is its exit status
  signaled,     // ended by a signal of its own
  timed_out,    // still running at the time-out: killed and reaped
};

struct Result {
  Outcome outcome = Outcome::not_started;
  int status = -1;
  // Standard output as valid UTF-8 with line endings normalised to "\n".
  std::string out;
};

// Where `name` is found as an executable regular file on PATH (a name with a
// slash is taken as it is). Nothing when it is not there.
std::optional<std::string> find_program(std::string_view name);

// Starts argv[0] (looked up on PATH) with argv, standard input from /dev/null,
// standard output captured and standard error discarded, and waits at most
// `timeout`. A child still running then is killed with its process group and
// reaped, so no zombie is left behind.
Result run(const std::vector<std::string>& argv,
           std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// The output of a run that exited with status 0 within the time-out; nothing otherwise.
std::optional<std::string> run_output(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// Starts argv[0] without waiting for it; its output is discarded. A background
// thread reaps it when it ends, whatever it does. False when it could not be started.
bool start_detached(const std::vector<std::string>& argv);

// "\r\n" and lone "\r" become "\n"; invalid UTF-8 bytes become U+FFFD.
std::string decode_output(std::string_view bytes);

}  // namespace zemtally::process
