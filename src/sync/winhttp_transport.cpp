// The WinHTTP transport (Windows): certificates are checked against the Windows store, and the
// user's and the system's proxy settings apply. WinHTTP follows no redirect itself: the client
// decides, by origin, which ones are followed, so a token never goes to another host.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/windows/text_utf16.h"
#include "support/text.h"
#include "sync/transport.h"

namespace zemtally::sync {

using platform::windows::to_utf16;
using platform::windows::to_utf8;

struct KeptConnection::Handles {
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  std::string connect_origin;  // the origin `connect` talks to
};

KeptConnection::~KeptConnection() {
  if (!handles) return;
  if (handles->connect) WinHttpCloseHandle(handles->connect);
  if (handles->session) WinHttpCloseHandle(handles->session);
  delete handles;
}

namespace transport {

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct Parts {
  std::string scheme, host;
  INTERNET_PORT port = 0;
  std::wstring host16, path16;  // path16: the path with its query
};

std::optional<Parts> crack(const std::string& url) {
  std::wstring u = to_utf16(url);
  if (u.empty()) return std::nullopt;
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  c.dwSchemeLength = c.dwHostNameLength = c.dwUrlPathLength = c.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(u.c_str(), static_cast<DWORD>(u.size()), 0, &c)) return std::nullopt;
  Parts p;
  p.scheme = lower(to_utf8(std::wstring_view(c.lpszScheme, c.dwSchemeLength)));
  p.host16.assign(c.lpszHostName, c.dwHostNameLength);
  p.host = lower(to_utf8(p.host16));
  p.port = c.nPort;
  if (c.lpszUrlPath) p.path16.assign(c.lpszUrlPath, c.dwUrlPathLength);
  // The fragment stays here: it is never sent.
  if (c.lpszExtraInfo) {
    std::wstring extra(c.lpszExtraInfo, c.dwExtraInfoLength);
    p.path16 += extra.substr(0, extra.find(L'#'));
  }
  if (p.path16.empty()) p.path16 = L"/";
  return p;
}

// A Location header's target made absolute against the URL that answered.
std::string absolute(const std::string& base, std::string loc) {
  loc = text::trim(loc);
  size_t colon = loc.find(':');
  if (colon != std::string::npos && colon > 0 && loc.find_first_of("/?#") > colon) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      char ch = loc[i];
      scheme = scheme && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' ||
                          ch == '-' || ch == '.');
    }
    if (scheme) return loc;
  }
  size_t sep = base.find("://");
  std::string scheme = base.substr(0, sep);
  size_t authority_end = base.find_first_of("/?#", sep + 3);
  std::string origin = base.substr(0, authority_end);
  std::string rest = authority_end == std::string::npos ? "/" : base.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));
  if (loc.starts_with("//")) return scheme.append(":").append(loc);
  if (loc.starts_with("/")) return origin + loc;
  if (loc.starts_with("?")) return origin + rest.substr(0, rest.find('?')) + loc;
  std::string path = rest.substr(0, rest.find('?'));
  if (path.empty()) path.push_back('/');
  return origin + path.substr(0, path.rfind('/') + 1) + loc;
}

// A session with the user's and the system's proxy settings (PAC included) where this Windows
// offers them, else with WinHTTP's default ones (the registry's, or http_proxy on Wine).
HINTERNET open_session() {
  HINTERNET s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s)
    s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0);
  return s;
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// What the status callback learns about one request.
struct Events {
  std::atomic<DWORD> secure_flags{0};
  std::atomic<bool> connected{false};
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD len) {
  auto* e = reinterpret_cast<Events*>(context);
  if (!e) return;
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info && len >= sizeof(DWORD))
    e->secure_flags = *static_cast<DWORD*>(info);
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) e->connected = true;
}

// Ends the request from outside when the client's deadline or the whole request's limit
// passes: closing the handle makes WinHTTP's blocking call under way return.
class Watch {
 public:
  Watch(const Request& req, Clock::time_point limit, HINTERNET request)
      : req_(req), limit_(limit), request_(request), thread_([this] { run(); }) {}
  ~Watch() { stop(); }

