#pragma once
#include <chrono>
#include <cstddef>
#include <string>

namespace zemtally {

// Prints one line on standard output and flushes it at once, so that lines from several
// threads never interleave and a reader on a pipe sees them as they happen. While a log file
// is open (start_log_file), the same line goes there too, after the local time.
void log_line(const std::string& line);

// The log file of the running agent: $XDG_STATE_HOME/zemtally/agent.log (by default
// ~/.local/state/zemtally/agent.log), on Windows %LOCALAPPDATA%\zemtally\logs\agent.log.
std::string default_log_path();

// Into the log file only, when one is open (an error the caller prints on the error stream).
void log_file_line(const std::string& line);

// Where the log file is at most this large; the older lines are kept in one file beside it
// ("agent.log.1"), so the two together hold at most twice this.
inline constexpr std::size_t LOG_MAX_BYTES = 1024 * 1024;

// From now on log_line also appends its lines to `path`, in a folder and a file private to the
// user. The writing is the log's own thread's: a slow or stalled disk never holds up the
// caller (lines that do not fit the queue meanwhile are dropped, and counted in the file once
// it takes lines again), and a file that cannot be written stops nothing. For one process at a
// time: the running agent, which holds the single-instance lock.
void start_log_file(const std::string& path, std::size_t max_bytes = LOG_MAX_BYTES);

// Writes out what is queued, waiting at most `wait` for the disk, and closes the file. Lines
// after it go to standard output only.
void stop_log_file(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// A text that is never written as it is (the API token): each occurrence reads "***" in every
// line, on standard output and in the file. Texts shorter than 4 characters are not taken.
void add_log_secret(const std::string& secret);

// A line as log_line writes it: the secrets masked, and the user name and password of any
// web address ("https://user:pass@host") masked.
std::string log_masked(const std::string& line);

}  // namespace zemtally
