#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/buffer.h"

// What the buffer recorded and sent on one local day, as the employee sees it.
namespace zemtally::store {

// One activity span of a day's history, with its synced mark.
struct SpanRecord {
  std::string app;
  std::string url;
  std::string category;
  bool idle = false;
  double start_ts = 0.0;
  double end_ts = 0.0;
  double duration = 0.0;
  bool synced = false;
  bool set_aside = false;  // refused for good by the server, kept, not sent again
};

// One screenshot row of a day's history.
struct ShotRecord {
  double ts = 0.0;
  std::string app;
  std::string title;
  bool synced = false;
  bool given_up = false;  // marked synced without an upload: its file was gone or unreadable
  bool set_aside = false;  // refused for good by the server; its file is kept
};

// A span or screenshot of a day that the server refused for good, with the refusal.
struct RefusedRecord {
  bool shot = false;
  double start_ts = 0.0;  // a screenshot's time for both
  double end_ts = 0.0;
  std::string app;
  std::string title;
  long status = 0;
  std::string reason;
  double at = 0.0;  // when it was set aside
};

// The queries below; declared here for the tests of their plans.
extern const char* const DAY_SPANS_SQL;
extern const char* const DAY_SHOTS_SQL;
extern const char* const DAY_SET_ASIDE_SQL;

// Read only: the spans that overlap [from, to) and the screenshots taken in it, in time order.
std::vector<SpanRecord> spans_between(AgentBuffer& buffer, double from, double to);
std::vector<ShotRecord> shots_between(AgentBuffer& buffer, double from, double to);
std::vector<RefusedRecord> refused_between(AgentBuffer& buffer, double from, double to);

// A local calendar day and the instants that bound it: [start, end), 23 or 25 hours long on
// the days the clocks change.
struct LocalDay {
  std::string date;  // YYYY-MM-DD
  double start = 0.0;
  double end = 0.0;
};

// "today", "yesterday" or a date YYYY-MM-DD, in the local time zone; nothing for other text.
std::optional<LocalDay> local_day(const std::string& text, double now);

struct DayTotals {
  double seconds = 0.0;
  int64_t spans = 0;
};

struct DayHistory {
  LocalDay day;
  DayTotals recorded, active, idle, sent, pending, set_aside;
  // Active time only; each list longest first.
  std::vector<std::pair<std::string, double>> by_category, by_app, by_domain;
  std::vector<ShotRecord> shots;
  std::vector<RefusedRecord> refused;
};

// Sums the spans and lists the screenshots of `day`. A span that crosses midnight counts with
// the part of its duration that falls in the day.
DayHistory day_history(AgentBuffer& buffer, const LocalDay& day);

std::string render_history_text(const DayHistory& h);
std::string render_history_json(const DayHistory& h);

}  // namespace zemtally::store
