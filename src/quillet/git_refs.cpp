#include "quillet/git_refs.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <re2/re2.h>
#include <utf8proc.h>

#include "engine/util/utf8.h"
#include "quillet/compact_pcre.h"
#include "quillet/github_host.h"

namespace tovlex::quillet {

namespace {

// The URL and qualified patterns run over agent-visible text of any length, so they use the
// linear-time engine; \d is spelled \p{Nd} there so digits of every script take part, as in the
// Unicode meaning. The bare pattern needs a look-behind and runs on the backtracking engine
// under its match limit.
const re2::RE2& issue_url_re() {
  // The web host is a setting read at each use: one compiled pattern per host seen.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<re2::RE2>> by_host;
  const std::string host = github_web_host();
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<re2::RE2>& re = by_host[host];
  if (!re) {
    re = std::make_unique<re2::RE2>("https?://" + re2::RE2::QuoteMeta(host) +
                                    "/([a-zA-Z0-9_.\\-]+/[a-zA-Z0-9_.\\-]+)/(?:issues|pull)/(\\p{Nd}+)");
  }
  return *re;
}

const re2::RE2& qualified_ref_re() {
  static const re2::RE2 QUALIFIED_REF_RE("([a-zA-Z0-9_.\\-]+/[a-zA-Z0-9_.\\-]+)#(\\p{Nd}+)");
  return QUALIFIED_REF_RE;
}

const FixedPattern& bare_ref_re() {
  static const FixedPattern BARE_REF_RE("(?<![a-zA-Z0-9/])#(\\d+)\\b");
  return BARE_REF_RE;
}

// A word character in the Unicode sense: letters, numbers and the low line.
bool is_word_char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  char32_t c = 0;
  if (utf8_decode(text.substr(pos), c) == 0) return false;
  if (c == U'_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

template <typename Check>
void scan_re2(const re2::RE2& re, std::string_view text, std::set<RefPair>& out, Check&& check) {
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED,
                  groups, 3)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    if (!check(end)) {
      // Every match that starts before the number sign ends at these same digits and fails the
      // same way; one that starts among the digits may still follow.
      pos = static_cast<std::size_t>(groups[2].data() - text.data());
      continue;
    }
    std::uint64_t n = 0;
    if (parse_ref_number(std::string_view(groups[2].data(), groups[2].size()), n)) {
      out.emplace(std::string(groups[1].data(), groups[1].size()), n);
    }
    pos = end;
  }
}

}  // namespace

bool parse_ref_number(std::string_view digits, std::uint64_t& out) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  out = value;
  return true;
}

std::vector<RefPair> extract_refs(std::string_view text, std::string_view default_repo) {
  if (text.empty()) return {};
  std::set<RefPair> pairs;
  scan_re2(issue_url_re(), text, pairs, [](std::size_t) { return true; });
  scan_re2(qualified_ref_re(), text, pairs,
           [&](std::size_t end) { return !is_word_char_at(text, end); });
  std::size_t pos = 0;
  FixedPattern::Match m;
  while (pos < text.size()) {
    if (bare_ref_re().search(text, pos, m) != FixedPattern::Outcome::Matched) break;
    pos = m.groups[0].second;
    std::uint64_t n = 0;
    if (parse_ref_number(m.group(text, 1), n)) pairs.emplace(std::string(default_repo), n);
  }
  return {pairs.begin(), pairs.end()};
}

}  // namespace tovlex::quillet
