// The screen_stargazers body over the per-server cache of finished screenings.
#include <algorithm>
#include <fmt/format.h>

#include "quillet/github_tools.h"
#include "quillet/screen/screen.h"

namespace tovlex::quillet::screen {

std::string screen_key(const ScreenSeed& seed) {
  if (const auto* repo = std::get_if<std::string>(&seed)) return *repo;
  std::vector<std::string> logins = std::get<1>(seed);
  std::sort(logins.begin(), logins.end());
  std::string key = "users:";
  for (std::size_t i = 0; i < logins.size(); ++i) key += (i ? "," : "") + logins[i];
  return key;
}

ScreenCache::Entries::iterator ScreenCache::find_locked(const std::string& key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it != entries_.end()) entries_.splice(entries_.begin(), entries_, it);
  return it == entries_.end() ? entries_.end() : entries_.begin();
}

std::size_t ScreenCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

std::string rerender(const std::string& key, const StoredScreen& stored, const ScreenOptions& call,
                     const std::optional<ScreenView>& view) {
  ScreenOptions merged;
  merged.max_stargazers = call.max_stargazers ? call.max_stargazers : stored.options.max_stargazers;
  merged.keywords = call.keywords.empty() ? stored.options.keywords : call.keywords;
  merged.stack = call.stack.empty() ? stored.options.stack : call.stack;
  merged.max_repos_per_user = call.max_repos_per_user;
  std::vector<StargazerProfile> rebuilt;
  rebuilt.reserve(stored.profiles.size());
  for (const StargazerProfile& old : stored.profiles) {
    StargazerProfile p = build_profile(old.login, old.repos, old.repos_truncated, merged);
    p.followers = old.followers;
    p.stack_combo_repos = old.stack_combo_repos;
    p.is_adopter = old.is_adopter;
    p.dependency_evidence = old.dependency_evidence;
    p.contributes_to = old.contributes_to;
    p.listing_failed = old.listing_failed;
    rebuilt.push_back(std::move(p));
  }
  score_profiles(rebuilt);
  return render_screen_report(key, rebuilt, stored.summary, merged, view);
}

}  // namespace

std::string ScreenCache::call(const ScreenSeed& seed, const ScreenOptions& options, const std::optional<ScreenView>& view,
                              const std::optional<std::string>& element_id, bool refresh) {
  const std::string key = screen_key(seed);
  if (element_id) {
    std::lock_guard lock(mutex_);
    auto it = find_locked(key);
    if (it == entries_.end()) {
      return fmt::format("No screen cached for {}. Call screen_stargazers for the same repository or login list without "
                         "`element_id` first, then drill into it.",
                         key);
    }
    return drill_screen(it->second.profiles, *element_id);
  }
  if (!refresh) {
    std::lock_guard lock(mutex_);
    auto it = find_locked(key);
    if (it != entries_.end()) return rerender(key, it->second, options, view);
  }
  auto outcome = run_screen(seed, options);
  if (auto* e = std::get_if<std::string>(&outcome)) return *e;
  auto& result = std::get<ScreenResult>(outcome);
  std::string report = render_screen_report(key, result.profiles, result.summary, result.options, view);
  std::lock_guard lock(mutex_);
  if (auto it = find_locked(key); it != entries_.end()) entries_.erase(it);
  entries_.emplace_front(key, StoredScreen{std::move(result.options), std::move(result.profiles), std::move(result.summary)});
  while (entries_.size() > capacity_) entries_.pop_back();
  return report;
}

static_assert(static_cast<int>(RankAxis::Relatedness) == static_cast<int>(Axis::Relatedness) &&
              static_cast<int>(RankAxis::Popularity) == static_cast<int>(Axis::Popularity) &&
              static_cast<int>(RankAxis::Effort) == static_cast<int>(Axis::Effort) &&
              static_cast<int>(RankAxis::Recency) == static_cast<int>(Axis::Recency));

std::string screen_call(ScreenCache& cache, const ScreenRequest& request) {
  ScreenSeed seed;
  if (const auto* users = std::get_if<std::vector<std::string>>(&request.target)) {
    seed = *users;
  } else {
    seed = std::get<std::string>(request.target);
  }
  ScreenOptions options;
  options.max_stargazers = request.max_stargazers;
  options.keywords = request.keywords;
  options.stack = request.stack;
  options.max_repos_per_user = 100;
  std::optional<ScreenView> view;
  if (request.selection) {
    const ScreenSelection& s = *request.selection;
    ScreenView v;
    v.title = s.title;
    v.top = s.top;
    v.rank_by = static_cast<Axis>(static_cast<std::uint8_t>(s.rank));
    v.min_keywords = s.min_keywords;
    v.active_since = s.active_since;
    v.adopters_only = s.adopters_only;
    v.stack_only = s.stack_only;
    view = std::move(v);
  }
  return cache.call(seed, options, view, request.element_id, request.refresh);
}

}  // namespace tovlex::quillet::screen
