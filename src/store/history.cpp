#include "store/history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "classify/web_address.h"
#include "store/statement.h"
#include "support/json_writer.h"
#include "support/os.h"
#include "support/text.h"

namespace zemtally::store {

namespace {

double midnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;  // the zone's rules decide
  return static_cast<double>(std::mktime(&tm));
}

std::string date_text(int year, int month, int day) {
  char buf[40];  // room for any int in each field: GCC 14 warns of truncation otherwise
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

LocalDay day_of(int year, int month, int day) {
  // mktime normalises day + 1 across months and years.
  std::tm next{};
  next.tm_year = year - 1900;
  next.tm_mon = month - 1;
  next.tm_mday = day + 1;
  next.tm_isdst = -1;
  double end = static_cast<double>(std::mktime(&next));
  return {date_text(year, month, day), midnight(year, month, day), end};
}

std::vector<std::pair<std::string, double>> longest_first(const std::map<std::string, double>& m) {
  std::vector<std::pair<std::string, double>> v(m.begin(), m.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return v;
}

// "3h 05m", "12m 09s", "41s".
std::string hms(double seconds) {
  long long s = seconds > 0 ? std::llround(seconds) : 0;
  char buf[48];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lldh %02lldm", s / 3600, (s % 3600) / 60);
  else if (s >= 60)
    std::snprintf(buf, sizeof buf, "%lldm %02llds", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%llds", s);
  return buf;
}

std::string clock_time(double ts) {
  std::time_t t = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  os::local_time(t, tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Pads or cuts a text to `width` characters (code points), for the columns of the tables.
std::string column(const std::string& s, size_t width) {
  std::string clean = text::sanitize_utf8(s);
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  size_t n = text::codepoint_count(clean);
  if (n > width) return text::first_codepoints(clean, width - 1) + "\u2026";
  return clean + std::string(width - n, ' ');
}

const char* shot_state(const ShotRecord& s) {
  if (s.set_aside) return "set aside";
  return !s.synced ? "pending" : s.given_up ? "given up" : "sent";
}

std::string refusal(const RefusedRecord& r) {
  std::string s = "HTTP " + std::to_string(r.status);
  if (!r.reason.empty()) s += ": " + text::printable(r.reason, 160);
  return s;
}

}  // namespace

// Spans that start in the window or up to an hour before it go by idx_act_start; the few longer
// ones that reach into it from further back go by the partial idx_act_long, named because the
// planner would otherwise read every span before the window by start_ts.
const char* const DAY_SPANS_SQL =
    "SELECT app, url, category, idle, start_ts, end_ts, duration, synced FROM activities"
    " WHERE start_ts >= ?1 - 3600 AND start_ts < ?2 AND end_ts > ?1"
    " UNION ALL "
    "SELECT app, url, category, idle, start_ts, end_ts, duration, synced FROM activities"
    " INDEXED BY idx_act_long"
    " WHERE end_ts - start_ts > 3600 AND end_ts > ?1 AND start_ts < ?1 - 3600"
    " ORDER BY start_ts";

const char* const DAY_SHOTS_SQL =
    "SELECT s.ts AS ts, s.app AS app, s.title AS title, s.synced AS synced,"
    " g.shot_id IS NOT NULL AS given_up"
    " FROM screenshots s LEFT JOIN shots_given_up g ON g.shot_id = s.id"
    " WHERE s.ts >= ?1 AND s.ts < ?2 ORDER BY s.ts, s.id";

// Few rows are ever set aside: the table is read whole.
const char* const DAY_SET_ASIDE_SQL =
    "SELECT 0 AS shot, a.start_ts AS start_ts, a.end_ts AS end_ts, a.app AS app,"
    " substr(a.title, 1, 400) AS title, x.status AS status, x.reason AS reason, x.at AS at"
    " FROM set_aside x JOIN activities a ON a.id = x.row_id"
    " WHERE x.kind = 'activity' AND a.synced = 2 AND a.end_ts > ?1 AND a.start_ts < ?2"
    " UNION ALL "
    "SELECT 1, s.ts, s.ts, s.app, substr(s.title, 1, 400), x.status, x.reason, x.at"
    " FROM set_aside x JOIN screenshots s ON s.id = x.row_id"
    " WHERE x.kind = 'screenshot' AND s.synced = 2 AND s.ts >= ?1 AND s.ts < ?2"
    " ORDER BY 2";

std::vector<SpanRecord> spans_between(AgentBuffer& buffer, double from, double to) {
  return buffer.read("spans_between", [&](sqlite3* db, const std::string& path) {
    Stmt st(db, path, DAY_SPANS_SQL);
    st.bind(1, from);
    st.bind(2, to);
    std::vector<SpanRecord> out;
    while (st.step()) {
      SpanRecord r;
      r.app = st.text("app");
      r.url = st.text("url");
      r.category = st.text("category");
      r.idle = st.integer("idle") != 0;
      r.start_ts = st.real("start_ts");
      r.end_ts = st.real("end_ts");
      r.duration = st.real("duration");
      // 1: sent; 2: refused for good and set aside.
      r.synced = st.integer("synced") == 1;
      r.set_aside = st.integer("synced") == 2;
      out.push_back(std::move(r));
    }
    return out;
  });
}

std::vector<ShotRecord> shots_between(AgentBuffer& buffer, double from, double to) {
  return buffer.read("shots_between", [&](sqlite3* db, const std::string& path) {
    Stmt st(db, path, DAY_SHOTS_SQL);
    st.bind(1, from);
    st.bind(2, to);
    std::vector<ShotRecord> out;
    while (st.step()) {
      ShotRecord r;
      r.ts = st.real("ts");
      r.app = st.text("app");
      r.title = st.text("title");
      r.synced = st.integer("synced") == 1;
      r.set_aside = st.integer("synced") == 2;
      r.given_up = st.integer("given_up") != 0;
      out.push_back(std::move(r));
    }
    return out;
  });
}

std::vector<RefusedRecord> refused_between(AgentBuffer& buffer, double from, double to) {
  return buffer.read("refused_between", [&](sqlite3* db, const std::string& path) {
    Stmt st(db, path, DAY_SET_ASIDE_SQL);
    st.bind(1, from);
    st.bind(2, to);
    std::vector<RefusedRecord> out;
    while (st.step()) {
      RefusedRecord r;
      r.shot = st.integer("shot") != 0;
      r.start_ts = st.real("start_ts");
      r.end_ts = st.real("end_ts");
      r.app = st.text("app");
      r.title = st.text("title");
      r.status = static_cast<long>(st.integer("status"));
      r.reason = st.text("reason");
      r.at = st.real("at");
      out.push_back(std::move(r));
    }
    return out;
  });
}

std::optional<LocalDay> local_day(const std::string& text, double now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  os::local_time(t, tm);
  if (text == "today") return day_of(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  if (text == "yesterday") return day_of(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday - 1);
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3)
    return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  static const int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > DAYS[m - 1] || (m == 2 && d == 29 && !leap))
    return std::nullopt;
  return day_of(y, m, d);
}

DayHistory day_history(AgentBuffer& buffer, const LocalDay& day) {
  DayHistory h;
  h.day = day;
  std::map<std::string, double> cats, apps, domains;
  for (const auto& s : spans_between(buffer, day.start, day.end)) {
    // The share of the span's recorded duration that lies inside the day.
    double length = s.end_ts - s.start_ts;
    double overlap = std::min(s.end_ts, day.end) - std::max(s.start_ts, day.start);
    double secs = length > 0 ? s.duration * std::clamp(overlap / length, 0.0, 1.0) : s.duration;
    auto add = [&](DayTotals& t) {
      t.seconds += secs;
      ++t.spans;
    };
    add(h.recorded);
    add(s.synced ? h.sent : s.set_aside ? h.set_aside : h.pending);
    if (s.idle) {
      add(h.idle);
      continue;
    }
    add(h.active);
    cats[s.category] += secs;
    apps[s.app] += secs;
    if (!s.url.empty()) {
      std::string d = classify::extract_domain(s.url);
      if (!d.empty()) domains[d] += secs;
    }
  }
  h.by_category = longest_first(cats);
  h.by_app = longest_first(apps);
  h.by_domain = longest_first(domains);
  h.shots = shots_between(buffer, day.start, day.end);
  h.refused = refused_between(buffer, day.start, day.end);
  return h;
}

std::string render_history_text(const DayHistory& h) {
  std::string o;
  auto line = [&](const std::string& label, const std::string& value) {
    o += column(label, 18) + ": " + value + "\n";
  };
  auto spans = [](const DayTotals& t) {
    return hms(t.seconds) + " in " + std::to_string(t.spans) + (t.spans == 1 ? " span" : " spans");
  };
  line("day", h.day.date + " (local time)");
  line("recorded", hms(h.recorded.seconds) + " (active " + hms(h.active.seconds) + ", idle " +
                       hms(h.idle.seconds) + ")");
  line("sent", spans(h.sent));
  line("pending", spans(h.pending));
  if (h.set_aside.spans > 0) line("set aside", spans(h.set_aside) + ", refused by the server");
  auto table = [&](const char* title, const std::vector<std::pair<std::string, double>>& rows) {
    o += std::string("\n") + title + "\n";
    if (rows.empty()) o += "  (none)\n";
    for (const auto& [name, secs] : rows) o += "  " + column(name, 32) + " " + hms(secs) + "\n";
  };
  table("by category", h.by_category);
  table("by application", h.by_app);
  table("by web domain", h.by_domain);
  int sent = 0, pending = 0, given_up = 0, aside = 0;
  for (const auto& s : h.shots)
    (s.set_aside ? aside : !s.synced ? pending : s.given_up ? given_up : sent)++;
  o += "\nscreenshots: " + std::to_string(h.shots.size()) + " (" + std::to_string(sent) +
       " sent, " + std::to_string(pending) + " pending, " + std::to_string(given_up) +
       " given up" + (aside ? ", " + std::to_string(aside) + " set aside" : std::string()) +
       ")\n";
  for (const auto& s : h.shots) {
    std::string window = s.title.empty() ? s.app : s.app + " \u2014 " + s.title;
    o += "  " + clock_time(s.ts) + "  " + column(shot_state(s), aside ? 9 : 8) + "  " +
         text::trim(column(window, 64)) + "\n";
  }
  if (!h.refused.empty()) {
    // Each with the server's refusal; 'flush --retry-set-aside' sends them again.
    o += "\nset aside (refused by the server, kept, not sent again):\n";
    for (const auto& r : h.refused) {
      std::string when = clock_time(r.start_ts);
      when += r.shot ? std::string(9, ' ') : "-" + clock_time(r.end_ts);
      std::string window = r.title.empty() ? r.app : r.app + " \u2014 " + r.title;
      o += "  " + when + "  " + column(r.shot ? "screenshot" : "span", 10) + "  " +
           column(window, 40) + "  " + refusal(r) + "\n";
    }
  }
  return o;
}

std::string render_history_json(const DayHistory& h) {
  using json::Json;
  auto totals = [](const DayTotals& t) {
    Json j = Json::object();
    j["seconds"] = t.seconds;
    j["spans"] = t.spans;
    return j;
  };
  auto list = [](const char* key, const std::vector<std::pair<std::string, double>>& rows) {
    Json a = Json::array();
    for (const auto& [name, secs] : rows) {
      Json item = Json::object();
      item[key] = name;
      item["seconds"] = secs;
      a.push_back(std::move(item));
    }
    return a;
  };
  Json j = Json::object();
  j["date"] = h.day.date;
  j["from"] = h.day.start;
  j["to"] = h.day.end;
  j["recorded"] = totals(h.recorded);
  j["active"] = totals(h.active);
  j["idle"] = totals(h.idle);
  j["sent"] = totals(h.sent);
  j["pending"] = totals(h.pending);
  j["set_aside"] = totals(h.set_aside);
  j["by_category"] = list("category", h.by_category);
  j["by_app"] = list("app", h.by_app);
  j["by_domain"] = list("domain", h.by_domain);
  Json shots = Json::array();
  for (const auto& s : h.shots) {
    Json item = Json::object();
    item["ts"] = s.ts;
    item["time"] = clock_time(s.ts);
    item["app"] = s.app;
    item["title"] = s.title;
    item["state"] = shot_state(s);
    shots.push_back(std::move(item));
  }
  j["screenshots"] = std::move(shots);
  Json refused = Json::array();
  for (const auto& r : h.refused) {
    Json item = Json::object();
    item["kind"] = r.shot ? "screenshot" : "span";
    item["from"] = r.start_ts;
    item["to"] = r.end_ts;
    item["app"] = r.app;
    item["title"] = r.title;
    item["status"] = static_cast<int64_t>(r.status);
    item["reason"] = r.reason;
    item["set_aside_at"] = r.at;
    refused.push_back(std::move(item));
  }
  j["set_aside_items"] = std::move(refused);
  return json::dump(j) + "\n";
}

}  // namespace zemtally::store
