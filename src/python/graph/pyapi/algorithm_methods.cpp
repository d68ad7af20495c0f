// The path block of KnowledgeGraph: shortest paths, path enumeration, reachability and
// connected components. The searches are the engine's; this file turns Python arguments into node
// indices and search options and the answers back into Python values.
//
// Every method holds a shared borrow of the handle; the searches run with the interpreter lock
// released and stop at Ctrl-C (KeyboardInterrupt) and at their deadline (CypherTimeoutError),
// never read as "no path".
#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/algorithms/all_paths.h"
#include "engine/algorithms/bidirectional_shortest_path.h"
#include "engine/algorithms/connected_components.h"
#include "engine/algorithms/path_details.h"
#include "engine/algorithms/path_lengths.h"
#include "engine/algorithms/weighted_shortest_path.h"
#include "engine/datatypes/name_suggestion.h"
#include "engine/selection/title_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/formats/records/debug_text.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/collector_pause.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/datatypes/node_fields_py.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/py_out.h"
#include "python/error_py.h"
#include "python/graph/pyapi/algorithm_run.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/node_key_choice.h"
#include "python/graph/pyapi/work_aside.h"

namespace tovlex::py {

namespace {

using graph_algorithms::AdjacencyDirection;
using graph_algorithms::PathSearchOptions;

// Matching is exact and case-sensitive, so "Out" is refused. An absent direction means Both, the
// same as "any" or "both", and a bad word throws before a search starts.
AdjacencyDirection algo_parse_direction(const std::optional<std::string>& text) {
  if (!text) return AdjacencyDirection::Both;
  const std::string& d = *text;
  if (d == "outgoing" || d == "out") return AdjacencyDirection::Outgoing;
  if (d == "incoming" || d == "in") return AdjacencyDirection::Incoming;
  if (d == "any" || d == "both") return AdjacencyDirection::Both;
  throw EngineError::invalid_argument(
      fmt::format("Invalid direction '{}'. Use 'outgoing', 'incoming', or 'any'", d));
}

// Keeps "not given" apart from "given": an absent argument yields nullopt, while a list that was
// passed, even an empty one, is handed on as a list.
std::optional<std::vector<std::string>> algo_opt_str_list(PyObject* obj, const char* param) {
  if (is_absent(obj)) return std::nullopt;
  return arg_str_list(obj, param);
}

// Runs an engine search with the interpreter lock released and Ctrl-C wired to it; a stop is
// raised as the Cypher form raises it (algorithm_run.h), never answered as "no path".
template <typename Fn>
auto algo_search(const graph_algorithms::SearchLimits& limits, Fn&& fn) -> decltype(fn()) {
  // Because the lock is released, `fn` must not touch Python objects. The callables passed in this
  // file use only the graph, node indices and options already converted to C++ values.
  return run_algorithm(limits, std::forward<Fn>(fn));
}

// Which of the lookup texts a missing node gets.
enum class AlgoEndpoint { Source, Target, Either };

// The node of `type` with the id `raw`. `scanned` is the route of the methods that refuse an
// empty type name.
std::uint32_t algo_find_node(const DirGraph& graph, const std::string& type, PyObject* raw,
                             AlgoEndpoint role, bool scanned) {
  // Only callers that pass `scanned` stop here. For the others an empty name goes on to the lookup
  // like any other type name.
  if (scanned && type.empty()) throw EngineError::invalid_argument("Node type cannot be empty");
  // The lookup compares engine values, so the Python id has to be converted first, which needs the
  // interpreter lock. All node lookups therefore happen before a search is started.
  const Value id = py_to_value(raw);
  if (std::optional<std::uint32_t> node = graph.lookup_by_id(type, id)) return *node;
  // The role changes only the wording of the message. Either serves the batch method, whose two
  // ids play equal parts.
  const char* who = role == AlgoEndpoint::Source   ? "Source node"
                    : role == AlgoEndpoint::Target ? "Target node"
                                                   : "Node";
  throw EngineError::invalid_argument(
      fmt::format("{} with id {} not found in type '{}'", who, debug_text(id), type));
}

// The arguments every pair method shares, extracted and checked in the order callers see.
struct AlgoPair {
  // Both ends are node indices of the graph they were looked up in, not the ids the user passed.
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  PathSearchOptions options;
};

// Borrowed arguments in one fixed order. The methods declare their parameters in differing orders,
// so each caller fills this by position and must pick the matching argv slots. All members share
// one type, so the compiler cannot notice a mix-up.
struct AlgoPairArgs {
  PyObject* source_type;
  PyObject* source_id;
  PyObject* target_type;
  PyObject* target_id;
  PyObject* connection_types;
  PyObject* via_types;
  PyObject* timeout_ms;
  PyObject* direction;
};

// `method` names the call in the warnings of its arguments.
AlgoPair algo_resolve_pair(const DirGraph& graph, std::string_view method, const AlgoPairArgs& a,
                           bool scanned) {
  // The sequence decides which error is seen when several arguments are bad: type names first,
  // then the two lists, the timeout and the direction, then the source node, and the target last.
  // With a bad direction and an unknown source, the user hears about the direction.
  const std::string source_type = arg_str(a.source_type, "source_type");
  const std::string target_type = arg_str(a.target_type, "target_type");
  AlgoPair pair;
  pair.options.connection_types = algo_opt_str_list(a.connection_types, "connection_types");
  pair.options.via_types = algo_opt_str_list(a.via_types, "via_types");
  const std::optional<std::uint64_t> timeout = opt_u64(a.timeout_ms, "timeout_ms");
  const std::optional<std::string> direction = opt_str(a.direction, "direction");
  pair.options.direction = algo_parse_direction(direction);
  // Comes before the lookups, so a misspelt type gets its warning even though the lookup that
  // follows is likely to throw.
  warn_unknown_node_types(graph, method, "source_type", std::vector<std::string>{source_type});
  warn_unknown_node_types(graph, method, "target_type", std::vector<std::string>{target_type});
  warn_unknown_node_types(graph, method, "via_types", pair.options.via_types);
  pair.source = algo_find_node(graph, source_type, a.source_id, AlgoEndpoint::Source, scanned);
  pair.target = algo_find_node(graph, target_type, a.target_id, AlgoEndpoint::Target, scanned);
  // Made after the nodes are found, so the time spent on arguments and lookups is not charged to
  // the search.
  pair.options.limits = algorithm_limits(timeout);
  warn_algorithm_arguments(graph, method, pair.options.connection_types);
  return pair;
}

// Turns node indices back into what a user can read, and names the relationship type of each hop.
// It makes Python objects, so it runs with the lock held, after the search has returned. "weight"
// is added only when one is given; an unweighted result lacks the key and does not hold None.
PyRef algo_path_dict(const DirGraph& graph, const std::vector<std::uint32_t>& path,
                     const PathSearchOptions& options, const std::optional<double>& weight) {
  PyRef nodes = checked(PyList_New(0));
  for (std::uint32_t node : path) {
    std::optional<graph_algorithms::PathNodeInfo> info = graph_algorithms::path_node_info(graph, node);
    // Such a node is left out of "path" but still counts in "length", which is taken from the
    // index path.
    if (!info) continue;
    PyRef entry = checked(PyDict_New());
    dict_set(entry.get(), "type", make_str(info->node_type));
    dict_set(entry.get(), "title", make_str(info->title));
    dict_set(entry.get(), "id", value_to_py(info->id));
    if (PyList_Append(nodes.get(), entry.get()) < 0) throw_pending();
  }
  // The hops are looked up with the connection filter and direction of the search itself. Without
  // them a hop could be named after some other relationship between the same two nodes. No filter
  // is passed on as a null pointer.
  const std::optional<graph_algorithms::TypeKeys> keys =
      graph_algorithms::connection_type_keys(options.connection_types);
  const std::vector<std::optional<std::string>> hops = graph_algorithms::path_edge_info(
      graph, path, keys ? &*keys : nullptr, options.direction);
  PyRef connections = checked(PyList_New(0));
  for (const std::optional<std::string>& hop : hops) {
    // None keeps the place of a hop whose type was not found, so later entries do not shift
    // against the path.
    PyRef item = hop ? make_str(*hop) : PyRef::borrow(Py_None);
    if (PyList_Append(connections.get(), item.get()) < 0) throw_pending();
  }
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "path", nodes);
  dict_set(dict.get(), "connections", connections);
  // Counts hops, not nodes: a path of 4 nodes has length 3, and a single node has length 0. The
  // test for empty keeps the unsigned subtraction from wrapping round.
  dict_set(dict.get(), "length", py_u64(path.empty() ? 0 : path.size() - 1));
  if (weight) dict_set(dict.get(), "weight", checked(PyFloat_FromDouble(*weight)));
  return dict;
}

// shortest_path(source_type, source_id, target_type, target_id, connection_types, via_types,
//               weight_property, timeout_ms, direction)
constexpr const char* kShortestPathParams[] = {
    "source_type",     "source_id",  "target_type", "target_id", "connection_types",
    "via_types",       "weight_property", "timeout_ms", "direction"};
// The order of the names fixes the argv slots read by kg_shortest_path: weight_property is slot 6,
// timeout_ms slot 7 and direction slot 8. Moving a name means changing those indices too.
constexpr FunctionDescription kShortestPathDesc{"KnowledgeGraph", "shortest_path",
                                                kShortestPathParams, 0, 4};

// Chooses between two searches: with weight_property the weighted one runs and its total goes into
// the dict, otherwise the one that counts hops. Both share the same argument handling and the same
// dict builder, and both answer None when there is no path.
PyRef kg_shortest_path(PyObject* self, const FastArgs& call) {
  // Taken first and held to the end. `graph` is a reference into the handle, and the search
  // releases the interpreter lock, so other Python threads can call on the same handle in the
  // meantime.
  SharedBorrow borrow(self);
  PyObject* argv[9] = {};
  extract_arguments(kShortestPathDesc, call, argv);
  const std::optional<std::string> weight = opt_str(argv[6], "weight_property");
  const DirGraph& graph = *handle_of(self).graph;
  AlgoPair pair = algo_resolve_pair(
      graph, "shortest_path", {argv[0], argv[1], argv[2], argv[3], argv[4], argv[5], argv[7], argv[8]}, true);
  if (weight) {
    // The search reports through these two counters by way of the pointers in the options, so they
    // must outlive it. They are declared in the scope that encloses both the search and the
    // warning that reads them.
    std::uint64_t left_out = 0;
    std::uint64_t defaulted = 0;
    pair.options.left_out_weights = &left_out;
    pair.options.defaulted_weights = &defaulted;
    auto found = algo_search(pair.options.limits, [&] {
      return graph_algorithms::weighted_shortest_path(graph, pair.source, pair.target, *weight,
                                                      pair.options);
    });
    // Issued before the test for None, because relationships left out for their weight may be the
    // very reason no path was found.
    warn_unusable_weights("shortest_path", weight, left_out, defaulted);
    if (!found) return PyRef::borrow(Py_None);
    // The pair holds the node indices first and the total weight second.
    return algo_path_dict(graph, found->first, pair.options, found->second);
  }
  auto path = algo_search(pair.options.limits,
      [&] { return graph_algorithms::shortest_path(graph, pair.source, pair.target, pair.options); });
  if (!path) return PyRef::borrow(Py_None);
  return algo_path_dict(graph, *path, pair.options, std::nullopt);
}

constexpr const char* kPathListParams[] = {"source_type", "source_id",        "target_type",
                                           "target_id",   "connection_types", "via_types",
                                           "timeout_ms",  "direction"};
// Shares its parameter list with the indices form below, which is what lets algo_plain_path read
// the same argv slots for both.
constexpr FunctionDescription kPathIdsDesc{"KnowledgeGraph", "shortest_path_ids", kPathListParams,
                                           0, 4};
constexpr FunctionDescription kPathIndicesDesc{"KnowledgeGraph", "shortest_path_indices",
                                               kPathListParams, 0, 4};

// The unweighted shortest path a shortest_path_ids/indices call asks for; none without a path.
auto algo_plain_path(const DirGraph& graph, const FunctionDescription& desc, const FastArgs& call) {
  PyObject* argv[8] = {};
  extract_arguments(desc, call, argv);
  // The name from the description makes warnings speak of the method the user called. `scanned` is
  // false here, so an empty type name is not refused up front as it is in shortest_path.
  AlgoPair pair = algo_resolve_pair(
      graph, desc.func_name, {argv[0], argv[1], argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]}, false);
  return algo_search(pair.options.limits,
      [&] { return graph_algorithms::shortest_path(graph, pair.source, pair.target, pair.options); });
}

