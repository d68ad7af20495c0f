// The text of a screening: header, adopters, the lenses or a focused view, the cohort table and
// samples, and the drill hint. Pure: it reads the stored records and makes no request.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include <unicode/utf8.h>

#include "quillet/screen/screen.h"

namespace tovlex::quillet::screen {

namespace {

// Builds the screening text from finished profiles, with the amount of detail set by how many
// people there are. `render_screen_report` gathers adopters and sorted leads, then prints either a
// focused view, which filters people and ranks them along one axis, or a series of lenses on
// relevance, reach, upkeep and stack; the cohort table and samples follow in both cases. Its lists
// hold pointers into the caller's profile vector, which must not change meanwhile. `person_line`
// and `repo_line` also serve the drill answers, so a change to them shows there too.
std::string join(const std::vector<std::string>& items, std::string_view sep, std::size_t limit = SIZE_MAX) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string followers_text(const StargazerProfile& p) {
  return p.followers ? fmt::format(" · {} followers", *p.followers) : std::string();
}

std::string contributes_suffix(const std::vector<std::string>& list) {
  return list.empty() ? std::string() : " · contributes: " + join(list, ", ", 3);
}

// One of the three thresholds is enough. A person whose follower count is unknown can still
// qualify through stars.
bool legend(const StargazerProfile& p) {
  return (p.followers && *p.followers >= 1000) || p.max_stars >= 1000 || p.total_stars >= 2500;
}

// The non-fork repository with the most stars, the last one among equals.
const RepoSummary* most_starred_own(const StargazerProfile& p) {
  const RepoSummary* best = nullptr;
  for (const RepoSummary& r : p.repos) {
    // `>=` lets a later repository replace an equal one, so the order of `p.repos` decides ties.
    // The result is null when the person has nothing but forks.
    if (!r.fork && (!best || r.stargazers_count >= best->stargazers_count)) best = &r;
  }
  return best;
}

// Returns the original repository with the highest `repo_quality`, the later one on a tie, and its
// score through `score`. The score starts at 0, so it stays 0 when the qualities are negative,
// even though a repository is returned.
const RepoSummary* best_kept_own(const StargazerProfile& p, double& score) {
  const RepoSummary* best = nullptr;
  score = 0;
  for (const RepoSummary& r : p.repos) {
    if (r.fork) continue;
    const double q = repo_quality(r);
    if (!best || q >= repo_quality(*best)) best = &r;
    score = std::max(score, q);
  }
  return best;
}

std::size_t lead_lines(Scale s) {
  switch (s) {
    case Scale::Small:
    case Scale::Medium: return 12;
    case Scale::Large: return 8;
    case Scale::Extreme: return 5;
  }
  return 5;
}

const char* scale_name(Scale s) {
  switch (s) {
    case Scale::Small: return "Small";
    case Scale::Medium: return "Medium";
    case Scale::Large: return "Large";
    case Scale::Extreme: return "Extreme";
  }
  return "";
}

const char* scale_shown(Scale s) {
  switch (s) {
    case Scale::Small: return "full detail";
    case Scale::Medium: return "standouts inline, rest sampled";
    case Scale::Large: return "standouts only, rest by count";
    case Scale::Extreme: return "statistics — drill cohorts";
  }
  return "";
}

// The number of sample lines per cohort shrinks as the set grows; 0 suppresses the cohort's sample
// section, while its row in the table stays. `SIZE_MAX` stands for no limit and is brought down to
// the member count by the caller.
std::size_t sample_size(Scale s, Cohort c) {
  const std::size_t all = SIZE_MAX;
  switch (s) {
    case Scale::Small:
      return c == Cohort::Established || c == Cohort::Single ? all : c == Cohort::Prolific ? 6 : c == Cohort::Casual ? 3 : 0;
    case Scale::Medium:
      return c == Cohort::Established || c == Cohort::Single ? 8 : c == Cohort::Prolific ? 4 : 0;
    case Scale::Large: return c == Cohort::Established || c == Cohort::Single ? 5 : 0;
    case Scale::Extreme: return 0;
  }
  return 0;
}

double axis_value(const StargazerProfile& p, Axis a) {
  switch (a) {
    case Axis::Relatedness: return p.relatedness;
    case Axis::Popularity: return p.popularity;
    case Axis::Effort: return p.effort;
    case Axis::Recency: return p.recency;
  }
  return 0;
}

// A missing description still yields a pair of quotes, so the line keeps its shape.
std::string quoted_cut(const std::optional<std::string>& d, std::size_t n) {
  return "\"" + (d ? truncate_chars(*d, n) : std::string()) + "\"";
}

// Applies the filters, sorts by the chosen axis and trims to the requested length. `passed`
// receives the number that met the filters, taken before the trimming.
std::vector<const StargazerProfile*> select_view(const std::vector<StargazerProfile>& profiles, const ScreenView& v,
                                                 std::size_t& passed) {
  std::vector<const StargazerProfile*> sel;
  for (const auto& p : profiles) {
    if (p.listing_failed) continue;
    if (v.min_keywords && p.matched_keywords.size() < *v.min_keywords) continue;
    // Both sides are date text, so string order is time order. A person without any push date has
    // an empty string and fails against any non-empty bound.
    if (v.active_since && p.last_active < *v.active_since) continue;
    if (v.adopters_only && !p.is_adopter) continue;
    if (v.stack_only && !p.stack_match) continue;
    sel.push_back(&p);
  }
  std::stable_sort(sel.begin(), sel.end(), [&](const StargazerProfile* a, const StargazerProfile* b) {
    // `strong_order` is a total order over doubles, NaN included, so the comparison stays valid
    // for the sort whatever the scores are; a plain `>` would not guarantee that.
    return std::strong_order(axis_value(*a, v.rank_by), axis_value(*b, v.rank_by)) > 0;
  });
  passed = sel.size();
  // A requested length of 0 is raised to 1, so an empty selection can only mean that nobody passed
  // the filters.
  const std::size_t keep = static_cast<std::size_t>(std::max<std::uint64_t>(v.top, 1));
  if (sel.size() > keep) sel.resize(keep);
  return sel;
}

std::string render_focused_view(const std::vector<StargazerProfile>& profiles, const ScreenView& v) {
  std::size_t passed = 0;
  const auto sel = select_view(profiles, v, passed);
  std::string out;
  if (sel.empty()) {
    out += fmt::format("\n▶ {} — 0 of {} people passed the filter. Loosen it (lower min_keywords, earlier active_since, "
                       "drop adopters_only/stack_only).\n",
                       v.title, profiles.size());
    out += fmt::format("  (matched filter: {})\n", passed);
    return out;
  }
  out += fmt::format("\n▶ {} (top {}) — scores are 0–100 percentile ranks *within this set*, so they're relative, "
                     "not comparable across calls:\n",
                     v.title, v.top);
  // Scores are fractions shown as whole percentages: 0.874 becomes 87.
  auto pct = [](double x) { return static_cast<long long>(std::nearbyint(x * 100)); };
  for (const StargazerProfile* p : sel) {
    std::string tags;
    if (p->is_adopter) tags += " ✅adopter";
    if (legend(*p)) tags += " 🏆legend";
    if (p->stack_match) tags += " ⚙stack";
    // The choice falls from the best keyword match to the top repository and then to the most
    // starred one. The last step matters for people below the 10 stars that `top_repo` requires,
    // and it can still be null for someone with forks alone, which leaves the text empty.
    const RepoSummary* r = !p->relevant_repos.empty() ? &p->relevant_repos.front()
                           : p->top_repo                 ? &*p->top_repo
                                                         : most_starred_own(*p);
    const std::string repo =
        r ? fmt::format("{} {}★ {}", r->name, r->stargazers_count, quoted_cut(r->description, 50)) : std::string();
    out += fmt::format("  • {} [rel {} pop {} eff {} rec {}]{}{} · {}\n", p->login, pct(p->relatedness),
                       pct(p->popularity), pct(p->effort), pct(p->recency), followers_text(*p), tags, repo);
  }
  return out;
}

}  // namespace

// The upper bounds are inclusive: 40 people are Small, 41 Medium, 150 still Medium, 151 Large and
// 1001 Extreme.
Scale scale_for(std::size_t n) {
  if (n <= 40) return Scale::Small;
  if (n <= 150) return Scale::Medium;
  if (n <= 1000) return Scale::Large;
  return Scale::Extreme;
}

// Counts code points, not bytes, so a cut never splits a multi-byte character of well-formed text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(text.size());
  for (std::size_t count = 0; count < n && i < len; ++count) U8_FWD_1(text.data(), i, len);
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

// Limits text to `n` code points, the ellipsis included. With n = 50, a text of 50 comes back
// whole, while one of 51 gives its first 49 and the ellipsis.
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(text.size());
  std::size_t count = 0;
  // Counting stops at n + 1, which is enough to know that the text is too long, so a long
  // description isn't read to its end.
  while (i < len && count <= n) {
    U8_FWD_1(text.data(), i, len);
    ++count;
  }
  if (count <= n) return std::string(text);
  return first_chars(text, n == 0 ? 0 : n - 1) + "…";
}

