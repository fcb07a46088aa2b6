#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_writer.h"

namespace zemtally::agent {

using Json = json::Json;

// Text members of a screenshot upload, in the order they are sent.
using ShotMeta = std::vector<std::pair<std::string, std::string>>;

// A member of a server answer is present when its key exists, and set when it is present and
// not false, null, zero, an empty string, an empty array or an empty object.
bool is_present(const Json& obj, std::string_view key);
bool is_set(const Json& obj, std::string_view key);

// The multipart/form-data body of a screenshot upload: the meta parts in order, then the image
// part, each delimited by "--" + boundary, with CR LF line breaks and nothing escaped.
std::string multipart_body(std::string_view boundary, const ShotMeta& meta,
                           std::string_view image_bytes);

// The client of the tracking server. Each call blocks, uses a connection of its own and never
// retries; network and server failures give no value (or false), and login an error object.
// A base address without an http or https scheme throws zemtally::Error before anything is sent.
// Calls from several threads at once are independent.
class ServerClient {
 public:
  explicit ServerClient(std::string base_url, std::string token = "", double timeout = 15.0);

  std::string base_url;  // trailing slashes removed
  std::string token;     // replaced by a successful login
  double timeout;        // seconds, for connecting and for each wait for data

  // GET /api/v1/ping: the policy object.
  std::optional<Json> ping();
  // GET /api/v1/ping: the decoded answer of any JSON kind, for callers that only need to know
  // whether the server took the token and answered.
  std::optional<Json> ping_any();
  // POST /api/v1/activities with {"activities": [...]}: true on a 2xx status.
  bool post_activities(const std::vector<Json>& activities);
  // The same with the body already written in the wire form.
  bool post_activities_body(std::string body);
  // POST /api/v1/screenshots as multipart with a fresh boundary: true on a 2xx status.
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

 private:
  // Nanoseconds of the steady clock; the largest value: none.
  std::shared_ptr<std::atomic<int64_t>> deadline_ =
      std::make_shared<std::atomic<int64_t>>(INT64_MAX);
};

}  // namespace zemtally::agent
