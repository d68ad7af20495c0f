// A graph, a write context and the statement's counters for the write-clause tests, with a
// runner that parses a statement and hands its clauses to the write driver.
#pragma once

#include <string_view>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/write/write_driver.h"
#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::testing {

struct WriteHarness {
  DirGraph graph;
  cypher::WriteContext ctx;
  cypher::MutationStats stats;
  std::vector<cypher::ProfileRow> profile;
  ParamMap params;

  WriteHarness() {
    ctx.params = &params;
  }

  cypher::RowSet run(std::string_view text, cypher::RowSet rows = {}) {
    query_ = cypher::parse_query(text);
    return cypher::execute_mutation(graph, query_.clauses, std::move(rows), ctx, stats, profile);
  }

  Value field(std::uint32_t node, std::string_view name) const {
    std::optional<NodeView> view = graph.backend.node_view(node);
    if (!view) return Value::null();
    if (name == "id") return view->id();
    if (name == "title") return view->title();
    return view->property(InternedKey::from_name(name)).value_or(Value::null());
  }
  bool has_property(std::uint32_t node, std::string_view name) const {
    std::optional<NodeView> view = graph.backend.node_view(node);
    return view && view->property(InternedKey::from_name(name)).has_value();
  }
  std::vector<std::uint32_t> nodes_of(std::string_view type) const {
    std::optional<NodeList> list = graph.nodes_of_type(type);
    return list ? list->to_vec() : std::vector<std::uint32_t>{};
  }

 private:
  cypher::CypherQuery query_;
};

}  // namespace tovlex::testing
