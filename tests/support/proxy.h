#pragma once
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

// A stand-in HTTP proxy on 127.0.0.1 with an ephemeral port (a Python process,
// tests/support/fake_proxy.py) that tunnels CONNECT requests or misbehaves as its mode says.
// Methods throw std::runtime_error when the proxy fails.
class FakeProxy {
 public:
  enum class Mode {
    Tunnel,             // "200 Connection established", then relays both ways
    Auth,               // 407 Proxy Authentication Required
    Forbid,             // 403: the proxy refuses the CONNECT
    Reset,              // a TCP reset instead of an answer
    EstablishedReset,   // "200 Connection established", then a reset before any byte moves
    EstablishedSilent,  // "200 Connection established", then silence
    Silent,             // no answer at all
  };
  static const char* name(Mode m);

  // With a certificate and its key (PEM files), it speaks TLS to its clients.
  explicit FakeProxy(Mode mode = Mode::Tunnel, const std::string& tls_cert = "",
                     const std::string& tls_key = "");
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT", or https:// with TLS
  void set_mode(Mode mode);
  // The heads of the requests it received (request line and header lines), in order.
  std::vector<std::string> requests();

 private:
  std::string command(const std::string& line);
  int pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  std::string pending_;
  int port_ = 0;
  bool tls_ = false;
};

// Debian's tinyproxy, run by the test as its own process in the foreground, with a generated
// configuration, on an ephemeral loopback port that only loopback clients may use.
class TinyProxy {
 public:
  struct Options {
    bool basic_auth = false;      // demands credentials: 407 to every request without them
    bool connect_443_only = false;  // refuses CONNECT to any other port (403)
  };
  TinyProxy() : TinyProxy(Options{}) {}
  explicit TinyProxy(Options opt);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::string log() const;  // its log so far

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace testutil
