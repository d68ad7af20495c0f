/*
 * Builds graph nodes from the items derived from note bodies and resolves link fragments to those
 * items. The pass walks the notes once, recording anchors and titles, grouping property rows by
 * label and gathering edges. It then types and upserts the rows one label at a time, and last
 * compares what was produced with the profile's rules. A node's id is the note's id followed by
 * the item's id. Edges go back to the caller in the output, so by then the nodes have been
 * upserted. Counts and warnings go into the shared report, whose label counts decide the closing
 * warnings.
 */
#include "okf/build/structure.h"

#include <set>

#include <fmt/format.h>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/unicode_case.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "okf/build/typing.h"
#include "okf/structure/derive.h"
#include "okf/structure/profile.h"

namespace tovlex::okf {

// Tries four lookups from strict to loose: exact anchor, lower-cased anchor, exact title,
// lower-cased title. Anchors are stored with their leading "#", titles without it. For a heading
// titled "B" with the anchor "#A#B", the fragment "B" gives the key "#B", which is in neither
// anchor map, and the title map then leads to "#A#B". A hit in one map ends the search.
std::optional<std::string> NoteAnchors::find(const std::string& fragment) const {
  const std::string key = "#" + fragment;
  if (labels.contains(key)) return key;
  std::optional<std::string> found;
  if (auto it = folded.find(to_lower_full(key)); it != folded.end()) {
    found = it->second;
  } else if (auto t = titles.find(fragment); t != titles.end()) {
    found = t->second;
  } else if (auto f = folded_titles.find(to_lower_full(fragment)); f != folded_titles.end()) {
    found = f->second;
  }
  // The other maps only point at anchors; `labels` says which anchors have an item, so a result
  // missing from it counts as not found.
  if (found && labels.contains(*found)) return found;
  return std::nullopt;
}

namespace {

bool name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

// Works in one pass from left to right. Inserted text is not scanned again, so a note whose text
// contains "{id}" keeps it. For "{{id}}" and the id "n#a", the first brace is copied because no
// name follows it, "{id}" is replaced and the last brace is copied, which gives "{n#a}".
std::string render_embed_text(std::string_view format, const std::string& id,
                              const std::string& note_title, const DerivedItem& item) {
  std::string out;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] == '{' && i + 1 < format.size() && name_start(format[i + 1])) {
      std::size_t j = i + 1;
      while (j < format.size() && name_char(format[j])) ++j;
      if (j < format.size() && format[j] == '}') {
        const std::string_view name = format.substr(i + 1, j - i - 1);
        bool known = true;
        if (name == "id") {
          out += id;
        } else if (name == "title") {
          out += note_title;
        } else if (name == "text") {
          out += item.text.value_or("");
        } else if (name == "heading_path") {
          for (std::size_t k = 0; k < item.heading_path.size(); ++k) {
            if (k) out += " > ";
            out += item.heading_path[k];
          }
        } else if (name == "section_title") {
          out += item.section_title.value_or("");
        } else {
          known = false;
        }
        if (known) {
          i = j + 1;
          continue;
        }
      }
    }
    // An unknown name or an unclosed brace also ends up here: one character is copied and the scan
    // resumes right after it, so a placeholder further along is still found.
    out.push_back(format[i]);
    ++i;
  }
  return out;
}

