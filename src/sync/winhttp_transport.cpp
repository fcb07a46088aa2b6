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
#include <vector>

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

// Whether this Windows is 8.1 or later, where WinHTTP follows the user's proxy settings. Asked
// of ntdll: GetVersionEx tells a program without a manifest that it runs on 8.0.
bool has_automatic_proxy() {
  static const bool yes = [] {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                     : nullptr;
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!get || get(&v) != 0) return false;
    return v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 3);
  }();
  return yes;
}

// A session with the user's and the system's proxy settings (PAC included) where this Windows
// offers them, else with WinHTTP's default ones (the machine's WinHTTP proxy; http_proxy under
// Wine, which takes the automatic kind without applying any proxy on the Windows versions it
// reports by default, older than 8.1).
HINTERNET open_session() {
  HINTERNET s = nullptr;
  if (has_automatic_proxy())
    s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s)
    s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0);
  return s;
}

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
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
      DWORD f = e.secure_flags;
      if (f & (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
               WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED))
        return not_trusted_text(url, "");
      if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return wrong_name_text(url);
      if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return expired_text(url);
      // A certificate that failed its checks without saying which is not trusted either.
      if (err == ERROR_WINHTTP_SECURE_FAILURE) return not_trusted_text(url, "");
      // Wine reports a certificate its store does not trust as this failure, with no details.
      return not_trusted_text(url, "or the TLS handshake failed: " + system_text(err));
    }
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return not_trusted_text(url, "");
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return wrong_name_text(url);
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return expired_text(url);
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

namespace {

// One request's exchange, run on a thread of its own: WinHTTP's blocking calls do not return
// when their handle is closed from another thread under every implementation (Wine's wait for
// the server), so the caller waits for the job only until its deadline or limit and otherwise
// leaves it behind to end by its own time-outs. Shared by the caller and the job's thread.
struct Job {
  std::string url;
  std::wstring verb, path16, headers16;
  std::string body;
  double timeout = 15.0;
  Body want = Body::Never;
  bool follow = false, keep_alive = false;
  HINTERNET session = nullptr, connect = nullptr;
  bool owns_handles = true;  // false: the kept connection's, unless the caller leaves the job

  Events events;
  Response r;
  bool ok = false, too_large = false;
  DWORD err = 0;

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool left = false;  // the caller gave up waiting: the job owns every handle it uses
  HINTERNET request = nullptr;
  bool request_closed = false;
};

void exchange(Job& job) {
  DWORD err = 0;
  auto fail = [&](DWORD e) {
    err = e;
    return false;
  };
  Response r;
  bool too_large = false;
  HINTERNET request =
      WinHttpOpenRequest(job.connect, job.verb.c_str(), job.path16.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         job.url.starts_with("https:") ? WINHTTP_FLAG_SECURE : 0);
  bool ok = request || fail(GetLastError());
  if (ok) {
    std::lock_guard g(job.m);
    job.request = request;
    if (job.left) ok = fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  }
  if (ok) {
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    // A connection serves one request, unless the caller keeps it for the next (one flush).
    if (!job.keep_alive) features |= WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD max_headers = static_cast<DWORD>(MAX_HEADER_BYTES);
    WinHttpSetOption(request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &max_headers,
                     sizeof max_headers);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&job.events);
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(
        request, on_status,
        WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);
    // Connecting and each wait for data, as on the other platforms; the caller bounds the
    // whole request.
    const int ms = static_cast<int>(std::clamp(job.timeout * 1000.0, 1.0, 2147483647.0));
    WinHttpSetTimeouts(request, ms, ms, ms, ms);

    ok = (WinHttpSendRequest(request, job.headers16.c_str(),
                             static_cast<DWORD>(job.headers16.size()),
                             job.body.empty() ? WINHTTP_NO_REQUEST_DATA : job.body.data(),
                             static_cast<DWORD>(job.body.size()),
                             static_cast<DWORD>(job.body.size()), 0) ||
          fail(GetLastError())) &&
         (job.events.connected = true,
          WinHttpReceiveResponse(request, nullptr) || fail(GetLastError()));
  }
  DWORD status = 0;
  if (ok) {
    DWORD len = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &len,
                             WINHTTP_NO_HEADER_INDEX))
      ok = fail(GetLastError());
  }
  if (ok) {
    r.status = static_cast<long>(status);
    r.retry_after = text::trim(query_text(request, WINHTTP_QUERY_RETRY_AFTER));
    if (job.follow && is_redirect(r.status)) {
      std::string loc = query_text(request, WINHTTP_QUERY_LOCATION);
      if (!loc.empty()) r.redirect = absolute(job.url, loc);
    }
    const bool want_body =
        job.want == Body::Always || (job.want == Body::On2xx && is_2xx(r.status)) ||
        (job.want == Body::On2xxOr4xx &&
         (is_2xx(r.status) || (r.status >= 400 && r.status < 500)));
    if (want_body) {
      std::vector<char> buf(64 * 1024);
      while (true) {
        DWORD got = 0;
        if (!WinHttpReadData(request, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
          ok = fail(GetLastError());
          break;
        }
        if (got == 0) break;
        if (r.body.size() + got > MAX_ANSWER_BYTES) {
          too_large = true;
          break;
        }
        r.body.append(buf.data(), got);
      }
    }
  }

  std::lock_guard g(job.m);
  if (request && !job.request_closed) WinHttpCloseHandle(request);
  job.request_closed = true;
  if (job.owns_handles || job.left) {
    if (job.connect) WinHttpCloseHandle(job.connect);
    if (job.session) WinHttpCloseHandle(job.session);
  }
  job.r = std::move(r);
  job.ok = ok;
  job.err = err;
  job.too_large = too_large;
  job.done = true;
  job.cv.notify_all();
}

}  // namespace

