// Repositories into per-person signals: the repository records, the word test of the keyword
// match, and `build_profile`, which needs no network so cached profiles can be rebuilt.
#include <algorithm>
#include <map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/datatypes/unicode_case.h"
#include "quillet/screen/screen.h"

namespace tovlex::quillet::screen {

namespace {

// Turns repository JSON into typed records and folds a person's records into the signals that the
// reports sort and filter by. `parse_repo_summary` tolerates missing or mistyped members,
// `keyword_matches` scores original repositories by whole words, and `build_profile` combines
// totals, languages, matches, stack counts and cohort. The word test here decides where
// `tokenize_words` splits, so changing it changes which keywords hit and who becomes a lead.
bool word_char(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Beyond ASCII, letters and anything with a numeric type count, so accented or non-Latin words
  // stay in one piece.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::int32_t i = static_cast<std::int32_t>(begin);
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<std::int32_t>(end), c);
    // `U8_NEXT` reports an ill-formed sequence as a negative value. Trimming stops there, so
    // damaged bytes are kept and not taken for space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = static_cast<std::size_t>(i);
  }
  while (end > begin) {
    std::int32_t i = static_cast<std::int32_t>(end);
    UChar32 c;
    // The backward step is bounded by `begin`, so it can't re-enter the part already trimmed; text
    // made of white space alone has `begin == end` by now and gives an empty string.
    U8_PREV(s.data(), static_cast<std::int32_t>(begin), i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = static_cast<std::size_t>(i);
  }
  return std::string(s.substr(begin, end - begin));
}

std::uint64_t count_member(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Signed values are accepted when not negative. Negative numbers, fractions, null and other
  // types end up as 0.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::string string_member(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_member(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The plural rule works one way: keyword "parser" finds the word "parsers", but keyword "parsers"
// doesn't find "parser".
bool word_matches(const std::set<std::string>& words, const std::string& k) {
  return words.contains(k) || words.contains(k + "s");
}

}  // namespace

bool alphanumeric_char(std::int32_t c) { return word_char(c); }

bool valid_login(std::string_view login) {
  if (login.empty() || login.size() > 39) return false;
  return std::all_of(login.begin(), login.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

RepoSummary parse_repo_summary(const nlohmann::json& v) {
  RepoSummary r;
  if (!v.is_object()) return r;
  r.name = string_member(v, "name");
  // Keeps the date of a timestamp: "2024-05-06T07:08:09Z" becomes "2024-05-06", which sorts
  // correctly as text. A null or missing member gives an empty string, which sorts before any
  // date.
  r.pushed_at = string_member(v, "pushed_at").substr(0, 10);
  r.created_at = string_member(v, "created_at").substr(0, 10);
  if (auto it = v.find("topics"); it != v.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string()) r.topics.push_back(t.get<std::string>());
    }
  }
  if (auto it = v.find("language"); it != v.end() && it->is_string()) r.language = it->get<std::string>();
  if (auto it = v.find("description"); it != v.end() && it->is_string()) {
    std::string d = trim_unicode(it->get<std::string>());
    // A description of nothing but white space is stored as absent, so the "has a description"
    // tests elsewhere don't count it.
    if (!d.empty()) r.description = std::move(d);
  }
  r.stargazers_count = count_member(v, "stargazers_count");
  r.forks_count = count_member(v, "forks_count");
  r.size = count_member(v, "size");
  r.fork = bool_member(v, "fork");
  r.archived = bool_member(v, "archived");
  return r;
}

// Offsets refer to the lowercased copy, since changing case can change the byte length.
// "JSON-Parser2" becomes "json-parser2"; the hyphen at 4 closes "json" and the end of the text
// closes "parser2". Separators in a row add no empty word.
std::set<std::string> tokenize_words(std::string_view text) {
  const std::string lower = to_lower_full(text);
  std::set<std::string> words;
  std::size_t start = 0;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(lower.size());
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(lower.data(), i, n, c);
    if (!word_char(c)) {
      if (static_cast<std::size_t>(at) > start) words.insert(lower.substr(start, at - start));
      start = static_cast<std::size_t>(i);
    }
  }
  if (lower.size() > start) words.insert(lower.substr(start));
  return words;
}

