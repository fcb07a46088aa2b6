#include "agent/policy_state.h"

#include <chrono>
#include <vector>

#include "agent/policy.h"
#include "sync/client.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log.h"
#include "support/text.h"

namespace zemtally::agent {

using json::Json;
using sync::is_present;
using sync::is_set;
using sync::json_text;

PolicyState::PolicyState(const settings::AgentConfig& settings, store::AgentBuffer& buffer)
    : shots_allowed_by_settings_(settings.screenshots_enabled),
      buffer_(buffer),
      shot_interval_(settings.screenshot_interval),
      shots_enabled_(settings.screenshots_enabled),
      identity_(std::make_shared<const Identity>()),
      idle_threshold_(settings.idle_threshold),
      rules_(settings.rules) {
  // Started without the server: the screenshots follow the last policy it sent, and none is
  // taken when there is none (or the buffer cannot tell).
  try {
    if (auto kept = buffer_.remembered_shot_settings()) {
      shots_enabled_.store(kept->enabled && shots_allowed_by_settings_);
      shot_blur_.store(kept->blur);
      shot_random_.store(kept->random);
      if (kept->interval >= POLICY_SECONDS_MIN && kept->interval <= POLICY_SECONDS_MAX)
        shot_interval_.store(kept->interval);
      shots_remembered_ = kept;
      shot_policy_known_.store(true);
    }
  } catch (const std::exception&) {
  }
}

std::shared_ptr<const Identity> PolicyState::identity() const {
  std::lock_guard g(mu_);
  return identity_;
}

double PolicyState::idle_threshold() const {
  std::lock_guard g(mu_);
  return idle_threshold_;
}

classify::RulesPtr PolicyState::rules() const {
  std::lock_guard g(mu_);
  return rules_;
}

void PolicyState::apply(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object() || answer->empty()) {
    online_.store(false);
    return;
  }
  online_.store(true);
  const auto& p = *answer;

  // A value of the wrong type or out of range keeps the one in force, says so in a line, and
  // the rest of the policy still applies: a bad field never leaves half a policy.
  std::vector<std::string> notes;
  auto ignored = [&](const std::string& field, const Json& v, const char* why) {
    notes.push_back("[zemtally] policy field '" + field + "' ignored (" + why +
                    "): " + policy_value_preview(v));
  };
  auto flag = [&](const Json& obj, const char* key, const std::string& field) {
    std::optional<bool> b = policy_bool(obj.at(key));
    if (!b) ignored(field, obj.at(key), "not true or false");
    return b;
  };
  auto seconds = [&](const Json& obj, const char* key, const std::string& field) {
    std::optional<double> out;
    try {
      double v = json_number(obj.at(key), field.c_str());
      if (v >= POLICY_SECONDS_MIN && v <= POLICY_SECONDS_MAX) out = v;
      else ignored(field, obj.at(key), "out of range");
    } catch (const Error&) {
      ignored(field, obj.at(key), "not a number");
    }
    return out;
  };

  if (!is_present(p, "private_active")) private_.store(false);
  else if (auto b = flag(p, "private_active", "private_active")) private_.store(*b);
  if (!is_present(p, "private_allowed")) private_allowed_.store(true);
  else if (auto b = flag(p, "private_allowed", "private_allowed")) private_allowed_.store(*b);

  auto update_identity = [&](auto change) {
    std::lock_guard g(mu_);
    auto next = std::make_shared<Identity>(*identity_);
    change(*next);
    identity_ = next;
  };
  if (is_set(p, "user"))
    update_identity([&](Identity& id) { id.username = json_text(p["user"]); });
  update_identity([&](Identity& id) {
    if (is_set(p, "name")) id.display_name = json_text(p["name"]);
    else if (id.display_name.empty()) id.display_name = id.username;
  });
  if (is_set(p, "role"))
    update_identity([&](Identity& id) { id.role = json_text(p["role"]); });
  if (is_set(p, "company"))
    update_identity([&](Identity& id) { id.company_name = json_text(p["company"]); });

  Json shots = Json::object();
  if (is_set(p, "screenshots")) {
    if (p["screenshots"].is_object()) shots = p["screenshots"];
    else ignored("screenshots", p["screenshots"], "not an object");
  }
  if (is_present(shots, "enabled"))
    if (auto b = flag(shots, "enabled", "screenshots.enabled"))
      shots_enabled_.store(*b && shots_allowed_by_settings_);
  if (is_present(shots, "blur"))
    if (auto b = flag(shots, "blur", "screenshots.blur")) shot_blur_.store(*b);
  if (is_present(shots, "random"))
    if (auto b = flag(shots, "random", "screenshots.random")) shot_random_.store(*b);
  // Zero (or nothing) sets nothing: the interval in force stays.
  if (is_set(shots, "interval"))
    if (auto v = seconds(shots, "interval", "screenshots.interval")) shot_interval_.store(*v);
  remember_shot_policy();

  if (is_set(p, "idle_threshold"))
    if (auto t = seconds(p, "idle_threshold", "idle_threshold")) {
      std::lock_guard g(mu_);
      idle_threshold_ = *t;
    }

  if (p.contains("server_time") && p["server_time"].is_number()) {
    if (auto line = clock_skew_line(wall_now() - p["server_time"].get<double>())) log_line(*line);
  }

  if (p.contains("rules") && p["rules"].is_object()) {
    std::string cut;
    try {
      auto merged = std::make_shared<const classify::RulesMap>(
          classify::merge_rules(rule_additions_from_json(p["rules"], &cut)));
      std::lock_guard g(mu_);
      rules_ = merged;
    } catch (const Error& e) {
      notes.push_back("[zemtally] policy field 'rules' ignored (" + text::printable(e.what()) + ")");
    }
    if (!cut.empty()) notes.push_back(cut);
  } else if (is_set(p, "rules")) {
    ignored("rules", p["rules"], "not an object");
  }

  // A policy that stays the same is not told again at every refresh.
  std::lock_guard g(notes_mu_);
  std::set<std::string> now(notes.begin(), notes.end());
  for (const auto& n : notes)
    if (!notes_.count(n)) log_line(n);
  notes_ = std::move(now);
}

void PolicyState::remember_shot_policy() {
  store::ShotSettings s{shots_enabled_.load(), shot_blur_.load(), shot_random_.load(),
                 shot_interval_.load()};
  shot_policy_known_.store(true);
  std::lock_guard g(notes_mu_);
  if (shots_remembered_ == s) return;
  // Kept for a start without the server; a buffer that cannot take it now gets it at the next
  // refresh.
  try {
    buffer_.remember_shot_settings(s);
    shots_remembered_ = s;
  } catch (const std::exception&) {
  }
}

}  // namespace zemtally::agent