  // Stops watching; the request's handle is closed here unless the watch closed it.
  void stop() {
    {
      std::lock_guard g(m_);
      if (done_) return;
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (!reason_) WinHttpCloseHandle(request_);
  }
  // What ended the request: 0 nothing, 1 the deadline, 2 the limit. Read after the call.
  int reason() const { return reason_; }

 private:
  void run() {
    std::unique_lock g(m_);
    while (!done_) {
      int why = past(req_) ? 1 : Clock::now() >= limit_ ? 2 : 0;
      if (why) {
        reason_ = why;
        WinHttpCloseHandle(request_);
        return;
      }
      cv_.wait_for(g, std::chrono::milliseconds(100));
    }
  }

  const Request& req_;
  Clock::time_point limit_;
  HINTERNET request_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<int> reason_{0};
  std::thread thread_;
};

std::string system_text(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), err, 0,
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out = n && buf ? text::trim(to_utf8(std::wstring_view(buf, n))) : "";
  if (buf) LocalFree(buf);
  return out.empty() ? "error " + std::to_string(err)
                     : out + " (error " + std::to_string(err) + ")";
}

// A WinHTTP failure in the client's words.
std::string failure_text(DWORD err, const Events& e, const std::string& url, double timeout) {
  switch (err) {
    case ERROR_WINHTTP_SECURE_FAILURE: {
      DWORD f = e.secure_flags;
      if (f & (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
               WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED))
        return not_trusted_text(url, "");
      if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return wrong_name_text(url);
      if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return expired_text(url);
      // No flags: a certificate that could not be checked at all is not trusted either.
      if (!f) return not_trusted_text(url, "");
      return handshake_text(url, system_text(err));
    }
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return not_trusted_text(url, "");
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return wrong_name_text(url);
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return expired_text(url);
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return handshake_text(url, system_text(err));
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return not_found_text(url);
    case ERROR_WINHTTP_CANNOT_CONNECT:
      // WinHTTP does not tell a refusal from an unreachable host.
      return "cannot connect to " + host_of(url) +
             " (the connection was refused or the host is unreachable)";
    case ERROR_WINHTTP_TIMEOUT:
      return e.connected ? stalled_text(url, timeout) : connect_timeout_text(url, timeout);
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return broke_text(url, "the connection was reset or closed");
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return not_http_text(url);
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return too_large_text(url, true);
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
      return "the proxy settings could not be used for " + host_of(url) + " (" +
             system_text(err) + ")";
    default:
      return "network error with " + host_of(url) + " (" + system_text(err) + ")";
  }
}

std::string query_text(HINTERNET request, DWORD what) {
  DWORD len = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &len,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || len == 0) return "";
  std::wstring buf(len / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &len,
                           WINHTTP_NO_HEADER_INDEX))
    return "";
  buf.resize(len / sizeof(wchar_t));
  return to_utf8(buf);
}

}  // namespace

std::optional<Origin> origin_of(const std::string& url) {
  auto p = crack(url);
  if (!p) return std::nullopt;
  return Origin{p->scheme, p->host, std::to_string(p->port)};
}