PyRef kg_shortest_path_ids(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  auto path = algo_plain_path(graph, kPathIdsDesc, call);
  if (!path) return PyRef::borrow(Py_None);
  PyRef list = checked(PyList_New(0));
  for (std::uint32_t node : *path) {
    std::optional<graph_algorithms::PathNodeInfo> info = graph_algorithms::path_node_info(graph, node);
    // Nodes that have no info or a null id are skipped, so the list can be shorter than the path
    // and its size minus one is not a reliable hop count.
    if (!info || info->id.is_null()) continue;
    PyRef id = value_to_py(info->id);
    if (PyList_Append(list.get(), id.get()) < 0) throw_pending();
  }
  return list;
}

// Needs no lookups after the search: the engine's indices are the answer, so each node of the path
// appears and the list can be made at its final length.
PyRef kg_shortest_path_indices(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  auto path = algo_plain_path(*handle_of(self).graph, kPathIndicesDesc, call);
  if (!path) return PyRef::borrow(Py_None);
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(path->size())));
  for (std::size_t i = 0; i < path->size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(). If making an int throws half way,
    // the slots not yet written are null, which Python accepts when it frees the list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_u64((*path)[i]).release());
  }
  return list;
}

// shortest_path_length(source_type, source_id, target_type, target_id, weight_property,
//                      connection_types, via_types, direction, timeout_ms)
constexpr const char* kPathLengthParams[] = {
    "source_type", "source_id", "target_type", "target_id", "weight_property",
    "connection_types", "via_types", "direction", "timeout_ms"};
