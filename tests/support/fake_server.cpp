#include "fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

// Declared here so that posix_spawn can hand the test's own environment to the child.
extern char** environ;

namespace testutil {

namespace {

using nlohmann::json;

// Each byte becomes two lowercase hex digits, high nibble first, so "A" (0x41) gives "41" and the
// output is exactly twice the input's length.
std::string to_hex(std::string_view s) {
  static const char H[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(H[c >> 4]);
    out.push_back(H[c & 15]);
  }
  return out;
}

// Expects lowercase digits as to_hex writes them. The loop needs i + 1 < size, so an odd trailing
// digit is dropped: "414" decodes to "A".
std::string from_hex(std::string_view h) {
  auto v = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10; };
  std::string out;
  out.reserve(h.size() / 2);
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(v(h[i]) * 16 + v(h[i + 1])));
  return out;
}

// Compares byte by byte after std::tolower, and the length check comes first: "Host" and "host"
// match, while "Host" and "Hosts" fail without any scan.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// next_line advances pos through head, strips a trailing CR so that both CRLF and bare LF work,
// and returns nullopt once no newline is left, so a last line without a newline is never parsed.
// Worked example, "GET /a?b=1 HTTP/1.1": a=3 and b=10, giving method "GET", target substr(4, 6) =
// "/a?b=1", version "HTTP/1.1" and path "/a".
HttpRequest parse_request(std::string head, std::string body) {
  HttpRequest r;
  r.head = std::move(head);
  r.body = std::move(body);
  size_t pos = 0;
  auto next_line = [&]() -> std::optional<std::string> {
    size_t e = r.head.find('\n', pos);
    if (e == std::string::npos) return std::nullopt;
    std::string line = r.head.substr(pos, e - pos);
    pos = e + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  if (auto first = next_line()) {
    // Without a first space, the second search starts at npos and also yields npos, so the whole
    // line becomes both method and target, and version stays empty.
    size_t a = first->find(' '), b = first->find(' ', a == std::string::npos ? a : a + 1);
    r.method = first->substr(0, a);
    if (a != std::string::npos) r.target = first->substr(a + 1, b == std::string::npos ? b : b - a - 1);
    if (b != std::string::npos) r.version = first->substr(b + 1);
    // With no '?', find returns npos and substr keeps the whole target.
    r.path = r.target.substr(0, r.target.find('?'));
  }
  while (auto line = next_line()) {
    // The empty line ends the headers; nothing after it in head is read.
    if (line->empty()) break;
    size_t colon = line->find(':');
    // Lines without a colon are skipped rather than treated as errors.
    if (colon == std::string::npos) continue;
    // The value starts at the first non-blank after the colon and keeps any trailing blanks; a
    // value that is all blanks becomes "".
    size_t v = line->find_first_not_of(" \t", colon + 1);
    r.headers.emplace_back(line->substr(0, colon), v == std::string::npos ? "" : line->substr(v));
  }
  return r;
}

// Always writes the fields every reply has, and leaves the optional ones out when unset so the
// script sees them as absent. content_type is the exception: it is sent as an explicit null, which
// the header describes as sending no Content-Type.
json reply_json(const Reply& r) {
  json j = {{"status", r.status}, {"body", to_hex(r.body)}, {"delay", r.delay},
            {"stall", r.stall}, {"trickle", r.trickle}, {"trickle_all", r.trickle_all},
            {"reset", r.reset}};
  j["content_type"] = r.content_type ? json(*r.content_type) : json(nullptr);
  j["headers"] = json::array();
  // Each header becomes a [name, value] pair, so order and duplicate names are preserved.
  for (const auto& [n, v] : r.headers) j["headers"].push_back({n, v});
  if (r.stall_after) j["stall_after"] = *r.stall_after;
  if (r.reset_after) j["reset_after"] = *r.reset_after;
  if (r.raw) j["raw"] = to_hex(*r.raw);
  if (r.stream)
    j["stream"] = {{"bytes", *r.stream == SIZE_MAX ? json(nullptr) : json(*r.stream)}};
  return j;
}

}  // namespace