std::variant<StructureOutput, Failure> structure_pass(
    DirGraph& graph, const std::vector<VaultNote>& notes, const VaultConfig& config,
    const std::map<std::string, std::map<std::string, std::string>>* types, VaultReport& report) {
  StructureOutput output;
  if (!config.structure) return output;
  const StructureProfile& profile = *config.structure;
  output.sections_enabled = profile.sections.has_value();

  // Labels whose nodes stand for headings, and so can be reached by their titles.
  std::set<std::string> heading_labels;
  if (profile.sections) heading_labels.insert(profile.sections->label);
  if (profile.key_from_heading) heading_labels.insert(profile.key_from_heading->label);

  std::map<std::string, std::vector<std::vector<PropEntry>>> rows_by_label;
  std::set<std::string> edge_table_types;
  for (const VaultNote& note : notes) {
    const DerivedStructure& derived = note.structure;
    report.forced_splits += derived.split_count;
    edge_table_types.insert(derived.edge_table_types.begin(), derived.edge_table_types.end());
    if (derived.items.empty()) continue;
    NoteAnchors& anchors = output.anchors[note.id];
    absl::flat_hash_map<std::string, std::string> item_labels;
    for (const DerivedItem& item : derived.items) {
      anchors.labels[item.id] = item.label;
      item_labels[item.id] = item.label;
      // The first item wins when two anchors differ only in case; the exact map still tells them
      // apart. Titles below follow the same rule, so a repeated title leads to the first heading
      // that bears it.
      anchors.folded.try_emplace(to_lower_full(item.id), item.id);
      if (heading_labels.contains(item.label)) {
        for (const PropEntry& p : item.properties) {
          if (p.name != "title") continue;
          if (p.value.is_string()) {
            const std::string t(p.value.as_str());
            anchors.titles.try_emplace(t, item.id);
            anchors.folded_titles.try_emplace(to_lower_full(t), item.id);
          }
          break;
        }
      }
      const std::string node_id = note.id + item.id;
      std::vector<PropEntry> row;
      // The order of entries matters, because the table step below keeps the first of two equal
      // names. The id cannot be displaced by an item property called concept_id, and an item's own
      // property wins over an inherited one.
      row.push_back({"concept_id", Value::string(node_id)});
      for (const PropEntry& p : item.properties) row.push_back(p);
      row.push_back({"note_id", Value::string(note.id)});
      if (item.section_id) row.push_back({"section_id", Value::string(note.id + *item.section_id)});
      for (const std::string& name : profile.inherit) {
        for (const PropEntry& p : note.properties) {
          if (p.name == name) {
            row.push_back(p);
            break;
          }
        }
      }
      // The template receives the full node id, not the anchor within the note. An item without
      // text gets no embed_text entry.
      if (profile.embed_text && item.text) {
        row.push_back({"embed_text",
                       Value::string(render_embed_text(*profile.embed_text, node_id, note.title,
                                                       item))});
      }
      rows_by_label[item.label].push_back(std::move(row));
    }
    for (const DerivedEdge& e : derived.edges) {
      auto [source_id, source_label] = structure::edge_endpoint(note, item_labels, e.source_id);
      auto [target_id, target_label] =
          structure::edge_endpoint(note, item_labels, std::optional<std::string>(e.target_id));
      output.edges.add(e.edge_type, source_label, target_label,
                       PendingEdgeRow{std::move(source_id), std::move(target_id), {}});
    }
  }

  for (auto& [label, rows] : rows_by_label) {
    report.add_node_count(label, rows.size());
    std::set<std::string> names;
    for (const auto& row : rows)
      for (const PropEntry& p : row) names.insert(p.name);
    names.erase("concept_id");
    // The id column stands first and the others follow in byte order, for example concept_id,
    // note_id, title. The binary search below skips index 0 and needs that sorted tail.
    std::vector<std::string> columns{"concept_id"};
    columns.insert(columns.end(), names.begin(), names.end());
    std::map<std::string, std::string> declared;
    if (types != nullptr) {
      if (auto t = types->find(label); t != types->end()) {
        declared = t->second;
        // The id is exempt from typing, so a declaration cannot change the key the rows are
        // upserted by.
        declared.erase("concept_id");
      }
    }
    std::vector<std::vector<Value>> table;
    table.reserve(rows.size());
    for (const auto& row : rows) {
      std::vector<Value> cells(columns.size(), Value::null());
      std::vector<bool> filled(columns.size(), false);
      for (const PropEntry& p : row) {
        const auto at = std::lower_bound(columns.begin() + 1, columns.end(), p.name);
        const std::size_t c =
            p.name == "concept_id" ? 0 : static_cast<std::size_t>(at - columns.begin());
        if (filled[c]) continue;  // the first occurrence of a name is the cell's value
        filled[c] = true;
        cells[c] = p.value;
      }
      if (!declared.empty()) {
        const std::string place =
            cells[0].is_string() ? std::string(cells[0].as_str()) : cells[0].to_display_string();
        type_note_values(cells, columns, declared, label, place, report);
      }
      table.push_back(std::move(cells));
    }
    // Decided over the whole label, so a batch whose own rows have no title is still passed the
    // title column.
    const bool has_title = names.contains("title");
    // A loaded column holds one kind. A declared column whose value some row could not take
    // would mix kinds and be loaded as text, so such rows go in their own batch: a typed value
    // is never turned back into text by a neighbour that failed.
    std::map<std::string, std::vector<std::vector<Value>>> batches;
    for (std::vector<Value>& cells : table) {
      // The key has one character per column: "." for an undeclared or Null cell, otherwise a
      // letter derived from the value's tag. If rank is declared int, rows holding 3, the text
      // "high" and Null get three different keys and go in three batches.
      std::string kinds;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        kinds += declared.contains(columns[c]) && !cells[c].is_null()
                     ? static_cast<char>('A' + static_cast<int>(cells[c].tag()))
                     : '.';
      }
      batches[kinds].push_back(std::move(cells));
    }
    for (auto& [kinds, batch] : batches) {
      DataFrameResult frame = DataFrame::from_rows(columns, std::move(batch));
      if (auto* refused = std::get_if<std::string>(&frame)) return Failure{*refused};
      NodeUpsertResult upserted = bulk::upsert_node_rows(
          graph, std::get<DataFrame>(frame), label, "concept_id",
          has_title ? std::optional<std::string_view>("title") : std::nullopt, "update");
      if (auto* refused = std::get_if<std::string>(&upserted)) return Failure{*refused};
    }
  }

  std::vector<std::string> rule_labels;
  if (profile.sections) rule_labels.push_back(profile.sections->label);
  if (profile.chunks) rule_labels.push_back(profile.chunks->label);
  if (profile.callouts) rule_labels.push_back(profile.callouts->label);
  if (profile.code_fences) rule_labels.push_back(profile.code_fences->label);
  if (profile.ordered_lists) rule_labels.push_back(profile.ordered_lists->label);
  if (profile.key_from_heading) rule_labels.push_back(profile.key_from_heading->label);
  for (const TableRule& t : profile.tables)
    if (!t.edges && t.label) rule_labels.push_back(*t.label);
  for (const std::string& l : rule_labels) {
    // A zero count is never stored, so a missing label means that no node was counted for it.
    if (!report.nodes_by_label.contains(l)) {
      report.warnings.push_back(fmt::format(
          "`vault.yaml` declares a `structure:` rule for `{}`, but no note's body produced one",
          l));
    }
  }
  for (const TableRule& t : profile.tables) {
    if (t.edges && !edge_table_types.contains(t.edge)) {
      report.warnings.push_back(fmt::format(
          "`vault.yaml` declares an edge table for `{}`, but no note's body produced one", t.edge));
    }
  }
  return output;
}

}  // namespace tovlex::okf
