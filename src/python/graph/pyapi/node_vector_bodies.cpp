// KnowledgeGraph's node vector writes, searches and index methods.
//
// Writes run the handle's write guard and the write prologue, change one store of the writable
// graph, and are logged; a refusal before the store changes leaves the graph as it was. Searches
// and index builds run without the interpreter lock, on references taken before it is released.
#include "python/graph/pyapi/node_vector_bodies.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/algorithms/vector/node_embedding_writes.h"
#include "engine/algorithms/vector/skipped_keys.h"
#include "engine/datatypes/format.h"
#include "engine/algorithms/vector/node_vector_search.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_lookup.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/mutation/write_prologue.h"
#include "engine/graph/schema/engine_row_keys.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/errors.h"
#include "python/error_py.h"
#include "python/binding/float_lists.h"
#include "python/binding/gil.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/py_out.h"
#include "python/graph/pyapi/embedder_adapter.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/vector_helpers.h"
#include "python/graph/pyapi/interruptible_build.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex::py {

namespace {

// Shared by the writes and the searches, so both refuse an unknown metric in the same words.
constexpr const char* kNodeVecUnknownMetric =
    "Unknown metric '{}'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'.";

bool node_vec_type_exists(const DirGraph& g, const std::string& type) {
  return g.nodes_of_type(type).has_value();
}

// Whether the nodes of the type carry the text column (the check that catches a store name
// given where the text column belongs).
bool node_vec_column_known(const DirGraph& g, const std::string& type, const std::string& column) {
  // check_text_column answers with a value when it objects to the column. Only whether it objected
  // is used here; the caller words its own refusal.
  return !check_text_column(g, type, column).has_value();
}

// One entry of the caller's dict, converted out of Python but with its id not yet looked up.
struct NodeVecPair {
  Value id;
  std::vector<float> vector;
};

// The outcome of looking up every given pair: `pairs` holds node indexes with their vectors, in
// dict order. Each given key is either in `pairs` or counted in `skipped`, so the two add up to
// the number given. `dimension` is 0 exactly when no vector was kept or the kept ones are empty.
struct ResolvedNodeVectors {
  std::vector<std::pair<std::uint32_t, std::vector<float>>> pairs;
  std::uint64_t dimension = 0;
  std::uint64_t skipped = 0;
  // The keys skipped, as the warning names them.
  SkippedKeys skipped_keys;
};

// The UserWarning of a write that skipped keys naming no node: the count, a sample key, and
// whether they would match under the type's id kind.
void warn_skipped_keys(std::string_view method, const std::string& type, const std::string& column,
                       std::uint64_t given, const ResolvedNodeVectors& r) {
  if (r.skipped == 0) return;
  const std::string text = skipped_keys_warning(
      fmt::format("{}('{}', '{}')", method, type, column), type, given, r.skipped_keys);
  // Under a warnings filter that turns warnings into errors, PyErr_WarnEx returns -1 and the write
  // ends here. Both writes therefore call this before they touch a store.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
}

// Copies the whole dict into C++ values before any id is looked up, so the later steps hold no
// reference into the caller's dict. One `cache` serves all vectors of the call.
std::vector<NodeVecPair> node_vec_read_dict(PyObject* dict) {
  std::vector<NodeVecPair> out;
  VectorReadCache cache;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  const Py_ssize_t size = PyDict_Size(dict);
  out.reserve(static_cast<std::size_t>(size));
  while (PyDict_Next(dict, &pos, &key, &value)) {
    out.push_back({py_to_value(key), numpy_vector_to_f32(value, cache)});
    // PyDict_Next may not go on over a dict that gained or lost keys, and converting an entry can
    // run Python code, so the size is compared after each one.
    if (PyDict_Size(dict) != size) throw_error(PyExc_RuntimeError, "dictionary changed size during iteration");
  }
  return out;
}

// The (node, vector) pairs to store, or the refusal.
std::variant<ResolvedNodeVectors, std::string> resolve_node_vectors(
    const DirGraph& g, const std::string& type, const std::string& column,
    std::optional<std::uint64_t> store_dimension, const std::vector<NodeVecPair>& pairs) {
  // The type is checked even for an empty dict, but the column only when there is something to
  // store: `{}` for a known type passes with any column name and resolves to no pairs.
  if (!node_vec_type_exists(g, type)) {
    return missing_node_type_text(g, type, "does not exist in the graph");
  }
  if (!pairs.empty() && !node_vec_column_known(g, type, column)) {
    return fmt::format(
        "Source column '{}' not found on any '{}' node. set_embeddings() expects the text column "
        "name (e.g. 'summary'), not the embedding store name.",
        column, type);
  }
  ResolvedNodeVectors out;
  std::optional<std::uint64_t> expected = store_dimension;
  for (const NodeVecPair& p : pairs) {
    // Coordinates are checked before the id is looked up, so one NaN or infinity refuses the whole
    // write even when its key names no node.
    for (std::size_t i = 0; i < p.vector.size(); ++i) {
      if (!std::isfinite(p.vector[i])) {
        return fmt::format("Invalid embedding: vector coordinate {} must be finite (got {})", i,
                           format_float32_shortest(p.vector[i]));
      }
    }
    // An unknown id is skipped, not refused, and before its length is compared. With no store, the
    // entries 1: two floats, 99 (no such node): three floats, 2: two floats give two pairs,
    // dimension 2 and skipped 1.
    std::optional<std::uint32_t> node = g.lookup_by_id(type, p.id);
    if (!node) {
      ++out.skipped;
      out.skipped_keys.note(g, type, p.id);
      continue;
    }
    // Without a store dimension, the first vector whose id resolves sets the length that all later
    // ones must have.
    if (!expected) expected = p.vector.size();
    if (p.vector.size() != *expected) {
      // The two texts tell the caller which side to look at: the vectors disagree with the
      // existing store, or with each other.
      if (store_dimension) {
        return fmt::format("Inconsistent embedding dimension: store has {} but got {}", *expected,
                           p.vector.size());
      }
      return fmt::format("Inconsistent embedding dimensions: expected {} but got {}", *expected,
                         p.vector.size());
    }
    out.pairs.emplace_back(*node, p.vector);
  }
  // `expected` is sure to hold a value once a pair has been kept; with none it may still be empty,
  // hence the test first.
  out.dimension = out.pairs.empty() ? 0 : *expected;
  return out;
}

// A store's declared metric decides every later default-metric search and index build, so a
// name no metric has is refused before anything is written.
std::optional<std::string> node_vec_metric_arg(PyObject* obj) {
  // An absent metric stays nullopt and is passed on as such; only a given name is checked.
  std::optional<std::string> metric = opt_str(obj, "metric");
  if (metric && !metric_kind_from_name(*metric)) {
    throw_value_error(fmt::format(kNodeVecUnknownMetric, *metric));
  }
  return metric;
}

struct NodeVecWriteArgs {
  std::string type;
  std::string column;
  std::vector<NodeVecPair> pairs;
  std::optional<std::string> metric;
};

constexpr const char* kNodeVecWriteParams[] = {"node_type", "text_column", "embeddings", "metric"};
constexpr FunctionDescription kSetNodeVecDesc{"KnowledgeGraph", "set_node_embeddings",
                                              kNodeVecWriteParams, 0, 3};
constexpr FunctionDescription kAddNodeVecDesc{"KnowledgeGraph", "add_node_embeddings",
                                              kNodeVecWriteParams, 0, 3};

// Reads the arguments that set_node_embeddings and add_node_embeddings share. The metric is
// checked before the dict is read, so a bad name is refused without converting any vector. `argv`
// starts out null, so a parameter the call leaves out can be told apart.
NodeVecWriteArgs node_vec_write_args(const FunctionDescription& desc, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(desc, call, argv);
  NodeVecWriteArgs a;
  a.type = arg_str(argv[0], "node_type");
  a.column = arg_str(argv[1], "text_column");
  PyObject* dict = arg_dict(argv[2], "embeddings");
  a.metric = node_vec_metric_arg(argv[3]);
  a.pairs = node_vec_read_dict(dict);
  return a;
}

// The dict both writes return; add_node_embeddings adds its `store_created` entry to it.
PyRef node_vec_store_report(std::uint64_t stored, std::uint64_t dimension, std::uint64_t skipped) {
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "embeddings_stored", py_u64(stored));
  dict_set(dict.get(), "dimension", py_u64(dimension));
  dict_set(dict.get(), "skipped", py_u64(skipped));
  return dict;
}

}  // namespace