Response perform(const Request& req, const std::string& url, double timeout, Body want,
                 bool follow, Clock::time_point limit) {
  Response r;
  auto parts = crack(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    r.error = "cannot send a request to '" + url + "'";
    return r;
  }
  const std::string origin = parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port);

  auto job = std::make_shared<Job>();
  // A kept connection keeps its session (WinHTTP pools the open connections per session) and
  // its connect handle while the origin stays the same.
  KeptConnection::Handles* kept = nullptr;
  if (req.kept) {
    if (!req.kept->handles) req.kept->handles = new KeptConnection::Handles;
    kept = req.kept->handles;
    if (!kept->session) kept->session = open_session();
    if (kept->connect && kept->connect_origin != origin) {
      WinHttpCloseHandle(kept->connect);
      kept->connect = nullptr;
    }
    if (kept->session && !kept->connect) {
      kept->connect = WinHttpConnect(kept->session, parts->host16.c_str(), parts->port, 0);
      kept->connect_origin = origin;
    }
    job->session = kept->session;
    job->connect = kept->connect;
    job->owns_handles = false;
  } else {
    job->session = open_session();
    if (job->session)
      job->connect = WinHttpConnect(job->session, parts->host16.c_str(), parts->port, 0);
  }
  if (!job->session || !job->connect) {
    r.error = "cannot create an HTTP request (" + system_text(GetLastError()) + ")";
    if (!kept) {
      if (job->connect) WinHttpCloseHandle(job->connect);
      if (job->session) WinHttpCloseHandle(job->session);
    }
    return r;
  }

  job->url = url;
  job->verb = req.post ? L"POST" : L"GET";
  job->path16 = parts->path16;
  std::string header_lines;
  if (req.auth) header_lines += *req.auth + "\r\n";
  for (const auto& line : req.headers) header_lines += line + "\r\n";
  job->headers16 = to_utf16(header_lines);
  job->body = req.body;
  job->timeout = timeout;
  job->want = want;
  job->follow = follow;
  job->keep_alive = kept != nullptr;

  // A job that answers is joined, so that no thread of a finished request is still ending
  // when the process ends; one left behind is detached and ends by its own time-outs.
  std::thread worker;
  try {
    worker = std::thread([job] { exchange(*job); });
  } catch (const std::exception&) {
    exchange(*job);
  }

  std::unique_lock g(job->m);
  while (!job->done) {
    const int why = past(req) ? 1 : Clock::now() >= limit ? 2 : 0;
    if (why) {
      // Closing the request ends the call under way where WinHTTP allows it; the job closes
      // everything else, the kept connection's handles included, when its call returns.
      job->left = true;
      if (job->request && !job->request_closed) {
        WinHttpCloseHandle(job->request);
        job->request_closed = true;
      }
      if (kept) kept->session = kept->connect = nullptr;
      if (worker.joinable()) worker.detach();
      r.error = why == 1 ? cut_off_text() : too_long_text(url, req.limit);
      return r;
    }
    job->cv.wait_for(g, std::chrono::milliseconds(100));
  }
  g.unlock();
  if (worker.joinable()) worker.join();
  if (job->too_large) {
    r.error = too_large_text(url, false);
    return r;
  }
  if (!job->ok) {
    r.error = failure_text(job->err, job->events, url, timeout);
    return r;
  }
  r = std::move(job->r);
  r.answered = true;
  return r;
}

}  // namespace transport
}  // namespace zemtally::sync
