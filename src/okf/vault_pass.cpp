#include "okf/vault_pass.h"

#include <algorithm>
#include <map>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/graph/schema/type_counts.h"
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
// id once per round. Path-relative ids are unique among notes and a note moves at most once (onto
// its own), so the rounds end; stopping earlier would leave two notes on one id, and the build
// would merge them into one node. A round looks only at the ids the round before moved notes
// onto, so the whole settling is linear in the notes however long a chain of claims runs.
void settle_collisions(std::vector<VaultNote>& notes, std::vector<std::string>& errors) {
  if (notes.empty()) return;
  absl::flat_hash_map<std::string, std::vector<std::size_t>> index;
  index.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) index[notes[i].id].push_back(i);
  std::vector<std::string> round;
  for (const auto& [id, positions] : index)
    if (positions.size() > 1) round.push_back(id);
  while (!round.empty()) {
    std::sort(round.begin(), round.end());
    // Every shared id of the round is reported as the round found it, before any note moves.
    std::vector<std::vector<std::size_t>> members;
    members.reserve(round.size());
    for (const std::string& id : round) {
      std::vector<std::size_t>& positions = index[id];
      std::sort(positions.begin(), positions.end());
      std::string paths;
      for (std::size_t p : positions) {
        if (!paths.empty()) paths += ", ";
        paths += notes[p].rel_path;
      }
      errors.push_back(fmt::format(
          "id collision: {} notes resolve to id `{}` ({}); each falls back to its path-relative "
          "id",
          positions.size(), id, paths));
      members.push_back(std::move(positions));
      positions.clear();
    }
    std::vector<std::string> landed;
    for (std::size_t r = 0; r < round.size(); ++r) {
      for (std::size_t p : members[r]) {
        notes[p].id = path_relative_id(notes[p].rel_path);
        std::vector<std::size_t>& at = index[notes[p].id];
        at.push_back(p);
        if (at.size() == 2) landed.push_back(notes[p].id);
      }
    }
    round.clear();
    for (std::string& id : landed)
      if (index[id].size() > 1) round.push_back(std::move(id));
  }
}

// The labels of the nodes the build makes itself, each with what they hold. A note of one of
// these labels would share a node type with them: merged into the build's node of the same id,
// or refused by the node type's other id column, which fails the whole build; an export also
// writes such nodes in their own form, never as notes. Pictures and other attachments keep
// their labels whether or not this build collects them, since an export reads those labels so.
std::map<std::string, std::string> builtin_labels(const VaultConfig& config) {
  std::map<std::string, std::string> out;
  out.emplace("Source", "the web addresses notes link to");
  out.emplace("Folder", "the vault's folders");
  out.emplace("Image", "the pictures notes embed");
  out.emplace("Attachment", "the files notes embed");
  for (const auto& [key, rule] : config.hubs) {
    out.emplace(rule.label, fmt::format("the `{}` values of the notes", key));
  }
  for (const auto& [pattern, rule] : config.tag_labels) {
    out.emplace(rule.label, fmt::format("the tags the `tag_labels` rule `{}` takes", pattern));
  }
  out.emplace(std::string(kSkillNodeType), "the graph's own skills");
  out.emplace(std::string(kRecipeNodeType), "the graph's own recipes");
  // The items the structure rules derive from note bodies. A rule whose label is the one every
  // note gets by default (callouts are "Note" unless renamed) shares it by design, and is left
  // out: refusing that label would refuse the vault's ordinary notes.
  if (config.structure) {
    const StructureProfile& p = *config.structure;
    const std::string& plain = config.default_label ? *config.default_label : config.fallback_label;
    auto derived = [&](const std::string& label, std::string_view what) {
      if (label != plain) out.emplace(label, fmt::format("the {} of note bodies", what));
    };
    if (p.sections) derived(p.sections->label, "sections");
    if (p.chunks) derived(p.chunks->label, "chunks");
    if (p.callouts) derived(p.callouts->label, "callouts");
    if (p.code_fences) derived(p.code_fences->label, "code blocks");
    if (p.ordered_lists) {
      derived(p.ordered_lists->label, "steps of ordered lists");
      derived(p.ordered_lists->container, "ordered lists");
    }
    if (p.key_from_heading) derived(p.key_from_heading->label, "headings the key rule reads");
    for (const TableRule& t : p.tables) {
      if (!t.edges && t.label) derived(*t.label, "rows of node tables");
    }
  }
  return out;
}