// The nodes a write gave vectors to, for the log.
static std::vector<std::uint32_t> node_vec_written(const ResolvedNodeVectors& r) {
  std::vector<std::uint32_t> nodes;
  nodes.reserve(r.pairs.size());
  for (const auto& pair : r.pairs) nodes.push_back(static_cast<std::uint32_t>(pair.first));
  return nodes;
}

// Builds a new store on the side and installs it under the column's store name. The resolver gets
// nullopt as the store dimension, so the new vectors need only agree with each other, not with the
// length used by an earlier store. The metric likewise comes from this call alone.
PyRef kg_set_node_embeddings(PyObject* self, const FastArgs& call) {
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  NodeVecWriteArgs a = node_vec_write_args(kSetNodeVecDesc, call);
  // The arguments are read first, so a wrong type or metric is refused before the graph is
  // prepared. Ids are then resolved against the same writable graph that receives the store, which
  // keeps the node indexes valid for it.
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  auto resolved = resolve_node_vectors(graph, a.type, a.column, std::nullopt, a.pairs);
  if (auto* refusal = std::get_if<std::string>(&resolved)) throw_value_error(*refusal);
  ResolvedNodeVectors& r = std::get<ResolvedNodeVectors>(resolved);
  warn_skipped_keys("set_node_embeddings", a.type, a.column, a.pairs.size(), r);
  // With an empty dict, or no id that resolves, nothing is installed, counted or logged, and a
  // store already there stays as it is.
  if (r.pairs.empty()) return node_vec_store_report(0, 0, r.skipped);
  Arc<EmbeddingStore> store = make_arc<EmbeddingStore>(r.dimension, a.metric);
  // The store is filled before it is installed, while this Arc is its only holder, so the graph
  // never shows a half-filled one.
  for (const auto& [node, vector] : r.pairs) store.get_mut()->upsert(node, vector);
  // Read now because the next statement moves `store` away.
  const std::uint64_t stored = store->slot_count();
  install_node_store(graph, a.type, embedding_store_name(a.column), std::move(store));
  ++graph.change_counter;
  // The change is recorded before run_logged_write, as in the other writes here that change
  // something.
  record_node_embedding_change(graph, a.type, a.column, 0, node_vec_written(r));
  run_logged_write(handle);
  return node_vec_store_report(stored, r.dimension, r.skipped);
}

