// Percentile scores of screened people within one screening, and the cohort rule.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <string>

#include "quillet/screen/screen.h"

namespace tovlex::quillet::screen {

// Assigns cohorts by fixed thresholds and ranks the people of one screening against each other on
// four axes. score_profiles collects one raw value per person and axis, percentile_ranks turns
// each column into positions from 0 to 1, and the results go back by the same index. The scores
// therefore have meaning only within the set they were computed from. The cohort table serves
// lookups in both directions, and its last entry is the fallback for an unlisted cohort, so its
// order matters.
const std::vector<CohortInfo>& cohort_table() {
  static const std::vector<CohortInfo> table = {
      {Cohort::Established, "established", "Established authors", "high-traction repos"},
      {Cohort::Single, "single", "Single-project devs", "one standout repo"},
      {Cohort::Prolific, "prolific", "Prolific builders", "many repos, low traction"},
      {Cohort::Casual, "casual", "Casual devs", "a few modest repos"},
      {Cohort::Dormant, "dormant", "Dormant", "no recent public pushes"},
      {Cohort::Consumers, "consumers", "Consumers / lurkers", "mostly forks / no original work"},
  };
  return table;
}

const CohortInfo& cohort_info(Cohort c) {
  for (const CohortInfo& info : cohort_table()) {
    if (info.cohort == c) return info;
  }
  return cohort_table().back();
}

std::optional<Cohort> cohort_from_key(std::string_view key) {
  for (const CohortInfo& info : cohort_table()) {
    if (key == info.key) return info.cohort;
  }
  return std::nullopt;
}

namespace {

// The IEEE total order as a signed integer key: negative values (sign bit set) flip their other
// bits so that -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

// Returns ranks in input order, from 0 for the lowest to 1 for the highest. A single value gets 1,
// which also avoids dividing by n - 1 = 0.
std::vector<double> percentile_ranks(const std::vector<double>& values) {
  const std::size_t n = values.size();
  if (n == 0) return {};
  if (n == 1) return {1.0};
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Plain < is no valid sort order once a NaN is present, so the sort compares total-order keys.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(values[a]) < total_order_key(values[b]);
  });
  std::vector<double> out(n, 0.0);
  std::size_t a = 0;
  while (a < n) {
    std::size_t b = a;
    while (b + 1 < n && values[order[b + 1]] == values[order[a]]) ++b;
    // Equal values share the mean of their positions: for 1, 2, 2, 5 the two 2s hold positions 1
    // and 2 and get 1.5 / 3 = 0.5.
    const double rank = static_cast<double>(a + b) * 0.5 / static_cast<double>(n - 1);
    for (std::size_t i = a; i <= b; ++i) out[order[i]] = rank;
    a = b + 1;
  }
  return out;
}

// The first matching rule wins, so the order matters: someone with 500 stars is Established
// however old the last activity is.
Cohort classify_cohort(std::uint64_t repo_count, std::uint64_t fork_count, std::uint64_t max_stars,
                       std::uint64_t hits, std::uint64_t best_stars, std::uint64_t runner_up_stars,
                       std::string_view last_active) {
  if (max_stars >= 500 || hits >= 2) return Cohort::Established;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The best repository needs three times the runner-up's stars and at least 25: a runner-up with
  // 10 asks for 30, one with 5 still asks for 25. The product is capped at the maximum so that it
  // cannot wrap to a small threshold.
  std::uint64_t threshold = runner_up_stars > max / 3 ? max : runner_up_stars * 3;
  threshold = std::max<std::uint64_t>(threshold, 25);
  if (repo_count > 0 && best_stars >= threshold) return Cohort::Single;
  if (repo_count == 0) return Cohort::Consumers;
  // Dates in YYYY-MM-DD form sort as text in time order; an empty date skips this rule.
  if (!last_active.empty() && last_active < std::string_view("2024-01-01")) return Cohort::Dormant;
  if (repo_count > 5) return Cohort::Prolific;
  if (fork_count > repo_count && max_stars < 5) return Cohort::Consumers;
  return Cohort::Casual;
}

double recency_value(std::string_view last_active) {
  double parts[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= last_active.size(); ++i) {
    std::size_t dash = last_active.find('-', start);
    if (dash == std::string_view::npos) dash = last_active.size();
    const std::string piece(last_active.substr(start, dash - start));
    if (!piece.empty()) {
      char* end = nullptr;
      const double v = std::strtod(piece.c_str(), &end);
      // A piece counts only if all of it parses as a finite number; otherwise that part stays 0.
      if (end == piece.c_str() + piece.size() && std::isfinite(v)) parts[i] = v;
    }
    if (dash == last_active.size()) break;
    start = dash + 1;
  }
  // Months count 31 days and years 12 * 31 = 372, which keeps dates in order without being a true
  // day count: 2024-12-31 gives 753331 and 2025-01-01 gives 753332.
  return parts[0] * 372 + parts[1] * 31 + parts[2];
}

void score_profiles(std::vector<StargazerProfile>& profiles) {
  // People whose repositories could not be listed are not known to have none: they take no
  // place in the ranks and keep the scores 0.
  std::vector<StargazerProfile*> ranked;
  for (StargazerProfile& p : profiles) {
    if (!p.listing_failed) ranked.push_back(&p);
  }
  if (ranked.empty()) return;
  std::vector<double> rel, pop, eff, rec;
  for (const StargazerProfile* p : ranked) {
    rel.push_back(static_cast<double>(p->keyword_score));
    // Unknown followers count as 0, and the added 1 keeps the logarithm finite when the sum is 0.
    pop.push_back(std::log(static_cast<double>(p->followers.value_or(0) + p->total_stars) + 1.0));
    std::uint64_t size = 0;
    for (const RepoSummary& r : p->repos) {
      if (!r.fork) size += r.size;
    }
    // The logarithm keeps a huge code size from drowning the repository count; forks add nothing
    // to the size.
    eff.push_back(static_cast<double>(p->repo_count) + (p->repos.empty() ? 0.0 : std::log(static_cast<double>(size) + 1.0)));
    rec.push_back(recency_value(p->last_active));
  }
  const auto r1 = percentile_ranks(rel), r2 = percentile_ranks(pop), r3 = percentile_ranks(eff),
             r4 = percentile_ranks(rec);
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    ranked[i]->relatedness = r1[i];
    ranked[i]->popularity = r2[i];
    ranked[i]->effort = r3[i];
    ranked[i]->recency = r4[i];
  }
}

}  // namespace tovlex::quillet::screen
