#include "okf/export_losses.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/export/export_losses.h"
#include "engine/io/export/left_behind.h"
#include "engine/recipes/skill_store.h"
#include "engine/util/and_list.h"
#include "engine/util/utf8.h"
#include "okf/config_values.h"
#include "okf/slug.h"

namespace tovlex::okf::vault_export {

namespace {

// The type a build gives the relationships of a list written under `key`.
std::string type_read_from_key(const std::string& key) { return slugify(key); }

// A regular expression matching exactly the text, blanks around it aside.
std::string exact_heading_pattern(std::string_view heading) {
  std::string out = "^\\s*";
  for (char c : trim_unicode_white_space(heading)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u) || c == ' ') {
      out += c;
    } else {
      out += '\\';
      out += c;
    }
  }
  out += "\\s*$";
  return out;
}

}  // namespace

// What a vault has no place for: the time series of nodes and the vectors of nodes and
// relationships are named, with their counts, since a build of the export has none of them.
void note_left_behind(const DirGraph& graph, std::vector<std::string>& warnings) {
  note_series_and_vectors(series_and_vectors_in(graph, {}, true), "okf.export", warnings,
                          "a vault");
}

void note_relationship_lists(const std::vector<ExportNote>& notes, const OutEdges& out_edges,
                             const EdgeTableMap& tables, std::vector<std::string>& warnings) {
  std::map<std::string, std::pair<std::string, std::uint64_t>> renamed;  // type -> (read, n)
  std::uint64_t as_one = 0;
  for (const ExportNote& note : notes) {
    const auto found = out_edges.find(note.node_index);
    if (found == out_edges.end()) continue;
    // (type read back, target) of each relationship of the note
    std::set<std::tuple<std::string, std::size_t, std::string>> seen;
    for (const ExportEdge& edge : found->second) {
      std::string read = edge.type;
      if (!tables.contains(edge.type)) {
        read = type_read_from_key(relationship_key(edge.type));
        if (read != edge.type) {
          auto& entry = renamed[edge.type];
          entry.first = read;
          ++entry.second;
        }
        if (read.empty()) continue;
      }
      const auto* position = std::get_if<std::size_t>(&edge.target);
      const auto key = position ? std::tuple(read, *position, std::string())
                                : std::tuple(read, SIZE_MAX, std::get<std::string>(edge.target));
      if (!seen.insert(key).second) ++as_one;
    }
  }
  for (const auto& [type, entry] : renamed) {
    const auto& [read, n] = entry;
    if (read.empty()) {
      warnings.push_back(fmt::format(
          "relationship type '{}' has no letter or digit to name a front-matter list: its {} "
          "relationship(s) are not written",
          type, n));
    } else {
      warnings.push_back(fmt::format(
          "relationship type '{}' is written under the front-matter key `{}:`, which a build reads "
          "as the type '{}': its {} relationship(s) come back as '{}'",
          type, relationship_key(type), read, n, read));
    }
  }
  if (as_one != 0) {
    warnings.push_back(fmt::format(
        "{} relationship(s) repeat another relationship of their note to the same note under the "
        "type a build reads (a note names each target once per type): a build reads each such "
        "group back as one relationship",
        as_one));
  }
}

namespace {

// The table types that some note writes, with their relationship counts.
std::map<std::string, std::uint64_t> written_tables(const EdgeTableMap& tables,
                                                    const OutEdges& out_edges) {
  std::map<std::string, std::uint64_t> counts;
  if (tables.empty()) return counts;
  for (const auto& [node, edges] : out_edges)
    for (const ExportEdge& edge : edges)
      if (tables.contains(edge.type)) ++counts[edge.type];
  return counts;
}

}  // namespace

std::optional<std::string> edge_table_declaration(const EdgeTableMap& tables,
                                                  const OutEdges& out_edges) {
  const std::map<std::string, std::uint64_t> written = written_tables(tables, out_edges);
  if (written.empty()) return std::nullopt;
  std::string out = "tovlex_vault: 1\n";
  // A re-export of the build reads its tables from here (a type named otherwise is not a
  // name that section takes: its tables are read back, but not written again as tables).
  std::string listed;
  for (const auto& [type, n] : written) {
    if (!config::is_edge_type_name(type)) continue;
    listed += fmt::format("    {}: {}\n", type, recipes::yaml_quote_string(tables.at(type)));
  }
  if (!listed.empty()) out += "export:\n  edge_tables:\n" + listed;
  out += "structure:\n  tables:\n";
  for (const auto& [type, n] : written) {
    out += fmt::format("    - under_heading: {}\n      edges: true\n      edge: {}\n",
                       recipes::yaml_quote_string(exact_heading_pattern(tables.at(type))),
                       recipes::yaml_quote_string(type));
  }
  return out;
}

