// Named paths: p = (a)-[:R]->(b)-[:S*1..3]->(c) assembled from what the match left in the row.
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"

namespace tovlex::cypher {

namespace {

using Stamps = std::vector<std::optional<RelationshipIncarnation>>;

// A path over fixed-length relationships only, without a usable fixed-length part: built from
// the row's node and relationship bindings. The i-th relationship is paired with the (i+1)-th
// named node, which only describes the pattern when every node is named; a pattern with an
// anonymous node therefore gets no path here rather than a wrong one. An anonymous relationship
// is bound under no name, so a pattern with one gets none either.
std::optional<PathBinding> path_from_bindings(const CypherExecutor& exec,
                                              const std::vector<PatternElement>& elements,
                                              const ResultRow& row) {
  std::vector<const std::string*> nodes;
  std::vector<const std::string*> edges;
  bool anonymous_node = false;
  for (const PatternElement& element : elements) {
    if (const NodePattern* n = element.node()) {
      if (n->variable) {
        nodes.push_back(&*n->variable);
      } else {
        anonymous_node = true;
      }
    } else if (const EdgePattern* e = element.edge()) {
      if (!e->variable) return std::nullopt;
      edges.push_back(&*e->variable);
    }
  }
  // A pattern without relationships, such as p = (a), gives a path of zero hops that starts and
  // ends at its node.
  if (edges.empty()) {
    if (nodes.empty()) return std::nullopt;
    std::optional<std::uint32_t> start = row.node_binding(*nodes[0]);
    if (!start) return std::nullopt;
    return PathBinding{{}, capture_relationship_incarnations(exec.identity(), {}), 0, *start, false};
  }
  // Needing one more node than relationships keeps nodes[i + 1] in range in the loop below.
  if (anonymous_node || nodes.size() < 2 || nodes.size() < edges.size() + 1) return std::nullopt;
  std::optional<std::uint32_t> start = row.node_binding(*nodes[0]);
  if (!start) return std::nullopt;
  const GraphBackend& backend = exec.graph().backend;
  PathBinding path;
  path.start = *start;
  Stamps stamps;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    std::optional<std::uint32_t> far = row.node_binding(*nodes[i + 1]);
    const EdgeBinding* rel = row.edge_binding(*edges[i]);
    if (!far || rel == nullptr) return std::nullopt;
    const EdgeData* record = backend.edge_record(rel->edge);
    if (record == nullptr) return std::nullopt;
    // Each step gets exactly one stamp, at the same index, so the two lists must grow together.
    path.steps.push_back(PathStep{record->connection_type, *far, rel->edge});
    stamps.push_back(rel->stamp);
  }
  path.hops = path.steps.size();
  if (exec.identity() != nullptr) path.stamps = std::move(stamps);
  return path;
}

// Picks the source of the path by the kinds of relationship in the pattern. A lone variable-length
// one already has its whole path in the row; a mixture is spliced together in pattern order;
// fixed-length ones alone use the path the matcher recorded, else the row's separate bindings.
// Returns nothing when a needed part is absent.
std::optional<PathBinding> assemble(const CypherExecutor& exec,
                                    const std::vector<PatternElement>& elements,
                                    const ResultRow& row) {
  std::size_t fixed = 0;
  std::size_t variable = 0;
  for (const PatternElement& e : elements) {
    if (const EdgePattern* r = e.edge()) (r->var_length ? variable : fixed)++;
  }
  const PathBinding* fixed_path = row.path_binding(fixed_path_name(elements));
  // A recorded path counts only if it has one hop per fixed-length relationship; with two in the
  // pattern and one hop recorded, it is ignored.
  if (fixed_path != nullptr && (fixed == 0 || fixed_path->hops != fixed)) fixed_path = nullptr;

  if (variable == 1 && fixed == 0) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const EdgePattern* r = elements[i].edge();
      if (r == nullptr) continue;
      const PathBinding* b = find_var_length_path_binding(*r, i, row);
      if (b == nullptr) return std::nullopt;
      // The flag is cleared on a copy, so the relationship variable's own binding in the row keeps
      // its setting.
      PathBinding copy = *b;
      copy.relationship_list = false;
      return copy;
    }
    return std::nullopt;
  }
  // For (a)-[:R]->(b)-[:S*1..3]->(c), where S crossed two relationships, the result is the one
  // recorded R step followed by the two S steps, so hops is 3.
  if (variable >= 1) {
    if (fixed > 0 && fixed_path == nullptr) return std::nullopt;
    PathBinding path;
    Stamps stamps;
    // One stamped part is enough for the whole path to carry stamps; steps from unstamped parts
    // then hold an empty entry.
    bool any_stamps = fixed_path != nullptr && fixed_path->stamps.has_value();
    bool first = true;
    std::size_t next_fixed = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const EdgePattern* r = elements[i].edge();
      if (r == nullptr) continue;
      if (r->var_length) {
        const PathBinding* b = find_var_length_path_binding(*r, i, row);
        if (b == nullptr) return std::nullopt;
        // Only the first relationship's part supplies the start node; later parts begin partway
        // along the path.
        if (first) path.start = b->start;
        any_stamps = any_stamps || b->stamps.has_value();
        for (std::size_t j = 0; j < b->steps.size(); ++j) {
          path.steps.push_back(b->steps[j]);
          // An empty entry is pushed even where the part has no stamp, or later stamps would slide
          // onto the wrong steps.
          stamps.push_back(b->stamps && j < b->stamps->size() ? (*b->stamps)[j] : std::nullopt);
        }
      } else {
        if (next_fixed >= fixed_path->steps.size()) return std::nullopt;
        if (first) path.start = fixed_path->start;
        path.steps.push_back(fixed_path->steps[next_fixed]);
        stamps.push_back(fixed_path->stamps && next_fixed < fixed_path->stamps->size()
                             ? (*fixed_path->stamps)[next_fixed]
                             : std::nullopt);
        // Counts fixed-length relationships only, since the recorded path leaves out the
        // variable-length ones between them.
        ++next_fixed;
      }
      first = false;
    }
    path.hops = path.steps.size();
    if (any_stamps) path.stamps = std::move(stamps);
    path.relationship_list = false;
    return path;
  }
  if (fixed_path != nullptr) return *fixed_path;
  return path_from_bindings(exec, elements, row);
}

}  // namespace