// Scans in order and returns the first match, so later headers with the same name are never
// returned.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Keeps the default content_type of "application/json".
Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Clears content_type and empties the body, so the answer carries only the built headers plus
// Location.
Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.body = "";
  r.content_type.reset();
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The body holds the unit that gets repeated; the status stays at the default 200.
Reply Reply::streamed(std::string unit, size_t bytes) {
  Reply r;
  r.body = std::move(unit);
  r.stream = bytes;
  return r;
}

Reply Reply::reset_connection() {
  Reply r;
  r.reset = true;
  return r;
}

// SIGPIPE is ignored so that writing to an exited server makes write fail, which command() turns
// into an exception, instead of killing the test process.
FakeServer::FakeServer(bool https) : https_(https) {
  ::signal(SIGPIPE, SIG_IGN);
  // in carries commands to the child's stdin and out carries its stdout back. O_CLOEXEC keeps
  // these ends out of other spawned processes, and the dup2 copies onto 0 and 1 drop that flag, so
  // the child still receives them.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("fake server: pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Python's -u keeps the script's stdout unbuffered, so each reply line reaches the pipe as soon
  // as it is printed.
  std::vector<std::string> args = {ZEMTALLY_PYTHON3, "-u",
                                   std::string(ZEMTALLY_SOURCE_DIR) + "/scripts/standin_server.py"};
  if (https) args.push_back("--https");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only the write end of in and the read end of out. Closing the child's ends is
  // what lets read() return end-of-file once the child exits.
  in_fd_ = in[1];
  out_fd_ = out[0];
  // rc is posix_spawn's own error number; errno is not set here.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("fake server: cannot start " + args[0]);
  }
  // An empty command sends nothing and only reads the greeting, without the "ok" check. "port" and
  // "cert" must be present (at() throws otherwise), though cert may be a non-string, while "key"
  // and "ca" may be missing entirely.
  json hello = json::parse(command(""));
  port_ = hello.at("port").get<int>();
  if (hello.at("cert").is_string()) cert_ = hello["cert"].get<std::string>();
  if (hello.value("key", json()).is_string()) key_ = hello["key"].get<std::string>();
  if (hello.value("ca", json()).is_string()) ca_ = hello["ca"].get<std::string>();
}