// Merges vectors into the column's store, creating it if there is none. Unlike
// set_node_embeddings, it passes an existing store's dimension to the resolver: a store of
// dimension 3 refuses a vector of 4 for a known node before anything is written.
PyRef kg_add_node_embeddings(PyObject* self, const FastArgs& call) {
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  NodeVecWriteArgs a = node_vec_write_args(kAddNodeVecDesc, call);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  // Used only for the dimension and to tell whether a store exists. The writing below goes through
  // a pointer fetched afresh, not through this one.
  const EmbeddingStore* existing = node_store(graph, a.type, a.column);
  std::optional<std::uint64_t> dimension;
  if (existing != nullptr) dimension = existing->dimension();
  auto resolved = resolve_node_vectors(graph, a.type, a.column, dimension, a.pairs);
  if (auto* refusal = std::get_if<std::string>(&resolved)) throw_value_error(*refusal);
  ResolvedNodeVectors& r = std::get<ResolvedNodeVectors>(resolved);
  warn_skipped_keys("add_node_embeddings", a.type, a.column, a.pairs.size(), r);
  auto report = [&](std::uint64_t stored, std::uint64_t dim, bool created) {
    PyRef dict = node_vec_store_report(stored, dim, r.skipped);
    dict_set(dict.get(), "store_created", py_bool(created));
    return dict;
  };
  // Nothing resolved: no store is created, and the change counter and the log are left alone.
  if (r.pairs.empty()) return report(0, 0, false);
  const bool created = existing == nullptr;
  EmbeddingStore* store = nullptr;
  // The call's metric goes into a store made here; an existing store is not given it.
  if (created) {
    install_node_store(graph, a.type, embedding_store_name(a.column),
                       make_arc<EmbeddingStore>(r.dimension, a.metric));
  }
  // Fetched after the possible install, so the same lookup serves both the new and the existing
  // store.
  store = node_store_mut(graph, a.type, a.column);
  for (const auto& [node, vector] : r.pairs) {
    store->upsert(node, vector);
    // The vector no longer comes from the node's text.
    store->forget_text_hash(node);
  }
  // Once the caller's own vectors are mixed in, a single model name no longer speaks for the whole
  // store. A store created above has had no model set.
  if (!created) store->set_model(std::nullopt);
  ++graph.change_counter;
  record_node_embedding_change(graph, a.type, a.column, 1, node_vec_written(r));
  // This is the size of the whole store, not the number added: 5 vectors plus 2 for other nodes
  // reports 7. Both figures are read before run_logged_write, so the report does not depend on
  // `store` afterwards.
  const std::uint64_t stored = store->slot_count();
  const std::uint64_t dim = store->dimension();
  run_logged_write(handle);
  return report(stored, dim, created);
}