// Finds the path under the relationship's variable, or else under the internal name the matcher
// made. That name takes the position of the node after the relationship, hence the + 1: a
// relationship at element 1 is looked up with position 2. Both sides must build the name alike, or
// the path is not found.
const PathBinding* find_var_length_path_binding(const EdgePattern& edge, std::size_t position,
                                                const ResultRow& row) {
  if (edge.variable) return row.path_binding(*edge.variable);
  return row.path_binding(anonymous_path_name(edge, position + 1));
}

// Must run once the row holds the match's bindings, because the paths are put together from them.
// A path that cannot be assembled leaves its variable unbound rather than null.
void bind_path_assignments(const CypherExecutor& exec, const MatchClause& clause, ResultRow& row) {
  for (const PathAssignment& a : clause.path_assignments) {
    // The index is checked before it is used on the patterns; shortest-path assignments are passed
    // over here.
    if (a.is_shortest_path || a.pattern_index >= clause.patterns.size()) continue;
    std::optional<PathBinding> path =
        assemble(exec, clause.patterns[static_cast<std::size_t>(a.pattern_index)].elements, row);
    if (path) row.bind_path(a.variable, std::move(*path));
  }
}

void bind_null_path_assignments(const std::vector<PathAssignment>& assignments, ResultRow& row) {
  for (const PathAssignment& a : assignments) {
    // A name that already holds a path or a value keeps it, so null goes only to the variables
    // still unbound.
    if (row.path_binding(a.variable) != nullptr || row.projected_value(a.variable) != nullptr) continue;
    row.bind_value(a.variable, Value::null());
  }
}

}  // namespace tovlex::cypher