// Closing in_fd_ gives the script end-of-file. It then gets 100 checks 20 ms apart, about 2 s, to
// exit on its own before SIGKILL and a blocking waitpid, which reaps it in either case.
FakeServer::~FakeServer() {
  if (in_fd_ >= 0) ::close(in_fd_);  // the server ends when its input closes
  if (pid_ > 0) {
    int st = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Sends one command line (none for the greeting) and returns the reply line.
std::string FakeServer::command(const std::string& line) {
  // The lock covers both the write and the read, so concurrent callers cannot interleave commands
  // or take each other's reply lines.
  std::lock_guard<std::mutex> lock(mu_);
  if (!line.empty()) {
    // The newline ends the command; the loop continues after partial writes.
    std::string data = line + "\n";
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(in_fd_, data.data() + off, data.size() - off);
      // A failed write here, with SIGPIPE ignored, means the child's end of the pipe is closed.
      if (n <= 0) throw std::runtime_error("fake server: it has gone away");
      off += static_cast<size_t>(n);
    }
  }
  // A whole reply may already be waiting in pending_, in which case nothing is read. Otherwise a
  // complete line must arrive within 20 s in total across all reads.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t nl;
  while ((nl = pending_.find('\n')) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("fake server: no answer");
    pollfd p{out_fd_, POLLIN, 0};
    // A poll time-out or interruption just loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // A read of zero bytes is end-of-file: the script has exited.
    if (n <= 0) throw std::runtime_error("fake server: it has gone away");
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string reply = pending_.substr(0, nl);
  // Bytes after the newline stay in pending_ for the next call.
  pending_.erase(0, nl + 1);
  // Real commands need "ok": true in the reply; otherwise the call throws with the reply's "error"
  // text, or with "failed" when it has none.
  if (!line.empty()) {
    json j = json::parse(reply);
    if (!j.value("ok", false))
      throw std::runtime_error("fake server: " + j.value("error", std::string("failed")));
  }
  return reply;
}

std::string FakeServer::url() const { return url_with_host("127.0.0.1"); }

std::string FakeServer::url_with_host(std::string_view host) const {
  return std::string(https_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_);
}

void FakeServer::set_account(const Account& a) {
  command(json{{"cmd", "account"}, {"username", a.username}, {"password", a.password},
               {"token", a.token}, {"name", a.name}}
              .dump());
}

void FakeServer::set_policy(const std::string& json_text) {
  // The text is hex-encoded, so any bytes, even text that is not valid JSON, reach the script
  // unchanged.
  command(json{{"cmd", "policy"}, {"policy", to_hex(json_text)}}.dump());
}

void FakeServer::set_private(bool active, bool allowed) {
  command(json{{"cmd", "private"}, {"active", active}, {"allowed", allowed}}.dump());
}

bool FakeServer::private_active() {
  // Throws if the state reply has no "active" field.
  return json::parse(command(json{{"cmd", "state"}}.dump())).at("active").get<bool>();
}

void FakeServer::unscript() { command(json{{"cmd", "unscript"}}.dump()); }

void FakeServer::set_down(bool down) { command(json{{"cmd", "down"}, {"on", down}}.dump()); }

int64_t FakeServer::connections() {
  return json::parse(command(json{{"cmd", "received"}}.dump())).at("connections").get<int64_t>();
}

void FakeServer::script(const std::string& method, const std::string& path, const Reply& reply,
                        int times) {
  json j = {{"cmd", "script"}, {"times", times}, {"reply", reply_json(reply)}};
  // An empty method or path is sent as null, which the header defines as matching any.
  j["method"] = method.empty() ? json(nullptr) : json(method);
  j["path"] = path.empty() ? json(nullptr) : json(path);
  command(j.dump());
}

void FakeServer::script_when(const std::string& method, const std::string& path,
                             const Reply& reply, int times, const std::string& contains,
                             std::optional<size_t> larger_than) {
  json j = {{"cmd", "script"}, {"times", times}, {"reply", reply_json(reply)}};
  j["method"] = method.empty() ? json(nullptr) : json(method);
  j["path"] = path.empty() ? json(nullptr) : json(path);
  // Only non-empty match text is sent, hex-encoded; larger_than is left out when not given.
  if (!contains.empty()) j["contains"] = to_hex(contains);
  if (larger_than) j["larger_than"] = *larger_than;
  command(j.dump());
}

namespace {
// Each record's hex head and body are decoded, then parsed. "status" and "answer" may be missing,
// in which case they default to 0 and empty.
std::vector<HttpRequest> parse_requests(const std::string& answer) {
  json j = json::parse(answer);
  std::vector<HttpRequest> out;
  for (const auto& r : j.at("requests")) {
    out.push_back(parse_request(from_hex(r.at("head").get<std::string>()),
                                from_hex(r.at("body").get<std::string>())));
    out.back().status = r.value("status", 0);
    out.back().answer = from_hex(r.value("answer", std::string()));
  }
  return out;
}
}  // namespace

std::vector<HttpRequest> FakeServer::requests() {
  return parse_requests(command(json{{"cmd", "requests"}}.dump()));
}

std::vector<HttpRequest> FakeServer::take_requests() {
  return parse_requests(command(json{{"cmd", "take"}}.dump()));
}

// Fetches every recorded request and filters locally by exact path, with the query already removed
// by parse_request.
std::vector<HttpRequest> FakeServer::requests(std::string_view path) {
  std::vector<HttpRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

// The count is checked before the deadline, so a count already reached returns true even with a
// zero timeout. It then polls every 25 ms, each time fetching the whole record.
bool FakeServer::wait_requests(std::string_view path, size_t count,
                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (requests(path).size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

void FakeServer::clear_requests() { command(json{{"cmd", "clear"}}.dump()); }

// Binding to port 0 on loopback lets the kernel choose a free port, and getsockname reads it back.
// The socket is closed without ever calling listen().
int FakeServer::unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("unused_port: no socket");
  int port = ntohs(a.sin_port);
  ::close(fd);  // bound but never listening: nothing answers there
  return port;
}

}  // namespace testutil
