// The libcurl transport (Linux, macOS): one request per call, on a connection of its own or on
// the caller's kept one.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "support/files.h"
#include "support/text.h"
#include "sync/transport.h"

namespace zemtally::sync {

struct KeptConnection::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

KeptConnection::~KeptConnection() {
  if (!handles) return;
  if (handles->easy) curl_easy_cleanup(handles->easy);
  if (handles->multi) curl_multi_cleanup(handles->multi);
  delete handles;
}

namespace transport {

namespace {

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Origin o;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK) return false;
    out = v;
    curl_free(v);
    return true;
  };
  if (!get(CURLUPART_SCHEME, o.scheme, 0) || !get(CURLUPART_HOST, o.host, 0)) return std::nullopt;
  if (!get(CURLUPART_PORT, o.port, CURLU_DEFAULT_PORT)) o.port.clear();
  o.scheme = lower(o.scheme);
  o.host = lower(o.host);
  return o;
}

// A request that cannot be formed from the base address is the caller's error, not a

namespace {


// The PEM certificate blocks of a file's text, each ending in a line break. Anything else
// (keys, comments, a file that is no certificate at all) is left out, so a wrong file cannot
// make curl refuse the system's authorities along with it.
std::string certificates_of(const std::string& text) {
  static const std::string BEGIN = "-----BEGIN CERTIFICATE-----", END = "-----END CERTIFICATE-----";
  std::string out;
  for (size_t at = text.find(BEGIN); at != std::string::npos; at = text.find(BEGIN, at)) {
    size_t end = text.find(END, at);
    if (end == std::string::npos) break;
    end += END.size();
    out.append(text, at, end - at).append("\n");
    at = end;
  }
  return out;
}

// Certificate authorities named by the conventional variables (a company's own authority,
// as TLS-inspecting proxies use), trusted besides the system's. Curl reads a blob instead of
// its default bundle file, so the bundle's content goes first when the build has no default
// directory of authorities to fall back on. Files that cannot be read are passed over:
// verification then rests on the system's authorities alone.
std::string extra_authorities() {
  namespace fs = std::filesystem;
  static const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  static const fs::path system_bundle = [] {
    std::error_code ec;
    return info->cainfo ? fs::weakly_canonical(info->cainfo, ec) : fs::path();
  }();
  std::error_code ec;
  std::string pem;
  std::vector<fs::path> seen;
  for (const char* var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    fs::path file = fs::weakly_canonical(v, ec);
    if (ec || file == system_bundle || std::find(seen.begin(), seen.end(), file) != seen.end())
      continue;
    seen.push_back(file);
    try {
      if (files::is_regular_file(file)) pem += certificates_of(files::read_file(file));
    } catch (const std::exception&) {
    }
  }
  if (!pem.empty() && !info->capath && info->cainfo && files::is_regular_file(info->cainfo)) {
    try {
      pem = files::read_file(info->cainfo) + "\n" + pem;
    } catch (const std::exception&) {
    }
  }
  return pem;
}


// State of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* h = nullptr;
  double timeout = 15.0;
  Body want = Body::Never;
  bool follow = false;  // redirect answers are followed: curl names their target once read

  long status = 0;       // the server's status, once its headers are complete
  std::string retry_after;
  bool stopped = false;  // we ended the transfer after the server's headers
  std::string body;
  size_t header_bytes = 0;
  bool too_large = false;  // the answer went past MAX_ANSWER_BYTES or MAX_HEADER_BYTES

  bool connected = false;
  bool timed_out = false;
  bool cut_off = false;  // the client's deadline passed
  bool too_long = false;  // the whole request took longer than its limit
  const Request* req = nullptr;
  Clock::time_point limit = Clock::time_point::max();
  Clock::time_point last_data = Clock::now();
  curl_off_t last_ul = 0;
};

