#pragma once
// One HTTP request on the wire, below the client: the client forms the requests, follows
// redirects within the origin and judges the answers; a transport sends one request and brings
// back the answer's status, Retry-After, redirect target and body, or the cause of a failure in
// words. libcurl on Linux and macOS (curl_transport.cpp), WinHTTP on Windows
// (winhttp_transport.cpp): exactly one of them is linked.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sync/client.h"

namespace zemtally::sync::transport {

using Clock = std::chrono::steady_clock;

// Which answers are read beyond their headers.
// On2xxOr4xx: also the words of a refusal (an upload's), which are short.
enum class Body { Never, On2xx, On2xxOr4xx, Always };

struct Request {
  bool post = false;
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines, without Authorization
  std::optional<std::string> auth;   // the Authorization header line, while it may be sent
  std::string body;
  // The client's, see set_deadline, and for a linked copy its original's.
  const std::atomic<int64_t>* deadline = nullptr;
  const std::atomic<int64_t>* parent_deadline = nullptr;
  double limit = 60.0;             // seconds for the whole request
  KeptConnection* kept = nullptr;  // the connection to reuse, if any
};

struct Response {
  bool answered = false;  // false: transport failure, see error
  long status = 0;
  std::string body;
  std::string error;
  std::optional<std::string> redirect;  // a redirect answer's target, absolute
  std::string retry_after;              // the answer's Retry-After header, as sent
};

// Scheme, host and port (default port filled in) of an absolute URL, scheme and host in lower
// case; nullopt when it cannot be parsed.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// --- Provided by the transport ---

// The origin as the transport's own URL parser sees it, so that what is compared is what the
// transport connects to.
std::optional<Origin> origin_of(const std::string& url);

// Sends `req` to `url` once (no redirect followed) and waits for the answer's headers, and for
// its body when `want` says so. `timeout` bounds connecting and each wait for data; the answer
// ends by `limit` (the whole exchange's) and by the request's deadlines. With `follow` a
// redirect answer's body is read and its target given. Bodies beyond MAX_ANSWER_BYTES and
// headers beyond MAX_HEADER_BYTES are failures.
Response perform(const Request& req, const std::string& url, double timeout, Body want,
                 bool follow, Clock::time_point limit);

// --- Shared by the transports (client.cpp) ---

bool past(const Request& req);
bool is_2xx(long status);
bool is_redirect(long status);
std::string host_of(const std::string& url);
std::string seconds_text(double s);
// The failure texts that do not depend on the transport.
std::string cut_off_text();
std::string too_large_text(const std::string& url, bool headers);
std::string too_long_text(const std::string& url, double limit);
std::string stalled_text(const std::string& url, double timeout);
std::string connect_timeout_text(const std::string& url, double timeout);
std::string refused_text(const std::string& url);
std::string not_found_text(const std::string& url);
std::string not_trusted_text(const std::string& url, const std::string& detail);
std::string wrong_name_text(const std::string& url);
std::string expired_text(const std::string& url);
std::string handshake_text(const std::string& url, const std::string& detail);
std::string closed_text(const std::string& url);
std::string broke_text(const std::string& url, const std::string& detail);
std::string not_http_text(const std::string& url);

}  // namespace zemtally::sync::transport