// Scores upkeep from stars, description, topics, last push and archiving. No stars, a description,
// topics and a push on 2026-02-10 give 0 + 1 + 1 + 2 = 4; the same repository archived drops to 2.
double repo_quality(const RepoSummary& r) {
  // The logarithm is capped at 3, which is reached at 20 stars (ln 21 is about 3.04). Beyond that,
  // popularity can't outweigh poor upkeep. Adding 1 keeps the logarithm defined for 0 stars.
  double q = std::min(std::log(static_cast<double>(r.stargazers_count + 1)), 3.0);
  if (r.description) q += 1;
  if (!r.topics.empty()) q += 1;
  const std::string_view p = r.pushed_at;
  // Compared as text, "2026-01-15" sorts after its prefix "2026-01", so a month bound includes
  // that whole month. An empty date falls through to -2.
  q += p >= "2026-01" ? 2 : p >= "2025-01" ? 1 : p >= "2023-01" ? 0 : -2;
  if (r.archived) q -= 2;
  return q;
}

std::string repo_line(const RepoSummary& r) {
  std::string out = fmt::format("{} {}★ ({}) {}", r.name, r.stargazers_count, r.language.value_or("—"),
                                quoted_cut(r.description, 70));
  if (!r.topics.empty()) out += " [" + join(r.topics, ",", 4) + "]";
  return out;
}

