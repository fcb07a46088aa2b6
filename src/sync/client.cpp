#include "sync/client.h"

// What every platform's client does alike: the requests' addresses, headers and bodies, the
// redirects it follows, and how answers are judged. The transport below sends one request.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "settings/agent_settings.h"
#include "support/error.h"
#include "support/text.h"
#include "support/uuid.h"
#include "sync/sync_schedule.h"
#include "sync/transport.h"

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

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}


using transport::Body;
using transport::Clock;
using transport::is_2xx;
using transport::is_redirect;
using transport::origin_of;
using transport::past;
using transport::Request;
using transport::Response;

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

// Sends the request; a GET follows redirects within the first URL's origin (scheme, host and
// port), at most 10 in a row. A redirect elsewhere is not followed: whoever answers there is not
// the configured server. The whole exchange ends within the request's limit.
Response exchange(const Request& req, double timeout, Body want) {
  std::string url = req.url;
  const auto first = origin_of(url);
  const auto limit =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         std::clamp(req.limit, 0.001, 1e6)));
  for (int hops = 0;; ++hops) {
    if (past(req)) {
      Response r;
      r.error = transport::cut_off_text();
      return r;
    }
    const bool follow = !req.post;
    Response r = transport::perform(req, url, timeout, want, follow, limit);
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

namespace transport {

namespace {

bool past(const std::atomic<int64_t>* deadline) {
  return deadline && Clock::now().time_since_epoch().count() >= deadline->load();
}

}  // namespace

bool past(const Request& req) { return past(req.deadline) || past(req.parent_deadline); }

bool is_2xx(long s) { return s >= 200 && s < 300; }
bool is_redirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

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

namespace {
std::string detail_of(const std::string& detail) {
  return detail.empty() ? "" : " (" + detail + ")";
}
}  // namespace

std::string cut_off_text() { return "cut off: the agent is stopping"; }
std::string too_large_text(const std::string& url, bool headers) {
  return "the answer of " + host_of(url) + " is too large (more than " +
         std::to_string(headers ? MAX_HEADER_BYTES / 1024 : MAX_ANSWER_BYTES / 1024) + " KB)";
}
std::string too_long_text(const std::string& url, double limit) {
  return "timed out: the answer of " + host_of(url) + " took longer than " + seconds_text(limit) +
         " s";
}
std::string stalled_text(const std::string& url, double timeout) {
  return "timed out: no data from " + host_of(url) + " for " + seconds_text(timeout) + " s";
}
std::string connect_timeout_text(const std::string& url, double timeout) {
  return "timed out connecting to " + host_of(url) + " (no answer for " + seconds_text(timeout) +
         " s)";
}
std::string refused_text(const std::string& url) { return "connection refused by " + host_of(url); }
std::string not_found_text(const std::string& url) {
  return "host name " + host_of(url) + " not found";
}
std::string not_trusted_text(const std::string& url, const std::string& detail) {
  return "certificate not trusted for " + host_of(url) + detail_of(detail);
}
std::string wrong_name_text(const std::string& url) {
  return "wrong host name: the certificate of " + host_of(url) + " is for another name";
}
std::string expired_text(const std::string& url) {
  return "certificate of " + host_of(url) + " has expired";
}
std::string handshake_text(const std::string& url, const std::string& detail) {
  return "TLS handshake with " + host_of(url) + " failed" + detail_of(detail);
}
std::string closed_text(const std::string& url) {
  return host_of(url) + " closed the connection without an answer";
}
std::string broke_text(const std::string& url, const std::string& detail) {
  return "the connection to " + host_of(url) + " broke" + detail_of(detail);
}
std::string not_http_text(const std::string& url) { return host_of(url) + " did not answer in HTTP"; }

}  // namespace transport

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

bool refused_for_good(long status) { return status == 400 || status == 413 || status == 422; }

std::string refusal_reason(std::string_view body) {
  // A reason is a line, not a document: the rest of a long answer is not looked at.
  const std::string_view head = body.substr(0, 64 * 1024);
  std::string out;
  if (text::is_valid_utf8(head) && json_depth_within(head)) {
    Json j = Json::parse(head, nullptr, false);
    auto words = [](const Json& v) -> std::string {
      if (v.is_string()) return v.get<std::string>();
      if (v.is_object()) {
        for (const char* k : {"message", "msg", "detail"})
          if (v.contains(k) && v[k].is_string()) return v[k].get<std::string>();
      }
      return "";
    };
    if (j.is_object()) {
      for (const char* k : {"error", "detail", "message", "title", "reason"}) {
        if (!j.contains(k)) continue;
        const Json& v = j[k];
        out = words(v);
        // A list of validation errors: the first says enough.
        if (out.empty() && v.is_array() && !v.empty()) out = words(v.front());
        if (!out.empty()) break;
      }
    } else if (j.is_string()) {
      out = j.get<std::string>();
    }
  }
  if (out.empty()) {
    const std::string lowered = text::sanitize_utf8(head);
    std::string lower_copy = lowered;
    for (char& c : lower_copy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* tag : {"title", "h1"}) {
      const std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
      size_t a = lower_copy.find(open);
      if (a == std::string::npos) continue;
      a += open.size();
      size_t b = lower_copy.find(close, a);
      if (b == std::string::npos) continue;
      out = lowered.substr(a, b - a);
      break;
    }
    if (out.empty() && lower_copy.find('<') == std::string::npos) {
      size_t eol = lowered.find('\n');
      out = lowered.substr(0, eol);
    }
  }
  // One line: it is shown and kept.
  std::string line;
  for (char c : text::sanitize_utf8(out)) {
    const bool blank = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
    if (blank) {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  // Nothing for a terminal to act on (bidirectional overrides...), and a bounded length.
  return text::printable(text::trim(line), 160);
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
  const std::string token = c.current_token();
  check_header_value(token, "the API token");
  Request req;
  req.post = post;
  req.url = c.base_url + path;
  req.auth = "Authorization: Bearer " + token;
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
  // at least once rather than perhaps never. A refusal's answer gives its reason.
  Response r = exchange(req, timeout, Body::On2xxOr4xx);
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
  Response r = exchange(req, timeout, Body::On2xxOr4xx);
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

void ServerClient::replace_token(std::string new_token) {
  std::lock_guard g(token_swap_->m);
  token_swap_->token = std::move(new_token);
}

std::string ServerClient::current_token() const {
  std::lock_guard g(token_swap_->m);
  return token_swap_->token ? *token_swap_->token : token;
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
    if (r.answered && r.status >= 400 && r.status < 500) f.reason = refusal_reason(r.body);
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
