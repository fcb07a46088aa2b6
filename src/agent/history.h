#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/buffer.h"

// What the buffer recorded and sent on one local day, as the employee sees it.
namespace zemtally::agent {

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
  DayTotals recorded, active, idle, sent, pending;
  // Active time only; each list longest first.
  std::vector<std::pair<std::string, double>> by_category, by_app, by_domain;
  std::vector<ShotRecord> shots;
};

// Sums the spans and lists the screenshots of `day`. A span that crosses midnight counts with
// the part of its duration that falls in the day.
DayHistory day_history(AgentBuffer& buffer, const LocalDay& day);

std::string render_history_text(const DayHistory& h);
std::string render_history_json(const DayHistory& h);

}  // namespace zemtally::agent