Response perform(const Request& req, const std::string& url, double timeout, Body want,
                 bool follow, Clock::time_point limit) {
  Response r;
  auto parts = crack(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    r.error = "cannot send a request to '" + url + "'";
    return r;
  }
  const bool secure = parts->scheme == "https";
  const std::string origin = parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port);

  // A kept connection keeps its session (WinHTTP pools the open connections per session) and
  // its connect handle while the origin stays the same.
  Handle own_session, own_connect;
  HINTERNET session = nullptr, connect = nullptr;
  if (req.kept) {
    if (!req.kept->handles) req.kept->handles = new KeptConnection::Handles;
    auto* k = req.kept->handles;
    if (!k->session) k->session = open_session();
    if (k->connect && k->connect_origin != origin) {
      WinHttpCloseHandle(k->connect);
      k->connect = nullptr;
    }
    if (k->session && !k->connect) {
      k->connect = WinHttpConnect(k->session, parts->host16.c_str(), parts->port, 0);
      k->connect_origin = origin;
    }
    session = k->session;
    connect = k->connect;
  } else {
    session = own_session.h = open_session();
    if (session) connect = own_connect.h = WinHttpConnect(session, parts->host16.c_str(), parts->port, 0);
  }
  if (!session || !connect) {
    r.error = "cannot create an HTTP request (" + system_text(GetLastError()) + ")";
    return r;
  }

  HINTERNET request =
      WinHttpOpenRequest(connect, req.post ? L"POST" : L"GET", parts->path16.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) {
    r.error = "cannot create an HTTP request (" + system_text(GetLastError()) + ")";
    return r;
  }

  Events events;
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  // A connection serves one request, unless the caller keeps it for the next (one flush).
  if (!req.kept) features |= WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD max_headers = static_cast<DWORD>(MAX_HEADER_BYTES);
  WinHttpSetOption(request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &max_headers,
                   sizeof max_headers);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&events);
  WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  WinHttpSetStatusCallback(request, on_status,
                           WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                               WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER,
                           0);
  // Connecting and each wait for data, as on the other platforms; the watch below bounds the
  // whole request.
  const int ms = static_cast<int>(std::clamp(timeout * 1000.0, 1.0, 2147483647.0));
  WinHttpSetTimeouts(request, ms, ms, ms, ms);

  std::string header_lines;
  if (req.auth) header_lines += *req.auth + "\r\n";
  for (const auto& line : req.headers) header_lines += line + "\r\n";
  const std::wstring headers16 = to_utf16(header_lines);

  Watch watch(req, limit, request);
  DWORD err = 0;
  auto fail = [&](DWORD e) {
    err = e;
    return false;
  };
  bool ok =
      (WinHttpSendRequest(request, headers16.c_str(), static_cast<DWORD>(headers16.size()),
                          req.body.empty() ? WINHTTP_NO_REQUEST_DATA
                                           : const_cast<char*>(req.body.data()),
                          static_cast<DWORD>(req.body.size()),
                          static_cast<DWORD>(req.body.size()), 0) ||
       fail(GetLastError())) &&
      (events.connected = true, WinHttpReceiveResponse(request, nullptr) || fail(GetLastError()));

  DWORD status = 0;
  if (ok) {
    DWORD len = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &len,
                             WINHTTP_NO_HEADER_INDEX))
      ok = fail(GetLastError());
  }
  bool too_large = false;
  if (ok) {
    r.status = static_cast<long>(status);
    r.retry_after = text::trim(query_text(request, WINHTTP_QUERY_RETRY_AFTER));
    const bool is_followed = follow && is_redirect(r.status);
    if (is_followed) {
      std::string loc = query_text(request, WINHTTP_QUERY_LOCATION);
      if (!loc.empty()) r.redirect = absolute(url, loc);
    }
    const bool want_body = want == Body::Always || (want == Body::On2xx && is_2xx(r.status));
    if (want_body) {
      char buf[64 * 1024];
      while (true) {
        DWORD got = 0;
        if (!WinHttpReadData(request, buf, sizeof buf, &got)) {
          ok = fail(GetLastError());
          break;
        }
        if (got == 0) break;
        if (r.body.size() + got > MAX_ANSWER_BYTES) {
          too_large = true;
          break;
        }
        r.body.append(buf, got);
      }
    }
  }
  watch.stop();

  if (too_large) {
    r = Response{};
    r.error = too_large_text(url, false);
    return r;
  }
  if (watch.reason() == 1) {
    r = Response{};
    r.error = cut_off_text();
    return r;
  }
  if (watch.reason() == 2) {
    r = Response{};
    r.error = too_long_text(url, req.limit);
    return r;
  }
  if (!ok) {
    Response failed;
    failed.error = failure_text(err, events, url, timeout);
    return failed;
  }
  r.answered = true;
  return r;
}

}  // namespace transport
}  // namespace zemtally::sync
