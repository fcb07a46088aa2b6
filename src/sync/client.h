#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_writer.h"

namespace zemtally::sync {

using Json = json::Json;

// Text members of a screenshot upload, in the order they are sent.
using ShotMeta = std::vector<std::pair<std::string, std::string>>;

// A string of an answer as it is; any other value in its JSON text form.
std::string json_text(const Json& v);
// A member of a server answer is present when its key exists, and set when it is present and
// not false, null, zero, an empty string, an empty array or an empty object.
bool is_present(const Json& obj, std::string_view key);
bool is_set(const Json& obj, std::string_view key);

// The multipart/form-data body of a screenshot upload: the meta parts in order, then the image
// part, each delimited by "--" + boundary, with CR LF line breaks and nothing escaped.
std::string multipart_body(std::string_view boundary, const ShotMeta& meta,
                           std::string_view image_bytes);

// Limits on what the client takes from the network: an answer's body (larger ones are cut off
// as a transport failure), its headers together, and the nesting of a JSON answer (deeper ones
// are refused as malformed before they are parsed).
inline constexpr size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;
inline constexpr size_t MAX_HEADER_BYTES = 256 * 1024;
inline constexpr int MAX_JSON_DEPTH = 64;
// The longest token a sign-in may hand out.
inline constexpr size_t MAX_TOKEN_BYTES = 4096;

// Whether a JSON text nests arrays and objects at most `limit` deep (brackets inside strings
// do not count). Cheap, and safe for any input: no recursion.
bool json_depth_within(std::string_view text, int limit = MAX_JSON_DEPTH);

// Whether the address is plain http:// to a host other than this machine (127.0.0.0/8, ::1,
// localhost): what is sent there travels unencrypted.
bool sends_in_clear(const std::string& base_url);
// The warning for such an address.
std::string in_clear_warning(const std::string& base_url);

// An open connection that one caller keeps across its requests (one flush): the transport's
// handles, made by the first request. Used by one thread at a time.
struct KeptConnection {
  struct Handles;  // the transport's own
  Handles* handles = nullptr;
  KeptConnection() = default;
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  ~KeptConnection();
};

// How the last failed call of a client ended, for the callers that schedule the next one.
struct CallFailure {
  std::string text;                   // as last_error()
  long status = 0;                    // the server's status; 0 without an answer
  std::optional<double> retry_after;  // seconds a 429 or 503 asked to wait, capped at an hour
  std::string reason;  // an upload refused with a 4xx: the server's own short words, if any
};

// Whether an upload answered so may be refused for the item itself: a validation error (400,
// 422) or a body too large (413). Only then may the item be set aside, and only once the
// server has taken other uploads; any other status (401, 403, 404, 408, 429, 5xx...) is a
// fault of the server, the network or the settings.
bool refused_for_good(long status);
// The server's short words in the body of a refusal: a JSON answer's "error", "detail" or
// "message" (FastAPI's list of details too), an HTML page's title, or a text's first line;
// one printable line of at most 160 characters, empty when there are none.
std::string refusal_reason(std::string_view body);

// The client of the tracking server. Each call blocks, uses a connection of its own and never
// retries; network and server failures give no value (or false), and login an error object.
// Answers are taken only from the origin (scheme, host, port) of base_url: a redirect elsewhere
// is not followed. A base address without an http or https scheme throws zemtally::Error before
// anything is sent. Calls from several threads at once are independent.
class ServerClient {
 public:
  explicit ServerClient(std::string base_url, std::string token = "", double timeout = 15.0);

  std::string base_url;  // trailing slashes removed
  std::string token;     // replaced by a successful login
  double timeout;        // seconds, for connecting and for each wait for data
  double request_limit = 60.0;  // seconds for a whole request, redirects and answer included

  // GET /api/v1/ping: the policy object.
  std::optional<Json> ping();
  // GET /api/v1/ping: the decoded answer of any JSON kind, for callers that only need to know
  // whether the server took the token and answered.
  std::optional<Json> ping_any();
  // POST /api/v1/activities with {"activities": [...]}: true when the server accepted it, a
  // 204 or a 2xx whose body is JSON (a 2xx page of anything else, such as a network's login
  // page, is not the server's acceptance).
  bool post_activities(const std::vector<Json>& activities);
  // The same with the body already written in the wire form.
  bool post_activities_body(std::string body);
  // POST /api/v1/screenshots as multipart with a fresh boundary: true as for post_activities.
  bool post_screenshot(std::string_view image_bytes, const ShotMeta& meta);
  // POST /api/v1/private with {"active": ...}, and GET /api/v1/private.
  std::optional<Json> set_private(bool active);
  std::optional<Json> get_private();
  // POST /api/v1/agent/login: the answer object, or {"ok": false, "error": "..."}.
  Json login(std::string_view username, std::string_view password);

  // From this instant on, requests under way end as transport failures and new ones fail at
  // once: it bounds the agent's last flush. Any thread may set it; it holds for copies too.
  void set_deadline(std::chrono::steady_clock::time_point t);
  std::optional<std::chrono::steady_clock::time_point> deadline() const;

  // A copy with a deadline and a last_error of its own: set_deadline on the copy does not
  // reach this client, while this client's deadline still ends the copy's requests.
  ServerClient linked_copy() const;
  // A linked copy whose requests share one connection, kept open between them while the server
  // allows it: the batches and screenshots of one flush need one TCP and TLS handshake, not
  // one each. The bytes of each request are unchanged. For one thread.
  ServerClient with_kept_connection() const;

  // A new token (a sign-in while the agent runs) for this client and every copy of it, from
  // any thread; the requests that start afterwards send it.
  void replace_token(std::string new_token);
  // The token the next request sends: the replaced one, else `token`.
  std::string current_token() const;

  // What went wrong in the last call of this client (or a copy sharing it) that failed, in
  // words for the user: "certificate not trusted for HOST", "HTTP 401 (token refused)"...
  // Empty after a call that succeeded.
  std::string last_error() const;
  // The same with the status and the Retry-After of the answer; empty after a success.
  CallFailure last_failure() const;

 private:
  std::optional<Json> answer(const char* path, bool post, std::string body, bool any_kind);
  // `answer`: the response the error is about (its status and Retry-After), if any.
  void note(std::string error, const void* answer = nullptr);

  // Nanoseconds of the steady clock; the largest value: none.
  std::shared_ptr<std::atomic<int64_t>> deadline_ =
      std::make_shared<std::atomic<int64_t>>(INT64_MAX);
  std::shared_ptr<std::atomic<int64_t>> parent_deadline_;  // a linked copy's original's
  struct LastError {
    std::mutex m;
    CallFailure failure;
  };
  struct TokenSwap {
    std::mutex m;
    std::optional<std::string> token;
  };
  std::shared_ptr<TokenSwap> token_swap_ = std::make_shared<TokenSwap>();
  std::shared_ptr<KeptConnection> kept_;
  std::shared_ptr<LastError> last_error_ = std::make_shared<LastError>();
};

}  // namespace zemtally::sync