namespace {

// Whether a build reads the relationship back from its table row as it is: a row gives its
// relationship the `section` it stands under and its `row`, and every cell as a text (an empty
// cell gives none).
bool row_reads_back(const ExportEdge& edge, std::string_view heading) {
  bool section = false;
  bool row = false;
  for (const auto& [name, value] : edge.properties) {
    if (name == "section") {
      section = value.is_string() && value.as_str() == trim_unicode_white_space(heading);
    } else if (name == "row") {
      row = value.is_int64();
    } else if (!value.is_string() || value.as_str().empty()) {
      return false;
    }
  }
  return section && row;
}

}  // namespace

void note_edge_table_rows(const OutEdges& out_edges, const EdgeTableMap& tables,
                          std::vector<std::string>& warnings) {
  std::map<std::string, std::uint64_t> changed;
  std::map<std::string, std::uint64_t> linked;  // rows whose link a build reads as LINKS_TO too
  for (const auto& [node, edges] : out_edges) {
    // The targets of the note's LINKS_TO relationships, gathered once for all its table rows.
    std::set<decltype(ExportEdge::target)> links_to;
    bool any_table = false;
    for (const ExportEdge& edge : edges) {
      if (edge.type == "LINKS_TO") links_to.insert(edge.target);
      any_table = any_table || tables.contains(edge.type);
    }
    if (!any_table) continue;
    for (const ExportEdge& edge : edges) {
      const auto table = tables.find(edge.type);
      if (table == tables.end()) continue;
      if (!row_reads_back(edge, table->second)) ++changed[edge.type];
      if (!links_to.contains(edge.target)) ++linked[edge.type];
    }
  }
  for (const auto& [type, n] : linked) {
    warnings.push_back(fmt::format(
        "a build reads the link in each of the {} row(s) of the tables of type '{}' as a "
        "LINKS_TO relationship of its note as well, which the graph does not hold",
        n, type));
  }
  for (const auto& [type, n] : changed) {
    warnings.push_back(fmt::format(
        "the {} relationship(s) of type '{}' are written as a table under `{}`: a build reads "
        "them back with the table's `section` and `row` as properties, and every other property "
        "as text",
        n, type, tables.at(type)));
  }
}

void note_integers_beside_floats(const std::vector<ExportNote>& notes,
                                 std::vector<std::string>& warnings) {
  struct Kinds {
    bool floats = false;
    std::uint64_t integers = 0;
    std::string first;  // the id of the first note writing an integer under the key
  };
  std::map<std::pair<std::string, std::string>, Kinds> by_key;  // (type, key)
  for (const ExportNote& note : notes) {
    for (const auto& [key, value] : note.properties) {
      const bool integer = value.is_int64() || value.is_unique_id();
      if (!integer && !value.is_float64()) continue;
      Kinds& kinds = by_key[{note.type, key}];
      if (!integer) {
        kinds.floats = true;
      } else if (kinds.integers++ == 0) {
        kinds.first = note.id;
      }
    }
  }
  for (const auto& [what, kinds] : by_key) {
    if (!kinds.floats || kinds.integers == 0) continue;
    warnings.push_back(fmt::format(
        "the front-matter key `{}` of type '{}' holds the integers of {} note(s) (first: '{}') "
        "beside floats, and a build reads a key's integers beside floats as floats: they come "
        "back as floats",
        what.second, what.first, kinds.integers, kinds.first));
  }
}

namespace {

void gather_changed_kinds(const Value& value, bool nested, std::set<ValueTag>& out) {
  switch (value.tag()) {
    case ValueTag::Point:
    case ValueTag::Duration: out.insert(value.tag()); return;
    case ValueTag::DateTime:
    case ValueTag::Timestamp:
      if (nested) out.insert(value.tag());
      return;
    case ValueTag::List:
      for (const Value& item : value.as_list()) gather_changed_kinds(item, true, out);
      return;
    case ValueTag::Map:
      if (value.as_map())
        for (const PropEntry& entry : *value.as_map()) gather_changed_kinds(entry.value, true, out);
      return;
    default: return;
  }
}

std::string_view kind_plural(ValueTag tag) {
  switch (tag) {
    case ValueTag::Point: return "points";
    case ValueTag::Duration: return "durations";
    case ValueTag::DateTime: return "dates inside a list or map";
    case ValueTag::Timestamp: return "date-times inside a list or map";
    default: return "values of other kinds";
  }
}

}  // namespace

std::set<ValueTag> kinds_read_back_otherwise(const Value& value) {
  std::set<ValueTag> out;
  gather_changed_kinds(value, false, out);
  return out;
}

void note_kinds_read_back_otherwise(const KindsChangedMap& changed,
                                    std::vector<std::string>& warnings) {
  for (const auto& [what, found] : changed) {
    std::vector<std::string_view> names;
    for (ValueTag tag : found.kinds) names.push_back(kind_plural(tag));
    warnings.push_back(fmt::format(
        "the property '{}' of {} node(s) of type '{}' (first: '{}') holds {}, which a vault has "
        "no form for: a build reads a point or a duration back as its text (inside a list or map "
        "as a map of its parts), and a date or date-time inside a list or map as its text",
        what.second, found.notes, what.first, found.first, and_listed(names)));
  }
}

}  // namespace tovlex::okf::vault_export