constexpr const char* kNodeVecTypeColumn[] = {"node_type", "text_column"};
constexpr FunctionDescription kRemoveNodeVecDesc{"KnowledgeGraph", "remove_node_embeddings",
                                                 kNodeVecTypeColumn, 0, 2};
constexpr FunctionDescription kDropNodeIndexDesc{"KnowledgeGraph", "drop_node_vector_index",
                                                 kNodeVecTypeColumn, 0, 2};
constexpr FunctionDescription kRefreshNodeIndexDesc{"KnowledgeGraph", "refresh_node_vector_index",
                                                    kNodeVecTypeColumn, 0, 2};

// Erases the column's store from the registry. The entry is keyed by the type and the store name
// derived from the column, so the column has to go through embedding_store_name here, while
// node_store takes it as given.
PyRef kg_remove_node_embeddings(PyObject* self, const FastArgs& call) {
  ExclusiveBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kRemoveNodeVecDesc, call, argv);
  const std::string type = arg_str(argv[0], "node_type");
  const std::string column = arg_str(argv[1], "text_column");
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  // Checked on the handle's current graph, so a column without a store is refused before the graph
  // is prepared for writing.
  if (node_store(*handle.graph, type, column) == nullptr) {
    throw_value_error(missing_embedding_store_error(*handle.graph, EmbeddingKind::Node, type,
                                                    column, LookupContext::Python));
  }
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  embedding_registry(graph, EmbeddingKind::Node)
      .erase(EmbeddingRegistryKey{type, embedding_store_name(column)});
  ++graph.change_counter;
  record_node_embedding_change(graph, type, column, 2, {});
  run_logged_write(handle);
  return PyRef::borrow(Py_None);
}

PyRef kg_drop_node_vector_index(PyObject* self, const FastArgs& call) {
  ExclusiveBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kDropNodeIndexDesc, call, argv);
  const std::string type = arg_str(argv[0], "node_type");
  const std::string column = arg_str(argv[1], "text_column");
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  const bool dropped = drop_node_hnsw(graph, type, column);
  // Having no index to drop is not an error: the method returns False, and no index change is
  // recorded.
  if (dropped)
    record_node_vector_index(graph, type, column, false, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt);
  run_logged_write(handle);
  return py_bool(dropped);
}