// Slots differ from those of shortest_path: weight_property is 4, the two lists are 5 and 6, and
// direction (7) comes before timeout_ms (8).
constexpr FunctionDescription kPathLengthDesc{"KnowledgeGraph", "shortest_path_length",
                                              kPathLengthParams, 0, 4};

// The result type depends on the arguments: a float with the total weight when weight_property is
// given, otherwise an int with the hop count. No nodes or connections are resolved, as only the
// number is returned.
PyRef kg_shortest_path_length(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[9] = {};
  extract_arguments(kPathLengthDesc, call, argv);
  const std::optional<std::string> weight = opt_str(argv[4], "weight_property");
  const DirGraph& graph = *handle_of(self).graph;
  // Slot 8 is passed before slot 7 because AlgoPairArgs wants the timeout first and the direction
  // second.
  AlgoPair pair = algo_resolve_pair(
      graph, "shortest_path_length", {argv[0], argv[1], argv[2], argv[3], argv[5], argv[6], argv[8], argv[7]}, false);
  if (weight) {
    std::uint64_t left_out = 0;
    std::uint64_t defaulted = 0;
    pair.options.left_out_weights = &left_out;
    pair.options.defaulted_weights = &defaulted;
    std::optional<double> cost = algo_search(pair.options.limits, [&] {
      return graph_algorithms::weighted_path_cost(graph, pair.source, pair.target, *weight,
                                                  pair.options);
    });
    warn_unusable_weights("shortest_path_length", weight, left_out, defaulted);
    // Tests whether there is a value, not what it is, so a path with a total weight of 0.0 is
    // still answered as a float.
    if (!cost) return PyRef::borrow(Py_None);
    return checked(PyFloat_FromDouble(*cost));
  }
  std::optional<std::uint64_t> hops =
      algo_search(pair.options.limits, [&] {
        return graph_algorithms::shortest_path_length(graph, pair.source, pair.target, pair.options);
      });
  if (!hops) return PyRef::borrow(Py_None);
  return py_u64(*hops);
}

