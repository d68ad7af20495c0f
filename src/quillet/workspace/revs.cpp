/*
 * Resolves a request for revisions into a list of names without repetitions, for the checkout in a
 * given directory. An explicit list is checked name by name with git and keeps its order. A count
 * goes through git's tags instead: they are classified into versions, grouped by prefix, one group
 * is chosen, and its newest tags are returned oldest first with HEAD at the end. On both paths a
 * git that cannot start or that fails becomes an Error.
 */
#include "quillet/workspace/revs.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "engine/util/utf8.h"
#include "quillet/error.h"
#include "quillet/workspace/git.h"
#include "quillet/workspace/helpers.h"
#include "quillet/workspace/workspace.h"

namespace tovlex::quillet {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the dotted digit runs from `pos`; none when a run overflows 64 bits. `end` is where the
// last run stops.
std::optional<std::vector<std::uint64_t>> read_version_at(std::string_view tag, std::size_t pos,
                                                          std::size_t& end) {
  std::vector<std::uint64_t> numbers;
  std::size_t i = pos;
  while (true) {
    std::uint64_t v = 0;
    const std::size_t start = i;
    while (i < tag.size() && is_digit(tag[i])) {
      const auto d = static_cast<std::uint64_t>(tag[i] - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With v at
      // 1844674407370955161 a further 5 still fits (the 64-bit maximum), while a 6 is refused.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
      v = v * 10 + d;
      ++i;
    }
    if (i == start) break;  // cannot happen on the first pass: pos holds a digit
    numbers.push_back(v);
    // A "." continues the version only when a digit follows it.
    if (i + 1 < tag.size() && tag[i] == '.' && is_digit(tag[i + 1])) {
      ++i;
      continue;
    }
    break;
  }
  // In "1.2.rc1" this is the second dot, so the suffix still holds its separator.
  end = i;
  return numbers;
}

bool is_prerelease_suffix(std::string_view suffix) {
  // One separator at most is removed: "-rc1" and "rc1" are both recognised.
  if (!suffix.empty() && (suffix.front() == '-' || suffix.front() == '.' || suffix.front() == '_'))
    suffix.remove_prefix(1);
  const std::string lower = ascii_lower(suffix);
  for (std::string_view marker : {"rc", "alpha", "beta", "dev", "pre"}) {
    // Only the start of the suffix counts, so "-linux-rc1" is not a prerelease. A suffix shorter
    // than the marker simply compares unequal.
    if (lower.compare(0, marker.size(), marker) == 0) return true;
  }
  return false;
}

// Splits a tag at its first readable version: "v1.2.0-rc1" gives prefix "v", numbers 1, 2, 0 and a
// prerelease. A tag without digits gives none.
std::optional<TagVersion> classify_one(const std::string& tag) {
  for (std::size_t pos = 0; pos < tag.size(); ++pos) {
    // Starts only at the head of a digit run. Otherwise a run that overflowed would be tried again
    // from its second digit and read as a smaller, wrong number.
    if (!is_digit(tag[pos]) || (pos > 0 && is_digit(tag[pos - 1]))) continue;
    std::size_t end = pos;
    auto numbers = read_version_at(tag, pos, end);
    if (!numbers) continue;
    TagVersion v;
    v.tag = tag;
    v.prefix = tag.substr(0, pos);
    v.version = std::move(*numbers);
    v.is_prerelease = is_prerelease_suffix(std::string_view(tag).substr(end));
    return v;
  }
  return std::nullopt;
}

// Keeps the first occurrence of each text. Names are compared, not commits, so two names of one
// commit both stay.
void drop_repetitions(std::vector<std::string>& revs) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(revs.size());
  for (std::string& r : revs) {
    // The insert copies the string, which leaves r intact for the move.
    if (seen.insert(r).second) out.push_back(std::move(r));
  }
  revs = std::move(out);
}

std::string does_not_exist(const std::string& rev, const std::string& dir) {
  return "revision '" + rev + "' does not exist in '" + utf8_lossy(dir) + "'";
}

std::vector<std::string> resolve_list(const std::string& dir, std::vector<std::string> revs) {
  if (revs.empty()) throw Error("revs list is empty \u2014 pass at least one revision");
  for (const std::string& r : revs) {
    // A text beginning with "-" is never a revision; refusing it here also keeps it from ever
    // reaching a later git command line as an option.
    if (r.empty() || r.front() == '-') throw Error(does_not_exist(r, dir));
    GitOutput out;
    try {
      // The ^{commit} suffix accepts an annotated tag by following it to its commit and fails for
      // a tree or blob. Only the exit status is used; the names are returned as the caller wrote
      // them.
      out = run_git(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", r + "^{commit}"});
    } catch (const std::system_error& e) {
      throw Error::with_os_error("failed to spawn `git rev-parse`", e.code().value());
    }
    if (!out.success()) throw Error(does_not_exist(r, dir));
  }
  drop_repetitions(revs);
  return revs;
}

std::vector<std::string> resolve_count(const std::string& dir, std::uint64_t n) {
  GitOutput out;
  try {
    // Git's order, highest version first, matters only in the fallback where no tag holds a
    // version; otherwise version_order decides.
    out = run_git(dir, {"tag", "--sort=-v:refname"});
  } catch (const std::system_error& e) {
    throw Error::with_os_error("failed to spawn `git tag`", e.code().value());
  }
  if (!out.success()) {
    throw Error("cannot resolve revs: `git tag` failed in " + utf8_lossy(dir) +
                " (is it a git repo?): " + decode_git_text(out.err));
  }
  const std::vector<std::string> tags = non_empty_trimmed_lines(utf8_lossy(out.out));
  if (tags.empty()) {
    throw Error("revs=" + std::to_string(n) + " requested but '" + utf8_lossy(dir) +
                "' has no tags to resolve");
  }
  const std::vector<TagVersion> versions = classify_release_tags(tags);
  std::vector<std::string> chosen;
  if (versions.empty()) {
    // The smaller value is taken in 64 bits before the cast, so a huge n cannot be cut short. With
    // n = 0 the result is just HEAD.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, tags.size()));
    chosen.assign(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(take));
  } else {
    // std::map orders the prefixes bytewise (char_traits compares as unsigned bytes).
    std::map<std::string, std::vector<const TagVersion*>> families;
    bool any_stable = false;
    for (const TagVersion& v : versions) {
      // Points into versions, which must not change while the families are in use.
      families[v.prefix].push_back(&v);
      any_stable = any_stable || !v.is_prerelease;
    }
    // Once any stable tag exists, prereleases carry no weight. With v1.0, v1.1, py-1.0rc1,
    // py-1.0rc2 and py-1.0rc3, "v" wins by 2 to 0 although "py-" has more tags.
    auto weight = [&](const std::vector<const TagVersion*>& family) {
      if (!any_stable) return family.size();
      return static_cast<std::size_t>(std::count_if(
          family.begin(), family.end(), [](const TagVersion* v) { return !v->is_prerelease; }));
    };
    const std::vector<const TagVersion*>* dominant = nullptr;
    std::size_t best = 0;
    for (const auto& [prefix, family] : families) {
      const std::size_t w = weight(family);
      // On a tie the later (greater) prefix wins.
      if (dominant == nullptr || w >= best) {
        dominant = &family;
        best = w;
      }
    }
    std::vector<const TagVersion*> candidates;
    // Dominant is set because versions is not empty. If a stable tag exists, the winning family
    // has at least one, so candidates is not empty either.
    for (const TagVersion* v : *dominant) {
      if (!any_stable || !v->is_prerelease) candidates.push_back(v);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TagVersion* a, const TagVersion* b) {
                       return version_order(*a, *b) > 0;
                     });
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, candidates.size()));
    for (std::size_t i = 0; i < take; ++i) chosen.push_back(candidates[i]->tag);
  }
  // Newest first becomes oldest first, so that HEAD can close the list: n = 2 over v1.0, v1.1 and
  // v2.0 gives v1.1, v2.0, HEAD.
  std::reverse(chosen.begin(), chosen.end());
  chosen.emplace_back("HEAD");
  drop_repetitions(chosen);
  return chosen;
}

}  // namespace

std::vector<TagVersion> classify_release_tags(const std::vector<std::string>& tags) {
  std::vector<TagVersion> out;
  for (const std::string& t : tags) {
    if (auto v = classify_one(t)) out.push_back(std::move(*v));
  }
  return out;
}

// Compares numbers, not text, so 1.10 is above 1.9. When one version is the start of the other the
// longer is greater (1.2 before 1.2.0), and the tag text settles the rest, so 0 means the same tag
// text.
int version_order(const TagVersion& a, const TagVersion& b) {
  const std::size_t n = std::min(a.version.size(), b.version.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.version[i] != b.version[i]) return a.version[i] < b.version[i] ? -1 : 1;
  }
  if (a.version.size() != b.version.size()) return a.version.size() < b.version.size() ? -1 : 1;
  const int c = a.tag.compare(b.tag);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::vector<std::string> Workspace::resolve_revs(const std::string& dir,
                                                const RevsRequest& request) {
  if (const auto* c = std::get_if<RevsRequest::Count>(&request.value)) return resolve_count(dir, c->n);
  // The list is passed by value, so removing repetitions leaves the request unchanged.
  return resolve_list(dir, std::get<RevsRequest::List>(request.value).revs);
}

}  // namespace tovlex::quillet