// Sees only the tracking server's own headers: a proxy's answer to CONNECT is kept from it
// (CURLOPT_SUPPRESS_CONNECT_HEADERS), and the status is curl's response code of the server's
// answer. This callback exists because curl has no way to stop a transfer once the headers
// are in: an upload's answer body is never read, so a 2xx whose body then stalls or breaks
// still counts as accepted and the upload is not sent a second time.
size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  t->last_data = Clock::now();
  t->header_bytes += len;
  if (t->header_bytes > MAX_HEADER_BYTES) {
    t->too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) t->retry_after.clear();  // a new answer (after an interim one)
  if (line.size() > 12 && lower(std::string(line.substr(0, 12))) == "retry-after:") {
    t->retry_after = text::trim(line.substr(12));
    return len;
  }
  if (line != "\r\n" && line != "\n") return len;
  long code = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;  // an interim answer; the real one follows
  t->status = code;
  bool want_body = t->want == Body::Always || (t->want == Body::On2xx && is_2xx(code)) ||
                   (t->want == Body::On2xxOr4xx && (is_2xx(code) || (code >= 400 && code < 500))) ||
                   (t->follow && is_redirect(code));
  if (!want_body) {
    t->stopped = true;
    return 0;  // ends the transfer: the answer's body is not read
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  t->last_data = Clock::now();
  if (t->body.size() + size * n > MAX_ANSWER_BYTES) {
    t->too_large = true;
    return 0;  // ends the transfer: nothing beyond the cap is kept
  }
  t->body.append(data, size * n);
  return size * n;
}

// The time-out bounds each wait for data, not the whole exchange: the clock restarts whenever
// bytes move either way. Connecting (to a proxy too, its tunnel and the TLS handshake
// included) is bounded by curl's connect time-out. Written by hand because curl's low-speed
// limit cannot say this: it averages over a window of several seconds in whole seconds, so it
// would give up on a server that sends a byte every few seconds and would let a silence run
// several seconds past the time-out.
bool stalled(Transfer& t) {
  auto now = Clock::now();
  if (!t.connected) {
    curl_off_t pre = 0;
    curl_easy_getinfo(t.h, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre <= 0) return false;
    t.connected = true;
    t.last_data = now;
  }
  curl_off_t up = 0;
  curl_easy_getinfo(t.h, CURLINFO_SIZE_UPLOAD_T, &up);
  if (up != t.last_ul) {
    t.last_ul = up;
    t.last_data = now;
  }
  return std::chrono::duration<double>(now - t.last_data).count() > t.timeout;
}

