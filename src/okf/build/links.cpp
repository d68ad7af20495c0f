/*
 * Resolves the links of notes to node ids and ends with the write of the gathered edges. Lookup
 * tables are built once from the notes; resolution then runs per note in parallel against them,
 * and a serial step merges the results into the pending rows. The parallel part touches neither
 * the report nor the graph: its warnings and unresolved targets travel in the per-note results.
 * Placeholder nodes for unresolved targets go in before the edges, because the edges name them as
 * ends.
 */
#include "okf/build/links.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/datatypes/data_frame.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/util/parallel.h"
#include "okf/build/edges.h"
#include "okf/slug.h"

namespace tovlex::okf {

namespace {

using Table = absl::flat_hash_map<std::string, std::string>;

// The path without one trailing lower-case ".md" (kept for paths shorter than 3 bytes).
std::string path_key(const std::string& path) {
  if (path.size() >= 3 && path.ends_with(".md")) return path.substr(0, path.size() - 3);
  return path;
}

std::string after_last_slash(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Apart from `labels`, each table maps one spelling of a note to its id, and the first note to
// claim a spelling keeps it. Every id stored is also a key of `labels`, which link_pass relies on
// when it looks up the label of a resolved id.
struct Tables {
  Table labels;  // note id -> label; a later note replaces an earlier one
  Table paths;
  Table stems;
  Table aliases;
  Table folded_keys;
  Table folded_titles;

  // Where `target` leads from a note in `folder`: the note's id, or none.
  std::optional<std::string> resolve(const std::string& target, std::string_view folder) const {
    auto in = [](const Table& t, const std::string& key) -> std::optional<std::string> {
      auto it = t.find(key);
      if (it == t.end()) return std::nullopt;
      return it->second;
    };
    // The order is the rule: exact spellings are tried before folded ones, so a loose match cannot
    // take a link from a note named exactly.
    if (labels.contains(target)) return target;
    if (auto id = in(paths, target)) return id;
    const bool has_slash = target.find('/') != std::string::npos;
    // From folder `a`, `sub/x` is tried as `a/sub/x`; a target without a slash skips this and goes
    // on to the stems, which span the whole vault.
    if (has_slash && !folder.empty()) {
      if (auto id = in(paths, fmt::format("{}/{}", folder, target))) return id;
    }
    if (auto id = in(stems, target)) return id;
    if (auto id = in(aliases, target)) return id;
    if (auto id = in(folded_keys, links::fold_key(target))) return id;
    if (has_slash) {
      // A path that matched nothing is retried by its last part alone: `old/Plan` can still reach
      // a note whose stem or id folds like `Plan`.
      if (auto id = in(folded_keys, links::fold_key(after_last_slash(target)))) return id;
    }
    if (auto id = in(folded_titles, links::fold_key(target))) return id;
    return std::nullopt;
  }
};

// Takes `aliases` as one string or a list; list items that are not strings, and empty strings, are
// dropped without a finding.
std::vector<std::string> note_aliases(const VaultNote& note) {
  std::vector<std::string> out;
  for (const PropEntry& p : note.properties) {
    if (p.name != "aliases") continue;
    if (p.value.is_string()) {
      out.emplace_back(p.value.as_str());
    } else if (p.value.is_list()) {
      for (const Value& item : p.value.as_list())
        if (item.is_string()) out.emplace_back(item.as_str());
    }
  }
  std::erase_if(out, [](const std::string& a) { return a.empty(); });
  return out;
}

Tables build_tables(const std::vector<VaultNote>& notes, const VaultConfig& config,
                    VaultReport& report) {
  Tables t;
  for (const VaultNote& note : notes) {
    t.labels[note.id] = note.label;
    const std::string key = path_key(note.rel_path);
    const std::string stem = after_last_slash(key);
    // try_emplace leaves an earlier entry in place, so for two notes `a/x.md` and `b/x.md` the
    // stem `x` leads to whichever comes first in `notes`.
    t.paths.try_emplace(key, note.id);
    t.stems.try_emplace(stem, note.id);
    t.folded_keys.try_emplace(links::fold_key(note.id), note.id);
    t.folded_keys.try_emplace(links::fold_key(stem), note.id);
    t.folded_titles.try_emplace(links::fold_key(note.title), note.id);
  }
  if (!config.aliases) return t;
  // A second pass, since an alias has to be checked against the stems of all notes, also those
  // later in the list.
  for (const VaultNote& note : notes) {
    for (const std::string& alias : note_aliases(note)) {
      if (auto stem = t.stems.find(alias); stem != t.stems.end()) {
        // An alias equal to the note's own stem adds nothing and is no conflict, so it gives no
        // warning; the same goes below for an alias one note lists twice.
        if (stem->second != note.id) {
          report.warnings.push_back(
              fmt::format("alias `{}` on {} is already the file stem of `{}`; the stem wins",
                          alias, note.rel_path, stem->second));
        }
        continue;
      }
      if (auto held = t.aliases.find(alias); held != t.aliases.end()) {
        if (held->second != note.id) {
          report.warnings.push_back(
              fmt::format("alias `{}` is claimed by both `{}` and `{}`; the first wins", alias,
                          held->second, note.id));
        }
        continue;
      }
      t.aliases.emplace(alias, note.id);
    }
  }
  return t;
}

// A link naming a heading or block of a note reaches that section or block node; a name the
// note does not hold leaves the note as the end, said so when the vault derives sections.
void retarget_anchor(const NoteLink& link, const VaultNote& from, const StructureOutput* structure,
                     std::string& target_id, std::string& target_label,
                     std::vector<std::string>& warnings) {
  const PropEntry* anchor = nullptr;
  for (const PropEntry& p : link.properties) {
    if (p.name == "anchor") {
      anchor = &p;
      break;
    }
  }
  if (anchor == nullptr || !anchor->value.is_string() || anchor->value.as_str().empty()) return;
  const std::string fragment(anchor->value.as_str());
  if (structure != nullptr) {
    if (auto it = structure->anchors.find(target_id); it != structure->anchors.end()) {
      if (std::optional<std::string> found = it->second.find(fragment)) {
        // Label and id change together, because the edge is filed under the label of its end. The
        // derived node's id is the note's id with the found anchor appended: an id `plan` and a
        // found `#goals` would give `plan#goals`.
        target_label = it->second.labels.at(*found);
        target_id += *found;
        return;
      }
    }
  }
  if (structure != nullptr && structure->sections_enabled) {
    warnings.push_back(
        fmt::format("{}: `#{}` names no heading or block id in `{}`; the link resolved to the note",
                    from.rel_path, fragment, target_id));
  }
}

}  // namespace

std::optional<Failure> link_pass(DirGraph& graph, const std::vector<VaultNote>& notes,
                                 const VaultConfig& config, PendingEdges pending,
                                 VaultReport& report, const StructureOutput* structure) {
  const Tables tables = build_tables(notes, config, report);
  // What one note's links resolve to; the notes are resolved in parallel (the tables are only
  // read) and their results taken in note order, so the edges, warnings and placeholders do not
  // depend on scheduling.
  struct ResolvedLink {
    PendingEdgeKey key;
    PendingEdgeRow row;
  };
  struct NoteLinks {
    std::vector<ResolvedLink> edges;
    std::vector<std::string> dangling;
    std::vector<std::string> warnings;
  };
  std::vector<NoteLinks> resolved = parallel::collect(notes.size(), [&](std::size_t n) {
    const VaultNote& note = notes[n];
    NoteLinks out;
    const std::string key = path_key(note.rel_path);
    const std::size_t slash = key.rfind('/');
    const std::string_view folder =
        slash == std::string::npos ? std::string_view() : std::string_view(key).substr(0, slash);
    // The links of the note itself, then those found inside its derived items (a directive
    // under a heading), which start at that item; one whose item is unknown is dropped.
    auto add_link = [&](const NoteLink& link, const std::string& source_id,
                        const std::string& source_label) {
      std::string target_id;
      std::string target_label;
      if (link.external) {
        target_id = link.target;
        target_label = "Source";
      } else if (std::optional<std::string> id = tables.resolve(link.target, folder)) {
        target_id = std::move(*id);
        target_label = tables.labels.at(target_id);
        retarget_anchor(link, note, structure, target_id, target_label, out.warnings);
      } else {
        target_id = link.target;
        target_label = "Concept";
        // The edge is recorded all the same, with the target text as the id of a Concept; the
        // serial step below creates that node unless it exists.
        out.dangling.push_back(target_id);
      }
      PendingEdgeRow row{source_id, std::move(target_id), link.properties};
      // A reversed link from `a` to `b` is stored as an edge from `b` to `a`. The ids in the row
      // and the labels in the key have to be swapped together, since the key names the labels of
      // the row's two ends in order.
      if (link.reversed) {
        std::swap(row.source_id, row.target_id);
        out.edges.push_back(
            ResolvedLink{PendingEdgeKey{link.edge_type, target_label, source_label}, std::move(row)});
      } else {
        out.edges.push_back(
            ResolvedLink{PendingEdgeKey{link.edge_type, source_label, target_label}, std::move(row)});
      }
    };
    for (const NoteLink& link : note.links) add_link(link, note.id, note.label);
    for (const auto& [anchor, link] : note.structure.section_links) {
      const auto& items = note.structure.items;
      auto item = std::find_if(items.begin(), items.end(),
                               [&](const DerivedItem& i) { return i.id == anchor; });
      // The source is the derived node, whose id is the note's id plus the item's, the same form
      // retarget_anchor builds for targets.
      if (item != items.end()) add_link(link, note.id + anchor, item->label);
    }
    return out;
  });

  // A set, so a target missing from ten notes is counted, warned of and created once, in byte
  // order of the id.
  std::set<std::string> dangling;
  // The groups by hash: a vault of many folders has thousands of (type, label, label) groups,
  // and the ordered map's string comparisons per link would cost more than the links' resolution.
  absl::flat_hash_map<PendingEdgeKey, std::vector<PendingEdgeRow>*> groups;
  // std::map does not move its elements on insertion, so these pointers stay valid while new
  // groups are added to `pending.rows`.
  for (auto& [key, rows] : pending.rows) groups.emplace(key, &rows);
  for (NoteLinks& note : resolved) {
    for (ResolvedLink& link : note.edges) {
      auto [at, fresh] = groups.try_emplace(link.key, nullptr);
      if (fresh) at->second = &pending.rows[std::move(link.key)];
      at->second->push_back(std::move(link.row));
    }
    for (std::string& d : note.dangling) dangling.insert(std::move(d));
    for (std::string& w : note.warnings) report.warnings.push_back(std::move(w));
  }
  resolved.clear();

  report.dangling = dangling.size();
  report.add_node_count("Concept", dangling.size());
  for (const std::string& id : dangling) {
    report.warnings.push_back(fmt::format("dangling link: `{}`", id));
  }
  if (!dangling.empty()) {
    std::vector<std::vector<Value>> rows;
    rows.reserve(dangling.size());
    for (const std::string& id : dangling) rows.push_back({Value::string(id), Value::boolean(true)});
    DataFrameResult frame = DataFrame::from_rows({"concept_id", "_provisional"}, std::move(rows));
    if (auto* refused = std::get_if<std::string>(&frame)) return Failure{*refused};
    NodeUpsertResult upserted = bulk::upsert_node_rows(graph, std::get<DataFrame>(frame),
                                                       "Concept", "concept_id", std::nullopt,
                                                       "preserve");
    if (auto* refused = std::get_if<std::string>(&upserted)) return Failure{*refused};
  }
  // Comes last, with the placeholders in the graph; `pending` is moved away here, so the pointers
  // in `groups` must not be used afterwards.
  return emit_pending_edges(graph, std::move(pending), config.edge_defaults, report);
}

}  // namespace tovlex::okf
