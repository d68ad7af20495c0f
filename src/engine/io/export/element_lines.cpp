/*
 * Renders a graph as sorted text lines that can be compared as plain strings. A first pass builds
 * each node's reference text into a table addressed by node index; a second pass writes the node
 * lines and puts relationship lines together from the references of both ends. An empty slot in
 * that table marks an index to leave out, so the first pass must be complete before any
 * relationship is written. Names, map entries, labels and properties are sorted or quoted on the
 * way, which keeps storage order out of the result.
 */
#include "engine/io/export/element_lines.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/datatypes/format.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/relationship_reads.h"
#include "engine/graph/schema/internal_nodes.h"
#include "engine/io/export/export_scope.h"
#include "engine/util/stop_scope.h"

namespace tovlex {

namespace {

// Dumps the text as a JSON string, so a line feed becomes \n and the element stays on one line.
// Invalid UTF-8 is replaced instead of throwing.
void append_line_text(std::string& out, std::string_view text) {
  out += nlohmann::json(std::string(text))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A name bare when it is a plain identifier, else quoted.
void append_line_name(std::string& out, std::string_view name) {
  // Only ASCII letters, digits and '_' count as plain, and no leading digit: `age_2` stays bare,
  // while `2nd`, `first name` and the empty name are quoted.
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      plain = false;
  if (plain) out += name;
  else append_line_text(out, name);
}

// Recurses into lists and maps, so nested values carry their kind as well.
void append_line_value(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::Null: out += "null"; return;
    case ValueTag::Boolean: out += v.as_bool() ? "true" : "false"; return;
    // A unique id is the integer it was loaded as.
    case ValueTag::UniqueId:
    case ValueTag::Int64: out += v.to_display_string(); return;
    case ValueTag::Float64: {
      const std::size_t start = out.size();
      append_float_shortest(out, *v.number_as_f64());
      // Keeps a whole float apart from an integer: 30.0 whose shortest text is "30" becomes
      // "30.0". The letters e and n leave exponents, nan and inf alone. The search begins at
      // `start` because text written earlier to the same line may hold these characters.
      if (out.find_first_of(".eEnN", start) == std::string::npos) out += ".0";
      return;
    }
    case ValueTag::String: append_line_text(out, v.as_str()); return;
    case ValueTag::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_line_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case ValueTag::Map: {
      // Sorts pointers, so no value is copied and the map itself is left as it is.
      std::vector<const PropEntry*> entries;
      for (const PropEntry& e : v.as_map()->entries()) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(),
                [](const PropEntry* a, const PropEntry* b) { return a->name < b->name; });
      out.push_back('{');
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k) out += ", ";
        append_line_name(out, entries[k]->name);
        out += ": ";
        append_line_value(out, entries[k]->value);
      }
      out.push_back('}');
      return;
    }
    default:
      // Dates, times, durations, points and references: their kind and their text.
      out += v.tag() == ValueTag::DateTime    ? "date"
             : v.tag() == ValueTag::Timestamp ? "datetime"
                                              : std::string(v.type_name());
      out.push_back('(');
      append_line_text(out, v.to_display_string());
      out.push_back(')');
      return;
  }
}

// `{a: 1, b: "x"}` of the named values in name order, or nothing when there are none.
void append_line_properties(std::string& out, std::vector<std::pair<std::string, Value>>& props) {
  if (props.empty()) return;
  std::sort(props.begin(), props.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out += " {";
  for (std::size_t k = 0; k < props.size(); ++k) {
    if (k) out += ", ";
    append_line_name(out, props[k].first);
    out += ": ";
    append_line_value(out, props[k].second);
  }
  out.push_back('}');
}

}  // namespace

std::vector<std::string> element_lines(const DirGraph& graph) {
  const GraphBackend& backend = graph.backend;
  // Held until the function returns, as both passes read from the backend.
  const PinGuard pin = backend.pin_reads();
  std::vector<std::uint32_t> live;
  {
    NodeIndexIter it = backend.node_indices();
    while (std::optional<std::uint32_t> i = it.next()) live.push_back(*i);
  }
  // Must run before the references are built: a node dropped here gets no reference, and that also
  // removes the relationships pointing to it.
  drop_internal_nodes(graph, live);
  // A node's reference, `(Type {id: 1})`, read once: every relationship line names its ends.
  std::uint32_t bound = 0;
  // The table has a slot for every index up to the highest live one. Live nodes 2 and 5 give a
  // bound of 6, with slots 0, 1, 3 and 4 left empty; no live node gives an empty table.
  for (std::uint32_t i : live) bound = std::max(bound, i + 1);
  std::vector<std::string> refs(bound);
  for (std::uint32_t i : live) {
    std::optional<NodeView> view = backend.node_view(i);
    std::optional<InternedKey> type = backend.node_type_of(i);
    // A node without a view or a type keeps its empty slot and is left out below like an index
    // that isn't live.
    if (!view || !type) continue;
    std::string& ref = refs[i];
    ref = "(";
    append_line_name(ref, graph.interner.resolve(*type));
    ref += " {id: ";
    append_line_value(ref, export_node_id(*view));
    ref += "})";
  }

  std::vector<std::string> lines;
  std::vector<std::pair<std::string, Value>> props;
  for (std::uint32_t i : live) {
    stop_point();
    if (refs[i].empty()) continue;
    std::optional<NodeView> view = backend.node_view(i);
    std::string line = refs[i];
    std::vector<std::string> labels = graph.label_names(i);
    std::sort(labels.begin(), labels.end());
    if (!labels.empty()) line.push_back(' ');
    for (const std::string& l : labels) {
      line.push_back(':');
      append_line_name(line, l);
    }
    // One vector serves all elements, so it has to be cleared before each use or the previous
    // element's properties would carry over.
    props.clear();
    props.emplace_back("title", export_node_title(*view));
    for (NamedValue& p : view->named_properties(graph.interner)) {
      // The id is already in the reference and the title was added just above, so stored
      // properties of those names would show up twice.
      if (p.name == "id" || p.name == "title" || cypher::is_provenance_key_name(p.name)) continue;
      props.emplace_back(std::move(p.name), std::move(p.value));
    }
    append_line_properties(line, props);
    lines.push_back(std::move(line));

    EdgeCursor cursor = backend.edges(i);
    while (std::optional<EdgeRef> e = cursor.next()) {
      // Leaves out a relationship whose end has no reference. The size check comes first because
      // the target may lie beyond the highest live index.
      if (e->target >= refs.size() || refs[e->target].empty()) continue;
      // The record comes with the cursor's item when it has one and is looked up by edge
      // otherwise.
      const EdgeData* record = e->data != nullptr ? e->data : backend.edge_record(e->edge);
      if (record == nullptr) continue;
      std::string edge = refs[i];
      edge += "-[:";
      append_line_name(edge, graph.interner.resolve(record->connection_type));
      props.clear();
      for (const auto& [key, value] : record->properties) {
        const std::string& name = graph.interner.resolve(key);
        // Only provenance keys are left out here. A relationship's own `id` or `title` stays,
        // since nothing else on its line shows it.
        if (cypher::is_provenance_key_name(name)) continue;
        props.emplace_back(name, value);
      }
      append_line_properties(edge, props);
      edge += "]->";
      edge += refs[e->target];
      lines.push_back(std::move(edge));
    }
  }
  // Makes the result independent of index and edge order. Equal lines are kept, so the number of
  // parallel relationships still counts in a comparison.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace tovlex