// all_paths(source_type, source_id, target_type, target_id, max_hops, max_results,
//           connection_types, via_types, timeout_ms, direction)
constexpr const char* kAllPathsParams[] = {
    "source_type", "source_id",        "target_type", "target_id",  "max_hops",
    "max_results", "connection_types", "via_types",   "timeout_ms", "direction"};
constexpr FunctionDescription kAllPathsDesc{"KnowledgeGraph", "all_paths", kAllPathsParams, 0, 4};

// Uses two sets of options with the same filters: AllPathsOptions drives the enumeration, and
// pair.options is kept for algo_path_dict, which needs the connection filter and direction to name
// the hops. A filter added to one has to be carried over to the other.
PyRef kg_all_paths(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[10] = {};
  extract_arguments(kAllPathsDesc, call, argv);
  // Both limits are read before the pair, so a bad max_hops is reported ahead of a bad type name
  // or a missing node.
  const std::optional<std::uint64_t> max_hops = opt_u64(argv[4], "max_hops");
  const std::optional<std::uint64_t> max_results = opt_u64(argv[5], "max_results");
  const DirGraph& graph = *handle_of(self).graph;
  AlgoPair pair = algo_resolve_pair(
      graph, "all_paths", {argv[0], argv[1], argv[2], argv[3], argv[6], argv[7], argv[8], argv[9]}, true);
  graph_algorithms::AllPathsOptions options;
  // The number of simple paths can grow exponentially with the hop limit, so an absent limit
  // becomes 5 and not "no limit". An explicit 0 is kept, since value_or replaces only an absent
  // value. max_results has no such default and is passed on as given.
  options.max_hops = max_hops.value_or(5);
  options.max_results = max_results;
  options.connection_types = pair.options.connection_types;
  options.via_types = pair.options.via_types;
  options.limits = pair.options.limits;
  options.direction = pair.options.direction;
  // All paths are held in memory before the first dict is made, and each then becomes a dict with
  // its own node entries. On a dense graph max_results is what keeps both within bounds.
  const std::vector<std::vector<std::uint32_t>> paths =
      algo_search(pair.options.limits,
          [&] { return graph_algorithms::all_paths(graph, pair.source, pair.target, options); });
  PyRef list = checked(PyList_New(0));
  for (const std::vector<std::uint32_t>& path : paths) {
    PyRef dict = algo_path_dict(graph, path, pair.options, std::nullopt);
    if (PyList_Append(list.get(), dict.get()) < 0) throw_pending();
  }
  return list;
}

// are_connected(source_type, source_id, target_type, target_id, connection_types, via_types,
//               direction, timeout_ms)
constexpr const char* kConnectedParams[] = {"source_type", "source_id",        "target_type",
                                            "target_id",   "connection_types", "via_types",
                                            "direction",   "timeout_ms"};
constexpr FunctionDescription kConnectedDesc{"KnowledgeGraph", "are_connected", kConnectedParams,
                                             0, 4};

PyRef kg_are_connected(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[8] = {};
  extract_arguments(kConnectedDesc, call, argv);
  const DirGraph& graph = *handle_of(self).graph;
  // Slots 7 and 6 are swapped for the same reason as in shortest_path_length: this method declares
  // direction ahead of timeout_ms.
  AlgoPair pair = algo_resolve_pair(
      graph, "are_connected", {argv[0], argv[1], argv[2], argv[3], argv[4], argv[5], argv[7], argv[6]}, true);
  const bool connected =
      algo_search(pair.options.limits,
      [&] { return graph_algorithms::are_connected(graph, pair.source, pair.target, pair.options); });
  return PyRef::borrow(connected ? Py_True : Py_False);
}

constexpr const char* kComponentsParams[] = {"weak", "titles_only"};
constexpr FunctionDescription kComponentsDesc{"KnowledgeGraph", "connected_components",
                                              kComponentsParams, 0, 0};

// Below this many node slots the components are found before the rows are made: a thread for
// the search would cost more than it saves.
constexpr std::uint32_t kComponentsAsideNodes = 4096;

