// The centrality and community block of KnowledgeGraph: pagerank, degree, closeness and
// betweenness scores as a ResultView or a DataFrame, and label propagation and Louvain
// partitions as dicts; and the selection's degrees() and expand(hops).
//
// The centralities and the community methods run with the interpreter lock released and stop at
// Ctrl-C and at their deadline as the Cypher forms do (algorithm_run.h). Every method holds a
// shared borrow of the handle for the whole call.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/algorithms/centrality.h"
#include "engine/algorithms/community.h"
#include "engine/selection/selection.h"
#include "engine/selection/selection_expansion.h"
#include "engine/selection/title_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/datatypes/node_fields_py.h"
#include "python/datatypes/py_out.h"
#include "python/error_py.h"
#include "python/graph/pyapi/algorithm_run.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/node_key_choice.h"
#include "python/graph/pyapi/work_aside.h"
#include "python/results/result_frame.h"
#include "python/results/result_view.h"

namespace tovlex::py {

namespace {

using graph_algorithms::ScoredNode;
using graph_algorithms::SearchLimits;

// The centralities take one name, a sequence of names, or nothing; an empty sequence is nothing.
std::optional<std::vector<std::string>> extract_connection_types(PyObject* obj) {
  if (is_absent(obj)) return std::nullopt;
  const char* text = "connection_types must be a string or list of strings";
  if (PyUnicode_Check(obj)) return std::vector<std::string>{arg_str(obj, "connection_types")};
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) throw EngineError::invalid_argument(text);
  std::vector<std::string> names;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(obj, i);
    if (!PyUnicode_Check(item)) throw EngineError::invalid_argument(text);
    names.push_back(arg_str(item, "connection_types"));
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<bool> centrality_opt_bool(PyObject* obj, const char* param) {
  if (is_absent(obj)) return std::nullopt;
  return arg_bool(obj, param);
}

std::optional<double> centrality_opt_f64(PyObject* obj, const char* param) {
  if (is_absent(obj)) return std::nullopt;
  return arg_f64(obj, param);
}

// The rows of the scores from the top, (type, title, id, score) with titles as text (the empty
// string for a title that is not a string) for a DataFrame. Reads `limits` as it goes.
std::vector<ResultValues> centrality_rows(const DirGraph& graph,
                                          const std::vector<ScoredNode>& scores,
                                          std::optional<std::uint64_t> top_k, bool to_df,
                                          const SearchLimits& limits) {
  std::vector<ResultValues> rows;
  graph_algorithms::ReaderRegistration reader(graph);
  graph_algorithms::WorkMeter meter(limits);
  const std::size_t take =
      top_k ? static_cast<std::size_t>(std::min<std::uint64_t>(*top_k, scores.size()))
            : scores.size();
  rows.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    meter.check(1);
    std::optional<NodeView> view = graph.backend.node_view(scores[i].node);
    if (!view) continue;  // a vanished node still counts against top_k
    ResultValues row;
    row.reserve(4);
    row.push_back(Value::string(graph.interner.resolve(view->record->node_type)));
    const Value title = view->title();
    row.push_back(to_df ? Value::string(title_or_empty(title)) : title);
    row.push_back(view->id());
    row.push_back(Value::float64(scores[i].score));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Runs `compute` on the graph with the interpreter lock released and Ctrl-C wired to it, and
// lays out its scores from the top as a ResultView of (type, title, id, score), or as a
// DataFrame; the deadline and Ctrl-C hold for the rows too. A stop is raised as the Cypher form
// raises it (algorithm_run.h).
template <typename Fn>
PyRef centrality_method(PyObject* self, const SearchLimits& limits,
                        std::optional<std::uint64_t> top_k, bool to_df, Fn compute) {
  Arc<DirGraph> graph = handle_of(self).graph;
  std::vector<ResultValues> rows = run_algorithm(
      limits, [&] { return centrality_rows(*graph, compute(*graph), top_k, to_df, limits); });
  std::vector<std::string> columns{"type", "title", "id", "score"};
  if (to_df) return rows_to_dataframe(columns, rows);
  return ResultView::into_py(ResultView::from_rows(std::move(columns), std::move(rows)));
}

constexpr const char* kPagerankParams[] = {"damping_factor", "max_iterations", "tolerance",
                                           "connection_types", "top_k", "timeout_ms", "to_df"};
constexpr FunctionDescription kPagerankDesc{"KnowledgeGraph", "pagerank", kPagerankParams, 0, 0};

PyRef kg_pagerank(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[7] = {};
  extract_arguments(kPagerankDesc, call, argv);
  centrality::PageRankOptions options;
  options.damping_factor = centrality_opt_f64(argv[0], "damping_factor").value_or(0.85);
  options.max_iterations = opt_u64(argv[1], "max_iterations").value_or(100);
  options.tolerance = centrality_opt_f64(argv[2], "tolerance").value_or(1e-6);
  const std::optional<std::uint64_t> top_k = opt_u64(argv[4], "top_k");
  const std::optional<std::uint64_t> timeout = opt_u64(argv[5], "timeout_ms");
  const bool to_df = centrality_opt_bool(argv[6], "to_df").value_or(false);
  options.connection_types = extract_connection_types(argv[3]);
  options.limits = algorithm_limits(timeout);
  if (const auto refusal = graph_algorithms::damping_factor_refusal(options.damping_factor)) {
    throw_value_error(*refusal);
  }
  warn_algorithm_arguments(*handle_of(self).graph, "pagerank", options.connection_types);
  return centrality_method(self, options.limits, top_k, to_df,
                           [&](const DirGraph& g) { return centrality::pagerank(g, options); });
}

constexpr const char* kDegreeParams[] = {"normalized", "connection_types", "top_k", "timeout_ms",
                                         "to_df"};
constexpr FunctionDescription kDegreeDesc{"KnowledgeGraph", "degree_centrality", kDegreeParams, 0,
                                          0};

PyRef kg_degree_centrality(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[5] = {};
  extract_arguments(kDegreeDesc, call, argv);
  centrality::DegreeOptions options;
  options.normalized = centrality_opt_bool(argv[0], "normalized").value_or(true);
  const std::optional<std::uint64_t> top_k = opt_u64(argv[2], "top_k");
  const std::optional<std::uint64_t> timeout = opt_u64(argv[3], "timeout_ms");
  const bool to_df = centrality_opt_bool(argv[4], "to_df").value_or(false);
  options.connection_types = extract_connection_types(argv[1]);
  options.limits = algorithm_limits(timeout);
  warn_algorithm_arguments(*handle_of(self).graph, "degree_centrality", options.connection_types);
  return centrality_method(self, options.limits, top_k, to_df, [&](const DirGraph& g) {
    return centrality::degree_centrality(g, options);
  });
}

constexpr const char* kPathCentralityParams[] = {"normalized", "sample_size", "connection_types",
                                                 "top_k",      "timeout_ms",  "to_df"};
constexpr FunctionDescription kClosenessDesc{"KnowledgeGraph", "closeness_centrality",
                                             kPathCentralityParams, 0, 0};
constexpr FunctionDescription kBetweennessDesc{"KnowledgeGraph", "betweenness_centrality",
                                               kPathCentralityParams, 0, 0};

template <bool kBetweenness>
PyRef kg_path_centrality(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[6] = {};
  extract_arguments(kBetweenness ? kBetweennessDesc : kClosenessDesc, call, argv);
  centrality::PathCentralityOptions options;
  options.normalized = centrality_opt_bool(argv[0], "normalized").value_or(true);
  options.sample_size = opt_u64(argv[1], "sample_size");
  const std::optional<std::uint64_t> top_k = opt_u64(argv[3], "top_k");
  const std::optional<std::uint64_t> timeout = opt_u64(argv[4], "timeout_ms");
  const bool to_df = centrality_opt_bool(argv[5], "to_df").value_or(false);
  options.connection_types = extract_connection_types(argv[2]);
  options.limits = algorithm_limits(timeout);
  warn_algorithm_arguments(*handle_of(self).graph,
                           kBetweenness ? "betweenness_centrality" : "closeness_centrality",
                           options.connection_types);
  return centrality_method(self, options.limits, top_k, to_df, [&](const DirGraph& g) {
    return kBetweenness ? centrality::betweenness_centrality(g, options)
                        : centrality::closeness_centrality(g, options);
  });
}

// {"communities": {number: [member dicts]}, "modularity": float, "num_communities": int}.
// Reads `limits` as it goes, so the deadline and Ctrl-C hold for the answer's rows too.
PyRef communities_to_py(const DirGraph& graph, const community::CommunityResult& result,
                        const SearchLimits& limits) {
  graph_algorithms::ReaderRegistration reader(graph);
  graph_algorithms::WorkMeter meter(limits);
  PyRef communities = checked(PyDict_New());
  for (const auto& [node, number] : result.assignments) {
    meter.check(1);
    std::optional<NodeView> view = graph.backend.node_view(node);
    if (!view) continue;
    PyRef member = checked(PyDict_New());
    dict_set(member.get(), "type", make_str(graph.interner.resolve(view->record->node_type)));
    dict_set(member.get(), "title", make_str(title_or_empty(view->title())));
    dict_set(member.get(), "id", value_to_py(view->id()));
    PyRef key = py_u64(number);
    PyObject* members = PyDict_GetItemWithError(communities.get(), key.get());
    if (members == nullptr) {
      if (PyErr_Occurred() != nullptr) throw_pending();
      PyRef fresh = checked(PyList_New(0));
      if (PyDict_SetItem(communities.get(), key.get(), fresh.get()) < 0) throw_pending();
      members = fresh.get();
    }
    if (PyList_Append(members, member.get()) < 0) throw_pending();
  }
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "communities", communities);
  dict_set(dict.get(), "modularity", checked(PyFloat_FromDouble(result.modularity)));
  dict_set(dict.get(), "num_communities", py_u64(result.num_communities));
  return dict;
}

std::optional<std::vector<std::string>> community_opt_str_list(PyObject* obj) {
  if (is_absent(obj)) return std::nullopt;
  return arg_str_list(obj, "connection_types");
}

constexpr const char* kLabelPropagationParams[] = {"max_iterations", "connection_types",
                                                   "timeout_ms"};
constexpr FunctionDescription kLabelPropagationDesc{"KnowledgeGraph", "label_propagation",
                                                    kLabelPropagationParams, 0, 0};

PyRef kg_label_propagation(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[3] = {};
  extract_arguments(kLabelPropagationDesc, call, argv);
  const std::uint64_t max_iterations = opt_u64(argv[0], "max_iterations").value_or(100);
  const std::optional<std::vector<std::string>> types = community_opt_str_list(argv[1]);
  const std::optional<std::uint64_t> timeout = opt_u64(argv[2], "timeout_ms");
  const SearchLimits limits = algorithm_limits(timeout);
  const DirGraph& graph = *handle_of(self).graph;
  warn_algorithm_arguments(graph, "label_propagation", types);
  const community::CommunityResult result = run_algorithm(limits, [&] {
    return community::label_propagation(graph, types, max_iterations, nullptr, limits);
  });
  return convert_algorithm_answer(limits, [&] { return communities_to_py(graph, result, limits); });
}

constexpr const char* kLouvainParams[] = {"weight_property", "resolution", "connection_types",
                                          "timeout_ms"};
constexpr FunctionDescription kLouvainDesc{"KnowledgeGraph", "louvain_communities", kLouvainParams,
                                           0, 0};

PyRef kg_louvain_communities(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[4] = {};
  extract_arguments(kLouvainDesc, call, argv);
  community::CommunityParams params;
  params.weight_property = opt_str(argv[0], "weight_property");
  params.resolution = centrality_opt_f64(argv[1], "resolution").value_or(1.0);
  params.connection_types = community_opt_str_list(argv[2]);
  const std::optional<std::uint64_t> timeout = opt_u64(argv[3], "timeout_ms");
  params.limits = algorithm_limits(timeout);
  const DirGraph& graph = *handle_of(self).graph;
  warn_algorithm_arguments(graph, "louvain_communities", params.connection_types,
                           params.weight_property);
  const community::CommunityResult result =
      run_algorithm(params.limits, [&] { return community::louvain(graph, params); });
  warn_unusable_weights("louvain_communities", params.weight_property, result.left_out_weights);
  return convert_algorithm_answer(
      params.limits, [&] { return communities_to_py(graph, result, params.limits); });
}

// degrees(): title (display text for a title that is not a string) to the number of the node's
// relationships, for every node of the current level; a title met twice is refused.
PyRef kg_degrees(PyObject* self) {
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  const DirGraph& graph = *handle.graph;
  const SelectionLevel* level = handle.selection->current_level();
  if (level == nullptr) return checked(PyDict_New());
  std::vector<const std::vector<std::uint32_t>*> groups;
  std::uint64_t selected = 0;
  for (const auto* group : level->ordered_groups()) {
    groups.push_back(&group->second);
    selected += group->second.size();
  }
  // Sized for every selected node up front.
  PyRef result = checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(selected)));
  graph_algorithms::ReaderRegistration reader(graph);
  // A node's key: its title, or the display text of a title that is not a string; none for a
  // node without a record. Titles are read through the node's view (the reader registration
  // keeps a disk graph's records in place); a text title is copied once, into its str, and a
  // Null title gives the empty text.
  auto node_key = [&graph](std::uint32_t node) -> PyRef {
    const std::optional<NodeView> view = graph.backend.node_view(node);
    if (!view) return PyRef();
    const StrCell cell = node_title_cell(*view);
    if (cell.is_string()) return make_str(cell.view());
    const ValueRef title = view->title_ref();
    return make_str(title_or_display_text(title ? *title : Value::null()));
  };
  // One hash of the key: a title met before leaves the dict's size unchanged.
  auto store = [&result](const PyRef& key, std::uint64_t degree) {
    const Py_ssize_t before = PyDict_GET_SIZE(result.get());
    PyRef value = py_u64(degree);
    if (PyDict_SetDefault(result.get(), key.get(), value.get()) == nullptr) throw_pending();
    if (PyDict_GET_SIZE(result.get()) == before) {
      raise_node_key_choice(kDegreesKeyContext, key.get());
    }
  };
  // A small selection is counted node by node, in group order.
  if (selected * 8 < graph.node_bound()) {
    for (const std::vector<std::uint32_t>* group : groups) {
      for (const std::uint32_t node : *group) {
        PyRef key = node_key(node);
        if (!key) continue;
        std::uint64_t degree = 0;
        for (const Direction d : {Direction::Outgoing, Direction::Incoming}) {
          NeighborCursor peers = graph.backend.neighbors_directed(node, d);
          while (peers.next()) ++degree;
        }
        store(key, degree);
      }
    }
    return result;
  }
  // A large one is counted in one pass over every relationship on the query pool (both ends
  // count, so a self-loop counts twice, as it does node by node). Over an in-memory graph the
  // pass runs on a thread of its own while this one reads every selected node's title text in
  // place and finds the hash its str will have; each key is then made and stored at once, while
  // it is still in cache.
  auto count_ends = [&graph] {
    centrality::DegreeOptions options;
    options.normalized = false;
    return centrality::edge_end_counts(graph, options);
  };
  // How a key read ahead is made: not at all (no record), from its text, or through node_key (a
  // title that is not text held in place).
  enum class KeyFrom : std::uint8_t { None, Text, Node };
  struct AheadKey {
    KeyText text;
    KeyFrom from;
  };
  std::vector<std::uint64_t> counts;
  std::vector<AheadKey> ahead;
  const bool read_ahead = graph.backend.as_memory() != nullptr;
  if (read_ahead) {
    WorkAside<std::vector<std::uint64_t>> counting(count_ends);
    ahead.reserve(selected);
    for (const std::vector<std::uint32_t>* group : groups) {
      for (const std::uint32_t node : *group) {
        const std::optional<NodeView> view = graph.backend.node_view(node);
        if (!view) {
          ahead.push_back({KeyText{}, KeyFrom::None});
          continue;
        }
        // A borrowed cell stays in place: the graph is not written during the call.
        const StrCell cell = node_title_cell(*view);
        if (cell.kind() == StrCell::Kind::Borrowed) {
          ahead.push_back({key_text(cell.view()), KeyFrom::Text});
        } else {
          ahead.push_back({KeyText{}, KeyFrom::Node});
        }
      }
    }
    counts = counting.get();
  } else {
    counts = count_ends();
  }
  std::size_t at = 0;
  // The new keys are made with their memory fetched ahead (see RegionWarmer).
  RegionWarmer warmer;
  for (const std::vector<std::uint32_t>* group : groups) {
    for (const std::uint32_t node : *group) {
      PyRef key;
      if (read_ahead) {
        const AheadKey& next = ahead[at++];
        if (next.from == KeyFrom::None) continue;
        key = next.from == KeyFrom::Text ? key_text_to_str(next.text) : node_key(node);
      } else {
        key = node_key(node);
      }
      if (key) warmer.note(key.get());
      if (key) store(key, node < counts.size() ? counts[node] : 0);
    }
  }
  return result;
}

