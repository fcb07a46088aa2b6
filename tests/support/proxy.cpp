/*
 * Runs two kinds of test proxy as child processes. FakeProxy spawns a Python script with its stdin
 * and stdout on pipes and reads a JSON greeting that carries its port. It then drives the script
 * with one JSON command per line, and command() reads one JSON reply line for each. TinyProxy
 * writes a tinyproxy configuration for a freshly chosen port, starts tinyproxy in the foreground
 * and polls until the port accepts connections. When tinyproxy exits first, it retries with
 * another port. Both stop their process on destruction through end_process.
 */
#include "proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "fake_server.h"

extern char** environ;

namespace testutil {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Copies the arguments so that data() yields the writable char* that posix_spawnp's argv needs;
// the copy must outlive the call. The program is looked up on PATH with the current environment,
// and a nonzero result becomes a runtime_error naming it.
pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* fa) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], fa, nullptr, argv.data(), environ);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Sends sig, then polls waitpid without blocking every 20 ms for up to 100 tries (about 2 s). If
// the child is still there it gets SIGKILL and a blocking reap. Signal 0 only probes, so
// FakeProxy's destructor ends its child by closing the pipe. pid becomes -1, so a second call
// returns at once.
void end_process(int& pid, int sig) {
  if (pid <= 0) return;
  int st = 0;
  ::kill(pid, sig);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  pid = -1;
}

// Readiness probe: true once a blocking TCP connect to the loopback port succeeds. The socket is
// closed either way.
bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// ---- FakeProxy ----------------------------------------------------------------------------

const char* FakeProxy::name(Mode m) {
  // The words the Python proxy's mode command takes; the final return covers values outside the
  // enum.
  switch (m) {
    case Mode::Tunnel: return "tunnel";
    case Mode::Auth: return "auth";
    case Mode::Forbid: return "forbid";
    case Mode::Reset: return "reset";
    case Mode::EstablishedReset: return "established-reset";
    case Mode::EstablishedSilent: return "established-silent";
    case Mode::Silent: return "silent";
  }
  return "tunnel";
}

// TLS is on exactly when a certificate path is given. SIGPIPE is ignored process-wide, so a write
// to a proxy that died fails in command() instead of killing the test.
FakeProxy::FakeProxy(Mode mode, const std::string& tls_cert, const std::string& tls_key)
    : tls_(!tls_cert.empty()) {
  ::signal(SIGPIPE, SIG_IGN);
  // `in` carries commands to the child's stdin and `out` carries its stdout back. O_CLOEXEC keeps
  // the parent's ends out of the child, and dup2 gives the child inheritable copies on 0 and 1.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("fake proxy: pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // -u keeps Python's stdout unbuffered, so each reply line reaches the pipe as soon as it is
  // printed.
  std::vector<std::string> args = {
      ZEMTALLY_PYTHON3, "-u", std::string(ZEMTALLY_SOURCE_DIR) + "/tests/support/fake_proxy.py"};
  if (tls_) args.insert(args.end(), {"--tls", tls_cert, tls_key});
  try {
    pid_ = spawn(args, &fa);
  } catch (...) {
    posix_spawn_file_actions_destroy(&fa);
    throw;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed here, EOF on out_fd_ means the proxy exited, and closing in_fd_
  // is the only stop signal it gets.
  in_fd_ = in[1];
  out_fd_ = out[0];
  // The empty command writes nothing and just reads the greeting. The proxy starts out tunnelling,
  // so only other modes need a mode command.
  port_ = json::parse(command("")).at("port").get<int>();
  if (mode != Mode::Tunnel) set_mode(mode);
}

FakeProxy::~FakeProxy() {
  if (in_fd_ >= 0) ::close(in_fd_);  // the proxy ends when its input closes
  end_process(pid_, 0);
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string FakeProxy::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Sends one command line (none for the greeting) and returns the reply line.
std::string FakeProxy::command(const std::string& line) {
  // An empty line only reads. pending_ keeps any bytes after the first newline for the next call,
  // so replies that arrive in one chunk are not lost.
  if (!line.empty()) {
    std::string data = line + "\n";
    if (::write(in_fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      throw std::runtime_error("fake proxy: it has gone away");
  }
  // One 20 s deadline covers the whole reply. A poll timeout or interruption loops back to recheck
  // it, and a read of 0 or less means the proxy is gone.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  size_t nl;
  while ((nl = pending_.find('\n')) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("fake proxy: no answer");
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("fake proxy: it has gone away");
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string reply = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  // A real command's reply must carry "ok": true, otherwise its text becomes the exception. The
  // greeting is returned unchecked.
  if (!line.empty() && !json::parse(reply).value("ok", false))
    throw std::runtime_error("fake proxy: " + reply);
  return reply;
}

void FakeProxy::set_mode(Mode mode) {
  command(json{{"cmd", "mode"}, {"mode", name(mode)}}.dump());
}

std::vector<std::string> FakeProxy::requests() {
  return json::parse(command(json{{"cmd", "requests"}}.dump()))
      .at("requests")
      .get<std::vector<std::string>>();
}

// ---- TinyProxy ----------------------------------------------------------------------------

TinyProxy::TinyProxy(Options opt) {
  // tinyproxy takes a fixed port: take a free one, and another when it was taken meanwhile.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    // The port is only free now; tinyproxy binds it later and may find it taken, which the
    // surrounding retry loop handles.
    port_ = FakeServer::unused_port();
    std::string conf = "Port " + std::to_string(port_) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Allow 127.0.0.1\n"
                       "Timeout 60\n"
                       "MaxClients 64\n"
                       "LogLevel Info\n"
                       "LogFile \"" + (dir_ / "tinyproxy.log").string() + "\"\n"
                       "DisableViaHeader Yes\n";
    if (opt.basic_auth) conf += "BasicAuth corp-user corp-password\n";
    if (opt.connect_443_only) conf += "ConnectPort 443\n";
    const std::string conf_path = (dir_ / "tinyproxy.conf").string();
    write_file(conf_path, conf);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin comes from /dev/null; stdout and stderr are appended to tinyproxy.out, which the final
    // error quotes.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = (dir_ / "tinyproxy.out").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    try {
      pid_ = spawn({"tinyproxy", "-d", "-c", conf_path}, &fa);
    } catch (...) {
      posix_spawn_file_actions_destroy(&fa);
      throw std::runtime_error("cannot start tinyproxy (is it installed?)");
    }
    posix_spawn_file_actions_destroy(&fa);
    // Up to 10 s per attempt. A listening port returns at once. If tinyproxy exits first, it is
    // reaped here and the attempt ends early.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;  // it ended: the port was taken, most likely
        break;
      }
      if (accepts_connections(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Reached on exit or on timeout. end_process always leaves pid_ at -1, so the loop tries a new
    // port until five attempts are used.
    end_process(pid_, SIGTERM);
  }
  throw std::runtime_error("tinyproxy did not start: " + read_file(dir_ / "tinyproxy.out"));
}

TinyProxy::~TinyProxy() { end_process(pid_, SIGTERM); }

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Any exception while reading, for example before tinyproxy has written a log, yields an empty
// string.
std::string TinyProxy::log() const {
  try {
    return read_file(dir_ / "tinyproxy.log");
  } catch (...) {
    return "";
  }
}

}  // namespace testutil
