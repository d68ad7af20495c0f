// The stargazer screening behind screen_stargazers: who the people behind a repository's stars
// (or a given login list) are. `run_screen` lists the people, reads their public repositories,
// builds one profile per person with keyword, stack, adopter, follower and contribution signals
// and scores the profiles against each other; the report, the drill-down and the per-server cache
// of finished screenings work on those records without further requests (except a README drill).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovlex::quillet {

struct ScreenRequest;

namespace screen {

using ScreenSeed = std::variant<std::string, std::vector<std::string>>;  // repository or logins

struct ScreenOptions {
  std::optional<std::uint64_t> max_stargazers;
  std::vector<std::string> keywords;  // lower-cased
  std::vector<std::string> stack;
  std::uint64_t max_repos_per_user = 100;
};

struct RepoSummary {
  std::string name;
  std::string pushed_at;   // YYYY-MM-DD
  std::string created_at;  // YYYY-MM-DD
  std::vector<std::string> topics;
  std::optional<std::string> language;
  std::optional<std::string> description;
  std::uint64_t stargazers_count = 0;
  std::uint64_t forks_count = 0;
  std::uint64_t size = 0;
  bool fork = false;
  bool archived = false;
};

struct KeywordMatch {
  std::vector<std::string> matched;
  std::uint32_t score = 0;
  RepoSummary repo;
};

enum class Cohort : std::uint8_t { Established, Single, Prolific, Casual, Consumers, Dormant };

struct StargazerProfile {
  std::optional<std::uint64_t> followers;
  std::optional<std::uint64_t> stack_combo_repos;
  std::string login;
  std::vector<std::string> top_languages;
  std::string last_active;
  std::vector<RepoSummary> relevant_repos;
  std::vector<std::string> matched_keywords;
  std::vector<std::pair<std::string, std::uint64_t>> stack_counts;
  std::vector<std::string> contributes_to;
  std::vector<RepoSummary> repos;
  std::optional<RepoSummary> top_repo;
  std::optional<std::string> dependency_evidence;
  std::uint64_t fetched_repos = 0;
  std::uint64_t repo_count = 0;
  std::uint64_t fork_count = 0;
  std::uint64_t max_stars = 0;
  std::uint64_t total_stars = 0;
  double relatedness = 0, popularity = 0, effort = 0, recency = 0;
  std::uint32_t keyword_score = 0;
  bool repos_truncated = false;
  bool is_lead = false;
  bool stack_match = false;
  bool is_adopter = false;
  // The repository listing failed for a reason other than a rate limit: the person is not known
  // to have no repositories, so the report keeps them out of cohorts and ranks.
  bool listing_failed = false;
  Cohort cohort = Cohort::Consumers;
};

struct ScreenSummary {
  std::string label;
  std::optional<std::vector<std::string>> auto_keywords;
  std::optional<std::vector<std::string>> auto_stack;
  std::optional<std::string> partial;
  std::uint64_t total = 0;
  std::uint64_t screened = 0;
  std::uint64_t rest_requests = 0;
  bool incomplete = false;
};

enum class Axis : std::uint8_t { Relatedness, Popularity, Effort, Recency };

struct ScreenView {
  std::string title;
  std::uint64_t top = 10;
  Axis rank_by = Axis::Relatedness;
  std::optional<std::uint64_t> min_keywords;
  std::optional<std::string> active_since;
  bool adopters_only = false;
  bool stack_only = false;
};

// --- cohorts and scoring ---

struct CohortInfo {
  Cohort cohort;
  const char* key;
  const char* title;
  const char* description;
};
// In the report's order (dormant before consumers).
const std::vector<CohortInfo>& cohort_table();
const CohortInfo& cohort_info(Cohort c);
std::optional<Cohort> cohort_from_key(std::string_view key);

std::vector<double> percentile_ranks(const std::vector<double>& values);
Cohort classify_cohort(std::uint64_t repo_count, std::uint64_t fork_count, std::uint64_t max_stars,
                       std::uint64_t hits, std::uint64_t best_stars, std::uint64_t runner_up_stars,
                       std::string_view last_active);
void score_profiles(std::vector<StargazerProfile>& profiles);
double recency_value(std::string_view last_active);

// --- profiles and signals ---

RepoSummary parse_repo_summary(const nlohmann::json& value);
std::set<std::string> tokenize_words(std::string_view text);
// ASCII letters and digits, and every character with the Alphabetic or a Numeric property.
bool alphanumeric_char(std::int32_t c);
std::vector<KeywordMatch> keyword_matches(const std::vector<RepoSummary>& own,
                                          const std::vector<std::string>& keywords);
StargazerProfile build_profile(const std::string& login, std::vector<RepoSummary> repos, bool repos_truncated,
                               const ScreenOptions& options);
// A login GitHub could have: 1 to 39 of A-Z a-z 0-9 and "-"; anything else never goes into a path.
bool valid_login(std::string_view login);

struct ScreenResult {
  std::vector<StargazerProfile> profiles;
  ScreenSummary summary;
  ScreenOptions options;  // with derived keywords and stack filled in
};
std::variant<ScreenResult, std::string> run_screen(const ScreenSeed& seed, const ScreenOptions& options);

// --- report ---

enum class Scale : std::uint8_t { Small, Medium, Large, Extreme };
Scale scale_for(std::size_t n);
std::string truncate_chars(std::string_view text, std::size_t n);
// The first `n` characters (Unicode scalar values) of `text`, without a mark.
std::string first_chars(std::string_view text, std::size_t n);
double repo_quality(const RepoSummary& repo);
std::string person_line(const StargazerProfile& p);
std::string repo_line(const RepoSummary& r);
std::string render_screen_report(const std::string& key, const std::vector<StargazerProfile>& profiles,
                                 const ScreenSummary& summary, const ScreenOptions& options,
                                 const std::optional<ScreenView>& view);

// --- drill-down ---

inline constexpr const char* kBadgeHostSetting = "TOVLEX_BADGE_HOST";
inline constexpr const char* kDefaultBadgeHost = "img.shields.io";
std::string drill_screen(const std::vector<StargazerProfile>& profiles, const std::string& element_id);
std::string readme_gist(std::string_view body, std::string_view badge_host);

// --- small text helpers shared by the screening's files ---

inline char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}
inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}
inline std::string trim_blank(std::string_view s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}
inline std::uint64_t stack_sum(const StargazerProfile& p) {
  std::uint64_t sum = 0;
  for (const auto& entry : p.stack_counts) sum += entry.second;
  return sum;
}

// --- the tool body and its cache ---

std::string screen_key(const ScreenSeed& seed);

struct StoredScreen {
  ScreenOptions options;
  std::vector<StargazerProfile> profiles;
  ScreenSummary summary;
};

// Finished screenings by screen key, least recently used first out. Drills and re-renders run
// under the lock; a new screening runs outside it and takes the lock only to store its result.
class ScreenCache {
 public:
  explicit ScreenCache(std::size_t capacity = 16) : capacity_(capacity == 0 ? 1 : capacity) {}
  std::string call(const ScreenSeed& seed, const ScreenOptions& options, const std::optional<ScreenView>& view,
                   const std::optional<std::string>& element_id, bool refresh);
  std::size_t size() const;

 private:
  using Entries = std::list<std::pair<std::string, StoredScreen>>;
  Entries::iterator find_locked(const std::string& key);
  mutable std::mutex mutex_;
  std::size_t capacity_;
  Entries entries_;  // most recently used first
};

// The tool's request turned into a call of `cache`.
std::string screen_call(ScreenCache& cache, const ScreenRequest& request);

}  // namespace screen
}  // namespace tovlex::quillet
