// KnowledgeGraph: what the graph holds, as plain Python objects: schema(), properties(),
// neighbors_schema(), sample() and indexes(). Every method only reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/connection_stats.h"
#include "engine/graph/schema/index_listing.h"
#include "engine/graph/schema/property_stats.h"
#include "engine/graph/schema/schema_overview.h"
#include "engine/graph/schema/engine_row_keys.h"
#include "engine/selection/selection.h"
#include "engine/selection/selection_retrieval.h"
#include "engine/util/error.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/datatypes/py_out.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/results/result_view.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex::py {

namespace {

// Types above this many nodes are measured on kPropertySampleNodes evenly spaced nodes.
constexpr std::uint64_t kPropertySampleAbove = 200'000;
constexpr std::uint64_t kPropertySampleNodes = 500;
// Used when n is missing or None, both for a named node type and for the current selection.
constexpr std::int64_t kDefaultSampleCount = 5;

// Starts empty and appends, so the list has no unfilled slot at any moment, even if make_str
// throws halfway.
PyRef names_list(const std::vector<std::string>& names) {
  PyRef list = checked(PyList_New(0));
  for (const std::string& n : names) list_append(list.get(), make_str(n));
  return list;
}

// Collects the whole overview as C++ values first and then copies it into new Python objects, so
// later changes to the graph do not show in a dict already returned. Type names become dict keys,
// with the details one level below.
PyRef kg_schema(PyObject* self) {
  SharedBorrow borrow(self);
  const SchemaOverview overview = schema_overview(*handle_of(self).graph);
  PyRef node_types = checked(PyDict_New());
  for (const NodeTypeOverview& t : overview.node_types) {
    PyRef entry = checked(PyDict_New());
    dict_set(entry.get(), "count", py_u64(t.count));
    PyRef props = checked(PyDict_New());
    for (const auto& [name, type] : t.properties) dict_set(props.get(), name, make_str(type));
    dict_set(entry.get(), "properties", props);
    dict_set(node_types.get(), t.name, entry);
  }
  PyRef connection_types = checked(PyDict_New());
  for (const ConnectionTypeOverview& c : overview.connection_types) {
    PyRef entry = checked(PyDict_New());
    dict_set(entry.get(), "count", py_u64(c.count));
    // A connection type can join several node types, so both ends are lists. They are separate
    // lists and not pairs: sources A, B with targets C, D do not say that A connects to D.
    dict_set(entry.get(), "source_types", names_list(c.source_types));
    dict_set(entry.get(), "target_types", names_list(c.target_types));
    dict_set(connection_types.get(), c.type, entry);
  }
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "node_types", node_types);
  dict_set(out.get(), "connection_types", connection_types);
  dict_set(out.get(), "indexes", names_list(overview.indexes));
  dict_set(out.get(), "node_count", py_u64(overview.node_count));
  dict_set(out.get(), "edge_count", py_u64(overview.edge_count));
  return out;
}

constexpr const char* kPropertiesParams[] = {"node_type", "max_values"};
// Only node_type is required, as the final 1 says; max_values may be missing, which leaves its
// slot null.
constexpr FunctionDescription kPropertiesDesc{"KnowledgeGraph", "properties", kPropertiesParams, 0,
                                              1};