// Reaches one result by two routes. Over a large in-memory graph the search runs on another thread
// while this one makes a row for each node slot, and the components then collect their rows by
// index. Otherwise the search runs first and rows are made as the lists are filled. Both routes
// use member_row, so the answer has the same shape either way.
PyRef kg_connected_components(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kComponentsDesc, call, argv);
  const bool weak = is_absent(argv[0]) ? true : arg_bool(argv[0], "weak");
  const bool titles_only = is_absent(argv[1]) ? false : arg_bool(argv[1], "titles_only");
  const DirGraph& graph = *handle_of(self).graph;
  using Components = std::vector<std::vector<std::uint32_t>>;
  // Ctrl-C reaches the search as its cancel flag, and the rows made meanwhile look at it too.
  const graph_algorithms::SearchLimits limits = algorithm_limits(std::nullopt);
  // One callable for both routes. It may run on a thread that does not hold the interpreter lock,
  // so it captures the graph, a flag and the limits, and no Python object.
  auto find_components = [&graph, weak, &limits]() -> Components {
    return weak ? graph_algorithms::connected_components_entry(graph, limits)
                : graph_algorithms::strongly_connected_components_entry(graph, limits);
  };
  InterruptGuard interruptible;
  auto check_interrupt = [&limits](std::uint32_t node) {
    // The flag is read only when the low 16 bits of the index are zero, that is at nodes 0, 65536,
    // 131072 and so on. The row loop thus pays almost nothing for the check, yet stops within
    // 65536 rows of Ctrl-C.
    if ((node & 0xFFFFu) == 0 && limits.cancel->is_cancelled()) throw EngineError::cancelled();
  };
  graph_algorithms::ReaderRegistration reader(graph);
  // Static, so the three keys outlast the call and are shared by the rows of later calls too.
  static RowKey type_key("type");
  static RowKey title_key("title");
  static RowKey id_key("id");
  // Node types are few: each type's name is made once for all its members.
  std::vector<std::pair<InternedKey, PyRef>> type_names;
  // Returns a borrowed pointer that `type_names` keeps alive. Growth of the vector moves the PyRef
  // but not the Python object behind it, so the pointer stays good. A linear scan is enough for
  // the few types expected.
  auto type_name = [&](InternedKey key) -> PyObject* {
    for (const auto& [known, name] : type_names) {
      if (known == key) return name.get();
    }
    type_names.emplace_back(key, make_str(graph.interner.resolve(key)));
    return type_names.back().second.get();
  };
  PyObject* const type_text = type_key.get();
  PyObject* const title_text = title_key.get();
  PyObject* const id_text = id_key.get();
  // The new titles and rows are made with their memory fetched ahead (see RegionWarmer).
  RegionWarmer title_warmer;
  RegionWarmer row_warmer;
  // A member's row: its title (a title that is not text shows as the empty string), or its type,
  // title and id; none for a node without a record.
  auto member_row = [&](std::uint32_t node) -> PyRef {
    std::optional<NodeView> view = graph.backend.node_view(node);
    // An empty PyRef, not None, marks a node without a record; the list loop tests for it and
    // leaves the node out.
    if (!view) return PyRef();
    PyRef title = make_str(node_title_cell(*view).view());
    title_warmer.note(title.get());
    // The title is then the whole row, and neither the type name nor the id is fetched.
    if (titles_only) return title;
    PyRef item = checked(PyDict_New());
    row_warmer.note(item.get());
    // Python dicts keep insertion order, so users see the keys as type, title, id. PyDict_SetItem
    // adds references of its own, so the shared key and type strings remain owned by their
    // holders.
    if (PyDict_SetItem(item.get(), type_text, type_name(view->record->node_type)) < 0 ||
        PyDict_SetItem(item.get(), title_text, title.get()) < 0) {
      throw_pending();
    }
    PyRef id = node_id_to_py(*view);
    if (PyDict_SetItem(item.get(), id_text, id.get()) < 0) throw_pending();
    return item;
  };
  // The rows hold only strings and ints, so the cycle collector stays off while they are built.
  CollectorPause collector_pause;
  // Over a large in-memory graph the search runs on a thread of its own while this one makes
  // every node's row, in node order; the rows are then handed to their components' lists.
  std::vector<PyRef> rows;
  Components components;
  // Counts slots and not nodes, so it also covers slots without a record, whose rows stay empty.
  const std::uint32_t bound = graph.node_bound();
  // Both conditions are needed. A graph of 4096 slots in memory takes the two-thread route and one
  // of 4095 does not; a graph with another backend takes the plain route at any size.
  const bool rows_first = graph.backend.as_memory() != nullptr && bound >= kComponentsAsideNodes;
  if (rows_first) {
    // Started before the row loop so that the two overlap. It is declared inside this block, after
    // `graph`, `limits` and `find_components`, so if a row throws it is destroyed while everything
    // the search uses is still alive.
    WorkAside<Components> search(find_components);
    // Sized in full beforehand, so that a row is found later by its node index alone.
    rows.resize(bound);
    for (std::uint32_t node = 0; node < bound; ++node) {
      check_interrupt(node);
      // Components divide the nodes among themselves, each node falling in exactly one, so a row
      // made before the search ends is one that will be wanted.
      rows[node] = member_row(node);
    }
    try {
      components = search.get();
    } catch (const EngineError&) {
      // A cancelled search may surface as some other engine error. With the flag set it is
      // reported as a cancellation, so the user gets KeyboardInterrupt; without it the original
      // error goes on unchanged.
      if (limits.cancel->is_cancelled()) throw EngineError::cancelled();
      throw;
    }
  } else {
    // This route can release the interpreter lock for the whole search, since no Python objects
    // are made meanwhile. The other route needs the lock for its rows, and so puts the search on a
    // second thread.
    components = run_algorithm(limits, find_components);
  }
  // Lists are made at their final length and filled in place; a node without a record is left
  // out and its list cut to the members written.
  PyRef result = checked(PyList_New(static_cast<Py_ssize_t>(components.size())));
  Py_ssize_t component_at = 0;
  for (const std::vector<std::uint32_t>& component : components) {
    const auto size = static_cast<Py_ssize_t>(component.size());
    PyRef members = checked(PyList_New(size));
    Py_ssize_t filled = 0;
    for (std::uint32_t node : component) {
      // The prepared row is moved out, handing its reference to the list without touching the
      // count. That works because a node is in one component only; a second visit would find it
      // empty. An index beyond the prepared rows is treated as a node without a record.
      PyRef row = !rows_first ? member_row(node)
                   : node < rows.size() ? std::move(rows[node]) : PyRef();
      if (row) PyList_SET_ITEM(members.get(), filled++, row.release());
    }
    // Slots past `filled` are still null and must be gone before Python code sees the list. With 5
    // members of which one has no record, slots 0 to 3 are written and the slice from 4 to 5 is
    // deleted. The size is compared first, so a full list skips the call.
    if (filled < size && PyList_SetSlice(members.get(), filled, size, nullptr) < 0) {
      throw_pending();
    }
    PyList_SET_ITEM(result.get(), component_at++, members.release());
  }
  return result;
}

