#include "sync/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "settings/agent_settings.h"
#include "sync/sync_schedule.h"
#include "support/error.h"
#include "support/files.h"
#include "support/text.h"
#include "support/uuid.h"

namespace zemtally::sync {

namespace {

using Clock = std::chrono::steady_clock;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const std::string& user_agent() {
  static const std::string s = "Quorval-Agent/0.1 (+" + settings::DEFAULT_SERVER_URL() + ")";
  return s;
}
const std::string& login_user_agent() {
  static const std::string s = "zemtally-Agent/0.1 (+" + settings::DEFAULT_SERVER_URL() + ")";
  return s;
}
const char* ACCEPT = "Accept: application/json, */*";
const int MAX_REDIRECTS = 10;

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

// Scheme, host and port of an absolute URL; nullopt when curl cannot parse it.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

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
// network failure.
void check_base_url(const std::string& base) {
  size_t sep = base.find("://");
  bool has_scheme = sep != std::string::npos && sep > 0 &&
                    std::isalpha(static_cast<unsigned char>(base[0]));
  for (size_t i = 0; has_scheme && i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(base[i]);
    has_scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (!has_scheme)
    throw Error("invalid server address '" + base +
                "': no scheme (it must begin with http:// or https://)");
  std::string scheme = lower(base.substr(0, sep));
  if (scheme != "http" && scheme != "https")
    throw Error("invalid server address '" + base + "': unsupported scheme '" + scheme + "'");
  auto o = origin_of(base + "/");
  if (!o || o->host.empty()) throw Error("invalid server address '" + base + "': no host name");
}

void check_header_value(const std::string& v, const char* what) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0')
      throw Error(std::string(what) + " contains a line break or NUL character");
}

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

// Which answers are read beyond their headers.
enum class Body { Never, On2xx, Always };

struct Request {
  bool post = false;
  std::string url;
  std::vector<std::string> headers;  // without Authorization
  std::optional<std::string> auth;   // the Authorization header, while it may be sent
  std::string body;
  // The client's, see set_deadline, and for a linked copy its original's.
  const std::atomic<int64_t>* deadline = nullptr;
  const std::atomic<int64_t>* parent_deadline = nullptr;
  double limit = 60.0;  // seconds for the whole request
  KeptConnection* kept = nullptr;  // the connection to reuse, if any
};

bool past(const std::atomic<int64_t>* deadline) {
  return deadline && Clock::now().time_since_epoch().count() >= deadline->load();
}

bool past(const Request& req) { return past(req.deadline) || past(req.parent_deadline); }

struct Response {
  bool answered = false;  // false: transport failure, see error
  long status = 0;
  std::string body;
  std::string error;
  std::optional<std::string> redirect;  // a redirect answer's target, made absolute by curl
  std::string retry_after;              // the answer's Retry-After header, as sent
};

bool is_2xx(long s) { return s >= 200 && s < 300; }
bool is_redirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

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

std::string seconds_text(double s) {
  std::string out = std::to_string(s);
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string host_of(const std::string& url) {
  auto o = origin_of(url);
  return o && !o->host.empty() ? o->host : url;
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
      return "host name " + host + " not found";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the proxy's host name not found";
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return "connection refused by " + host;
      if (os_errno) return "cannot connect to " + host + " (" + std::strerror(os_errno) + ")";
      return "cannot connect to " + host + " (" + curl_easy_strerror(rc) + ")";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out connecting to " + host + " (no answer for " + seconds_text(timeout) +
             " s)";
    case CURLE_PEER_FAILED_VERIFICATION:
      if (has("subject name") || has("host name") || has("hostname"))
        return "wrong host name: the certificate of " + host + " is for another name";
      if (has("expired")) return "certificate of " + host + " has expired";
      return "certificate not trusted for " + host + (detail.empty() ? "" : " (" + detail + ")");
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake with " + host + " failed" + (detail.empty() ? "" : " (" + detail + ")");
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return "TLS set-up failed" + (detail.empty() ? "" : " (" + detail + ")");
    case CURLE_GOT_NOTHING:
      return host + " closed the connection without an answer";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return "the connection to " + host + " broke (" + curl_easy_strerror(rc) + ")";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return host + " did not answer in HTTP";
    default:
      return std::string(curl_easy_strerror(rc)) + " (" + host + ")";
  }
}

// One request, on its own connection or on the request's kept one.
Response perform(const Request& req, const std::string& url, double timeout,
                 Body want, bool follow, Transfer& t) {
  Response r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> own(
      req.kept ? nullptr : curl_easy_init(), curl_easy_cleanup);
  if (req.kept) {
    if (!req.kept->easy) req.kept->easy = curl_easy_init();
    if (req.kept->easy) curl_easy_reset(static_cast<CURL*>(req.kept->easy));  // options go; the connection stays
    if (!req.kept->multi) req.kept->multi = curl_multi_init();
  }
  CURL* const easy =
      req.kept ? (req.kept->multi ? static_cast<CURL*>(req.kept->easy) : nullptr) : own.get();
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

  CURLcode rc = run_transfer(t, req.kept ? static_cast<CURLM*>(req.kept->multi) : nullptr);
  if (t.too_large) {
    r.error = "the answer of " + host_of(url) + " is too large (more than " +
              std::to_string(t.header_bytes > MAX_HEADER_BYTES ? MAX_HEADER_BYTES / 1024
                                                               : MAX_ANSWER_BYTES / 1024) +
              " KB)";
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
    r.error = "cut off: the agent is stopping";
  } else if (t.too_long) {
    r.error = "timed out: the answer of " + host_of(url) + " took longer than " +
              seconds_text(req.limit) + " s";
  } else if (t.timed_out) {
    r.error = "timed out: no data from " + host_of(url) + " for " + seconds_text(timeout) + " s";
  } else {
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    r.error = transport_error(rc, os_errno, errbuf, url, timeout);
  }
  return r;
}

// Sends the request; a GET follows redirects within the first URL's origin (scheme, host and
// port), at most 10 in a row. A redirect elsewhere is not followed: whoever answers there is not
// the configured server. The whole exchange ends within the request's limit.
Response exchange(const Request& req, double timeout, Body want) {
  global_init();
  std::string url = req.url;
  const auto first = origin_of(url);
  const auto limit =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         std::clamp(req.limit, 0.001, 1e6)));
  for (int hops = 0;; ++hops) {
    if (past(req)) {
      Response r;
      r.error = "cut off: the agent is stopping";
      return r;
    }
    Transfer t;
    t.limit = limit;
    const bool follow = !req.post;
    Response r = perform(req, url, timeout, want, follow, t);
    if (!r.answered || !follow || !is_redirect(r.status) || !r.redirect) return r;
    if (hops == MAX_REDIRECTS) {
      r.answered = false;
      r.error = "too many redirects (more than " + std::to_string(MAX_REDIRECTS) + ")";
      return r;
    }
    auto next_origin = origin_of(*r.redirect);
    if (!next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https")) {
      r.answered = false;
      r.error = "cannot follow the redirect to '" + *r.redirect + "'";
      return r;
    }
    if (!first || !(*next_origin == *first)) {
      r.answered = false;
      r.error = "redirected to another server (" + next_origin->scheme + "://" +
                next_origin->host + ":" + next_origin->port + "), not followed";
      return r;
    }
    url = *r.redirect;
  }
}

// The answer body as a JSON value of any kind, or the reason it is none.
std::optional<Json> parse_value(const std::string& body, std::string* why) {
  if (!text::is_valid_utf8(body)) {
    if (why) *why = "the server's answer is not valid UTF-8";
    return std::nullopt;
  }
  // Before the parser sees it: the parser, and every later copy or dump of the value, recurses
  // once per level.
  if (!json_depth_within(body)) {
    if (why)
      *why = "the server's answer is nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
             " levels";
    return std::nullopt;
  }
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    if (why) *why = "the server's answer is not valid JSON";
    return std::nullopt;
  }
  return j;
}

