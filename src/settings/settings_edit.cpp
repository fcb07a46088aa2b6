#include "settings/settings_edit.h"

#include <toml++/toml.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "support/error.h"

namespace zemtally::settings {

namespace {

struct Edit {
  size_t begin, end;  // byte offsets into the original text
  std::string text;
};

// Byte offsets of toml++'s line and column positions (1-based; columns count code points).
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }
  size_t offset(const toml::source_position& p) const {
    size_t at = starts_.at(std::min<size_t>(p.line, starts_.size()) - 1);
    for (toml::source_index col = 1; col < p.column && at < text_.size(); ++col) {
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }
  std::string_view line(toml::source_index n) const {
    size_t b = starts_.at(n - 1);
    size_t e = n < starts_.size() ? starts_[n] : text_.size();
    return text_.substr(b, e - b);
  }
  size_t line_start(toml::source_index n) const { return starts_.at(n - 1); }
  size_t line_end(toml::source_index n) const {
    return n < starts_.size() ? starts_[n] : text_.size();
  }
  std::string_view slice(const toml::source_region& r) const {
    size_t b = offset(r.begin), e = offset(r.end);
    return text_.substr(b, e > b ? e - b : 0);
  }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Whether a line is the `[agent]` table header (blanks and a quoted name allowed).
bool is_agent_header(std::string_view line) {
  line = trim(line);
  if (line.size() < 2 || line[0] != '[' || line[1] == '[') return false;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  std::string_view rest = trim(line.substr(close + 1));
  if (!rest.empty() && rest[0] != '#') return false;
  std::string_view name = trim(line.substr(1, close - 1));
  return name == "agent" || name == "\"agent\"" || name == "'agent'";
}

std::string node_text(const toml::node& n) {
  std::ostringstream out;
  n.visit([&](auto&& v) { out << v; });
  return out.str();
}

std::string value_text(std::string_view toml_value) {
  toml::table t = toml::parse("v = " + std::string(toml_value));
  return node_text(*t.get("v"));
}

}  // namespace

std::string set_agent_values(std::string_view text, const SettingValues& values,
                             std::string_view first_line, const std::string& file) {
  const std::string nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const bool blank = trim(text).empty() && text.find('#') == std::string_view::npos;
  if (blank) {
    std::string out = std::string(first_line) + "\n[agent]\n";
    for (const auto& [k, v] : values) out += k + " = " + v + "\n";
    return out;
  }

  toml::table doc;
  try {
    doc = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    throw Error(file + ": cannot save the settings: the file is not valid TOML (line " +
                std::to_string(e.source().begin.line) + ": " + std::string(e.description()) + ")");
  }
  const Positions pos(text);
  std::vector<Edit> edits;

  // Where a new top-level line can go: before the first table header, else at the end.
  size_t top_insert = text.size();
  for (auto&& [k, v] : doc) {
    (void)k;
    auto line = v.source().begin.line;
    if (line && trim(pos.line(line)).starts_with("[")) top_insert = std::min(top_insert, pos.line_start(line));
  }
  auto lines_of = [&](const std::vector<const std::pair<std::string, std::string>*>& missing,
                      const std::string& prefix) {
    std::string out;
    for (const auto* kv : missing) out += prefix + kv->first + " = " + kv->second + nl;
    return out;
  };
  auto ensure_newline_before = [&](size_t at, std::string& s) {
    if (at > 0 && at == text.size() && text.back() != '\n') s.insert(0, nl);
  };

  const toml::node* agent = doc.get("agent");
  if (agent && !agent->is_table())
    throw Error(file + ": cannot save the settings: key 'agent' is not a table");
  const toml::table* section = agent ? agent->as_table() : &doc;
  bool top_level_keys = false;
  if (!agent)
    for (const auto& [k, v] : values) top_level_keys = top_level_keys || doc.get(k) != nullptr;

  if (agent && section->is_inline()) {
    // An inline table is rewritten whole, its other members kept as they were written.
    std::string inner;
    auto add = [&](std::string_view item) {
      inner += inner.empty() ? "" : ", ";
      inner += item;
    };
    // In the order they were written (the table itself keeps its keys sorted).
    std::vector<std::pair<const toml::key*, const toml::node*>> items;
    for (auto&& [k, v] : *section) items.emplace_back(&k, &v);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      const auto &pa = a.first->source().begin, &pb = b.first->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    for (const auto& [kp, vp] : items) {
      const toml::key& k = *kp;
      const toml::node& v = *vp;
      auto mine = std::find_if(values.begin(), values.end(),
                               [&](const auto& kv) { return kv.first == k.str(); });
      std::string key(pos.slice(k.source()));
      if (key.empty()) key = std::string(k.str());
      add(key + " = " + (mine != values.end() ? mine->second : std::string(pos.slice(v.source()))));
    }
    for (const auto& [k, v] : values)
      if (!section->get(k)) add(k + " = " + v);
    edits.push_back({pos.offset(section->source().begin), pos.offset(section->source().end),
                     "{ " + inner + " }"});
  } else if (agent || top_level_keys) {
    std::vector<const std::pair<std::string, std::string>*> missing;
    for (const auto& kv : values) {
      const toml::node* n = section->get(kv.first);
      if (!n) {
        missing.push_back(&kv);
        continue;
      }
      edits.push_back({pos.offset(n->source().begin), pos.offset(n->source().end), kv.second});
    }
    if (!missing.empty()) {
      const auto header = agent ? section->source().begin.line : 0;
      if (agent && header && is_agent_header(pos.line(header))) {
        size_t at = pos.line_end(header);
        std::string add = lines_of(missing, "");
        ensure_newline_before(at, add);
        edits.push_back({at, at, add});
      } else {
        // Top-level keys, or a table made by dotted keys or by its subtables' headers.
        std::string add = lines_of(missing, agent ? "agent." : "");
        ensure_newline_before(top_insert, add);
        edits.push_back({top_insert, top_insert, add});
      }
    }
  } else {
    std::string add = nl + "[agent]" + nl;
    for (const auto& [k, v] : values) add += k + " = " + v + nl;
    if (text.back() != '\n') add.insert(0, nl);
    edits.push_back({text.size(), text.size(), add});
  }

  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const auto& e : edits) out.replace(e.begin, e.end - e.begin, e.text);
  if (trim(pos.line(1)) != trim(first_line)) out.insert(0, std::string(first_line) + nl);

  // The result must read back as intended; anything else is refused rather than written.
  try {
    toml::table check = toml::parse(out, file);
    const toml::node* a = check.get("agent");
    const toml::table* sec = a && a->is_table() ? a->as_table() : &check;
    for (const auto& [k, v] : values) {
      const toml::node* n = sec->get(k);
      if (!n || node_text(*n) != value_text(v)) throw Error("key '" + k + "' would not read back");
    }
  } catch (const toml::parse_error& e) {
    throw Error(file + ": cannot save the settings without changing the rest of the file (" +
                std::string(e.description()) + ")");
  } catch (const Error& e) {
    throw Error(file + ": cannot save the settings without changing the rest of the file (" +
                e.what() + ")");
  }
  return out;
}

}  // namespace zemtally::settings
