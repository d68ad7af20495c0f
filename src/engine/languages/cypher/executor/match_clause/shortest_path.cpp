/*
 * Answers a shortest-path MATCH in three phases: it gathers endpoint pairs for the incoming rows,
 * searches each pair and builds rows from the paths found, then filters those rows with the pushed
 * WHERE. The pattern is reduced first to its two end node patterns and to the settings of its
 * first relationship, which steer both the search and the later expansion. A search yields paths
 * as node lists, and a second pass over the adjacency turns them into relationship sequences.
 * Pairs refer to their input row by index, so the input rows must stay in place until the last
 * output row is built. The budget is charged while pairs are gathered, and the deadline and cancel
 * flag are checked again during the searches.
 */
#include "engine/languages/cypher/executor/match_clause/shortest_path.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/algorithms/all_shortest_paths.h"
#include "engine/algorithms/bidirectional_shortest_path.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

constexpr std::string_view kStage = "shortestPath";
// The search keeps at most kMaxShortestPaths paths per pair of endpoints.
constexpr std::string_view kAllShortestPathsCutText =
    "allShortestPaths found more than {0} shortest paths between two nodes; only the first {0} are "
    "returned.";

// Never returns, so callers may dereference what they have just tested without an else branch.
[[noreturn]] void fail_shortest_path(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// Refuses a projected node value whose node is gone or whose slot now holds a node of another
// type than the value was read from.
void validate_node_value(const DirGraph& graph, const std::string& variable, std::uint32_t node,
                         const std::string* expected_type) {
  const std::optional<InternedKey> type = graph.backend.node_type_of(node);
  if (!type) fail_shortest_path(fmt::format("Node value '{}' no longer exists in this graph", variable));
  // Without an expected type only existence is checked; this is the case for bare node references
  // and for node values that carry no label.
  if (expected_type == nullptr) return;
  const std::string& found = graph.interner.resolve(*type);
  if (found != *expected_type) {
    fail_shortest_path(fmt::format(
        "Node value '{}' no longer occupies the storage slot it names (expected :{}, found :{})",
        variable, *expected_type, found));
  }
}

// One pair of endpoints to search. Start and end are in pattern order even for an incoming
// pattern; search_paths does the swapping.
struct Task {
  // Index into the row list.
  std::size_t row = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

graph_algorithms::SearchLimits search_limits(const CypherExecutor& exec) {
  return graph_algorithms::SearchLimits{exec.deadline, exec.cancel_flag()};
}

// The node paths between one task's endpoints, start first.
std::vector<std::vector<std::uint32_t>> search_paths(CypherExecutor& exec, const Task& task,
                                                     const ShortestPathSettings& settings,
                                                     bool all_shortest) {
  namespace ga = graph_algorithms;
  const DirGraph& graph = exec.graph();
  const ga::SearchLimits limits = search_limits(exec);
  const bool incoming = settings.direction == Direction::Incoming;
  // An incoming pattern is searched along the relationships from its end and reported from its
  // start.
  const std::uint32_t from = incoming ? task.end : task.start;
  const std::uint32_t to = incoming ? task.start : task.end;

  std::vector<std::vector<std::uint32_t>> paths;
  // shortestPath needs a single node path, so this branch adds one path or none; the other branch
  // may add many.
  if (!all_shortest) {
    ga::PathSearchOptions options;
    options.connection_types = settings.types;
    options.limits = limits;
    // Incoming also maps to Outgoing here, because the endpoints were already swapped above;
    // mapping it to an incoming walk would turn the direction round twice.
    options.direction = settings.direction == Direction::Both ? ga::AdjacencyDirection::Both
                                                              : ga::AdjacencyDirection::Outgoing;
    if (auto path = ga::bidirectional_bfs_path(graph, from, to, options)) {
      paths.push_back(std::move(*path));
    }
  } else {
    bool truncated = false;
    if (settings.direction == Direction::Both) {
      PinGuard pin = graph.backend.pin_reads();
      for (auto& entry :
           ga::all_shortest_paths(graph, from, to, settings.types, limits, false, &truncated)) {
        paths.push_back(std::move(entry.nodes));
      }
    } else {
      for (auto& entry :
           ga::shortest_path_for_match(graph, from, to, settings.types, limits, &truncated)) {
        paths.push_back(std::move(entry.nodes));
      }
    }
    // The flag is local to this call, so the warning is pushed once for each pair whose search was
    // cut, not once per clause.
    if (truncated) {
      exec.warnings.push(fmt::format(kAllShortestPathsCutText, ga::kMaxShortestPaths));
    }
  }
  // For an incoming pattern with start 1 and end 4 the search runs from 4 and may give [4, 2, 1];
  // reversed it reads [1, 2, 4], which is the start-first order expand_node_path relies on.
  if (incoming) {
    for (auto& path : paths) std::reverse(path.begin(), path.end());
  }
  // The searches answer "no path" when they stop on a limit; a timeout or a cancel must not
  // pass for an empty (or, under OPTIONAL MATCH, null) answer.
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  return paths;
}

// Works on a copy of the base row, since several tasks and several entries of one task may share
// the same input row. Endpoints without a variable are left unbound, but the path still records
// its start node.
ResultRow build_shortest_path_row(const CypherExecutor& exec, const ResultRow& base,
                                  const Task& task, const std::optional<std::string>& start_var,
                                  const std::optional<std::string>& end_var,
                                  const std::string& path_var, PathRowEntry entry) {
  ResultRow row = base;
  if (start_var) row.bind_node(*start_var, task.start);
  if (end_var) row.bind_node(*end_var, task.end);
  PathBinding path;
  // The stamps are read from the steps, so they must be captured before the next line moves the
  // steps away.
  path.stamps = capture_relationship_incarnations(exec.identity(), entry.steps);
  path.steps = std::move(entry.steps);
  path.hops = entry.hops;
  path.start = task.start;
  path.relationship_list = false;
  row.bind_path(path_var, std::move(path));
  return row;
}

}  // namespace

ShortestPathEndpoints shortest_path_endpoints(const std::vector<PatternElement>& elements) {
  // The smallest usable pattern is node, relationship, node, hence three elements.
  if (elements.size() < 3) fail_shortest_path("shortestPath requires a pattern like (a)-[:REL*..N]->(b)");
  const NodePattern* start = elements.front().node();
  if (start == nullptr) fail_shortest_path("shortestPath pattern must start with a node");
  const NodePattern* end = elements.back().node();
  if (end == nullptr) fail_shortest_path("shortestPath pattern must end with a node");
  return ShortestPathEndpoints{start, end};
}

// Only the first relationship of the pattern is consulted; later ones do not change the settings.
ShortestPathSettings shortest_path_settings(const std::vector<PatternElement>& elements) {
  ShortestPathSettings settings;
  auto first_edge = std::find_if(elements.begin(), elements.end(),
                                 [](const PatternElement& e) { return e.edge() != nullptr; });
  // With no relationship at all the defaults hold: both directions, any type, no hop limit and no
  // zero-length path.
  if (first_edge == elements.end()) return settings;
  const EdgePattern& edge = *first_edge->edge();
  settings.direction = edge.direction;
  // A list of types takes precedence over the single type; when neither is given, types stays
  // empty and admits every relationship.
  if (edge.connection_types) {
    settings.types = edge.connection_types;
  } else if (edge.connection_type) {
    settings.types = std::vector<std::string>{*edge.connection_type};
  }
  // A plain relationship means exactly one hop, so longer paths are dropped later and equal
  // endpoints give no row.
  if (!edge.var_length) {
    settings.max_hops = 1;
  } else {
    // The maximum is copied only if the query wrote one; otherwise max_hops stays empty, which
    // means unbounded.
    if (edge.var_length_max_written) settings.max_hops = edge.var_length->max;
    settings.zero_length_allowed = edge.var_length->min == 0;
  }
  return settings;
}

std::vector<PathRowEntry> expand_node_path(const DirGraph& graph,
                                           const std::vector<std::uint32_t>& nodes,
                                           const ShortestPathSettings& settings,
                                           std::size_t cap) {
  // The cap is tested only after a sequence is added, so a cap of zero has to be answered here or
  // one sequence would slip through. An empty node list would also make the hop count below wrap
  // around.
  if (nodes.empty() || cap == 0) return {};
  PinGuard pin = graph.backend.pin_reads();
  std::optional<graph_algorithms::TypeKeys> keys;
  if (settings.types) keys = graph_algorithms::connection_type_keys(*settings.types);
  auto admitted = [&](InternedKey type) {
    return !keys || std::find(keys->begin(), keys->end(), type) != keys->end();
  };

  // Starts from one empty sequence, which each hop extends. A list of a single node therefore
  // gives one entry with zero hops and no steps.
  std::vector<std::vector<PathStep>> sequences(1);
  for (std::size_t hop = 0; hop + 1 < nodes.size(); ++hop) {
    const std::uint32_t u = nodes[hop];
    const std::uint32_t w = nodes[hop + 1];
    std::vector<PathStep> candidates;
    // Walks the edges of u in one direction and keeps those whose far end is w and whose type is
    // admitted. The duplicate test compares edges, so parallel relationships remain separate
    // candidates.
    auto collect = [&](tovlex::Direction d) {
      EdgeCursor cursor = graph.backend.edges_directed(u, d);
      while (std::optional<EdgeRef> e = cursor.next()) {
        const std::uint32_t far = d == tovlex::Direction::Outgoing ? e->target : e->source;
        if (far != w || !admitted(e->connection_type)) continue;
        // A self-loop shows up in both walks; it is one relationship.
        const bool listed = std::any_of(candidates.begin(), candidates.end(),
                                        [&](const PathStep& s) { return s.edge == e->edge; });
        if (!listed) candidates.push_back(PathStep{e->connection_type, w, e->edge});
      }
    };
    // Both passes each of these two tests, so its outgoing candidates come before its incoming
    // ones; that order decides which sequences survive the cap.
    if (settings.direction != Direction::Incoming) collect(tovlex::Direction::Outgoing);
    if (settings.direction != Direction::Outgoing) collect(tovlex::Direction::Incoming);

    // Combines each sequence so far with each candidate of this hop. With two relationships on the
    // first hop and three on the second there are six sequences; a cap of 4 keeps the three that
    // begin with the first relationship and one that begins with the second.
    std::vector<std::vector<PathStep>> extended;
    for (const std::vector<PathStep>& seq : sequences) {
      for (const PathStep& candidate : candidates) {
        const bool reused = std::any_of(seq.begin(), seq.end(), [&](const PathStep& s) {
          return s.edge == candidate.edge;
        });
        // A relationship may occur once in a path, so a sequence that already holds this edge is
        // not extended by it.
        if (reused) continue;
        std::vector<PathStep> next = seq;
        next.push_back(candidate);
        extended.push_back(std::move(next));
        if (extended.size() >= cap) break;
      }
      if (extended.size() >= cap) break;
    }
    if (extended.empty()) return {};
    sequences = std::move(extended);
  }

  std::vector<PathRowEntry> entries;
  entries.reserve(sequences.size());
  for (auto& seq : sequences) entries.push_back(PathRowEntry{nodes.size() - 1, std::move(seq)});
  return entries;
}

EndpointResolution resolve_endpoint_against_row(const CypherExecutor& exec, const ResultRow& row,
                                                const std::optional<std::string>& variable) {
  using State = EndpointResolution::State;
  if (!variable) return {};
  // The order of lookups matters: a node binding wins over a projected value of the same name, and
  // relationship and path bindings are looked at last.
  if (std::optional<std::uint32_t> node = row.node_binding(*variable)) {
    return EndpointResolution{State::Node, *node};
  }
  if (const Value* value = row.projected_value(*variable)) {
    const DirGraph& graph = exec.graph();
    PinGuard pin = graph.backend.pin_reads();
    if (value->is_node_ref()) {
      validate_node_value(graph, *variable, value->as_node_ref(), nullptr);
      return EndpointResolution{State::Node, value->as_node_ref()};
    }
    if (value->is_node()) {
      const NodeValue& node = value->as_node();
      // An absent or blank first label leaves nothing to compare with, so null is passed and only
      // existence is checked.
      const std::string* expected =
          node.labels.empty() || node.labels.front().empty() ? nullptr : &node.labels.front();
      validate_node_value(graph, *variable, node.id, expected);
      return EndpointResolution{State::Node, node.id};
    }
    if (value->is_relationship()) {
      fail_shortest_path(fmt::format("Variable '{}' holds a relationship, not a node", *variable));
    }
    return EndpointResolution{State::Other, 0};
  }
  if (row.edge_binding(*variable) != nullptr || row.path_binding(*variable) != nullptr) {
    return EndpointResolution{State::Other, 0};
  }
  return {};
}

RowSet execute_shortest_path(CypherExecutor& exec, const std::vector<Pattern>& patterns,
                             const PathAssignment& assignment, RowSet rows,
                             const Predicate* where) {
  using State = EndpointResolution::State;
  if (assignment.pattern_index >= patterns.size()) fail_shortest_path("Invalid pattern index for shortestPath");
  const std::vector<PatternElement>& elements = patterns[assignment.pattern_index].elements;
  const ShortestPathEndpoints endpoints = shortest_path_endpoints(elements);
  const std::optional<std::string> start_var = endpoints.start->variable;
  const std::optional<std::string> end_var = endpoints.end->variable;
  const ShortestPathSettings settings = shortest_path_settings(elements);
  const bool row_dependent = has_row_dependent_properties(elements);
  const DirGraph& graph = exec.graph();

  RowSet out;
  out.columns = std::move(rows.columns);
  std::vector<ResultRow> inputs = std::move(rows.rows);
  // A first clause runs once, as if from an empty binding.
  if (inputs.empty()) inputs.emplace_back();

  // Phase 1: the (start, end) pairs of every row.
  ShortestPathEndpointCache cache;
  // Cached candidates may be shared between rows only while the pattern is the same for all of
  // them. Once properties are filled in from the row, one row's candidates would be wrong for the
  // next.
  cache.disabled = row_dependent;
  const WorkBudget no_budget;
  // Stands in a default budget when the executor has none, so the charges below need no null test.
  const WorkBudget& budget = exec.budget ? *exec.budget : no_budget;
  std::vector<Task> tasks;
  for (std::size_t r = 0; r < inputs.size(); ++r) {
    const ResultRow& row = inputs[r];
    // When properties depend on the row, ends points into this vector, so it must outlive both
    // candidate scans of the iteration.
    std::vector<PatternElement> resolved;
    ShortestPathEndpoints ends = endpoints;
    if (row_dependent) {
      resolved = substitute_row_pattern_properties(exec, elements, row);
      ends = shortest_path_endpoints(resolved);
    }
    const EndpointResolution start = resolve_endpoint_against_row(exec, row, start_var);
    const EndpointResolution end = resolve_endpoint_against_row(exec, row, end_var);
    // An endpoint name bound to something other than a node can match nothing, so the row produces
    // no pairs and no output.
    if (start.state == State::Other || end.state == State::Other) continue;

    NodeScanContext ctx;
    ctx.graph = &graph;
    // The Node state is returned only for a named endpoint, which makes dereferencing the variable
    // valid here.
    if (start.state == State::Node) ctx.bound_variables.emplace_back(*start_var, start.node);
    if (end.state == State::Node) ctx.bound_variables.emplace_back(*end_var, end.node);
    ctx.params = &exec.params();
    ctx.deadline = exec.deadline;
    ctx.cancel = exec.cancel_flag();
    ctx.parallel_allowed = exec.parallel;

    // The slot keeps the two ends apart in the shared cache, 0 for the start and 1 for the end.
    // The mode tells the scan when the row left the endpoint unbound.
    auto candidates = [&](int slot, const NodePattern& pattern, const EndpointResolution& res) {
      const int mode = res.state == State::Unbound ? kEndpointUnboundByRow : 0;
      NodeScanResult scan;
      {
        PinGuard pin = graph.backend.pin_reads();
        scan = shortest_path_endpoint_candidates(cache, slot, ctx, pattern, mode);
      }
      if (!scan.ok()) fail_shortest_path(std::move(*scan.failure));
      return std::move(scan.nodes);
    };
    const std::vector<std::uint32_t> starts = candidates(0, *ends.start, start);
    if (starts.empty()) continue;
    const std::vector<std::uint32_t> ends_list = candidates(1, *ends.end, end);

    // One variable at both ends must be the same node, so the candidate lists are intersected
    // instead of crossed. Starts {1, 2, 3} and ends {2, 3, 4} give the pairs (2, 2) and (3, 3).
    if (start_var && end_var && *start_var == *end_var) {
      const absl::flat_hash_set<std::uint32_t> end_set(ends_list.begin(), ends_list.end());
      for (const std::uint32_t s : starts) {
        if (!end_set.contains(s)) continue;
        charge_row_budget(budget, tasks.size(), 1, kStage);
        tasks.push_back(Task{r, s, s});
      }
    } else {
      std::uint64_t pairs = 0;
      // The product is checked for overflow first, since a wrapped count could be small enough to
      // pass the budget charge.
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(starts.size()),
                                 static_cast<std::uint64_t>(ends_list.size()), &pairs)) {
        fail_shortest_path(row_count_overflow_message(kStage));
      }
      // Charged before any task exists, so a runaway cross product fails at once.
      charge_row_budget(budget, tasks.size(), pairs, kStage);
      for (const std::uint32_t s : starts) {
        for (const std::uint32_t e : ends_list) tasks.push_back(Task{r, s, e});
      }
    }
  }

  // Phase 2: the searches and one row per relationship sequence.
  std::uint64_t position = 0;
  for (const Task& task : tasks) {
    if (is_check_position(position++)) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    std::vector<PathRowEntry> entries;
    // Equal endpoints are never searched: they give one path of zero hops if the pattern's minimum
    // length is 0, and no row otherwise.
    if (task.start == task.end) {
      if (settings.zero_length_allowed) entries.push_back(PathRowEntry{0, {}});
    } else {
      // Expanding the same node path twice would repeat all of its relationship sequences as
      // duplicate rows, so paths already expanded are remembered.
      absl::flat_hash_set<std::vector<std::uint32_t>> handled;
      for (const std::vector<std::uint32_t>& path :
           search_paths(exec, task, settings, assignment.all_shortest)) {
        const std::uint64_t hops = path.size() - 1;
        // The limit is applied to the finished path, not passed to the search. With a maximum of
        // 3, a path of five nodes has 4 hops and is skipped.
        if (settings.max_hops && hops > *settings.max_hops) continue;
        if (!handled.insert(path).second) continue;
        // The cap is what remains of the pair's allowance: after 250 entries the next node path
        // may add 6. The break below keeps this subtraction from reaching zero or wrapping.
        const std::size_t cap = assignment.all_shortest
                                    ? kMaxShortestPathRowsPerPair - entries.size()
                                    : 1;
        for (PathRowEntry& entry : expand_node_path(graph, path, settings, cap)) {
          entries.push_back(std::move(entry));
        }
        if (entries.size() >= kMaxShortestPathRowsPerPair) break;
      }
    }
    for (PathRowEntry& entry : entries) {
      out.rows.push_back(build_shortest_path_row(exec, inputs[task.row], task, start_var, end_var,
                                                 assignment.variable, std::move(entry)));
    }
  }

  // Phase 3: the pushed WHERE.
  if (where != nullptr) {
    std::vector<ResultRow>& list = out.rows;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The predicate sees the finished row, with the endpoints and the path bound. An unknown
      // result drops the row just as false does.
      const Truth truth = exec.evaluate_predicate(*where, list[i]);
      if (!truth.has_value() || !*truth) continue;
      // Compacts in place and keeps the order: if rows 0 and 2 of three pass, row 2 moves to slot
      // 1 and the erase below removes the tail. The test avoids moving a row onto itself.
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  }
  return out;
}

}  // namespace tovlex::cypher