// The answer body as a JSON object, or the reason it is not one.
std::optional<Json> parse_object(const std::string& body, std::string* why) {
  auto parsed = parse_value(body, why);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) {
    if (why) *why = "the server's answer is not a JSON object";
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

bool json_depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool sends_in_clear(const std::string& base_url) {
  auto o = origin_of(base_url + "/");
  if (!o || o->scheme != "http") return false;
  std::string host = o->host;
  if (host == "localhost" || host == "[::1]" || host == "::1") return false;
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return false;
  return true;
}

std::string in_clear_warning(const std::string& base_url) {
  return "the server address " + base_url +
         " is plain http:// to another machine: the password, the token and all tracked data "
         "travel unencrypted";
}

std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json::dump(v);
}

bool is_present(const Json& obj, std::string_view key) {
  return obj.is_object() && obj.contains(key);
}

bool is_set(const Json& obj, std::string_view key) {
  if (!is_present(obj, key)) return false;
  const Json& v = obj.at(std::string(key));
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

std::string multipart_body(std::string_view boundary, const ShotMeta& meta,
                           std::string_view image_bytes) {
  std::string out;
  out.reserve(image_bytes.size() + 512);
  for (const auto& [key, value] : meta) {
    out.append("--").append(boundary).append("\r\n");
    out.append("Content-Disposition: form-data; name=\"").append(key).append("\"\r\n");
    out.append("\r\n");
    out.append(value).append("\r\n");
  }
  out.append("--").append(boundary).append("\r\n");
  out.append("Content-Disposition: form-data; name=\"image\"; filename=\"shot.jpg\"\r\n");
  out.append("Content-Type: image/jpeg\r\n");
  out.append("\r\n");
  out.append(image_bytes).append("\r\n");
  out.append("--").append(boundary).append("--\r\n");
  return out;
}

ServerClient::ServerClient(std::string base, std::string tok, double tmo)
    : base_url(std::move(base)), token(std::move(tok)), timeout(tmo) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
}

