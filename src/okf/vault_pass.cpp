#include "okf/vault_pass.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/util/parallel.h"

namespace tovlex::okf {

namespace {

std::string path_relative_id(const std::string& rel_path) {
  if (rel_path.size() >= 3 && rel_path.ends_with(".md")) {
    return rel_path.substr(0, rel_path.size() - 3);
  }
  return rel_path;
}

void sort_by_id(std::vector<VaultNote>& notes) {
  if (notes.size() < 2) return;
  std::stable_sort(notes.begin(), notes.end(),
                   [](const VaultNote& a, const VaultNote& b) { return a.id < b.id; });
}

// Gives every note that shares an id with another its path-relative id, reporting each shared
// id once per sweep. Path-relative ids are unique among notes, and every sweep moves at least
// one more note onto its own, so sweeping until nothing collides ends; stopping earlier would
// leave two notes on one id, and the build would merge them into one node.
void settle_collisions(std::vector<VaultNote>& notes, std::vector<std::string>& errors) {
  if (notes.empty()) return;
  for (;;) {
    std::map<std::string, std::vector<std::size_t>> index;
    for (std::size_t i = 0; i < notes.size(); ++i) index[notes[i].id].push_back(i);
    bool any = false;
    for (const auto& [id, positions] : index) {
      if (positions.size() < 2) continue;
      any = true;
      std::string paths;
      for (std::size_t p : positions) {
        if (!paths.empty()) paths += ", ";
        paths += notes[p].rel_path;
      }
      errors.push_back(fmt::format(
          "id collision: {} notes resolve to id `{}` ({}); each falls back to its path-relative "
          "id",
          positions.size(), id, paths));
    }
    if (!any) return;
    for (const auto& [id, positions] : index) {
      if (positions.size() < 2) continue;
      for (std::size_t p : positions) notes[p].id = path_relative_id(notes[p].rel_path);
    }
  }
}

void case_collisions(const std::vector<VaultNote>& notes, std::vector<std::string>& warnings) {
  std::map<std::string, std::map<std::string, std::string>> groups;
  for (const VaultNote& note : notes) {
    groups[to_lower_full(note.id)].insert_or_assign(note.id, note.rel_path);
  }
  for (const auto& [lower, members] : groups) {
    if (members.size() < 2) continue;
    std::string items;
    for (const auto& [id, path] : members) {
      if (!items.empty()) items += ", ";
      items += fmt::format("`{}` ({})", id, path);
    }
    warnings.push_back(fmt::format("case-insensitive id collision: {}", items));
  }
}

}  // namespace

VaultPassResult vault_pass(const std::vector<WalkEntry>& entries, const BuildOptions& options) {
  VaultPassResult out;
  std::vector<ReadOutcome> outcomes = parallel::collect(
      entries.size(), [&](std::size_t i) { return read_note(entries[i], options); });

  // A note that cannot be read is an error of the vault: dropping it in silence would let a
  // check pass a vault that lost notes.
  std::vector<std::string> read_errors;
  out.notes.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (auto* note = std::get_if<VaultNote>(&outcomes[i])) {
      out.notes.push_back(std::move(*note));
    } else if (auto* failure = std::get_if<Failure>(&outcomes[i])) {
      read_errors.push_back(fmt::format("{}: {}", entries[i].rel_path, failure->message));
    }
  }
  outcomes.clear();

  sort_by_id(out.notes);
  if (options.config.ids_from_frontmatter) {
    settle_collisions(out.notes, out.errors);
    case_collisions(out.notes, out.warnings);
  }
  for (std::string& e : read_errors) out.errors.push_back(std::move(e));
  for (const VaultNote& note : out.notes)
    for (const std::string& e : note.errors)
      out.errors.push_back(fmt::format("{}: {}", note.rel_path, e));
  for (const VaultNote& note : out.notes)
    for (const std::string& w : note.warnings)
      out.warnings.push_back(fmt::format("{}: {}", note.rel_path, w));

  std::map<std::string, std::pair<std::size_t, std::string>> hub_tally;
  for (const VaultNote& note : out.notes) {
    for (const std::string& key : note.hub_link_keys) {
      auto [it, inserted] = hub_tally.try_emplace(key, 0, note.rel_path);
      ++it->second.first;
    }
  }
  for (const auto& [key, tally] : hub_tally) {
    out.warnings.push_back(fmt::format(
        "hub key `{}` holds wikilinks in {} note(s) (first: {}); the typed-edge rule wins and "
        "they join no hub",
        key, tally.first, tally.second));
  }
  for (const VaultNote& note : out.notes)
    for (const std::string& w : note.structure.warnings)
      out.warnings.push_back(fmt::format("{}: {}", note.rel_path, w));

  sort_by_id(out.notes);
  return out;
}

}  // namespace tovlex::okf
