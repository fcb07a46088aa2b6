#define PCRE2_CODE_UNIT_WIDTH 8
#include "classify/web_address.h"

#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "support/text.h"

namespace zemtally::classify {

namespace {

constexpr std::array<std::string_view, 11> BROWSER_APPS = {
    "chrome", "chromium", "firefox", "msedge", "edge", "brave",
    "opera",  "vivaldi",  "safari",  "arc",    "zen",
};

// Tried in this order; the EN DASH is a context character of the domain pattern but no
// title separator.
constexpr std::array<std::string_view, 5> TITLE_SEPARATORS = {
    " - ", " \u2014 ", " | ", " \u00b7 ", " \u2022 ",
};

constexpr std::string_view URL_TRAILING = ".,);]";
constexpr size_t HOST_MIN_CHARS = 3;
constexpr size_t HOST_MAX_CHARS = 120;

// White space as text::is_space sees it, spelled out so that the patterns and the
// trimming steps agree on every character (PCRE2's own \s is ASCII-only without UCP,
// and its UCP set differs from ours in a few control characters).
#define ZT_WS "\\t\\n\\x0B\\f\\r\\x1C-\\x20\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}" \
              "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
// Context characters around a domain: white space, "|", "-", EN DASH, EM DASH, BULLET,
// MIDDLE DOT.
#define ZT_CTX ZT_WS "\\|\\-\u2013\u2014\u2022\u00b7"
#define ZT_LABEL "[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?"

constexpr const char* URL_PATTERN = "https?://[^" ZT_WS "<>\"']+";
constexpr const char* DOMAIN_PATTERN =
    "(?:^|[" ZT_CTX "])((?:www\\.)?" ZT_LABEL "(?:\\." ZT_LABEL ")+)(?:$|[" ZT_CTX "/:])";

#undef ZT_LABEL
#undef ZT_CTX
#undef ZT_WS

// A window title is short, but it comes from any program; this bound keeps a
// pathological title (thousands of dotted, dashed fragments) from stalling a sample.
// A search that reaches it finds nothing.
constexpr uint32_t MATCH_LIMIT = 1'000'000;

class Pattern {
 public:
  explicit Pattern(const char* pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_CASELESS, &err, &off, nullptr);
    if (!code_) {
      // The patterns are constants of this file: failing here is a build fault.
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof msg);
      std::fprintf(stderr, "title pattern does not compile at %zu: %s\n",
                   static_cast<size_t>(off), reinterpret_cast<const char*>(msg));
      std::abort();
    }
    // JIT is a speed-up only; the interpreter serves where it is unavailable.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    mctx_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(mctx_, MATCH_LIMIT);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() {
    pcre2_match_context_free(mctx_);
    pcre2_code_free(code_);
  }

  // Offsets of the leftmost match of group `group` in valid UTF-8 `subject`.
  std::optional<std::pair<size_t, size_t>> search(std::string_view subject, int group) const {
    // The compiled pattern is shared; the scratch space is the call's own. (Not a
    // thread_local: with mingw's emulated TLS its destructor would read storage already freed
    // as the thread ends.)
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create(4, nullptr), &pcre2_match_data_free);
    if (!md) return std::nullopt;
    auto match = [&](uint32_t options) {
      return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         PCRE2_NO_UTF_CHECK | options, md.get(), mctx_);
    };
    int rc = match(0);
    // A long chain of dotted labels can outgrow the JIT's small stack; the interpreter
    // keeps its backtracking on the heap and gives the same answer.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = match(PCRE2_NO_JIT);
    if (rc <= group) return std::nullopt;  // no match, an error, or the group unset
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (ov[2 * group] == PCRE2_UNSET) return std::nullopt;
    return std::make_pair(static_cast<size_t>(ov[2 * group]),
                          static_cast<size_t>(ov[2 * group + 1] - ov[2 * group]));
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* mctx_ = nullptr;
};

struct Patterns {
  Pattern url{URL_PATTERN};
  Pattern domain{DOMAIN_PATTERN};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Compile at start-up rather than on the first sample.
[[maybe_unused]] const Patterns& compiled_at_start = patterns();

// One code point of valid UTF-8 at s[i], advancing i.
char32_t next_valid(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Unicode white space trimmed from both ends of valid UTF-8, without copying: a title is
// trimmed several times per sample.
std::string_view trim_valid(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t i = b;
    if (!text::is_space(next_valid(s, i))) break;
    b = i;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!text::is_space(next_valid(s, i))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_browser(std::string_view app) {
  const std::string lower = text::to_lower(text::sanitize_utf8(app));
  for (std::string_view frag : BROWSER_APPS)
    if (lower.find(frag) != std::string::npos) return true;
  return false;
}

bool looks_like_host_(std::string_view s) {
  const std::string t = text::to_lower(trim_valid(text::sanitize_utf8(s)));
  if (t.find(' ') != std::string::npos) return false;
  const size_t n = text::codepoint_count(t);
  if (n < HOST_MIN_CHARS || n > HOST_MAX_CHARS) return false;
  if (t.find('.') == std::string::npos) return false;
  for (char c : t)
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '-')) return false;
  return true;
}

std::string extract_url(std::string_view app, std::string_view title) {
  app = text::utf8_prefix(app, CLASSIFIED_TEXT_MAX_BYTES);
  const std::string clean = text::sanitize_utf8(text::utf8_prefix(title, CLASSIFIED_TEXT_MAX_BYTES));
  const std::string_view t = trim_valid(clean);
  if (t.empty()) return "";

  if (auto m = patterns().url.search(t, 0)) {
    std::string_view url = t.substr(m->first, m->second);
    while (!url.empty() && URL_TRAILING.find(url.back()) != std::string_view::npos)
      url.remove_suffix(1);
    return std::string(url);
  }

  if (!(t.find('.') != std::string_view::npos || is_browser(app))) return "";

  for (std::string_view sep : TITLE_SEPARATORS) {
    size_t pos = t.rfind(sep);
    if (pos == std::string_view::npos) continue;
    const std::string_view candidate = trim_valid(t.substr(pos + sep.size()));
    if (looks_like_host_(candidate)) return text::to_lower(candidate);
  }

  // The blanks give the pattern's context something to stand on at both ends.
  std::string padded;
  padded.reserve(t.size() + 2);
  padded.append(" ").append(t).append(" ");
  if (auto m = patterns().domain.search(padded, 1))
    return text::to_lower(std::string_view(padded).substr(m->first, m->second));
  return "";
}

namespace {

// The host of a URL by the generic syntax (scheme ":" "//" authority ...), lower-cased;
// nullopt when the text is no such URL or its host is empty.
std::optional<std::string> url_host(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = s.substr(0, colon);
  if (!is_ascii_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  std::string_view rest = s.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  // Square brackets only ever enclose an IP literal: each "[" needs its own "]".
  bool open = false;
  for (char c : authority) {
    if (c == '[') {
      if (open) return std::nullopt;
      open = true;
    } else if (c == ']') {
      if (!open) return std::nullopt;
      open = false;
    }
  }
  if (open) return std::nullopt;

  std::string_view host = authority;
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return text::to_lower(host);
}

}  // namespace

std::string extract_domain(std::string_view url_or_host) {
  const std::string clean = text::sanitize_utf8(url_or_host);
  const std::string_view t = trim_valid(clean);
  if (t.empty()) return "";
  std::string host;
  if (t.find("://") != std::string_view::npos) {
    auto h = url_host(t);
    if (!h) return "";
    host = std::move(*h);
  } else {
    host = text::to_lower(t);
  }
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

}  // namespace zemtally::classify