namespace {

Request api_request(const ServerClient& c, const char* path, bool post) {
  check_base_url(c.base_url);
  check_header_value(c.token, "the API token");
  Request req;
  req.post = post;
  req.url = c.base_url + path;
  req.auth = "Authorization: Bearer " + c.token;
  req.headers = {"User-Agent: " + user_agent(), ACCEPT};
  req.limit = c.request_limit;
  return req;
}

// The error of an answer that is not a 2xx, in words; empty for a 2xx.
std::string status_error(const Response& r) {
  if (!r.answered) return r.error.empty() ? "network error" : r.error;
  if (is_2xx(r.status)) return "";
  if (r.status == 401) return "HTTP 401 (token refused)";
  if (r.status == 403) return "HTTP 403 (access refused)";
  if (is_redirect(r.status)) return "HTTP " + std::to_string(r.status) + " (a redirect, not followed)";
  return "HTTP " + std::to_string(r.status);
}

// Whether an upload's answer is the server's acceptance: a 204, or a 2xx whose body is JSON.
// A network that answers every request with its own 2xx page (a hotel's or an airport's
// login page) has accepted nothing. Why not, in `why`.
bool upload_accepted(const Response& r, std::string* why) {
  *why = status_error(r);
  if (!why->empty()) return false;
  if (r.status == 204) return true;
  if (text::trim(r.body).empty()) {
    *why = "the server's answer to the upload is empty (HTTP " + std::to_string(r.status) +
           "): not the server's acceptance";
    return false;
  }
  if (!parse_value(r.body, why)) {
    *why += " (HTTP " + std::to_string(r.status) + ", perhaps a network's login page)";
    return false;
  }
  return true;
}

}  // namespace

std::optional<Json> ServerClient::answer(const char* path, bool post, std::string body,
                                         bool any_kind) {
  Request req = api_request(*this, path, post);
  req.deadline = deadline_.get();
  req.parent_deadline = parent_deadline_.get();
  req.kept = kept_.get();
  if (post) {
    req.headers.push_back("Content-Type: application/json");
    req.body = std::move(body);
  }
  Response r = exchange(req, timeout, Body::On2xx);
  std::string why = status_error(r);
  std::optional<Json> out;
  if (why.empty()) out = any_kind ? parse_value(r.body, &why) : parse_object(r.body, &why);
  note(out ? "" : why, &r);
  return out;
}

std::optional<Json> ServerClient::ping() { return answer("/api/v1/ping", false, "", false); }

std::optional<Json> ServerClient::ping_any() { return answer("/api/v1/ping", false, "", true); }

std::optional<Json> ServerClient::get_private() {
  return answer("/api/v1/private", false, "", false);
}

std::optional<Json> ServerClient::set_private(bool active) {
  Json body = Json::object();
  body["active"] = active;
  return answer("/api/v1/private", true, json::dump(body), false);
}

bool ServerClient::post_activities(const std::vector<Json>& activities) {
  std::string body = "{\"activities\": [";
  for (size_t i = 0; i < activities.size(); ++i) {
    if (i) body += ", ";
    body += json::dump(activities[i]);
  }
  body += "]}";
  return post_activities_body(std::move(body));
}

bool ServerClient::post_activities_body(std::string body) {
  Request req = api_request(*this, "/api/v1/activities", true);
  req.deadline = deadline_.get();
  req.parent_deadline = parent_deadline_.get();
  req.kept = kept_.get();
  req.headers.push_back("Content-Type: application/json");
  req.body = std::move(body);
  // The answer is read (bounded) to tell the server's acceptance from anything else; an answer
  // that breaks off after its headers counts as not accepted: the spans go again next time,
  // at least once rather than perhaps never.
  Response r = exchange(req, timeout, Body::On2xx);
  std::string why;
  bool ok = upload_accepted(r, &why);
  note(why, &r);
  return ok;
}

