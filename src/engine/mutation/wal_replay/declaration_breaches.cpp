/*
 * Turns a logged constraint declaration that could not be put back into one warning sentence. The
 * declaration is rendered as Cypher from its kind, entity and property list; for a node
 * declaration the graph is then scanned for the nodes that break it. The warning joins both texts
 * with the caller's reason. The graph is only read, and no state is kept between calls.
 */
#include "engine/mutation/wal_replay/declaration_breaches.h"

#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/languages/cypher/executor/write/index_maintenance.h"

namespace tovlex::wal_replay {

namespace {

// Caps only the ids spelled out, not the count: 12 breaking nodes give ten ids and " and 2 more".
constexpr std::size_t kNamedRows = 10;

std::string requirement_text(const wal::ConstraintChange& r, std::string_view var) {
  std::vector<std::string> targets;
  for (const std::string& p : r.properties) targets.push_back(fmt::format("{}.{}", var, p));
  // One property stays bare, as in n.a; several become a tuple, as in (n.a, n.b).
  const std::string target = targets.size() == 1 ? targets.front()
                                                 : fmt::format("({})", fmt::join(targets, ", "));
  switch (r.kind) {
    case 0: return target + " IS UNIQUE";
    case 1: return target + " IS NOT NULL";
    case 2: return target + (r.entity == 1 ? " IS RELATIONSHIP KEY" : " IS NODE KEY");
    default: {
      const auto type = static_cast<PropertyType>(r.property_type.value_or(0));
      return fmt::format("{} IS :: {}", target, cypher::property_type_display(type));
    }
  }
}

// The ids of the nodes of the type that break the declaration, in node order.
std::vector<Value> breaking_nodes(const DirGraph& g, const wal::ConstraintChange& r) {
  std::vector<Value> out;
  std::optional<NodeList> list = g.nodes_of_type(r.type_name);
  if (!list) return out;
  const std::vector<std::uint32_t> nodes = list->to_vec();
  auto id_of = [&](std::uint32_t node) {
    return cypher::node_field_value(g, r.type_name, "id", node).value_or(Value::null());
  };
  // A missing or null property breaks only NOT NULL and key declarations; for UNIQUE and property
  // types such a node passes.
  const bool wants_values = r.kind == 1 || r.kind == 2;
  std::map<std::vector<Value>, std::vector<std::uint32_t>> by_tuple;
  std::vector<bool> breaks(nodes.size(), false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::vector<Value> tuple;
    bool complete = true;
    for (const std::string& p : r.properties) {
      std::optional<Value> v = cypher::node_field_value(g, r.type_name, p, nodes[i]);
      if (!v || v->is_null()) {
        // The loop goes on after a gap so that a later property is still type-checked. The
        // shortened tuple is never grouped, because grouping needs `complete`.
        complete = false;
        continue;
      }
      if (r.kind == 3 && r.property_type &&
          !cypher::value_satisfies_property_type(static_cast<PropertyType>(*r.property_type), *v))
        breaks[i] = true;
      tuple.push_back(std::move(*v));
    }
    if (!complete && wants_values) breaks[i] = true;
    // Holds positions in `nodes`, not node numbers, so they can index `breaks` directly.
    if (complete && (r.kind == 0 || r.kind == 2)) by_tuple[tuple].push_back(static_cast<std::uint32_t>(i));
  }
  // Flags every holder of a shared tuple, the first included. With UNIQUE on values 1, 1, null, 2
  // the first two nodes are flagged; a node key would flag the third as well.
  for (const auto& [tuple, holders] : by_tuple)
    if (holders.size() > 1)
      for (std::uint32_t i : holders) breaks[i] = true;
  // Collecting from the flags keeps node order and lists a node once, even if it breaks the
  // declaration in several ways.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (breaks[i]) out.push_back(id_of(nodes[i]));
  return out;
}

}  // namespace

std::string constraint_declaration_text(const wal::ConstraintChange& r) {
  // The space belongs to the name, so an unnamed constraint leaves no double space before FOR.
  const std::string name = r.name ? " " + *r.name : std::string();
  if (r.entity == 1)
    return fmt::format("CREATE CONSTRAINT{} FOR ()-[r:{}]-() REQUIRE {}", name, r.type_name,
                       requirement_text(r, "r"));
  return fmt::format("CREATE CONSTRAINT{} FOR (n:{}) REQUIRE {}", name, r.type_name,
                     requirement_text(r, "n"));
}

std::string unreinstated_rows_text(const DirGraph& g, const wal::ConstraintChange& r) {
  if (r.entity != 0) return {};
  const std::vector<Value> ids = breaking_nodes(g, r);
  if (ids.empty()) return {};
  std::vector<std::string> named;
  for (std::size_t i = 0; i < ids.size() && i < kNamedRows; ++i)
    named.push_back(ids[i].to_display_string());
  return fmt::format(" The {} node(s) of type '{}' that break it have the ids {}{}.", ids.size(),
                     r.type_name, fmt::join(named, ", "),
                     ids.size() > kNamedRows ? fmt::format(" and {} more", ids.size() - kNamedRows)
                                             : std::string());
}

std::string unreinstated_constraint_warning(const DirGraph& g, const wal::ConstraintChange& r,
                                            const std::string& why) {
  // The format adds the full stop after `why`, and the rows text brings its own leading space, so
  // an empty one leaves no gap.
  return fmt::format(
      "recovery could not reinstate the logged declaration `{}`: {}.{} The graph opened with "
      "every logged write and without that constraint; mend those {} and declare it again.",
      constraint_declaration_text(r), why, unreinstated_rows_text(g, r),
      r.entity == 1 ? "relationships" : "nodes");
}

}  // namespace tovlex::wal_replay
