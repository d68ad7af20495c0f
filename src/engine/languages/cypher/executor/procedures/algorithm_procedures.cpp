/*
 * Runs the graph algorithms that a CALL can name and turns their results into rows.
 * execute_graph_algorithm first has resolve_procedure_scope fill in synonym keys and check the
 * arguments, then builds a node scope where the procedure takes one, applies the size guard and
 * hands over to the arm for the procedure's group. Each arm reads its parameters, runs the
 * algorithm with the executor's deadline and cancel flag, and binds the columns the yield items
 * ask for. The arms rely on the synonym step: they read `node_type`, not `node_types`. Conditions
 * given as text go through parse_where_predicate.
 */
#include "engine/languages/cypher/executor/procedures/algorithm_procedures.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/algorithms/algorithm_arguments.h"
#include "engine/algorithms/centrality.h"
#include "engine/algorithms/community.h"
#include "engine/algorithms/connected_components.h"
#include "engine/algorithms/dependency_frontier.h"
#include "engine/algorithms/structure.h"
#include "engine/datatypes/name_suggestion.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/ast/procedure_catalogue.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/value_coercion.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace ga = graph_algorithms;

namespace {

// The group picks the arm that runs a procedure, whether its types are read from
// `connection_types` or `relationship`, and how an unknown relationship type is treated.
enum class AlgorithmGroup : std::uint8_t { Centrality, Community, Structure, Frontier };

// One row of the table below. The arms compare `name` with string literals, so a changed name has
// to change there as well.
struct AlgorithmProcedure {
  std::string_view name;  // the catalogue name
  AlgorithmGroup group;
  std::vector<std::string_view> keys;  // its own keys, in order
};

// The table is built on the first call and never changed afterwards, so the pointers that
// algorithm_procedure hands out stay valid for the rest of the program.
const std::vector<AlgorithmProcedure>& algorithm_procedures() {
  static const std::vector<AlgorithmProcedure> kProcedures = {
      {"pagerank", AlgorithmGroup::Centrality, {"damping_factor", "max_iterations", "tolerance", "where"}},
      {"degree", AlgorithmGroup::Centrality, {"normalized", "where"}},
      {"closeness", AlgorithmGroup::Centrality, {"normalized", "sample_size", "where"}},
      {"betweenness", AlgorithmGroup::Centrality, {"normalized", "sample_size", "where"}},
      {"louvain", AlgorithmGroup::Community, {"resolution", "weight_property", "where"}},
      {"leiden", AlgorithmGroup::Community, {"resolution", "weight_property", "where"}},
      {"label_propagation", AlgorithmGroup::Community, {"max_iterations", "where"}},
      {"connected_components", AlgorithmGroup::Structure, {}},
      {"k_core", AlgorithmGroup::Structure, {}},
      {"clustering_coefficient", AlgorithmGroup::Structure, {}},
      {"eccentricity", AlgorithmGroup::Structure, {}},
      {"triangle_count", AlgorithmGroup::Structure, {}},
      {"diameter", AlgorithmGroup::Structure, {}},
      {"ready_set", AlgorithmGroup::Frontier, {"done"}},
  };
  return kProcedures;
}

// Accepted by each algorithm on top of its own keys. `node_types` is a synonym for `node_type`,
// and `relationship` and `connection_types` stand for each other; resolve_procedure_scope does the
// copying.
constexpr std::array<std::string_view, 5> kCommonAlgorithmKeys = {
    "node_type", "node_types", "relationship", "connection_types", "timeout_ms"};

// Scope candidates between two looks at the clock.
constexpr std::uint64_t kScopeCheckInterval = 65'536;
// Component rows between two looks at the clock (none before the first row).
constexpr std::uint64_t kComponentRowCheckInterval = std::uint64_t{1} << 20;
// Centrality and community rows between two looks at the clock.
constexpr std::uint64_t kScoreRowCheckInterval = 4'096;

// Goes through the catalogue first and then matches the catalogue's own name against the table.
// Null therefore covers both a name the catalogue lacks and a catalogue procedure that is no graph
// algorithm.
const AlgorithmProcedure* algorithm_procedure(std::string_view lowered) {
  const ProcedureInfo* row = find_procedure(lowered);
  if (row == nullptr) return nullptr;
  for (const AlgorithmProcedure& p : algorithm_procedures()) {
    if (p.name == row->name) return &p;
  }
  return nullptr;
}

// Being noreturn, it lets callers dereference an optional or a pointer straight after the check
// that leads here.
[[noreturn]] void fail_algorithm(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// The pointer leads into the map and must not be kept across a change to it. An absent key gives
// null, while a key holding Null gives a pointer to that value, so callers still have to test the
// type.
const Value* param(const ProcedureParams& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it == params.end() ? nullptr : &it->second;
}

// A String as a one-name list; a List's String elements (none when it has none); else none.
std::optional<std::vector<std::string>> read_name_list(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return std::vector<std::string>{std::string(v->as_str())};
  if (!v->is_list()) return std::nullopt;
  std::vector<std::string> names;
  for (const Value& item : v->as_list()) {
    // Elements of other types are dropped without an error: ['Person', 3] reads as the single name
    // Person.
    if (item.is_string()) names.emplace_back(item.as_str());
  }
  // An empty list must not come back as a list of no names, because callers take a present list as
  // a restriction. Both [] and [3] thus leave the types unrestricted.
  if (names.empty()) return std::nullopt;
  return names;
}

// Narrows the view without copying, so the result is valid only as long as the text behind it.
std::string_view trim_blank(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The text of a `where` or `done` value that counts: a String that is not blank.
std::optional<std::string> condition_text(const Value* v) {
  if (v == nullptr || !v->is_string() || trim_blank(v->as_str()).empty()) return std::nullopt;
  // Trimming only decides whether the text is blank; the text itself is returned with its spaces,
  // so error messages quote it as given.
  return std::string(v->as_str());
}

// The sort has to come first: std::unique removes only neighbouring duplicates, and the caller's
// binary search needs sorted input.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool is_louvain_or_leiden(std::string_view name) { return name == "louvain" || name == "leiden"; }

// The node set of a centrality or community run, from `node_type` and `where`; none when neither
// narrows the graph.
std::optional<ga::NodeScope> build_scope_set(CypherExecutor& exec, const ProcedureParams& params) {
  const std::optional<std::vector<std::string>> types = read_name_list(param(params, "node_type"));
  const std::optional<std::string> where = condition_text(param(params, "where"));
  // No scope and an empty scope mean different things. A condition that no node meets returns an
  // empty set, which still counts as scoped for the size guard, while nullopt means the whole
  // graph.
  if (!types && !where) return std::nullopt;
  std::optional<Predicate> predicate;
  // Parsed before the candidates are collected, so malformed text fails without a walk over the
  // graph.
  if (where) predicate = parse_where_predicate(*where);

  const DirGraph& graph = exec.graph();
  std::vector<std::uint32_t> candidates;
  if (types) {
    candidates = ga::nodes_of_types(graph, *types);
  } else {
    candidates = ga::scoped_node_list(graph, nullptr);
  }
  ga::NodeScope scope;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The remainder is 0 at index 0 too, so an expired deadline is seen before the first node,
    // then again at 65,536, 131,072 and so on.
    if (i % kScopeCheckInterval == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    if (!predicate) {
      scope.insert(candidates[i]);
      continue;
    }
    // The row binds `n` and nothing else, which is why a condition has to be written over `n`.
    ResultRow row;
    row.bind_node("n", candidates[i]);
    // Any outcome other than true keeps the node out, as a WHERE clause would.
    if (exec.evaluate_predicate(*predicate, row) == Truth(true)) scope.insert(candidates[i]);
  }
  return scope;
}

// Refuses a run over a large unscoped graph up front instead of letting it use up its deadline.
// With no deadline set there is no guard, and any scope lifts it, whatever its size.
void check_size_guard(const CypherExecutor& exec, const AlgorithmProcedure& procedure,
                      std::string_view written, bool scoped) {
  if (!exec.deadline.is_set() || scoped) return;
  const DirGraph& graph = exec.graph();
  // For these two procedures, graphs in disk or mapped storage are exempt at any node count; the
  // others are guarded in each storage mode.
  if (is_louvain_or_leiden(procedure.name)) {
    const StorageMode mode = graph.backend.storage_mode();
    if (mode == StorageMode::Disk || mode == StorageMode::Mapped) return;
  }
  const std::uint64_t nodes = graph.node_total();
  // The limit itself is still allowed; the refusal starts at one node more.
  if (nodes <= kAlgorithmNodeGuard) return;
  fail_algorithm(fmt::format(
      "CALL {}() on a graph with {} nodes would scan the whole graph. Scope it with {{node_type: "
      "'...', where: '...'}}, try a smaller graph, or pass timeout_ms=0 to override this guard.",
      written, nodes));
}

// Pairs the deadline with the cancel flag, so the algorithms watch the same stop signals as the
// row loops here.
ga::SearchLimits limits_of(const CypherExecutor& exec) {
  return ga::SearchLimits{exec.deadline, exec.cancel_flag()};
}

// Returns a view into the item, so callers build their own std::string from it before binding.
std::string_view algorithm_output_name(const YieldItem& item) {
  return item.alias ? *item.alias : item.name;
}

// The component number is the position of the component in the returned list. Components {4, 7}
// and {9} give the rows (4, 0), (7, 0) and (9, 1).
std::vector<ResultRow> component_rows(const CypherExecutor& exec, const ProcedureParams& params,
                                      const std::vector<YieldItem>& yield_items) {
  const std::optional<std::vector<std::string>> types = read_name_list(param(params, "node_type"));
  const std::optional<std::vector<std::string>> relationships =
      read_name_list(param(params, "relationship"));
  const std::optional<ga::TypeKeys> keys = ga::connection_type_keys(relationships);
  const DirGraph& graph = exec.graph();
  // A named local, so the registration lasts through the run and the building of the rows; an
  // unnamed temporary would end on this very line.
  ga::ReaderRegistration reader(graph);
  const std::vector<std::vector<std::uint32_t>> components =
      ga::connected_components(graph, types, keys, limits_of(exec));

  std::vector<ResultRow> rows;
  std::uint64_t produced = 0;
  for (std::size_t c = 0; c < components.size(); ++c) {
    for (const std::uint32_t node : components[c]) {
      // The counter runs across components. Counting within each one would never reach the
      // interval on a graph made of many small components. The first look comes after 1,048,576
      // rows.
      if (produced != 0 && produced % kComponentRowCheckInterval == 0) {
        check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
      }
      ++produced;
      ResultRow row;
      for (const YieldItem& item : yield_items) {
        // Each item is handled on its own, so a column yielded under two aliases is bound under
        // both names.
        if (item.name == "node") {
          row.bind_node(std::string(algorithm_output_name(item)), node);
        } else if (item.name == "component") {
          row.bind_value(std::string(algorithm_output_name(item)),
                         Value::int64(static_cast<std::int64_t>(c)));
        }
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// ---- parameters of the centrality and community arms ----

// An Int64 as a float, a Float64 as is; anything else, and absence, gives the default.
double read_float_param(const ProcedureParams& params, std::string_view key, double fallback) {
  const Value* v = param(params, key);
  if (v == nullptr) return fallback;
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_float64()) return v->as_float64();
  return fallback;
}

// A count of iterations. A negative number counts as 0 (no iteration), never as a huge count; a
// Float64 is truncated, NaN gives 0 and values of 2^64 and above the largest count.
std::uint64_t read_count_param(const ProcedureParams& params, std::string_view key,
                               std::uint64_t fallback) {
  const Value* v = param(params, key);
  if (v == nullptr) return fallback;
  if (v->is_int64()) {
    const std::int64_t i = v->as_int64();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  if (v->is_float64()) {
    const double f = v->as_float64();
    // Written as a negated comparison so that NaN, for which every ordered comparison is false,
    // lands here as well; `f <= 0.0` would let it through to the cast.
    if (!(f > 0.0)) return 0;
    // The constant is 2^64. Converting a double that the target type cannot hold is undefined
    // behaviour, so such values are caught before the cast. Below it the fraction is cut off: 2.9
    // gives 2.
    if (f >= 18446744073709551616.0) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(f);
  }
  return fallback;
}

// Normalization is on unless a Boolean says otherwise; the Int64 0 or the String 'false' does not
// turn it off.
bool read_normalized_param(const ProcedureParams& params) {
  const Value* v = param(params, "normalized");
  return v != nullptr && v->is_boolean() ? v->as_bool() : true;
}

// Only an Int64 gives a sample size; one below 1 is refused like 0.
std::optional<std::uint64_t> read_sample_size(const ProcedureParams& params) {
  const Value* v = param(params, "sample_size");
  if (v == nullptr || !v->is_int64()) return std::nullopt;
  const std::int64_t i = v->as_int64();
  return i < 0 ? 0 : static_cast<std::uint64_t>(i);
}

// A value that is not a String counts as no weight property and raises no error. The early check
// and the community run both read it here, so they agree on the name.
std::optional<std::string> read_weight_property(const ProcedureParams& params) {
  const Value* v = param(params, "weight_property");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_str());
}

// A String written as a list literal ("['A', 'B']") is read as that list; any other String names
// one type; a List keeps its String elements.
std::optional<std::vector<std::string>> read_connection_types(const ProcedureParams& params) {
  const Value* v = param(params, "connection_types");
  if (v == nullptr) return std::nullopt;
  // Only the very first character decides. With a space before the bracket the whole text is taken
  // as one type name.
  if (v->is_string() && !v->as_str().empty() && v->as_str().front() == '[') {
    std::vector<std::string> names;
    for (const Value& item : executor::value_as_list(*v)) {
      if (item.is_string()) names.emplace_back(item.as_str());
    }
    // As in read_name_list, a literal without String elements means no restriction, not a
    // restriction to nothing.
    if (names.empty()) return std::nullopt;
    return names;
  }
  return read_name_list(v);
}

// The scope pointer is borrowed from execute_graph_algorithm and is null when the call does not
// narrow the graph. The last branch takes every name not tested before it and ends in betweenness,
// so a new centrality procedure needs a branch of its own.
std::vector<ResultRow> centrality_arm(CypherExecutor& exec, const AlgorithmProcedure& procedure,
                                      const ProcedureParams& params, const ga::NodeScope* scope,
                                      const std::vector<YieldItem>& yield_items) {
  const DirGraph& graph = exec.graph();
  const ga::SearchLimits limits = limits_of(exec);
  std::vector<ga::ScoredNode> scores;
  if (procedure.name == "pagerank") {
    centrality::PageRankOptions options;
    options.connection_types = read_connection_types(params);
    options.damping_factor = read_float_param(params, "damping_factor", 0.85);
    options.max_iterations = read_count_param(params, "max_iterations", 100);
    options.tolerance = read_float_param(params, "tolerance", 0.000001);
    options.scope = scope;
    options.limits = limits;
    scores = centrality::pagerank(graph, options);
  } else if (procedure.name == "degree") {
    centrality::DegreeOptions options;
    options.connection_types = read_connection_types(params);
    options.scope = scope;
    options.limits = limits;
    options.normalized = read_normalized_param(params);
    scores = centrality::degree_centrality(graph, options);
  } else {
    centrality::PathCentralityOptions options;
    options.sample_size = read_sample_size(params);
    options.limits = limits;
    options.connection_types = read_connection_types(params);
    options.scope = scope;
    options.normalized = read_normalized_param(params);
    scores = procedure.name == "closeness" ? centrality::closeness_centrality(graph, options)
                                           : centrality::betweenness_centrality(graph, options);
  }
  return centrality_rows(exec, scores, yield_items);
}

// Label propagation takes its arguments directly and uses no weights. Louvain and Leiden share one
// parameter struct and differ only in the function called.
std::vector<ResultRow> community_arm(CypherExecutor& exec, const AlgorithmProcedure& procedure,
                                     const ProcedureParams& params, const ga::NodeScope* scope,
                                     const std::vector<YieldItem>& yield_items) {
  const DirGraph& graph = exec.graph();
  community::CommunityResult result;
  if (procedure.name == "label_propagation") {
    result = community::label_propagation(graph, read_connection_types(params),
                                          read_count_param(params, "max_iterations", 100), scope,
                                          limits_of(exec));
  } else {
    community::CommunityParams run;
    run.weight_property = read_weight_property(params);
    run.connection_types = read_connection_types(params);
    run.resolution = read_float_param(params, "resolution", 1.0);
    run.scope = scope;
    // Mapped and disk graphs too: a run over a large file must still stop when asked.
    run.limits = limits_of(exec);
    result = procedure.name == "louvain" ? community::louvain(graph, run)
                                         : community::leiden(graph, run);
    // Dereferencing the weight property below relies on weights being left out only in a run that
    // was given one.
    if (result.left_out_weights > 0) {
      exec.add_warning(ga::left_out_weights_warning(procedure.name, *run.weight_property,
                                                    result.left_out_weights));
    }
  }
  return community_rows(exec, result, yield_items);
}

// ---- structure and frontier arms ----

// One row per (node, value) pair. The row's shape is laid out once from the yield items; each
// pair copies it and fills in its node and value.
template <class Pair, class ToValue>
std::vector<ResultRow> structure_pair_rows(CypherExecutor& exec,
                                           const std::vector<YieldItem>& yield_items,
                                           const std::vector<Pair>& pairs, std::string_view column,
                                           ToValue&& to_value) {
  // Holds placeholders, node 0 and an empty value, that are overwritten in each row. Items naming
  // neither `node` nor the given column add nothing.
  ResultRow shape;
  for (const YieldItem& item : yield_items) {
    if (item.name == "node") {
      shape.bind_node(std::string(algorithm_output_name(item)), 0);
    } else if (item.name == column) {
      shape.bind_value(std::string(algorithm_output_name(item)), Value());
    }
  }
  std::vector<ResultRow> rows;
  rows.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i % kScoreRowCheckInterval == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    ResultRow& row = rows.emplace_back(shape);
    // No names are compared here: the shape's node bindings all come from `node` and its projected
    // ones all from the value column. YIELD node, node AS m, coreness fills two nodes and one
    // value. A second value column in the shape would wrongly receive the same value.
    for (auto& binding : row.nodes) binding.value = pairs[i].first;
    for (auto& binding : row.projected) binding.value = to_value(pairs[i].second);
  }
  return rows;
}

// Caps the count before the signed conversion, since 2^63 would otherwise turn into a negative
// number; it comes out as 2^63 - 1.
Value structure_count_value(std::uint64_t n) {
  return Value::int64(static_cast<std::int64_t>(
      std::min<std::uint64_t>(n, static_cast<std::uint64_t>(INT64_MAX))));
}

// Covers the procedures that take only the common keys, apart from connected_components, which has
// been answered before this point. The per-node algorithms go through structure_pair_rows, while
// triangle_count and diameter describe the whole graph in one row.
std::vector<ResultRow> structure_arm(CypherExecutor& exec, const AlgorithmProcedure& procedure,
                                     const ProcedureParams& params,
                                     const std::vector<YieldItem>& yield_items) {
  const std::optional<std::vector<std::string>> types = read_name_list(param(params, "node_type"));
  const std::optional<ga::TypeKeys> keys =
      ga::connection_type_keys(read_name_list(param(params, "relationship")));
  const DirGraph& graph = exec.graph();
  const ga::SearchLimits limits = limits_of(exec);
  std::vector<ResultRow> rows;
  if (procedure.name == "k_core") {
    rows = structure_pair_rows(exec, yield_items, ga::coreness(graph, types, keys, limits),
                               "coreness", structure_count_value);
  } else if (procedure.name == "eccentricity") {
    rows = structure_pair_rows(exec, yield_items, ga::eccentricity(graph, types, keys, limits),
                               "eccentricity", structure_count_value);
  } else if (procedure.name == "clustering_coefficient") {
    rows = structure_pair_rows(exec, yield_items,
                               ga::local_clustering_coefficient(graph, types, keys, limits),
                               "coefficient", [](double c) { return Value::float64(c); });
  } else if (procedure.name == "triangle_count") {
    const ga::TriangleCount count = ga::triangle_count(graph, types, keys, limits);
    // The row is added whatever the items name, so the answer always has exactly one row.
    ResultRow row;
    for (const YieldItem& item : yield_items) {
      if (item.name == "triangles") {
        row.bind_value(std::string(algorithm_output_name(item)), structure_count_value(count.triangles));
      } else if (item.name == "transitivity") {
        row.bind_value(std::string(algorithm_output_name(item)), Value::float64(count.transitivity));
      }
    }
    rows.push_back(std::move(row));
  } else if (procedure.name == "diameter") {
    const std::uint64_t d = ga::diameter(graph, types, keys, limits);
    ResultRow row;
    for (const YieldItem& item : yield_items) {
      if (item.name == "diameter") {
        row.bind_value(std::string(algorithm_output_name(item)), structure_count_value(d));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ResultRow> frontier_arm(CypherExecutor& exec, const ProcedureParams& params,
                                    const std::vector<YieldItem>& yield_items) {
  const std::optional<std::string> done_text = condition_text(param(params, "done"));
  // Absent, Null, non-String and blank values all end here, because the procedure has no default
  // for what counts as done.
  if (!done_text) {
    fail_algorithm(
        "CALL ready_set(): requires a `done` predicate over `n`, e.g. done: 'n.status = \"done\"'");
  }
  // Parsed before any node is visited, so bad text fails at once.
  const Predicate done_predicate = parse_where_predicate(*done_text);
  const DirGraph& graph = exec.graph();
  ga::ReaderRegistration reader(graph);
  absl::flat_hash_set<std::uint32_t> done;
  // The condition is tested over this untyped list and not just over nodes of `node_type`, so a
  // node of another type can still be in the done set. The type names reach only
  // dependency_frontier.
  const std::vector<std::uint32_t> live = ga::scoped_node_list(graph, nullptr);
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (i % kScopeCheckInterval == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    ResultRow row;
    row.bind_node("n", live[i]);
    if (exec.evaluate_predicate(done_predicate, row) == Truth(true)) done.insert(live[i]);
  }
  const std::optional<std::vector<std::string>> types = read_name_list(param(params, "node_type"));
  const std::optional<ga::TypeKeys> keys =
      ga::connection_type_keys(read_name_list(param(params, "relationship")));
  const auto ready = ga::dependency_frontier(graph, types, keys, done, limits_of(exec));
  return structure_pair_rows(exec, yield_items, ready, "dependency_count", structure_count_value);
}

// The clause of "MATCH (n) WHERE ... RETURN n" that holds the condition, or null.
Predicate* where_condition_of(CypherQuery& query) {
  if (query.clauses.empty()) return nullptr;
  // The condition can sit inside the MATCH clause or stand as a clause of its own, so both places
  // are searched, MATCH first. The returned pointer leads into the query and lets the caller
  // replace the condition in place.
  if (auto* match = std::get_if<Clause::Match>(&query.clauses.front().kind)) {
    if (match->clause.where_clause) return &match->clause.where_clause->predicate;
  }
  for (Clause& clause : query.clauses) {
    if (auto* where = std::get_if<Clause::Where>(&clause.kind)) return &where->clause.predicate;
  }
  return nullptr;
}

}  // namespace

// Returns the procedure's own keys followed by the five common ones: nine for pagerank, six for
// ready_set. No value means the name is no graph algorithm, which resolve_procedure_scope takes as
// nothing to check.
std::optional<std::vector<std::string_view>> algorithm_config_keys(std::string_view lowered) {
  const AlgorithmProcedure* procedure = algorithm_procedure(lowered);
  if (procedure == nullptr) return std::nullopt;
  // A copy, so that adding the common keys leaves the shared table as it is.
  std::vector<std::string_view> keys = procedure->keys;
  keys.insert(keys.end(), kCommonAlgorithmKeys.begin(), kCommonAlgorithmKeys.end());
  return keys;
}

// Parses the text by placing it in a fixed statement, then takes the condition out of the parsed
// clauses. A parser failure is thrown again with the caller's own text, so the message does not
// quote the surrounding statement alone.
Predicate parse_where_predicate(std::string_view text) {
  const std::string statement = fmt::format("MATCH (n) WHERE {} RETURN n", text);
  CypherQuery parsed;
  try {
    parsed = parse_query(statement);
  } catch (const EngineError& e) {
    fail_algorithm(fmt::format("invalid `where` predicate '{}': {}", text, e.display()));
  }
  Predicate* condition = where_condition_of(parsed);
  if (condition == nullptr) {
    fail_algorithm(fmt::format("`where` predicate '{}' did not parse to a condition", text));
  }
  // Taken out before the swap below overwrites its place in the parsed statement.
  Predicate result = std::move(*condition);
  // The statement must be the frame and nothing else: with the condition swapped for a fixed
  // one it has to equal the frame around that condition. Text that ends the condition early and
  // adds clauses (UNION, a second MATCH, a comment that swallows RETURN n) fails here.
  static const CypherQuery kFrame = parse_query("MATCH (n) WHERE true RETURN n");
  // Copied because the lookup needs a query it may modify, while the shared frame is parsed once
  // and stays const.
  CypherQuery frame = kFrame;
  *condition = *where_condition_of(frame);
  // For `n.age > 3` the swap leaves MATCH (n) WHERE true RETURN n, which equals the frame. For
  // `true RETURN n UNION MATCH (n) WHERE true` the extra clauses remain after the swap and the
  // comparison fails.
  if (!(parsed == frame)) {
    fail_algorithm(fmt::format(
        "invalid `where` predicate '{}': it must be one condition over `n`, not a query fragment",
        text));
  }
  return result;
}

// Changes `params` in place, so it has to run before anything reads the scope keys. Names that are
// no graph algorithm pass through untouched.
void resolve_procedure_scope(CypherExecutor& exec, std::string_view lowered,
                             ProcedureParams& params) {
  const std::optional<std::vector<std::string_view>> accepted = algorithm_config_keys(lowered);
  if (!accepted) return;

  // The value is copied out first: inserting into the map may move its elements.
  auto copy_synonym = [&](const char* missing, const char* present) {
    // A key that was given is never overwritten, so a call that passes both spellings keeps both
    // values.
    if (params.contains(missing) || !params.contains(present)) return;
    Value copy = params.at(present);
    params.emplace(missing, std::move(copy));
  };
  // After these two calls either both relationship keys are present or neither is. Node types are
  // copied one way only, because the code that follows reads just `node_type`.
  copy_synonym("connection_types", "relationship");
  copy_synonym("relationship", "connection_types");
  copy_synonym("node_type", "node_types");

  // Sorted, so that the key a refusal names does not depend on hashing.
  std::vector<std::string> keys;
  // Collected after the synonyms were copied, which is harmless because the copied names are among
  // the common keys.
  for (const auto& [key, value] : params) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  const std::vector<std::string> accepted_names(accepted->begin(), accepted->end());
  for (const std::string& key : keys) {
    if (std::find(accepted->begin(), accepted->end(), key) == accepted->end()) {
      fail_algorithm(fmt::format("CALL {}(): unknown config key '{}'.{}", lowered, key,
                                 suggest_closest_name(key, accepted_names)));
    }
  }

  const DirGraph& graph = exec.graph();
  // The dereference relies on the early return above: accepted keys exist only when this same
  // lookup finds a procedure.
  const AlgorithmProcedure& procedure = *algorithm_procedure(lowered);
  // Held back until all checks have passed, so a refused call adds none of these warnings to the
  // executor.
  std::vector<std::string> warnings;

  // The same list the run will scope itself to: the centrality and community groups read
  // `connection_types` (where a String may hold a list literal), the others `relationship`.
  const bool reads_connection_types = procedure.group == AlgorithmGroup::Centrality ||
                                      procedure.group == AlgorithmGroup::Community;
  if (std::optional<std::vector<std::string>> names =
          reads_connection_types ? read_connection_types(params)
                                 : read_name_list(param(params, "relationship"))) {
    const std::string caller = fmt::format("CALL {}()", lowered);
    for (const ga::UnknownName& type : ga::unknown_relationship_types(graph, *names)) {
      // ready_set refuses an unknown type on any graph. The other procedures refuse it only under
      // a locked schema and otherwise warn and go on to the next name.
      if (procedure.group == AlgorithmGroup::Frontier || graph.schema_locked) {
        fail_algorithm(fmt::format(
            "CALL {}(): unknown relationship type '{}'.{}\n  Valid types: {}\n  A relationship "
            "type that matches no edges would report every node as ready (an empty dependency "
            "list satisfies the 'all dependencies done' test vacuously), so this is refused "
            "rather than answered.",
            lowered, type.name, type.suggestion, fmt::join(ga::relationship_type_names(graph), ", ")));
      }
      warnings.push_back(ga::unknown_relationship_type_warning(caller, type));
    }
  }
  // Only louvain and leiden accept this key; for the others the key check above has already
  // refused it.
  if (std::optional<std::string> weight = read_weight_property(params)) {
    if (std::optional<std::string> w =
            ga::absent_weight_property_warning(graph, fmt::format("CALL {}()", lowered), *weight)) {
      warnings.push_back(std::move(*w));
    }
  }

  const auto& type_registry = *graph.node_type_metadata;
  const std::vector<std::string> indexed = graph.type_index_names();
  // A graph that knows no node types at all gives nothing to compare with, so the names then pass
  // without a warning or a refusal.
  if (!type_registry.empty() || !indexed.empty()) {
    if (std::optional<std::vector<std::string>> names = read_name_list(param(params, "node_type"))) {
      // Names from the type index and from the metadata are merged, so a type known to just one of
      // them is still valid.
      std::vector<std::string> valid = indexed;
      for (const auto& [name, meta] : type_registry) valid.push_back(name);
      valid = sorted_unique(std::move(valid));
      for (const std::string& name : *names) {
        if (std::binary_search(valid.begin(), valid.end(), name)) continue;
        const std::string suggestion = suggest_closest_name(name, valid);
        // A locked schema stops at the first unknown name; without one, each unknown name adds its
        // own warning and the loop carries on.
        if (graph.schema_locked) {
          fail_algorithm(fmt::format("CALL {}(): unknown node type '{}'.{}\n  Valid types: {}",
                                     lowered, name, suggestion, fmt::join(valid, ", ")));
        }
        warnings.push_back(fmt::format(
            "CALL {}() references unknown node type '{}' — the graph has no such type, so it "
            "contributes no nodes.{}",
            lowered, name, suggestion));
      }
    }
  }
  for (std::string& w : warnings) exec.warnings.push(std::move(w));
}

// Keeps the order of the scores and adds one row for each, even when no item names `node` or
// `score`.
std::vector<ResultRow> centrality_rows(const CypherExecutor& exec,
                                       const std::vector<ga::ScoredNode>& scores,
                                       const std::vector<YieldItem>& yield_items) {
  std::vector<ResultRow> rows;
  rows.reserve(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (i % kScoreRowCheckInterval == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    ResultRow row;
    for (const YieldItem& item : yield_items) {
      if (item.name == "node") {
        row.bind_node(std::string(algorithm_output_name(item)), scores[i].node);
      } else if (item.name == "score") {
        row.bind_value(std::string(algorithm_output_name(item)), Value::float64(scores[i].score));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ResultRow> community_rows(const CypherExecutor& exec,
                                      const community::CommunityResult& result,
                                      const std::vector<YieldItem>& yield_items) {
  // Rows are split by level only when the result has levels and an item asks for them. With 10
  // nodes at each of 3 levels, that makes 30 rows instead of one per final assignment.
  const bool by_level =
      !result.levels.empty() &&
      std::any_of(yield_items.begin(), yield_items.end(),
                  [](const YieldItem& item) { return item.name == "level"; });
  std::vector<ResultRow> rows;
  std::uint64_t produced = 0;
  auto emit = [&](const community::CommunityAssignment& pairs, std::size_t level) {
    for (const auto& [node, label] : pairs) {
      // The counter is shared by all levels, so the clock is looked at every 4,096 rows overall
      // and not afresh for each level.
      if (produced++ % kScoreRowCheckInterval == 0) {
        check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
      }
      ResultRow row;
      for (const YieldItem& item : yield_items) {
        const std::string name(algorithm_output_name(item));
        if (item.name == "node") {
          row.bind_node(name, node);
        } else if (item.name == "community") {
          row.bind_value(name, Value::int64(static_cast<std::int64_t>(label)));
        } else if (item.name == "level") {
          row.bind_value(name, Value::int64(static_cast<std::int64_t>(level)));
        }
      }
      rows.push_back(std::move(row));
    }
  };
  if (by_level) {
    for (std::size_t level = 0; level < result.levels.size(); ++level) emit(result.levels[level], level);
  } else {
    // A `level` item can still get here when the result has no levels; it then reads 0 in each
    // row.
    emit(result.assignments, 0);
  }
  return rows;
}

// The order matters: the arguments are completed and checked first, the scope is built from them,
// and the guard then needs to know whether there is a scope. `lowered` is used for lookups,
// `written` just for the guard's message.
std::vector<ResultRow> execute_graph_algorithm(CypherExecutor& exec, std::string_view lowered,
                                               std::string_view written,
                                               const std::vector<YieldItem>& yield_items,
                                               ProcedureParams& params) {
  resolve_procedure_scope(exec, lowered, params);
  const AlgorithmProcedure& procedure = *algorithm_procedure(lowered);
  // connected_components is listed by name because its group otherwise builds no scope. Its set
  // serves the guard alone, as component_rows reads `node_type` for itself.
  const bool scoped_group = procedure.group == AlgorithmGroup::Centrality ||
                            procedure.group == AlgorithmGroup::Community ||
                            procedure.name == "connected_components";
  std::optional<ga::NodeScope> scope;
  if (scoped_group) {
    scope = build_scope_set(exec, params);
    check_size_guard(exec, procedure, written, scope.has_value());
  }
  // Has to come before the choice by group: the table puts this procedure under Structure, and
  // structure_arm has no branch for it.
  if (procedure.name == "connected_components") return component_rows(exec, params, yield_items);
  // Points at the local above, which outlives the calls below. Null tells the arms that nothing
  // narrows the graph, unlike a pointer to an empty set.
  const ga::NodeScope* scope_ptr = scope ? &*scope : nullptr;
  if (procedure.group == AlgorithmGroup::Centrality) {
    return centrality_arm(exec, procedure, params, scope_ptr, yield_items);
  }
  if (procedure.group == AlgorithmGroup::Community) {
    return community_arm(exec, procedure, params, scope_ptr, yield_items);
  }
  if (procedure.group == AlgorithmGroup::Structure) {
    return structure_arm(exec, procedure, params, yield_items);
  }
  return frontier_arm(exec, params, yield_items);
}

}  // namespace tovlex::cypher