PyRef kg_properties(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kPropertiesDesc, call, argv);
  // A view into the Python string, not a copy. It is good only as long as the caller's argument
  // lives, that is for this call, and must not be stored.
  const std::string_view node_type = arg_str_view(argv[0], "node_type");
  // The default 20 applies only when the argument is missing. An explicit None goes to arg_u64 and
  // is not read as the default, unlike n in sample().
  const std::uint64_t max_values = argv[1] == nullptr ? 20 : arg_u64(argv[1], "max_values");
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  const std::optional<NodeList> nodes = graph.nodes_of_type(node_type);
  // The limit itself is still measured in full: 200,000 nodes are all read, while 200,001 switch
  // to 500 sampled ones. A type without a node list is not sampled, and property_stats is still
  // called with its name.
  const bool sampled = nodes && nodes->size() > kPropertySampleAbove;
  const std::vector<PropertyStat> stats =
      property_stats(graph, node_type, max_values, sampled, kPropertySampleNodes);
  PyRef out = checked(PyDict_New());
  // A property stored under the name "type" keeps it; the node type's row then moves.
  for (const PropertyStat& s : stats)
    if (s.node_type_row && s.name != "type" &&
        PyErr_WarnEx(PyExc_UserWarning,
                     moved_row_key_warning("properties", "type", s.name, "the node type").c_str(),
                     1) < 0)
      throw_pending();
  // The first row of a name wins and later ones are skipped; without this, dict_set would let the
  // last row replace the first. The set holds views into stats, which stays unchanged until the
  // function ends.
  absl::flat_hash_set<std::string_view> seen;
  for (const PropertyStat& s : stats) {
    if (!seen.insert(s.name).second) continue;
    PyRef entry = checked(PyDict_New());
    dict_set(entry.get(), "type", make_str(s.type));
    dict_set(entry.get(), "non_null", py_u64(s.non_null));
    dict_set(entry.get(), "unique", py_u64(s.unique));
    // Tells the reader whether the numbers of this row are approximate, so it belongs next to
    // non_null and unique and should be read with them.
    dict_set(entry.get(), "approx", PyRef::borrow(s.approx ? Py_True : Py_False));
    // No value list means no "values" key at all, neither None nor an empty list. Python code has
    // to test for the key before reading it.
    if (s.values) {
      PyRef values = checked(PyList_New(0));
      for (const Value& v : *s.values)
        list_append(values.get(), value_to_py(resolve_value_noderefs(graph, v)));
      dict_set(entry.get(), "values", values);
    }
    dict_set(out.get(), s.name, entry);
  }
  return out;
}

constexpr const char* kNeighborsParams[] = {"node_type"};
constexpr FunctionDescription kNeighborsDesc{"KnowledgeGraph", "neighbors_schema",
                                             kNeighborsParams, 0, 1};

// Shared by both directions. Only the name of the far end differs: other_key is "target_type" for
// outgoing connections and "source_type" for incoming ones, seen from the node type that was asked
// about.
PyRef connection_list(const std::vector<ConnectionCount>& counts, const char* other_key) {
  PyRef list = checked(PyList_New(0));
  for (const ConnectionCount& c : counts) {
    PyRef entry = checked(PyDict_New());
    dict_set(entry.get(), "connection_type", make_str(c.connection_type));
    dict_set(entry.get(), other_key, make_str(c.other_type));
    dict_set(entry.get(), "count", py_u64(c.count));
    list_append(list.get(), entry);
  }
  return list;
}

PyRef kg_neighbors_schema(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kNeighborsDesc, call, argv);
  const std::string_view node_type = arg_str_view(argv[0], "node_type");
  SharedBorrow borrow(self);
  const ConnectionStats stats = neighbors_schema_stats(*handle_of(self).graph, node_type);
  PyRef out = checked(PyDict_New());
  // Both keys are set even when a direction has no connections; its list is then empty.
  dict_set(out.get(), "outgoing", connection_list(stats.outgoing, "target_type"));
  dict_set(out.get(), "incoming", connection_list(stats.incoming, "source_type"));
  return out;
}

constexpr const char* kSampleParams[] = {"node_type", "n"};
constexpr FunctionDescription kSampleDesc{"KnowledgeGraph", "sample", kSampleParams, 0, 0};

// The name is passed in because the count can arrive in either argument: sample(-3) complains
// about node_type=-3, sample("A", -3) about n=-3. Zero is accepted and gives an empty result. The
// check must precede the cast, which would turn -3 into a huge unsigned count.
std::uint64_t sample_count(std::int64_t value, const char* name) {
  if (value < 0)
    throw EngineError::invalid_argument(
        fmt::format("sample() {}={} is negative; a sample count must be 0 or more", name, value));
  return static_cast<std::uint64_t>(value);
}