// Takes only a shared borrow and skips the write guard, so a read-only handle may call it too.
PyRef kg_refresh_node_vector_index(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kRefreshNodeIndexDesc, call, argv);
  const std::string type = arg_str(argv[0], "node_type");
  const std::string column = arg_str(argv[1], "text_column");
  const KnowledgeGraphHandle& handle = handle_of(self);
  // A read-only handle with both a store and an index gets 0 with no refresh attempted. If either
  // is absent the call goes on, so that refresh_node_vector_index can answer with its own refusal.
  if (handle.read_only() && node_store(*handle.graph, type, column) != nullptr &&
      has_node_vector_index(*handle.graph, type, column)) {
    return py_u64(0);
  }
  // This reference keeps the graph alive while other Python threads run.
  Arc<DirGraph> graph = handle.graph;
  std::variant<std::uint64_t, std::string> done;
  {
    // The inner scope ends before the result is looked at: raising an error or making a Python int
    // needs the interpreter lock back. `done` is declared outside so that it outlives the scope.
    AllowThreads unlocked;
    done = refresh_node_vector_index(*graph, type, column, LookupContext::Python);
  }
  if (auto* refusal = std::get_if<std::string>(&done)) throw_value_error(*refusal);
  return py_u64(std::get<std::uint64_t>(done));
}

// The order from `m` on matters: index_options_args is handed `argv + 2` and reads the options by
// position.
constexpr const char* kBuildNodeIndexParams[] = {"node_type", "text_column", "m",
                                                 "ef_construction", "ef_search", "metric",
                                                 "auto_refresh_limit"};
constexpr FunctionDescription kBuildNodeIndexDesc{"KnowledgeGraph", "build_node_vector_index",
                                                  kBuildNodeIndexParams, 0, 2};

// Builds the index on the writable graph, then records it and logs the write. A refused build
// throws before the change counter moves or anything is recorded.
PyRef kg_build_node_vector_index(PyObject* self, const FastArgs& call) {
  ExclusiveBorrow borrow(self);
  PyObject* argv[7] = {};
  extract_arguments(kBuildNodeIndexDesc, call, argv);
  const std::string type = arg_str(argv[0], "node_type");
  const std::string column = arg_str(argv[1], "text_column");
  const VectorIndexOptions options = index_options_args(argv + 2);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  std::variant<VectorIndexBuild, std::string> built;
  // The build works on `graph` by reference, under the exclusive borrow that this method holds
  // until it returns.
  built = run_interruptible_build(
      [&] { return build_node_vector_index_entry(graph, type, column, options); });
  if (auto* refusal = std::get_if<std::string>(&built)) throw_value_error(*refusal);
  const VectorIndexBuild& b = std::get<VectorIndexBuild>(built);
  ++graph.change_counter;
  // The metric and `m` are recorded as the build reports them, so values settled during the build
  // are the ones kept; the other three options are recorded as the caller gave them.
  record_node_vector_index(graph, type, column, true, b.metric, b.m, options.ef_construction,
                           options.ef_search, options.auto_refresh_limit);
  run_logged_write(handle);
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "indexed", py_u64(b.indexed));
  dict_set(dict.get(), "metric", make_str(b.metric));
  dict_set(dict.get(), "m", py_u64(b.m));
  return dict;
}

// ---- searches ----

NodeCandidates selection_candidates(const DirGraph& g, const CurrentSelection& selection) {
  // Three cases: a current level with nodes limits the search to them; an applied level that is
  // empty gives no candidates; no level, or an empty one never applied, means the whole graph. The
  // middle case keeps a filter that matched nothing from widening into a search over everything.
  const SelectionLevel* level = selection.current_level();
  if (level != nullptr) {
    std::vector<std::uint32_t> nodes = level->all_nodes();
    if (!nodes.empty()) return NodeCandidates{std::move(nodes), false};
    if (level->applied()) return NodeCandidates{};
  }
  return whole_graph_candidates();
}

