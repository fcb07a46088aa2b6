#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testutil {

// One request as the fake server received it.
struct HttpRequest {
  std::string method;   // "GET"
  std::string target;   // as sent, query included
  std::string path;     // target without the query
  std::string version;  // "HTTP/1.1"
  // Header lines in order: names as sent, values with the blanks after the colon removed (the
  // rest kept, trailing blanks too).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head;  // request line and header lines byte for byte, the empty line included
  std::string body;  // byte for byte
  // Status of the complete answer the server sent (set just before sending it); 0 when it sent
  // none: a reset, a stall, raw bytes, or no answer yet.
  int status = 0;
  // The body of that answer (at most 64 KiB of it).
  std::string answer;

  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

// What the server does with a scripted request. Built answers carry Content-Type (unless
// content_type is empty), Content-Length and "Connection: close", then `headers`, then `body`.
struct Reply {
  int status = 200;
  std::string body = "{}";
  std::optional<std::string> content_type = std::string("application/json");
  std::vector<std::pair<std::string, std::string>> headers;
  double delay = 0;                   // seconds to wait before sending anything
  std::optional<size_t> stall_after;  // send only this many bytes of the answer, then
  double stall = 0;                   // wait this long and close the connection
  double trickle = 0;                 // send the body one byte at a time, this many seconds apart
  bool trickle_all = false;           // trickle the whole answer, status line included
  bool reset = false;                 // abort the connection with a TCP reset, sending nothing
  std::optional<size_t> reset_after;  // send only this many bytes of the answer, then a reset
  std::optional<std::string> raw;     // bytes sent instead of a built answer
  // A body of `body` repeated: this many bytes with their Content-Length, or without end
  // (chunked) when SIZE_MAX. Sent as fast as the client reads; the status is not recorded.
  std::optional<size_t> stream;

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body, std::string content_type = "text/html");
  static Reply redirect(int status, std::string location);
  static Reply reset_connection();
  static Reply streamed(std::string unit, size_t bytes = SIZE_MAX);
};

// Login credentials; `token` is what login hands out and what the other endpoints require
// (an empty token accepts any Authorization header).
struct Account {
  std::string username = "alice";
  std::string password = "secret";
  std::string token = "test-token";
  std::string name = "Alice Example";
};

// A stand-in tracking server: a Python process (scripts/standin_server.py, the same one that
// scripts/run.sh starts for trying the agent) listening on 127.0.0.1 with an ephemeral port,
// over HTTP or over HTTPS with a fresh certificate signed by a fresh authority of its own
// (trusted by nobody unless a test names it, as a company's own authority would be). It
// serves many connections at once (its own answers keep an HTTP/1.1 connection open for the
// next request; scripted ones close it), and records every request byte for byte.
//
// Without a script it answers the agent's endpoints from its state: GET /api/v1/ping the
// policy (the built-in {"user", "name", "role", "company"} object or set_policy's text; an
// object gets "private_active", "private_allowed" and "server_time" unless it has them);
// POST /api/v1/activities and /api/v1/screenshots accept; GET/POST /api/v1/private read and
// switch the Private Time flag (a switch is ignored while not allowed); POST
// /api/v1/agent/login checks the account. A wrong token gives 401 {"error": ...}. Paths may
// carry a prefix before /api/v1/. Methods throw std::runtime_error when the server fails.
class FakeServer {
 public:
  explicit FakeServer(bool https = false);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string url() const;                             // "http://127.0.0.1:PORT"
  std::string url_with_host(std::string_view host) const;  // same port, another host name
  const std::string& cert_path() const { return cert_; }   // HTTPS: the certificate (PEM)
  const std::string& ca_path() const { return ca_; }       // HTTPS: its authority (PEM)
  const std::string& key_path() const { return key_; }     // HTTPS: the certificate's key

  void set_account(const Account& account);
  void set_policy(const std::string& json_text);  // any JSON text
  void set_private(bool active, bool allowed);
  bool private_active();

  // The next `times` requests with this method and path (empty: any; the path from /api/v1/
  // on, or as sent) get `reply`; -1 means all of them. Scripts are tried in the order given.
  void script(const std::string& method, const std::string& path, const Reply& reply,
              int times = 1);
  // The same for requests whose body holds `contains` (when not empty) and is longer than
  // `larger_than` bytes (when given; a proxy's limit on bodies, as nginx's 413).
  void script_when(const std::string& method, const std::string& path, const Reply& reply,
                   int times, const std::string& contains,
                   std::optional<size_t> larger_than = std::nullopt);

  // Recorded requests in arrival order; with a path, only those whose path (query removed)
  // equals it.
  std::vector<HttpRequest> requests();
  std::vector<HttpRequest> requests(std::string_view path);
  // Waits until at least `count` requests for `path` arrived; false on time-out.
  bool wait_requests(std::string_view path, size_t count, std::chrono::milliseconds timeout);
  void clear_requests();
  // The recorded requests, forgotten in the same step (nothing arriving meanwhile is lost).
  std::vector<HttpRequest> take_requests();

  // Forgets every script.
  void unscript();
  // While down, every connection is reset as soon as it is accepted, nothing read.
  void set_down(bool down);
  // Connections accepted since the start.
  int64_t connections();

  // The server's process (for its CPU time).
  int pid() const { return pid_; }

  // A loopback port where nothing listens (connections are refused).
  static int unused_port();

 private:
  std::string command(const std::string& json_line);

  std::mutex mu_;
  int pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  std::string pending_;
  int port_ = 0;
  bool https_ = false;
  std::string cert_;
  std::string key_;
  std::string ca_;
};

}  // namespace testutil