// The items of a sequence argument as the objects passed; a plain str is refused as it is for a
// name list.
std::vector<PyRef> algo_object_list(PyObject* obj, const char* param) {
  // A str is a sequence too, so "abc" would otherwise be taken as three separate items.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, kStrIsNotSequence);
    throw_for_param(param);
  }
  if (!PySequence_Check(obj)) throw_wrong_type(obj, "Sequence", param);
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) throw_for_param(param);
  // The objects are kept as passed and not converted, because shortest_path_lengths_from uses them
  // as the keys of its result and the batch method has to check that they are tuples.
  std::vector<PyRef> out;
  out.reserve(static_cast<std::size_t>(size));
  // The size is read once. If a sequence shrinks while it is being read, PySequence_GetItem fails
  // with a Python error and does not read past the end.
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* raw = PySequence_GetItem(obj, i);
    if (raw == nullptr) throw_for_param(param);
    out.push_back(PyRef::steal(raw));
  }
  return out;
}

constexpr const char* kUnboundedWalkText =
    "shortest_path_lengths_from() will not walk to every node in the graph. Bound it with one "
    "of: target_ids=[...] (an answer per requested id), target_type='T' (only reached nodes of "
    "that type), or max_hops=N (only nodes within N hops).";

// shortest_path_lengths_from(source_type, source_id, target_type=None, target_ids=None, *,
//                            connection_types, via_types, direction, max_hops, timeout_ms)
constexpr const char* kLengthsFromParams[] = {"source_type", "source_id", "target_type",
                                              "target_ids"};
// These come after the four names above in argv: connection_types is slot 4, via_types 5,
// direction 6, max_hops 7 and timeout_ms 8.
constexpr KeywordOnlyParam kLengthsFromKeywords[] = {{"connection_types", false},
                                                     {"via_types", false},
                                                     {"direction", false},
                                                     {"max_hops", false},
                                                     {"timeout_ms", false}};
constexpr FunctionDescription kLengthsFromDesc{"KnowledgeGraph", "shortest_path_lengths_from",
                                               kLengthsFromParams, 0, 2, kLengthsFromKeywords};

