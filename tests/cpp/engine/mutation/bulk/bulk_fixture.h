// Helpers of the bulk loader tests: frames from rows, loads that expect a report or a refusal,
// a text dump of everything a user can read of a graph, and Cypher reads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/format.h"
#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/mutation/bulk/edge_upsert.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/mutation/bulk/relationship_replacement.h"
#include "engine/session/execute.h"

namespace tovlex::testing {

using Row = std::vector<Value>;

// Short cell builders that let a table of rows read as data. The letter fixes the value's type:
// I(1) is an integer cell and F(1) a float cell.
inline Value I(std::int64_t v) { return Value::int64(v); }
inline Value S(std::string_view v) { return Value::string(std::string(v)); }
inline Value F(double v) { return Value::float64(v); }
inline Value B(bool v) { return Value::boolean(v); }
inline Value N() { return Value::null(); }

// A rejected frame is recorded as a failure with its message, and then std::get throws, because
// the variant holds the string. The test stops there instead of going on with a made-up frame.
inline DataFrame frame_of(std::vector<std::string> names, std::vector<Row> rows) {
  DataFrameResult r = DataFrame::from_rows(std::move(names), std::move(rows));
  if (auto* message = std::get_if<std::string>(&r)) ADD_FAILURE() << *message;
  return std::get<DataFrame>(std::move(r));
}

// dump and read_rows both render values through this function, so their texts can be compared with
// each other.
inline std::string text(const Value& v) { return format_collection_value(v, kDateTimePattern); }

template <class Report>
Report expect_report(std::variant<Report, std::string> r) {
  if (auto* message = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << "refused: " << *message;
    // After a refusal the caller continues with an empty report, so Report must be default
    // constructible.
    return Report{};
  }
  return std::get<Report>(std::move(r));
}

template <class Report>
std::string expect_refusal(std::variant<Report, std::string> r) {
  // A load that succeeds by mistake has already run on the graph; the caller gets an empty string
  // and the test is marked as failed.
  if (std::holds_alternative<Report>(r)) {
    ADD_FAILURE() << "expected a refusal";
    return {};
  }
  return std::get<std::string>(std::move(r));
}

// Changes g in place. A title or policy that is not given reaches the loader as nullopt.
inline NodeOperationReport load_nodes(DirGraph& g, DataFrame f, std::string_view type,
                                      std::string_view id_field = "id",
                                      std::optional<std::string_view> title = std::nullopt,
                                      std::optional<std::string_view> policy = std::nullopt) {
  return expect_report(bulk::upsert_node_rows(g, f, type, id_field, title, policy));
}

// The frame must name its endpoint columns `src` and `dst`, since these are fixed here. The two
// types say where each id is looked up.
inline ConnectionOperationReport load_edges(DirGraph& g, DataFrame f, std::string_view type,
                                            std::string_view source_type,
                                            std::string_view target_type,
                                            std::optional<std::string_view> policy = std::nullopt) {
  return expect_report(bulk::add_connections(g, std::move(f), type, source_type, "src",
                                             target_type, "dst", std::nullopt, std::nullopt,
                                             policy, std::nullopt));
}

// One line per node ("Type|id|title|k=v,...", properties by name, Nulls left out) and per
// relationship ("-[TYPE]-> Type(id)->Type(id)|k=v,..."), sorted.
inline std::vector<std::string> dump(const DirGraph& g) {
  std::vector<std::string> out;
  auto props_text = [&](std::span<const KeyValue> props) {
    // The map orders properties by name, so the order in which a graph stores them does not show
    // in the dump.
    std::map<std::string, std::string> named;
    for (const auto& [k, v] : props)
      if (!v.is_null()) named.emplace(*g.interner.find(k), text(v));
    std::string s;
    for (const auto& [k, v] : named) s += k + "=" + v + ",";
    return s;
  };
  // The view and the type are dereferenced unchecked, so the index must belong to an existing
  // node. The node loop tests the view before it calls this.
  auto node_text = [&](std::uint32_t n) {
    auto view = g.backend.node_view(n);
    return *g.interner.find(*g.backend.node_type_of(n)) + "(" + text(view->id()) + ")";
  };
  // Taken before the first index, view or record is read and kept until the function returns, so
  // no pointer obtained below outlives it.
  PinGuard pin = g.backend.pin_reads();
  NodeIndexIter nodes = g.backend.node_indices();
  while (auto n = nodes.next()) {
    auto view = g.backend.node_view(*n);
    if (!view) continue;
    out.push_back(node_text(*n) + "|" + text(view->title()) + "|" + props_text(view->properties()));
  }
  EdgeIndexIter edges = g.backend.edge_indices();
  while (auto e = edges.next()) {
    const EdgeData* d = g.backend.edge_record(*e);
    auto ends = g.backend.edge_endpoints(*e);
    if (!d || !ends) continue;
    out.push_back("-[" + *g.interner.find(d->connection_type) + "]-> " + node_text(ends->first) +
                  "->" + node_text(ends->second) + "|" + props_text(d->properties));
  }
  // Sorting removes the dependence on index order. Relationship lines come before nodes whose type
  // starts with a letter, as '-' sorts before letters. Equal lines are kept, so parallel
  // relationships with the same content still count separately.
  std::sort(out.begin(), out.end());
  return out;
}

// A node's id, title or property (Null when absent).
inline Value field_of(const DirGraph& g, std::uint32_t n, const std::string& name) {
  PinGuard pin = g.backend.pin_reads();
  auto view = g.backend.node_view(n);
  if (!view) return Value::null();
  // These two names are answered from the node's own fields first, so a property stored under `id`
  // or `title` is not reached by this helper.
  if (name == "id") return view->id();
  if (name == "title") return view->title();
  // An absent property and one stored as Null give the same answer.
  return view->property(InternedKey::from_name(name)).value_or(Value::null());
}

// The rows of a read query, each cell in its collection text form.
inline std::vector<std::vector<std::string>> read_rows(const DirGraph& g, std::string_view query) {
  session::ExecuteOutcome out = session::execute_read(g, query, session::ExecuteOptions{});
  // A projection may be left for the reader to compute; it is computed here.
  if (out.result.lazy)
    out.result.rows =
        cypher::result_rows_slice(*out.result.lazy, g, 0, out.result.lazy->rows.size());
  std::vector<std::vector<std::string>> rows;
  // By now the rows are filled in both cases, computed by the query or by the step above, and keep
  // the result's order; nothing is sorted here.
  for (const auto& row : out.result.rows) {
    std::vector<std::string> cells;
    for (const Value& v : row) cells.push_back(text(v));
    rows.push_back(std::move(cells));
  }
  return rows;
}

}  // namespace tovlex::testing