// Two cohorts are described by their top repository and the rest by totals. The "+" after the
// repository count shows that the listing was cut short, so the number is a minimum.
std::string person_line(const StargazerProfile& p) {
  if (p.cohort == Cohort::Established || p.cohort == Cohort::Single) {
    return p.login + " — " + (p.top_repo ? repo_line(*p.top_repo) : std::string("—"));
  }
  return fmt::format("{} — {}{} repos · {} · active {} · {}★ max", p.login, p.repo_count, p.repos_truncated ? "+" : "",
                     p.top_languages.empty() ? std::string("—") : join(p.top_languages, "/"), p.last_active, p.max_stars);
}

std::string render_screen_report(const std::string& key, const std::vector<StargazerProfile>& profiles,
                                 const ScreenSummary& summary, const ScreenOptions& options,
                                 const std::optional<ScreenView>& view) {
  const std::size_t n = profiles.size();
  const Scale scale = scale_for(n);
  const std::string label = summary.label.empty() ? "people" : summary.label;
  // The "n of total" form needs both an incomplete screening and a known total; otherwise the
  // count stands alone.
  const std::string population = summary.incomplete && summary.total != 0
                                     ? fmt::format("{} of {} {}", n, summary.total, label)
                                     : fmt::format("{} {}", n, label);
  std::string out = fmt::format("{} — {} · {} REST requests · 0 READMEs  [scale: {} → {}]\n", key, population,
                                summary.rest_requests, scale_name(scale), scale_shown(scale));
  out += "(Leads are description+language signals — descriptions often overstate; drill to confirm.)\n";
  if (summary.auto_keywords) out += "(auto-keywords from repo: " + join(*summary.auto_keywords, ",") + ")\n";
  if (summary.auto_stack) out += "(auto-stack from repo: " + join(*summary.auto_stack, "+") + ")\n";
  if (summary.partial) out += "\n(partial: " + *summary.partial + ")\n";

  std::vector<const StargazerProfile*> adopters;
  for (const auto& p : profiles) {
    if (p.is_adopter) adopters.push_back(&p);
  }
  if (!adopters.empty()) {
    out += fmt::format("\n✅ ADOPTERS — already depend on you ({}):\n", adopters.size());
    for (const auto* p : adopters) {
      out += fmt::format("  • {}{} — {}\n", p->login, followers_text(*p), p->dependency_evidence.value_or("(dependency declared)"));
    }
  } else if (label != "users") {
    // The line about finding no adopters is left out for the label "users".
    out += "\n✅ ADOPTERS: none found — no screened stargazer's repo declares the package as a dependency.\n";
  }

  std::vector<const StargazerProfile*> leads;
  for (const auto& p : profiles) {
    if (p.is_lead) leads.push_back(&p);
  }
  // The order is matched keywords, then stars of the best relevant repository, then keyword score.
  // It is computed before the choice of view because the lens branch uses it twice: to print the
  // leads and to exclude some from the stack list.
  std::stable_sort(leads.begin(), leads.end(), [](const StargazerProfile* a, const StargazerProfile* b) {
    if (a->matched_keywords.size() != b->matched_keywords.size()) return a->matched_keywords.size() > b->matched_keywords.size();
    // The first relevant repository is the best match, as sorted by `build_profile`; the check for
    // an empty list guards the index.
    const auto sa = a->relevant_repos.empty() ? 0 : a->relevant_repos[0].stargazers_count;
    const auto sb = b->relevant_repos.empty() ? 0 : b->relevant_repos[0].stargazers_count;
    if (sa != sb) return sa > sb;
    return a->keyword_score > b->keyword_score;
  });

  if (view) {
    out += render_focused_view(profiles, *view);
  } else {
    // Most relevant.
    if (!options.keywords.empty()) {
      out += fmt::format("\n★ MOST RELEVANT — on-domain repo per dev (≥2 keyword hits), ranked by `Nkw` then traction · "
                         "keys=[{}] ({} devs):\n",
                         join(options.keywords, ","), leads.size());
      const std::size_t c = lead_lines(scale);
      for (std::size_t i = 0; i < leads.size() && i < c; ++i) {
        const StargazerProfile& p = *leads[i];
        // Relies on the rule in `build_profile` that a lead has at least two matched keywords,
        // which come from its first relevant repository, so the list can't be empty.
        const RepoSummary& r = p.relevant_repos.front();
        const std::string blurb = r.description ? "\"" + truncate_chars(*r.description, 85) + "\""
                                  : !r.topics.empty() ? "topics:[" + join(r.topics, ",", 5) + "]"
                                                      : std::string("(no description)");
        out += fmt::format("  • {}kw  {}/{} {}★ [{}] active {} — {} · matched: {}{}{}\n", p.matched_keywords.size(),
                           p.login, r.name, r.stargazers_count, r.language.value_or("—"), r.pushed_at, blurb,
                           join(p.matched_keywords, ","), followers_text(p), contributes_suffix(p.contributes_to));
      }
      if (leads.size() > c) out += fmt::format("  …+{} more\n", leads.size() - c);
      std::vector<const StargazerProfile*> weak;
      for (const auto& p : profiles) {
        // Having a relevant repository without being a lead means that the best match hit exactly
        // one keyword.
        if (!p.is_lead && !p.relevant_repos.empty()) weak.push_back(&p);
      }
      if (!weak.empty()) {
        std::vector<std::string> items;
        for (std::size_t i = 0; i < weak.size() && i < 10; ++i) {
          items.push_back(fmt::format("{}/{}({})", weak[i]->login, weak[i]->relevant_repos[0].name,
                                      join(weak[i]->matched_keywords, "/")));
        }
        out += fmt::format("  ~ weak 1-keyword matches ({}): {}{}\n", weak.size(), join(items, ", "),
                           weak.size() > 10 ? ", …" : "");
      }
    }
    // Notable.
    std::vector<const StargazerProfile*> notable;
    for (const auto& p : profiles) {
      // Stars on one repository or followers are enough on their own. A total spread over many
      // small repositories doesn't qualify here; it serves as the last tie-break below.
      if (p.max_stars >= 50 || (p.followers && *p.followers >= 200)) notable.push_back(&p);
    }
    std::stable_sort(notable.begin(), notable.end(), [](const StargazerProfile* a, const StargazerProfile* b) {
      // An unknown follower count sorts as 0, so such people come after anyone with followers and
      // are ordered among themselves by stars.
      if (a->followers.value_or(0) != b->followers.value_or(0)) return a->followers.value_or(0) > b->followers.value_or(0);
      if (a->max_stars != b->max_stars) return a->max_stars > b->max_stars;
      return a->total_stars > b->total_stars;
    });
    if (!notable.empty()) {
      out += "\n🏆 NOTABLE — biggest reach/traction (popularity lens):\n";
      for (std::size_t i = 0; i < notable.size() && i < 6; ++i) {
        const StargazerProfile& p = *notable[i];
        const RepoSummary* top = most_starred_own(p);
        out += fmt::format("  • {}{} — {}★ total · top: {}{}\n", p.login, followers_text(p), p.total_stars,
                           top ? fmt::format("{} {}★", top->name, top->stargazers_count) : std::string(),
                           legend(p) ? " ⟵ LEGEND" : "");
      }
    }
    // Quality.
    std::vector<std::pair<const StargazerProfile*, double>> quality;
    for (const auto& p : profiles) {
      double score = 0;
      best_kept_own(p, score);
      // The score is never negative, and reaching 3.5 proves that an original repository exists.
      // That makes it valid to dereference the pointer when the entry is printed below.
      if (score >= 3.5) quality.emplace_back(&p, score);
    }
    std::stable_sort(quality.begin(), quality.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (!quality.empty()) {
      out += "\n✦ QUALITY — best-kept projects (maintained + topic-tagged + active):\n";
      for (std::size_t i = 0; i < quality.size() && i < 5; ++i) {
        double score = 0;
        const RepoSummary& r = *best_kept_own(*quality[i].first, score);
        out += fmt::format("  • {} — {} {}★ ({}) active {}{}\n", quality[i].first->login, r.name, r.stargazers_count,
                           r.language.value_or("—"), r.pushed_at,
                           r.topics.empty() ? std::string() : " [" + join(r.topics, ",", 3) + "]");
      }
    }
    // Stack match.
    if (!options.stack.empty()) {
      // The first 20 leads in sorted order are kept out of the stack list so that they don't take
      // up its places. Leads after the twentieth can still appear.
      std::set<std::string> excluded;
      for (std::size_t i = 0; i < leads.size() && i < 20; ++i) excluded.insert(leads[i]->login);
      std::vector<const StargazerProfile*> stackers;
      for (const auto& p : profiles) {
        if (p.stack_match && !excluded.contains(p.login)) stackers.push_back(&p);
      }
      std::stable_sort(stackers.begin(), stackers.end(), [](const StargazerProfile* a, const StargazerProfile* b) {
        if (stack_sum(*a) != stack_sum(*b)) return stack_sum(*a) > stack_sum(*b);
        return a->total_stars > b->total_stars;
      });
      if (!stackers.empty()) {
        out += fmt::format("\n⚙ STACK MATCH — builds in your stack ({}), ranked by depth · drill to confirm ({} devs):\n",
                           join(options.stack, "+"), stackers.size());
        for (std::size_t i = 0; i < stackers.size() && i < 8; ++i) {
          const StargazerProfile& p = *stackers[i];
          std::vector<std::string> pairs;
          for (const auto& [lang, count] : p.stack_counts) pairs.push_back(fmt::format("{} {}", count, lang));
          std::string combo;
          // There are three states: an absent value prints nothing, zero prints that none combine
          // both, and a positive value prints the count.
          if (p.stack_combo_repos) {
            combo = *p.stack_combo_repos > 0 ? fmt::format(" · {} combine both (native bindings)", *p.stack_combo_repos)
                                             : std::string(" · none combine both");
          }
          out += fmt::format("  • {} — {} ({} in-stack of {} repos){}{}{}\n", p.login, join(pairs, " + "), stack_sum(p),
                             p.repo_count, combo, followers_text(p), contributes_suffix(p.contributes_to));
        }
        if (stackers.size() > 8) out += fmt::format("  …+{} more\n", stackers.size() - 8);
      }
    }
  }

  // Cohorts. People whose repositories could not be listed belong to none.
  std::map<Cohort, std::vector<const StargazerProfile*>> groups;
  for (const auto& p : profiles) {
    if (!p.listing_failed) groups[p.cohort].push_back(&p);
  }
  // Uses the same order as the drill list for a cohort, so the sample is drawn from the top of
  // what the drill shows.
  for (auto& [c, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [](const StargazerProfile* a, const StargazerProfile* b) {
      if (a->max_stars != b->max_stars) return a->max_stars > b->max_stars;
      return a->total_stars > b->total_stars;
    });
  }
  out += "\nCOHORTS (drill 'cohort:<key>' for the full list):\n";
  // Rows follow the order of `cohort_table`, not that of the map, which serves for lookup. A
  // cohort without members has no map entry and gets no row.
  for (const CohortInfo& info : cohort_table()) {
    auto it = groups.find(info.cohort);
    if (it == groups.end()) continue;
    out += fmt::format("  {:<20} {:>3}  {:<18} {}\n", info.title, it->second.size(), std::string("cohort:") + info.key,
                       info.description);
  }
  std::set<std::string> shown;
  for (const auto& p : profiles) {
    if (p.is_lead || p.stack_match) shown.insert(p.login);
  }
  for (const CohortInfo& info : cohort_table()) {
    auto it = groups.find(info.cohort);
    if (it == groups.end()) continue;
    const auto& members = it->second;
    // The limit comes from the full member count, before leads and stack matches are taken out, so
    // `k` can exceed `remaining`; the loop below checks both bounds.
    const std::size_t k = std::min(members.size(), sample_size(scale, info.cohort));
    if (k == 0) continue;
    std::vector<const StargazerProfile*> remaining;
    for (const auto* p : members) {
      if (!shown.contains(p->login)) remaining.push_back(p);
    }
    const std::size_t excluded = members.size() - remaining.size();
    out += fmt::format("\n▍{} ({}):\n", info.title, members.size());
    for (std::size_t i = 0; i < remaining.size() && i < k; ++i) out += "  • " + person_line(*remaining[i]) + "\n";
    std::string tail;
    // With 20 members, 3 of them excluded and k = 8, 17 remain, 8 are printed and the tail reads
    // "+9 more, 3 shown as leads above". If everyone is excluded, the heading still appears with
    // the second part alone.
    if (k < remaining.size()) tail = fmt::format("+{} more", remaining.size() - k);
    if (excluded > 0) tail += fmt::format("{}{} shown as leads above", tail.empty() ? "" : ", ", excluded);
    if (!tail.empty()) out += fmt::format("  …{} — drill 'cohort:{}'\n", tail, info.key);
  }
  out += "\nDRILL: 'user:<login>' → portfolio · 'user:<login>/repo:<name>' → repo · '…/readme' → README gist · "
         "'cohort:<name>' → full list\n";
  return out;
}

}  // namespace tovlex::quillet::screen