bool ServerClient::post_screenshot(std::string_view image_bytes, const ShotMeta& meta) {
  Request req = api_request(*this, "/api/v1/screenshots", true);
  req.deadline = deadline_.get();
  req.parent_deadline = parent_deadline_.get();
  req.kept = kept_.get();
  const std::string boundary = uuid::uuid4_hex();
  req.headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  req.body = multipart_body(boundary, meta, image_bytes);
  Response r = exchange(req, timeout, Body::On2xx);
  std::string why;
  bool ok = upload_accepted(r, &why);
  note(why, &r);
  return ok;
}

namespace {

// Why a token handed out at sign-in cannot be used, or empty: it goes into a header line of
// every later request, so no control characters, and nothing of absurd length.
std::string token_problem(const std::string& t) {
  if (t.size() > MAX_TOKEN_BYTES)
    return "the server's token is too long (" + std::to_string(t.size()) + " bytes, at most " +
           std::to_string(MAX_TOKEN_BYTES) + ")";
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f)
      return "the server's token contains control characters (such as a line break)";
  return "";
}

}  // namespace

Json ServerClient::login(std::string_view username, std::string_view password) {
  check_base_url(base_url);
  Request req;
  req.post = true;
  req.url = base_url + "/api/v1/agent/login";
  req.headers = {"Content-Type: application/json", "User-Agent: " + login_user_agent(), ACCEPT};
  req.deadline = deadline_.get();
  req.parent_deadline = parent_deadline_.get();
  req.limit = request_limit;
  Json body = Json::object();
  body["username"] = std::string(username);
  body["password"] = std::string(password);
  req.body = json::dump(body);

  auto failure = [this](std::string error) {
    note(error);
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::move(error);
    return out;
  };

  Response r = exchange(req, timeout, Body::Always);
  if (!r.answered) return failure(r.error.empty() ? "network error" : r.error);
  if (is_2xx(r.status)) {
    std::string why;
    auto obj = parse_object(r.body, &why);
    if (!obj) return failure(why);
    if (is_set(*obj, "api_token")) {
      const Json& t = (*obj)["api_token"];
      std::string got = t.is_string() ? t.get<std::string>() : json::dump(t);
      if (std::string bad = token_problem(got); !bad.empty())
        return failure("sign-in refused: " + bad);
      token = std::move(got);
    }
    note("");
    return *obj;
  }
  std::string error = "HTTP " + std::to_string(r.status);
  if (auto obj = parse_object(r.body, nullptr); obj && is_set(*obj, "error")) {
    const Json& e = (*obj)["error"];
    error = e.is_string() ? e.get<std::string>() : json::dump(e);
  }
  return failure(error);
}

ServerClient ServerClient::linked_copy() const {
  ServerClient c = *this;
  c.parent_deadline_ = deadline_;
  c.deadline_ = std::make_shared<std::atomic<int64_t>>(INT64_MAX);
  c.last_error_ = std::make_shared<LastError>();
  return c;
}

ServerClient ServerClient::with_kept_connection() const {
  ServerClient c = linked_copy();
  c.kept_ = std::make_shared<KeptConnection>();
  return c;
}

KeptConnection::~KeptConnection() {
  if (easy) curl_easy_cleanup(static_cast<CURL*>(easy));
  if (multi) curl_multi_cleanup(static_cast<CURLM*>(multi));
}

std::string ServerClient::last_error() const {
  std::lock_guard g(last_error_->m);
  return last_error_->failure.text;
}

CallFailure ServerClient::last_failure() const {
  std::lock_guard g(last_error_->m);
  return last_error_->failure;
}

void ServerClient::note(std::string error, const void* answer) {
  // It is printed, and parts of it (a redirect's target, a certificate's names) come from the
  // network: one line of bounded length, nothing for the terminal to act on.
  const size_t MAX_ERROR_BYTES = 300;
  if (error.size() > MAX_ERROR_BYTES) {
    size_t cut = MAX_ERROR_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(error[cut]) & 0xC0) == 0x80) --cut;
    error.resize(cut);
    error += "...";
  }
  for (char& ch : error)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  CallFailure f;
  if (!error.empty() && answer) {
    const auto& r = *static_cast<const Response*>(answer);
    if (r.answered) f.status = r.status;
    // Only a server that says it is busy asks for a pause; any other status is a failure.
    if (r.answered && (r.status == 429 || r.status == 503) && !r.retry_after.empty())
      f.retry_after = parse_retry_after(r.retry_after, wall_seconds());
  }
  f.text = std::move(error);
  std::lock_guard g(last_error_->m);
  last_error_->failure = std::move(f);
}

void ServerClient::set_deadline(std::chrono::steady_clock::time_point t) {
  deadline_->store(t.time_since_epoch().count());
}

std::optional<std::chrono::steady_clock::time_point> ServerClient::deadline() const {
  int64_t v = deadline_->load();
  if (v == INT64_MAX) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(v));
}

}  // namespace zemtally::sync