namespace {

// The options common to both searches. An absent `metric` or `returning` stays nullopt, which
// differs from a given but empty value.
struct NodeVecSearchOptions {
  std::optional<std::uint64_t> top_k;
  std::optional<std::string> metric;
  bool to_df = false;
  std::optional<std::vector<std::string>> returning;
  bool exact = false;
  // The method the rows' warnings name.
  const char* method = "node_vector_search";
};

// Reads five arguments by position: top_k, metric, to_df, returning, exact. Callers pass `argv +
// 2`, past the two parameters of their own, so both parameter lists must end in this order.
NodeVecSearchOptions node_vec_search_options(PyObject* const* argv) {
  NodeVecSearchOptions o;
  o.top_k = opt_u64(argv[0], "top_k");
  o.metric = opt_str(argv[1], "metric");
  o.to_df = is_absent(argv[2]) ? false : arg_bool(argv[2], "to_df");
  if (!is_absent(argv[3])) {
    // A str is itself a sequence of strings: 'title' would be read as the names t, i, t, l, e, so
    // it is refused outright.
    if (PyUnicode_Check(argv[3])) throw_wrong_type(argv[3], "sequence of str", "returning");
    o.returning = arg_str_list(argv[3], "returning");
  }
  o.exact = is_absent(argv[4]) ? false : arg_bool(argv[4], "exact");
  return o;
}

// Turns the hits into row dicts, in the order of the hits. A first pass gathers the stored
// property names of all hits, since the keys for node type and similarity must be settled before
// the first row is written; a second pass fills the rows.
PyRef node_vec_search_rows(const DirGraph& g, const ScoredNodes& hits,
                           const NodeVecSearchOptions& o) {
  std::optional<std::unordered_set<std::string>> wanted;
  // No `returning` lets every name through, while an empty list leaves just the id and the
  // similarity in each row.
  if (o.returning) wanted.emplace(o.returning->begin(), o.returning->end());
  auto passes = [&](const std::string& name) { return !wanted || wanted->contains(name); };
  // A stored `type` or `score` keeps its key; the node type and the similarity then move to
  // free keys, the same for every row, with one warning each.
  std::vector<std::string> stored;
  for (const auto& [node, score] : hits)
    if (std::optional<NodeView> view = g.backend.node_view(node))
      for (const NamedValue& p : view->named_properties(g.interner))
        if (std::find(stored.begin(), stored.end(), p.name) == stored.end())
          stored.push_back(p.name);  // every name: a free key is free of all of them
  const std::string type_key = engine_row_key("type", stored);
  const std::string score_key = engine_row_key("score", stored);
  auto warn = [](const std::string& text) {
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
  };
  // The node type can be filtered out by `returning`, and then its move is not worth a warning.
  // The similarity is in every row, so its warning has no such condition.
  if (type_key != "type" && passes("type"))
    warn(moved_row_key_warning(o.method, "type", type_key, "the node type"));
  if (score_key != "score")
    warn(moved_row_key_warning(o.method, "score", score_key, "the similarity"));
  // Names a stored property may not write to. If `type` is stored, type_key is some other name,
  // `type` stops being fixed, and the property passes through under its own name.
  auto fixed_key = [&](std::string_view name) {
    return name == "id" || name == "title" || name == type_key || name == score_key;
  };
  // With only fixed keys asked for, no node's properties are read.
  const bool any_property =
      !wanted || std::any_of(wanted->begin(), wanted->end(), [&](const std::string& name) {
        // With returning=['title', 'score'] and no stored `score`, both names are fixed and the
        // properties are left unread. If a hit does store `score`, that name is no longer fixed
        // and reading is turned on.
        return !fixed_key(name) || (name == "type" && type_key != "type");
      });
  PyRef list = checked(PyList_New(0));
  for (const auto& [node, score] : hits) {
    std::optional<NodeView> view = g.backend.node_view(node);
    // A hit whose node has no view gives no row, so there can be fewer rows than hits.
    if (!view) continue;
    PyRef row = checked(PyDict_New());
    dict_set(row.get(), "id", value_to_py(view->id()));
    if (passes("title")) dict_set(row.get(), "title", value_to_py(view->title()));
    // The caller asks for `type` even when the node type is written under a moved key.
    if (passes("type")) {
      std::optional<InternedKey> key = g.backend.node_type_of(node);
      dict_set(row.get(), type_key, make_str(key ? g.interner.resolve(*key) : std::string()));
    }
    // Widened from float to double, so Python shows the float's exact value: a similarity of 0.9f
    // appears as 0.8999999761581421.
    dict_set(row.get(), score_key, checked(PyFloat_FromDouble(static_cast<double>(score))));
    if (any_property) {
      for (const NamedValue& p : view->named_properties(g.interner)) {
        // The id, the title and the engine's keys stay what the search found.
        if (fixed_key(p.name)) continue;
        if (!passes(p.name)) continue;
        dict_set(row.get(), p.name.c_str(), value_to_py(p.value));
      }
    }
    if (PyList_Append(list.get(), row.get()) < 0) throw_pending();
  }
  if (o.to_df) return build_dataframe(list.get());
  return list;
}

// The path both searches share once they have a query vector: check the metric, fill the request,
// search without the interpreter lock, then build the rows with it held.
PyRef node_vec_search_body(PyObject* self, const std::string& column,
                           const std::vector<float>& query, const NodeVecSearchOptions& o) {
  std::optional<MetricKind> metric;
  if (o.metric) {
    metric = metric_kind_from_name(*o.metric);
    if (!metric) throw_value_error(fmt::format(kNodeVecUnknownMetric, *o.metric));
  }
  const KnowledgeGraphHandle& handle = handle_of(self);
  // The graph and the selection are both held by references of this call. The rows are read from
  // the same graph that was searched, so the node indexes in the hits still fit it.
  Arc<DirGraph> graph = handle.graph;
  Arc<CurrentSelection> selection = handle.selection;
  NodeSearchRequest request;
  request.query = query;
  request.store_name = embedding_store_name(column);
  // The default of 10 applies only when top_k is absent; an explicit 0 is passed on as 0.
  request.top_k = o.top_k.value_or(10);
  request.metric = metric;
  request.exact = o.exact;
  // A read-only handle asks the search not to refresh the index.
  request.no_refresh = handle.read_only();
  NodeSearchResult found;
  {
    AllowThreads unlocked;
    // The candidates are worked out in here as well, since that needs only engine data. No Python
    // object may be touched inside this scope.
    found = vector_search_scored(*graph, selection_candidates(*graph, *selection), request);
  }
  if (auto* message = std::get_if<std::string>(&found)) throw_value_error(*message);
  return node_vec_search_rows(*graph, std::get<ScoredNodes>(found), o);
}

constexpr const char* kNodeVecSearchParams[] = {"text_column", "query_vector", "top_k",  "metric",
                                                "to_df",       "returning",    "exact"};
constexpr FunctionDescription kNodeVecSearchDesc{"KnowledgeGraph", "node_vector_search",
                                                 kNodeVecSearchParams, 0, 2};
constexpr const char* kNodeTextSearchParams[] = {"text_column", "query", "top_k", "metric",
                                                 "to_df",       "returning", "exact"};
constexpr FunctionDescription kNodeTextSearchDesc{"KnowledgeGraph", "node_search_text",
                                                  kNodeTextSearchParams, 0, 2};

}  // namespace

// The shared borrow is held through the search and the building of rows, including the part that
// runs without the interpreter lock.
PyRef kg_node_vector_search(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[7] = {};
  extract_arguments(kNodeVecSearchDesc, call, argv);
  const std::string column = arg_str(argv[0], "text_column");
  const std::vector<float> query = query_vector_arg(argv[1]);
  const NodeVecSearchOptions o = node_vec_search_options(argv + 2);
  return node_vec_search_body(self, column, query, o);
}

PyRef kg_node_search_text(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[7] = {};
  extract_arguments(kNodeTextSearchDesc, call, argv);
  const std::string column = arg_str(argv[0], "text_column");
  const std::string text = arg_str(argv[1], "query");
  NodeVecSearchOptions o = node_vec_search_options(argv + 2);
  // Replaces the default so that warnings about moved keys name the method the caller used.
  o.method = "node_search_text";
  // The text is embedded only after all the options have been read, so an argument of the wrong
  // type is refused without running the embedder. From here on the query is an ordinary vector.
  const std::vector<float> query = embed_query_text(handle_of(self).embedder, text);
  return node_vec_search_body(self, column, query, o);
}

}  // namespace tovlex::py