// expand(hops=None): a new handle whose current level is one root group holding the level's
// nodes and every node within `hops` hops of them (1 when None), over relationships of every
// type in either direction. The handle it was called on keeps its selection.
constexpr const char* kExpandParams[] = {"hops"};
constexpr FunctionDescription kExpandDesc{"KnowledgeGraph", "expand", kExpandParams, 0, 0};

PyRef kg_expand(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kExpandDesc, call, argv);
  const std::uint64_t hops = opt_u64(argv[0], "hops").value_or(1);
  SharedBorrow borrow(self);
  KnowledgeGraphHandle result = with_selection(handle_of(self));
  CurrentSelection& selection = result.selection.make_mut();
  const SelectionLevel* before = selection.current_level();
  const std::uint64_t input_count = before == nullptr ? 0 : before->node_count();
  expand_selection(*result.graph, selection, hops);
  selection.execution_plan.push_back(
      PlanStep{selection.current_level()->node_count(), "EXPAND", std::nullopt, input_count});
  return knowledge_graph_into_py(std::move(result));
}

const PyMethodDef kCentralityMethods[] = {
    method_kw<&kg_expand>("expand",
                          "expand($self, hops=None)\n--\n\n"
                          "Expand the current selection by N hops."),
    method_noargs<&kg_degrees>(
        "degrees",
        "degrees($self)\n--\n\n"
        "Get the degree (number of connections) for nodes in the current selection."),
    method_kw<&kg_pagerank>(
        "pagerank",
        "pagerank($self, damping_factor=None, max_iterations=None, tolerance=None, "
        "connection_types=None, top_k=None, timeout_ms=None, to_df=None)\n--\n\n"
        "PageRank of every node, highest first, as a ResultView of type, title, id and score "
        "(a DataFrame with to_df=True)."),
    method_kw<&kg_degree_centrality>(
        "degree_centrality",
        "degree_centrality($self, normalized=None, connection_types=None, top_k=None, "
        "timeout_ms=None, to_df=None)\n--\n\n"
        "Degree centrality of every node, highest first."),
    method_kw<&kg_path_centrality<false>>(
        "closeness_centrality",
        "closeness_centrality($self, normalized=None, sample_size=None, connection_types=None, "
        "top_k=None, timeout_ms=None, to_df=None)\n--\n\n"
        "Closeness centrality of every node, highest first."),
    method_kw<&kg_path_centrality<true>>(
        "betweenness_centrality",
        "betweenness_centrality($self, normalized=None, sample_size=None, "
        "connection_types=None, top_k=None, timeout_ms=None, to_df=None)\n--\n\n"
        "Betweenness centrality of every node, highest first."),
    method_kw<&kg_label_propagation>(
        "label_propagation",
        "label_propagation($self, max_iterations=None, connection_types=None, "
        "timeout_ms=None)\n--\n\n"
        "Communities by label propagation: {\"communities\", \"modularity\", "
        "\"num_communities\"}."),
    method_kw<&kg_louvain_communities>(
        "louvain_communities",
        "louvain_communities($self, weight_property=None, resolution=None, "
        "connection_types=None, timeout_ms=None)\n--\n\n"
        "Communities by the Louvain method: {\"communities\", \"modularity\", "
        "\"num_communities\"}. A relationship whose weight is NaN or infinite is left out, "
        "with a UserWarning that counts them."),
};

const MethodBlock kCentralityBlock{kCentralityMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kCentralityBlock,
                           block_priority(BlockOrder::KgAlgorithms))

}  // namespace tovlex::py
