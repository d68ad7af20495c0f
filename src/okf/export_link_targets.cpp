/*
 * Turns link texts into note positions the way a build would, and reports where the result
 * disagrees with the graph. The constructor fills one lookup table per kind of name, and resolve
 * walks those tables from the strictest match to the loosest. The predicates compare what resolve
 * finds with the end of an edge, and the two recording functions use that to add counts and a few
 * examples to a BroughtBack shared across notes. Once the notes have been processed,
 * brought_back_warnings turns that total into report text.
 */
#include "okf/export_link_targets.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "okf/attachments.h"
#include "okf/slug.h"

namespace tovlex::okf::vault_export {

namespace {

std::string_view without_md(std::string_view path) {
  if (path.size() >= 3 && path.ends_with(".md")) path.remove_suffix(3);
  return path;
}

std::string_view after_last_slash(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// The id a build gives the note: its `id:`, or its path without ".md" when it has none.
std::string_view rebuilt_id(const ExportNote& note) {
  return note.id.empty() ? without_md(note.path) : std::string_view(note.id);
}

}  // namespace

// Keeps a reference to the notes and stores positions into them, so the vector must outlive this
// object and must not be reordered, nor its paths changed, while it is in use.
LinkTargets::LinkTargets(const std::vector<ExportNote>& notes, bool anchors_reach_notes)
    : notes_(notes), anchors_reach_notes_(anchors_reach_notes) {
  // A build reads its notes in id order, and the first note to claim a name keeps it.
  std::vector<std::size_t> order(notes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so notes with equal rebuilt ids stay in list order and the earlier one claims the
  // names. try_emplace below leaves an existing entry alone, which is what makes the first claim
  // stick.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return rebuilt_id(notes[a]) < rebuilt_id(notes[b]);
  });
  for (const std::size_t i : order) {
    const ExportNote& note = notes[i];
    const std::string_view key = without_md(note.path);
    const std::string_view stem = after_last_slash(key);
    ids_.try_emplace(std::string(rebuilt_id(note)), i);
    paths_.try_emplace(std::string(key), i);
    stems_.try_emplace(std::string(stem), i);
    // Ids and stems share this table and are claimed note by note, so the stem of an earlier note
    // beats an equal folded id of a later one. The exact id still wins in resolve, because ids_ is
    // asked first.
    folded_keys_.try_emplace(links::fold_key(rebuilt_id(note)), i);
    folded_keys_.try_emplace(links::fold_key(stem), i);
    folded_titles_.try_emplace(links::fold_key(note.title.empty() ? stem : note.title), i);
  }
  // A second pass, because an alias must yield to the stem of any note. In the first pass, stems
  // of notes later in the order would not be in the table yet.
  for (const std::size_t i : order) {
    for (const auto& [name, value] : notes[i].properties) {
      if (name != "aliases") continue;
      auto claim = [&](const Value& alias) {
        if (!alias.is_string() || alias.as_str().empty()) return;
        std::string text(alias.as_str());
        if (stems_.contains(text)) return;  // the stem wins
        aliases_.try_emplace(std::move(text), i);
      };
      if (value.is_list()) {
        for (const Value& alias : value.as_list()) claim(alias);
      } else {
        claim(value);
      }
    }
  }
}

std::optional<std::size_t> LinkTargets::resolve(std::string_view target,
                                                std::string_view folder) const {
  auto in = [](const Table& t, std::string_view key) -> std::optional<std::size_t> {
    // The table's string lookup takes absl's view type, so the key is rewrapped rather than copied
    // into a new string.
    auto it = t.find(absl::string_view(key.data(), key.size()));
    if (it == t.end()) return std::nullopt;
    return it->second;
  };
  // The order of these lookups decides which note wins when several share a name. If one note has
  // the id "Plan" and another is the file "x/Plan.md", the target "Plan" leads to the first, and
  // "x/Plan" to the second unless some note has that as its id.
  if (auto at = in(ids_, target)) return at;
  if (auto at = in(paths_, target)) return at;
  const bool has_slash = target.find('/') != std::string_view::npos;
  if (has_slash && !folder.empty()) {
    // A path from the vault's root has already been tried, so it wins over one relative to the
    // note's folder: in folder "a", the target "b/c" tries "b/c" first and then "a/b/c". A note at
    // the root has no folder to join.
    if (auto at = in(paths_, fmt::format("{}/{}", folder, target))) return at;
  }
  if (auto at = in(stems_, target)) return at;
  if (auto at = in(aliases_, target)) return at;
  if (auto at = in(folded_keys_, links::fold_key(target))) return at;
  if (has_slash) {
    // Falls back to the last segment alone, so "old/Plan" can still reach a note with the stem
    // "Plan" in another folder.
    if (auto at = in(folded_keys_, links::fold_key(after_last_slash(target)))) return at;
  }
  return in(folded_titles_, links::fold_key(target));
}

namespace {

// Whether the link leads to the edge's end, whatever the types.
bool leads_to_end(const BodyLink& link, const ExportEdge& edge, const LinkTargets& targets,
                  std::string_view folder) {
  return text_leads_to_end(link.target, edge, targets, folder);
}

}  // namespace

bool text_leads_to_end(std::string_view text, const ExportEdge& edge, const LinkTargets& targets,
                       std::string_view folder) {
  const std::optional<std::size_t> reached = targets.resolve(text, folder);
  // An empty result compares unequal to every position, so a link that reaches no note fails here
  // too.
  if (const auto* position = std::get_if<std::size_t>(&edge.target)) return reached == *position;
  // A provisional end needs both conditions: no note claims the text, and the text equals the name
  // exactly, with no folding.
  return !reached && text == std::get<std::string>(edge.target);
}

bool link_reaches(const BodyLink& link, const ExportEdge& edge, const LinkTargets& targets,
                  std::string_view folder) {
  return link.type == edge.type && leads_to_end(link, edge, targets, folder);
}

void note_brought_back(const ExportNote& note, const std::vector<BodyLink>& links,
                       const std::vector<ExportEdge>& edges, const EdgeTableMap& tables,
                       const LinkTargets& targets, BroughtBack& out) {
  const std::string_view folder = note_folder(note.path);
  // A build makes one relationship of the links of a type that lead to one note, or to one
  // provisional node (named by the exact target), so each is counted once.
  std::set<std::tuple<std::string_view, std::optional<std::size_t>, std::string_view>> made;
  for (const BodyLink& link : links) {
    if (link.anchored && !targets.anchors_reach_notes()) continue;
    // The link of an edge table's row is named with the tables (its note's relationship of
    // the table's type leads there).
    const bool held = std::any_of(edges.begin(), edges.end(), [&](const ExportEdge& edge) {
      // A link of any type is held when a table relationship leads to the same end; otherwise the
      // types must match.
      return (link.type == edge.type || tables.contains(edge.type)) &&
             leads_to_end(link, edge, targets, folder);
    });
    if (held) continue;
    const std::optional<std::size_t> reached = targets.resolve(link.target, folder);
    // The target text is part of the key only when no note was reached. Two spellings that both
    // reach note 4 give the same key and count once, while two different unresolved names count as
    // two.
    if (!made.emplace(link.type, reached, reached ? std::string_view() : link.target).second)
      continue;
    // The count goes on rising after the examples stop, so five relationships leave three examples
    // and a count of 5.
    if (out.count++ < kBroughtBackExamples) {
      out.examples.push_back(fmt::format(
          "{}: [[{}]] ({}) leads to {}", note.path, link.target, link.type,
          reached ? targets.path_of(*reached) : std::string_view("no note (a provisional node)")));
    }
  }
}

void note_misled(const ExportNote& note, std::string_view text, const ExportEdge& edge,
                 const LinkTargets& targets, BroughtBack& out) {
  const std::string_view folder = note_folder(note.path);
  // Each call counts, with no check for repeats, so call this once per relationship. The lookups
  // for the message run only while examples are still being collected.
  if (out.misled++ < kBroughtBackExamples) {
    const std::optional<std::size_t> reached = targets.resolve(text, folder);
    const auto* position = std::get_if<std::size_t>(&edge.target);
    out.misled_examples.push_back(fmt::format(
        "{}: [[{}]] ({}) leads to {}, not to {}", note.path, text, edge.type,
        reached ? targets.path_of(*reached) : std::string_view("no note"),
        position ? fmt::format("{}", targets.path_of(*position))
                 : fmt::format("the provisional node '{}'", std::get<std::string>(edge.target))));
  }
}

namespace {

std::string example_list(const std::vector<std::string>& examples, std::uint64_t count) {
  std::string out;
  for (const std::string& e : examples) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  // With a count of 5 and three examples, the list ends in "and 2 more".
  if (count > examples.size()) out += fmt::format(" and {} more", count - examples.size());
  return out;
}

}  // namespace

std::vector<std::string> brought_back_warnings(const BroughtBack& all) {
  std::vector<std::string> out;
  if (all.count != 0) {
    out.push_back(fmt::format(
        "{} relationship(s) that the graph does not hold come back in a build of this export: "
        "links in the note bodies lead where no relationship of their type from their note leads "
        "({}); the bodies are written as they are — edit such links out of the notes, or make "
        "them name the note meant, to keep those relationships out of the graph",
        all.count, example_list(all.examples, all.count)));
  }
  if (all.misled != 0) {
    out.push_back(fmt::format(
        "{} relationship(s) of the graph do not come back in a build of this export, and are not "
        "written: a link to their end leads a build to another note, whose id, file name or "
        "title is that end's name ({}); rename one of the two to keep them",
        all.misled, example_list(all.misled_examples, all.misled)));
  }
  return out;
}

}  // namespace tovlex::okf::vault_export