std::vector<KeywordMatch> keyword_matches(const std::vector<RepoSummary>& own,
                                          const std::vector<std::string>& keywords) {
  std::vector<KeywordMatch> out;
  if (keywords.empty()) return out;
  for (const RepoSummary& r : own) {
    const auto name_words = tokenize_words(r.name);
    std::set<std::string> topic_words;
    for (const std::string& t : r.topics) topic_words.merge(tokenize_words(t));
    const auto desc_words = tokenize_words(r.description.value_or(""));
    const std::string language = r.language ? to_lower_full(*r.language) : std::string();
    KeywordMatch m;
    // Keywords are compared as given against lowercased words, so they must arrive in lower case,
    // and one containing a space or hyphen can match only as a whole language name. For "parser",
    // a hit in name, topics and description scores 3 + 3 + 2 = 8 but adds the keyword to `matched`
    // once.
    for (const std::string& k : keywords) {
      bool hit = false;
      if (word_matches(name_words, k)) m.score += 3, hit = true;
      if (word_matches(topic_words, k)) m.score += 3, hit = true;
      if (word_matches(desc_words, k)) m.score += 2, hit = true;
      if (!language.empty() && language == k) m.score += 1, hit = true;
      if (hit) m.matched.push_back(k);
    }
    if (m.score > 0) {
      m.repo = r;
      out.push_back(std::move(m));
    }
  }
  return out;
}

StargazerProfile build_profile(const std::string& login, std::vector<RepoSummary> repos, bool repos_truncated,
                               const ScreenOptions& options) {
  StargazerProfile p;
  p.login = login;
  p.repos_truncated = repos_truncated;
  std::vector<RepoSummary> own;
  for (const RepoSummary& r : repos) {
    // This runs before the fork test on purpose: a push to a fork counts as activity, while its
    // stars don't count.
    if (p.last_active < r.pushed_at) p.last_active = r.pushed_at;
    if (r.fork) continue;
    own.push_back(r);
    p.max_stars = std::max(p.max_stars, r.stargazers_count);
    p.total_stars += r.stargazers_count;
  }
  p.fetched_repos = repos.size();
  p.repo_count = own.size();
  p.fork_count = p.fetched_repos - p.repo_count;

  std::map<std::string, std::uint64_t> per_language;
  for (const RepoSummary& r : own) {
    if (r.language) ++per_language[*r.language];
  }
  std::vector<std::pair<std::string, std::uint64_t>> langs(per_language.begin(), per_language.end());
  // The map delivers names in alphabetical order and the stable sort keeps that order for ties: C
  // 2, Go 2, Rust 3 becomes Rust, C, Go.
  std::stable_sort(langs.begin(), langs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (auto& [name, count] : langs) p.top_languages.push_back(name);

  std::vector<RepoSummary> by_stars = own;
  std::stable_sort(by_stars.begin(), by_stars.end(),
                   [](const RepoSummary& a, const RepoSummary& b) { return a.stargazers_count > b.stargazers_count; });
  // Below 10 stars there is no top repository, and readers need a fallback.
  if (!by_stars.empty() && by_stars[0].stargazers_count >= 10) p.top_repo = by_stars[0];

  auto matches = keyword_matches(own, options.keywords);
  // The best match ends up first, and its keywords alone describe the person. Two keywords spread
  // over two repositories therefore give one matched keyword and no lead; both have to hit in the
  // same repository.
  std::stable_sort(matches.begin(), matches.end(), [](const KeywordMatch& a, const KeywordMatch& b) {
    if (a.matched.size() != b.matched.size()) return a.matched.size() > b.matched.size();
    if (a.score != b.score) return a.score > b.score;
    return a.repo.stargazers_count > b.repo.stargazers_count;
  });
  for (const KeywordMatch& m : matches) p.relevant_repos.push_back(m.repo);
  if (!matches.empty()) {
    p.matched_keywords = matches[0].matched;
    p.keyword_score = matches[0].score;
  }
  p.is_lead = p.matched_keywords.size() >= 2;

  // Starts true only for a non-empty stack, then one language without an original repository
  // clears it. The loop still goes on, so that `stack_counts` gets an entry for each language.
  p.stack_match = !options.stack.empty();
  for (const std::string& s : options.stack) {
    std::uint64_t count = 0;
    for (const RepoSummary& r : own) {
      if (r.language && ascii_iequal(*r.language, s)) ++count;
    }
    if (count == 0) p.stack_match = false;
    p.stack_counts.emplace_back(s, count);
  }

  std::uint64_t hits = 0;
  for (const RepoSummary& r : own) hits += r.stargazers_count >= 50 ? 1 : 0;
  p.cohort = classify_cohort(p.repo_count, p.fork_count, p.max_stars, hits,
                             by_stars.empty() ? 0 : by_stars[0].stargazers_count,
                             by_stars.size() < 2 ? 0 : by_stars[1].stargazers_count, p.last_active);
  // The move must stay last, because the loop and the size count above read `repos`.
  p.repos = std::move(repos);
  return p;
}

}  // namespace tovlex::quillet::screen