// Runs the transfer, waking at least every 100 ms to check for a stall. A kept connection's
// multi handle holds its open connection between requests.
CURLcode run_transfer(Transfer& t, CURLM* kept_multi) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> own(
      kept_multi ? nullptr : curl_multi_init(), curl_multi_cleanup);
  CURLM* mh = kept_multi ? kept_multi : own.get();
  if (!mh || curl_multi_add_handle(mh, t.h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  while (true) {
    int running = 0;
    if (curl_multi_perform(mh, &running) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    if (!running) {
      int left = 0;
      rc = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(mh, &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    if (stalled(t)) {
      t.timed_out = true;
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (past(*t.req)) {
      t.cut_off = true;
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (Clock::now() >= t.limit) {
      t.too_long = true;
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    curl_multi_poll(mh, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(mh, t.h);
  return rc;
}

// A transport failure in words that name its cause. Only texts without counters (curl's own
// descriptions carry milliseconds), so the same cause reads the same each time.
std::string transport_error(CURLcode rc, long os_errno, const char* errbuf,
                            const std::string& url, double timeout) {
  const std::string host = host_of(url);
  const std::string detail = errbuf && errbuf[0] ? errbuf : "";
  auto has = [&](const char* what) { return detail.find(what) != std::string::npos; };
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return not_found_text(url);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the proxy's host name not found";
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return refused_text(url);
      if (os_errno) return "cannot connect to " + host + " (" + std::strerror(os_errno) + ")";
      return "cannot connect to " + host + " (" + curl_easy_strerror(rc) + ")";
    case CURLE_OPERATION_TIMEDOUT:
      return connect_timeout_text(url, timeout);
    case CURLE_PEER_FAILED_VERIFICATION:
      if (has("subject name") || has("host name") || has("hostname")) return wrong_name_text(url);
      if (has("expired")) return expired_text(url);
      return not_trusted_text(url, detail);
    case CURLE_SSL_CONNECT_ERROR:
      return handshake_text(url, detail);
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return "TLS set-up failed" + (detail.empty() ? "" : " (" + detail + ")");
    case CURLE_GOT_NOTHING:
      return closed_text(url);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return broke_text(url, curl_easy_strerror(rc));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return not_http_text(url);
    default:
      return std::string(curl_easy_strerror(rc)) + " (" + host + ")";
  }
}

// One request, on its own connection or on the request's kept one.
Response perform_once(const Request& req, const std::string& url, double timeout, Body want,
                      bool follow, Transfer& t) {
  Response r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> own(
      req.kept ? nullptr : curl_easy_init(), curl_easy_cleanup);
  KeptConnection::Handles* kept = nullptr;
  if (req.kept) {
    if (!req.kept->handles) req.kept->handles = new KeptConnection::Handles;
    kept = req.kept->handles;
    if (!kept->easy) kept->easy = curl_easy_init();
    if (kept->easy) curl_easy_reset(kept->easy);  // options go; the connection stays
    if (!kept->multi) kept->multi = curl_multi_init();
  }
  CURL* const easy = kept ? (kept->multi ? kept->easy : nullptr) : own.get();
  if (!easy) {
    r.error = "cannot create an HTTP request";
    return r;
  }
  t.h = easy;
  t.req = &req;
  t.timeout = timeout;
  t.want = want;
  t.follow = follow;

  struct Headers {
    curl_slist* list = nullptr;
    ~Headers() { curl_slist_free_all(list); }
  } headers;
  auto add = [&](const std::string& line) {
    if (curl_slist* l = curl_slist_append(headers.list, line.c_str())) headers.list = l;
  };
  if (req.auth) add(*req.auth);
  for (const auto& line : req.headers) add(line);
  add("Expect:");  // the body goes at once, never after an interim answer

  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A connection serves one request, unless the caller keeps it for the next (one flush).
  if (!req.kept) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The proxy's answer to CONNECT is the proxy's, never the server's: keep it from the header
  // callback so that only the server's own status decides.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const std::string extra_ca = extra_authorities();
  if (!extra_ca.empty()) {
    curl_blob ca{const_cast<char*>(extra_ca.data()), extra_ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max(1.0, timeout * 1000.0)));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (req.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  CURLcode rc = run_transfer(t, kept ? kept->multi : nullptr);
  if (t.too_large) {
    r.error = too_large_text(url, t.header_bytes > MAX_HEADER_BYTES);
    return r;
  }
  if (t.stopped || rc == CURLE_OK) {
    r.answered = true;
    r.status = t.status;
    if (rc == CURLE_OK) {
      long code = 0;
      if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code) r.status = code;
    }
    if (follow && is_redirect(r.status)) {
      char* target = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
        r.redirect = target;
    }
    r.body = std::move(t.body);
    r.retry_after = std::move(t.retry_after);
    return r;
  }
  if (t.cut_off) {
    r.error = cut_off_text();
  } else if (t.too_long) {
    r.error = too_long_text(url, req.limit);
  } else if (t.timed_out) {
    r.error = stalled_text(url, timeout);
  } else {
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    r.error = transport_error(rc, os_errno, errbuf, url, timeout);
  }
  return r;
}

// Sends the request; a GET follows redirects within the first URL's origin (scheme, host and
// port), at most 10 in a row. A redirect elsewhere is not followed: whoever answers there is not
}  // namespace

Response perform(const Request& req, const std::string& url, double timeout, Body want,
                 bool follow, Clock::time_point limit) {
  global_init();
  Transfer t;
  t.limit = limit;
  return perform_once(req, url, timeout, want, follow, t);
}

}  // namespace transport
}  // namespace zemtally::sync