// Leaves out every note whose label is one the build gives its own nodes, with an error that
// names the note and the label.
void refuse_builtin_labels(std::vector<VaultNote>& notes, const VaultConfig& config,
                           std::vector<std::string>& errors) {
  const std::map<std::string, std::string> builtin = builtin_labels(config);
  std::erase_if(notes, [&](const VaultNote& note) {
    auto it = builtin.find(note.label);
    if (it == builtin.end()) return false;
    errors.push_back(fmt::format(
        "{}: the label `{}` is the one the build gives {}, so the note was left out; give it a "
        "label of its own (a `type:` in its front matter, or another folder)",
        note.rel_path, note.label, it->second));
    return true;
  });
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
  // Notes left out for want of front matter are named, so that a vault of plain notes does not
  // build into an empty graph without a word.
  std::vector<std::string> skip_warnings;
  std::size_t without_frontmatter = 0;
  const std::string* first_without = nullptr;
  out.notes.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (auto* note = std::get_if<VaultNote>(&outcomes[i])) {
      out.notes.push_back(std::move(*note));
    } else if (auto* failure = std::get_if<Failure>(&outcomes[i])) {
      read_errors.push_back(fmt::format("{}: {}", entries[i].rel_path, failure->message));
    } else if (std::get<Skipped>(outcomes[i]).why == Skipped::Why::ByteOrderMark) {
      skip_warnings.push_back(fmt::format(
          "{}: starts with a UTF-8 byte-order mark, so its `---` block is not read as front "
          "matter and the note was left out; save the file as UTF-8 without the mark",
          entries[i].rel_path));
    } else if (std::get<Skipped>(outcomes[i]).why == Skipped::Why::Unclosed) {
      skip_warnings.push_back(fmt::format(
          "{}: opens a front matter block with `---` that no line `---` closes, so the note was "
          "left out; end the block with a line of `---`",
          entries[i].rel_path));
    } else if (std::get<Skipped>(outcomes[i]).why == Skipped::Why::NoFrontmatter) {
      if (without_frontmatter++ == 0) first_without = &entries[i].rel_path;
    }
  }
  outcomes.clear();
  if (without_frontmatter != 0) {
    skip_warnings.push_back(fmt::format(
        "{} note file(s) have no front matter and were left out (first: {}): the build "
        "requires it (`require_frontmatter`, which the okf dialect turns on); give each note a "
        "`---` front matter block, or build with require_frontmatter=False or the obsidian "
        "dialect",
        without_frontmatter, *first_without));
  }

  std::vector<std::string> label_errors;
  refuse_builtin_labels(out.notes, options.config, label_errors);
  sort_by_id(out.notes);
  if (options.config.ids_from_frontmatter) {
    settle_collisions(out.notes, out.errors);
    case_collisions(out.notes, out.warnings);
  }
  for (std::string& e : read_errors) out.errors.push_back(std::move(e));
  for (std::string& e : label_errors) out.errors.push_back(std::move(e));
  for (const VaultNote& note : out.notes)
    for (const std::string& e : note.errors)
      out.errors.push_back(fmt::format("{}: {}", note.rel_path, e));
  for (std::string& w : skip_warnings) out.warnings.push_back(std::move(w));
  for (const VaultNote& note : out.notes)
    for (const std::string& w : note.warnings)
      out.warnings.push_back(fmt::format("{}: {}", note.rel_path, w));
  for (const VaultNote& note : out.notes)
    for (const std::string& v : note.values_not_kept)
      out.values_not_kept.push_back(fmt::format("{}: {}", note.rel_path, v));
  for (const VaultNote& note : out.notes) {
    for (const std::string& e : note.check_errors) {
      out.warnings.push_back(fmt::format("{}: {}", note.rel_path, e));
      out.check_errors.push_back(out.warnings.back());
    }
  }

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