// One walk from the source serves any number of targets. The engine returns the reached nodes with
// their hop counts, and the method then either looks up each requested id among them or makes keys
// of the reached nodes themselves. target_type has two roles: with target_ids it is the type the
// ids are looked up in, without them it filters the reached nodes.
PyRef kg_shortest_path_lengths_from(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[9] = {};
  extract_arguments(kLengthsFromDesc, call, argv);
  const std::string source_type = arg_str(argv[0], "source_type");
  const std::optional<std::string> target_type = opt_str(argv[2], "target_type");
  std::optional<std::vector<PyRef>> target_ids;
  // An empty list differs from an absent one: it satisfies the bound check below and, once the
  // walk is done, gives an empty dict.
  if (!is_absent(argv[3])) target_ids = algo_object_list(argv[3], "target_ids");
  PathSearchOptions options;
  options.connection_types = algo_opt_str_list(argv[4], "connection_types");
  options.via_types = algo_opt_str_list(argv[5], "via_types");
  const std::optional<std::string> direction = opt_str(argv[6], "direction");
  const std::optional<std::uint64_t> max_hops = opt_u64(argv[7], "max_hops");
  const std::optional<std::uint64_t> timeout = opt_u64(argv[8], "timeout_ms");
  // Any one of the three is enough. Only max_hops is passed to the search; the other two shape the
  // answer afterwards.
  if (!target_ids && !target_type && !max_hops) {
    throw EngineError::invalid_argument(kUnboundedWalkText);
  }
  options.direction = algo_parse_direction(direction);
  const DirGraph& graph = *handle_of(self).graph;
  warn_unknown_node_types(graph, "shortest_path_lengths_from", "source_type",
                          std::vector<std::string>{source_type});
  warn_unknown_node_types(graph, "shortest_path_lengths_from", "via_types", options.via_types);
  const std::uint32_t source =
      algo_find_node(graph, source_type, argv[1], AlgoEndpoint::Source, false);
  // An unknown target_type is an error, whereas an unknown source_type or via_types gets a
  // warning. As a filter it would match nothing, and the empty dict would look like "nothing was
  // reached".
  if (target_type) {
    const std::vector<std::string> names = graph.node_type_names();
    if (std::find(names.begin(), names.end(), *target_type) == names.end()) {
      throw EngineError::invalid_argument(fmt::format(
          "Unknown target_type '{}'.{} It is an ID NAMESPACE and result filter, not a traversal "
          "restriction \u2014 use via_types for that.",
          *target_type, cypher::suggest_closest_name(*target_type, names)));
    }
  }
  options.limits = algorithm_limits(timeout);
  warn_algorithm_arguments(graph, "shortest_path_lengths_from", options.connection_types);
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> reached =
      algo_search(options.limits,
          [&] { return graph_algorithms::shortest_path_lengths_from(graph, source, options, max_hops); });

  PyRef result = checked(PyDict_New());
  if (target_ids) {
    // Keyed by node index, so each requested id costs one hash lookup and not a scan of the
    // reached nodes. It is needed only when ids were given.
    absl::flat_hash_map<std::uint32_t, std::uint64_t> hops_of;
    hops_of.reserve(reached.size());
    for (const auto& [node, hops] : reached) hops_of.emplace(node, hops);
    // Ids belong to a type, so bare target_ids are taken to be of the source's own type.
    const std::string& namespace_type = target_type ? *target_type : source_type;
    for (const PyRef& requested : *target_ids) {
      // An id that names no node throws, while an existing node that the walk did not reach gets
      // None. With target_ids=[1, 2], where 2 exists but is cut off, the result maps 1 to its hop
      // count and 2 to None.
      const std::uint32_t node = algo_find_node(graph, namespace_type, requested.get(),
                                                AlgoEndpoint::Target, false);
      auto it = hops_of.find(node);
      PyRef value = it == hops_of.end() ? PyRef::borrow(Py_None) : py_u64(it->second);
      // The key is the caller's own object, so the dict can be read with the ids just as they were
      // passed. A repeated id only writes its entry again.
      if (PyDict_SetItem(result.get(), requested.get(), value.get()) < 0) throw_pending();
    }
    return result;
  }
  graph_algorithms::ReaderRegistration reader(graph);
  for (const auto& [node, hops] : reached) {
    std::optional<NodeView> view = graph.backend.node_view(node);
    if (!view) continue;
    // Filtered after the walk, so paths may still run through nodes of other types on the way to
    // one that is kept.
    if (target_type && graph.interner.resolve(view->record->node_type) != *target_type) continue;
    const Value id = view->id();
    // A node without an id cannot serve as a key and is left out.
    if (id.is_null()) continue;
    PyRef key = value_to_py(id);
    // Two nodes of different types may share an id. If one lies 2 hops away and the other 3,
    // keeping either count would silently drop the other, so the second arrival of a key is raised
    // as an error. Within a single target_type the check is skipped.
    if (!target_type) {
      const int present = PyDict_Contains(result.get(), key.get());
      if (present < 0) throw_pending();
      if (present == 1) raise_node_key_choice(kLengthsFromKeyContext, key.get());
    }
    if (PyDict_SetItem(result.get(), key.get(), py_u64(hops).get()) < 0) throw_pending();
  }
  return result;
}

// shortest_path_lengths_batch(node_type, pairs, connection_types, via_types, direction,
//                             timeout_ms)
constexpr const char* kLengthsBatchParams[] = {"node_type", "pairs",     "connection_types",
                                               "via_types", "direction", "timeout_ms"};
constexpr FunctionDescription kLengthsBatchDesc{"KnowledgeGraph", "shortest_path_lengths_batch",
                                                kLengthsBatchParams, 0, 2};