// The first argument has two meanings. A string names a node type to sample from; an int is the
// count and samples the current selection, as does a missing argument. So sample("A", 3) takes
// three nodes of type A, sample(3) three selected nodes, and sample() five selected nodes.
PyRef kg_sample(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kSampleDesc, call, argv);
  std::optional<std::int64_t> n;
  // Converted ahead of the branches, so an n of the wrong type is refused whatever the first
  // argument is.
  if (!is_absent(argv[1])) n = arg_i64(argv[1], "n");
  std::optional<std::string_view> node_type;
  std::uint64_t count = 0;
  if (is_absent(argv[0])) {
    count = sample_count(n.value_or(kDefaultSampleCount), "n");
  } else if (PyUnicode_Check(argv[0])) {
    node_type = arg_str_view(argv[0], "node_type");
    count = sample_count(n.value_or(kDefaultSampleCount), "n");
  } else if (PyLong_Check(argv[0])) {
    // The count comes from the first argument and node_type stays unset, which sends the call to
    // the selection branch below.
    count = sample_count(arg_i64(argv[0], "node_type"), "node_type");
  } else {
    throw EngineError::invalid_argument(
        "sample() first argument must be a node type (str) or count (int)");
  }
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  const DirGraph& graph = *handle.graph;
  std::vector<std::uint32_t> nodes;
  if (node_type) {
    std::optional<NodeList> list = graph.nodes_of_type(*node_type);
    if (!list)
      throw EngineError::invalid_argument(missing_node_type_text(graph, *node_type));
    // Takes the first nodes in list order, not a random choice. The lambda cannot stop the walk;
    // past the count it only skips, so a large type is still walked to its end even for a small
    // sample.
    list->for_each([&](std::uint32_t i) {
      if (nodes.size() < count) nodes.push_back(i);
    });
  } else {
    // Having no selection level is an error, while a level that holds no nodes is not: that gives
    // an empty result.
    if (handle.selection->current_level() == nullptr)
      throw EngineError::invalid_argument(
          "sample() requires either a selection or a node_type argument");
    nodes = level_node_indices(*handle.selection);
    // Only ever shortens. Calling resize without the test would pad a short selection with zeros:
    // three selected nodes and a count of 5 would gain two entries for node index 0.
    if (nodes.size() > count) nodes.resize(static_cast<std::size_t>(count));
  }
  NodeRows table = nodes_to_result_rows(graph, nodes);
  // The type column gets another name when "type" is already taken, and the caller is told so. The
  // warning comes before the result is built, and a filter that makes it an error ends the call
  // here.
  if (table.type_column != "type" &&
      PyErr_WarnEx(PyExc_UserWarning,
                   moved_row_key_warning("sample", "type", table.type_column, "the node type").c_str(),
                   1) < 0)
    throw_pending();
  // Columns and rows are moved out of table, so anything that reads it, such as the warning above,
  // has to come first.
  return ResultView::into_py(ResultView::from_rows(std::move(table.columns), std::move(table.rows)));
}

// Puts both kinds of index into one list, equality indexes first. Entries differ in shape: an
// equality index has "property" with one name, a composite index has "properties" with a list. The
// "type" key tells which one to read.
PyRef kg_indexes(PyObject* self) {
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  PyRef out = checked(PyList_New(0));
  for (const EqualityIndexEntry& e : list_equality_indexes(graph)) {
    PyRef entry = checked(PyDict_New());
    dict_set(entry.get(), "node_type", make_str(e.node_type));
    dict_set(entry.get(), "property", make_str(e.property));
    dict_set(entry.get(), "type", make_str("equality"));
    list_append(out.get(), entry);
  }
  for (const CompositeIndexEntry& e : list_composite_indexes(graph)) {
    PyRef entry = checked(PyDict_New());
    dict_set(entry.get(), "node_type", make_str(e.node_type));
    dict_set(entry.get(), "properties", names_list(e.properties));
    dict_set(entry.get(), "type", make_str("composite"));
    list_append(out.get(), entry);
  }
  return out;
}

// The defaults in these signature lines are only text for help(). The 20 of max_values is repeated
// from kg_properties, and the None of n stands for kDefaultSampleCount.
const PyMethodDef kSchemaOverviewMethods[] = {
    method_noargs<&kg_schema>("schema",
                              "schema($self)\n--\n\n"
                              "Return a full schema overview of the graph."),
    method_kw<&kg_properties>("properties",
                              "properties($self, node_type, max_values=20)\n--\n\n"
                              "Return property statistics for a node type."),
    method_kw<&kg_neighbors_schema>(
        "neighbors_schema",
        "neighbors_schema($self, node_type)\n--\n\n"
        "Return connection topology for a node type (outgoing and incoming)."),
    method_kw<&kg_sample>("sample",
                          "sample($self, node_type=None, n=None)\n--\n\n"
                          "Return a quick sample of nodes."),
    method_noargs<&kg_indexes>(
        "indexes",
        "indexes($self)\n--\n\n"
        "Return a unified list of all indexes (single-property and composite)."),
};

const MethodBlock kSchemaOverviewBlock{kSchemaOverviewMethods, {}, {}};

}  // namespace

// Adds these methods to the same class as the block of schema_methods.cpp and with the same
// priority, so nothing here should rely on one of the two being attached first.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kSchemaOverviewBlock,
                           block_priority(BlockOrder::KgCore))

}  // namespace tovlex::py
