#include "sync/sync_schedule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace zemtally::sync {

namespace {

using Clock = SyncSchedule::Clock;


bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm): no
// timegm, which not every C library has.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int month_of(std::string_view name) {
  static const std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < MONTHS.size(); ++i)
    if (name == MONTHS[i]) return static_cast<int>(i) + 1;
  return 0;
}

bool number_of(std::string_view s, size_t digits, int& out) {
  if (s.size() != digits || !all_digits(s)) return false;
  out = 0;
  for (char c : s) out = out * 10 + (c - '0');
  return true;
}

// "08:49:37" into seconds of the day.
bool time_of_day(std::string_view s, int& secs) {
  int h, m, sec;
  if (s.size() != 8 || s[2] != ':' || s[5] != ':' || !number_of(s.substr(0, 2), 2, h) ||
      !number_of(s.substr(3, 2), 2, m) || !number_of(s.substr(6, 2), 2, sec) || h > 23 ||
      m > 59 || sec > 60)
    return false;
  secs = h * 3600 + m * 60 + std::min(sec, 59);
  return true;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Unix seconds of an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37
// GMT" or "Sun Nov  6 08:49:37 1994".
std::optional<double> http_date(std::string_view s) {
  auto w = words(s);
  int year = 0, day = 0, month = 0, secs = 0;
  if (w.size() == 6 && w[0].size() == 4 && w[0].back() == ',' && w[5] == "GMT") {
    if (!number_of(w[1], 2, day) || !(month = month_of(w[2])) || !number_of(w[3], 4, year) ||
        !time_of_day(w[4], secs))
      return std::nullopt;
  } else if (w.size() == 4 && w[0].back() == ',' && w[3] == "GMT") {
    std::string_view d = w[1];
    int yy = 0;
    if (d.size() != 9 || d[2] != '-' || d[6] != '-' || !number_of(d.substr(0, 2), 2, day) ||
        !(month = month_of(d.substr(3, 3))) || !number_of(d.substr(7, 2), 2, yy) ||
        !time_of_day(w[2], secs))
      return std::nullopt;
    year = yy < 70 ? 2000 + yy : 1900 + yy;
  } else if (w.size() == 5) {
    if (!(month = month_of(w[1])) || w[2].empty() || w[2].size() > 2 ||
        !number_of(w[2], w[2].size(), day) || !time_of_day(w[3], secs) ||
        !number_of(w[4], 4, year))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (day < 1 || day > 31) return std::nullopt;
  return static_cast<double>(days_from_civil(year, month, day)) * 86400.0 + secs;
}

}  // namespace

std::chrono::steady_clock::time_point steady_after(std::chrono::steady_clock::time_point t,
                                                   double seconds) {
  // Intervals come from settings and policy and can be any double: not-a-number counts as 0,
  // and the distance is capped far beyond any real interval, so the conversion to the clock's
  // integer ticks never overflows.
  constexpr double CAP = 10.0 * 365 * 24 * 3600;
  if (!(seconds > 0.0)) seconds = 0.0;
  seconds = std::min(seconds, CAP);
  using clock = std::chrono::steady_clock;
  auto d = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  if (t > clock::time_point::max() - d) return clock::time_point::max();
  return t + d;
}

std::optional<double> parse_retry_after(std::string_view value, double now) {
  value = trim(value);
  double wait;
  if (all_digits(value)) {
    // Any number of digits: a huge one is still "wait as long as allowed".
    wait = value.size() > 9 ? RETRY_AFTER_CAP_SECONDS : std::stod(std::string(value));
  } else if (auto at = http_date(value)) {
    wait = std::max(0.0, *at - now);
  } else {
    return std::nullopt;
  }
  return std::min(wait, RETRY_AFTER_CAP_SECONDS);
}

SyncSchedule::SyncSchedule(double interval, Clock::time_point start,
                           std::function<double()> random01)
    : interval_(std::max(interval, 0.0)), random01_(std::move(random01)) {
  if (!random01_) {
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    random01_ = [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
  }
  // A random phase: agents that start together spread over one interval.
  next_ = steady_after(start, interval_ * draw());
}

double SyncSchedule::draw() {
  double u = random01_();
  return u >= 0.0 && u < 1.0 ? u : 0.0;
}

void SyncSchedule::set_interval(double interval) { interval_ = std::max(interval, 0.0); }

void SyncSchedule::record(SyncOutcome outcome, Clock::time_point now,
                          std::optional<double> retry_after, std::string_view cause) {
  const double cycle = interval_ * (1.0 - CYCLE_JITTER + 2.0 * CYCLE_JITTER * draw());
  busy_ = outcome == SyncOutcome::Busy;
  switch (outcome) {
    case SyncOutcome::Done:
      failures_ = 0;
      reason_.clear();
      next_ = steady_after(now, cycle);
      return;
    case SyncOutcome::Busy: {
      // Never sooner than the normal cycle, never later than the cap.
      double wait = std::min(retry_after.value_or(0.0), RETRY_AFTER_CAP_SECONDS);
      next_ = steady_after(now, std::max(wait, cycle));
      reason_ = "the server asked to wait " + std::to_string(std::llround(wait)) + " s";
      if (!cause.empty()) reason_ += " (" + std::string(cause) + ")";
      return;
    }
    case SyncOutcome::Failed: {
      ++failures_;
      // Full jitter: anywhere up to the doubled ceiling, so a fleet that failed together
      // comes back spread out; at least a second, never a busy loop.
      double ceiling = std::min(BACKOFF_CAP_SECONDS,
                                std::max(interval_, 1.0) * std::ldexp(1.0, std::min(failures_, 30)));
      next_ = steady_after(now, std::max(1.0, ceiling * draw()));
      reason_ = std::to_string(failures_) + (failures_ == 1 ? " failure" : " failures in a row");
      if (!cause.empty()) reason_ += ", last: " + std::string(cause);
      return;
    }
  }
}

}  // namespace zemtally::sync