// Works in stages: the shape of each tuple is checked, then all ids are resolved, and only then
// does one search run for all pairs. A bad entry anywhere therefore fails the call before the
// search, and there is no partial answer.
PyRef kg_shortest_path_lengths_batch(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[6] = {};
  extract_arguments(kLengthsBatchDesc, call, argv);
  const std::string node_type = arg_str(argv[0], "node_type");
  const std::vector<PyRef> items = algo_object_list(argv[1], "pairs");
  for (const PyRef& item : items) {
    // A two-item list is refused; only a tuple or a subclass of it passes. The unchecked
    // PyTuple_GET_ITEM calls below depend on this and on the size test, and a tuple cannot change
    // its length in between.
    if (!PyTuple_Check(item.get())) throw_wrong_type(item.get(), "tuple", "pairs");
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      PyErr_Format(PyExc_TypeError, "expected a tuple of 2 items, got %zd",
                   PyTuple_GET_SIZE(item.get()));
      throw_for_param("pairs");
    }
  }
  PathSearchOptions options;
  options.connection_types = algo_opt_str_list(argv[2], "connection_types");
  options.via_types = algo_opt_str_list(argv[3], "via_types");
  const std::optional<std::string> direction = opt_str(argv[4], "direction");
  const std::optional<std::uint64_t> timeout = opt_u64(argv[5], "timeout_ms");
  options.direction = algo_parse_direction(direction);
  const DirGraph& graph = *handle_of(self).graph;
  warn_unknown_node_types(graph, "shortest_path_lengths_batch", "node_type",
                          std::vector<std::string>{node_type});
  warn_unknown_node_types(graph, "shortest_path_lengths_batch", "via_types", options.via_types);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(items.size());
  for (const PyRef& item : items) {
    // The item is borrowed from its tuple, which `items` keeps alive for the whole call.
    const std::uint32_t a = algo_find_node(graph, node_type, PyTuple_GET_ITEM(item.get(), 0),
                                           AlgoEndpoint::Either, false);
    const std::uint32_t b = algo_find_node(graph, node_type, PyTuple_GET_ITEM(item.get(), 1),
                                           AlgoEndpoint::Either, false);
    pairs.emplace_back(a, b);
  }
  options.limits = algorithm_limits(timeout);
  warn_algorithm_arguments(graph, "shortest_path_lengths_batch", options.connection_types);
  const std::vector<std::optional<std::uint64_t>> lengths =
      algo_search(options.limits,
          [&] { return graph_algorithms::shortest_path_lengths_batch(graph, pairs, options); });
  // Answers go by position, so entry i belongs to pair i, and a pair given twice has two entries.
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(lengths.size())));
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // None stands for a pair with no path, while 0 is a real hop count.
    PyRef item = lengths[i] ? py_u64(*lengths[i]) : PyRef::borrow(Py_None);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Each text opens with a signature closed by "--" and a blank line, the form from which CPython
// provides `__text_signature__`. The names must be kept in step by hand with the parameter arrays
// above. The None shown for an argument stands for the method's own default, such as 5 for
// max_hops or true for weak.
const PyMethodDef kAlgorithmPathMethods[] = {
    method_kw<&kg_shortest_path>(
        "shortest_path",
        "shortest_path($self, source_type, source_id, target_type, target_id, "
        "connection_types=None, via_types=None, weight_property=None, timeout_ms=None, "
        "direction=None)\n--\n\n"
        "One shortest path as a dict with \"path\", \"connections\" and \"length\" (and \"weight\" "
        "when weighted), or None when the target cannot be reached. A relationship whose weight is "
        "NaN or infinite is not taken, with a UserWarning that counts those met."),
    method_kw<&kg_shortest_path_ids>(
        "shortest_path_ids",
        "shortest_path_ids($self, source_type, source_id, target_type, target_id, "
        "connection_types=None, via_types=None, timeout_ms=None, direction=None)\n--\n\n"
        "The ids of the nodes on one shortest path, or None."),
    method_kw<&kg_shortest_path_indices>(
        "shortest_path_indices",
        "shortest_path_indices($self, source_type, source_id, target_type, target_id, "
        "connection_types=None, via_types=None, timeout_ms=None, direction=None)\n--\n\n"
        "The node indices of one shortest path, or None."),
    method_kw<&kg_shortest_path_length>(
        "shortest_path_length",
        "shortest_path_length($self, source_type, source_id, target_type, target_id, "
        "weight_property=None, connection_types=None, via_types=None, direction=None, "
        "timeout_ms=None)\n--\n\n"
        "The hop count of a shortest path (the total weight when weighted), or None."),
    method_kw<&kg_all_paths>(
        "all_paths",
        "all_paths($self, source_type, source_id, target_type, target_id, max_hops=None, "
        "max_results=None, connection_types=None, via_types=None, timeout_ms=None, "
        "direction=None)\n--\n\n"
        "Every simple path of at most max_hops hops (5 by default), as shortest_path dicts."),
    method_kw<&kg_are_connected>(
        "are_connected",
        "are_connected($self, source_type, source_id, target_type, target_id, "
        "connection_types=None, via_types=None, direction=None, timeout_ms=None)\n--\n\n"
        "Whether any path leads from the source to the target."),
    method_kw<&kg_connected_components>(
        "connected_components",
        "connected_components($self, weak=None, titles_only=None)\n--\n\n"
        "The weakly (default) or strongly connected components of the whole graph, as lists of "
        "node dicts or of titles."),
    method_kw<&kg_shortest_path_lengths_from>(
        "shortest_path_lengths_from",
        "shortest_path_lengths_from($self, source_type, source_id, target_type=None, "
        "target_ids=None, *, connection_types=None, via_types=None, direction=None, "
        "max_hops=None, timeout_ms=None)\n--\n\n"
        "Hop counts from one source: one entry per requested id, or every reached node of "
        "target_type or within max_hops; at least one of the three bounds is required."),
    method_kw<&kg_shortest_path_lengths_batch>(
        "shortest_path_lengths_batch",
        "shortest_path_lengths_batch($self, node_type, pairs, connection_types=None, "
        "via_types=None, direction=None, timeout_ms=None)\n--\n\n"
        "One hop count (or None) per (source id, target id) tuple, both ids of node_type."),
};

const MethodBlock kAlgorithmPathBlock{kAlgorithmPathMethods, {}, {}};

}  // namespace

// Nothing else here refers to the block, so this registration is what puts the methods on
// KnowledgeGraph. KgAlgorithms sets the priority it is submitted with.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kAlgorithmPathBlock,
                           block_priority(BlockOrder::KgAlgorithms))

}  // namespace tovlex::py
