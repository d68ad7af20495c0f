// KnowledgeGraph: identity lookups (node, exists), the graph's totals and statistics caches
// (shape, node_type_counts, label_pair_counts, relationship_types) and rebuild_caches.
#include <optional>
#include <string>
#include <vector>

#include "engine/selection/filter_property_lint.h"
#include "engine/selection/selection_retrieval.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/dir_graph/type_connectivity_scan.h"
#include "engine/graph/schema/connection_summaries.h"
#include "engine/graph/schema/schema_overview.h"
#include "engine/graph/schema/type_counts.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/datatypes/py_in.h"
#include "python/graph/pyapi/connection_summary_py.h"
#include "python/graph/pyapi/fluent/fluent_args.h"
#include "python/graph/pyapi/fluent/result_dicts.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// ---- identity lookups ----------------------------------------------------------------------

constexpr const char* kNodeParams[] = {"node_type", "node_id"};
// The closing 2 counts the arguments a caller must give: both here. build_text_index shows the
// difference, as it lists three names and also ends in 2, leaving its third optional.
constexpr FunctionDescription kNodeDesc{"KnowledgeGraph", "node", kNodeParams, 0, 2};
constexpr const char* kExistsParams[] = {"node_type", "unique_id"};
constexpr FunctionDescription kExistsDesc{"KnowledgeGraph", "exists", kExistsParams, 0, 2};

// Arguments are converted before the borrow is taken, so a wrong argument raises without the graph
// being borrowed. The result is a node dict, or None on a miss, which is not treated as an error.
PyRef kg_node(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kNodeDesc, call, argv);
  const std::string_view node_type = arg_str_view(argv[0], "node_type");
  const Value id = py_to_value(argv[1]);
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  // One pin covers the id lookup, the node read and the reference resolution below, so it must be
  // taken before the first of them.
  PinGuard pin = graph.backend.pin_reads();
  const std::optional<std::uint32_t> index = graph.lookup_by_id(node_type, id);
  std::optional<NodeInfo> info;
  // info stays empty in two cases: the id index has no entry, or the index gives a slot from which
  // no node can be read. Both take the miss path below.
  if (index) info = node_info_of(graph, *index);
  if (!info) {
    // A miss on a type the graph does not hold is named, as MATCH names an unknown label.
    warn_all(unknown_node_type_warnings(graph, {std::string(node_type)}, "node()"));
    return PyRef::borrow(Py_None);
  }
  // Title and properties may hold references to other nodes. They are resolved in the local
  // NodeInfo, so the stored graph keeps the references and only the returned dict shows the
  // resolved values.
  info->title = resolve_value_noderefs(graph, info->title);
  for (auto& [name, value] : info->properties) value = resolve_value_noderefs(graph, value);
  return node_info_to_py(*info, node_dict_type_key({&*info}, "node"));
}

// The id index may still list a node that was removed: the slot decides.
PyRef kg_exists(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kExistsDesc, call, argv);
  const std::string_view node_type = arg_str_view(argv[0], "node_type");
  const Value id = py_to_value(argv[1]);
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  const std::optional<std::uint32_t> index = graph.lookup_by_id(node_type, id);
  // Both halves are needed. For a removed node that is still listed, index has a value but
  // node_type_of gives none, so live is false and the answer is False.
  const bool live = index && graph.backend.node_type_of(*index).has_value();
  if (!live) warn_all(unknown_node_type_warnings(graph, {std::string(node_type)}, "exists()"));
  return PyRef::borrow(live ? Py_True : Py_False);
}

// ---- totals and caches -----------------------------------------------------------------------

PyRef kg_shape(PyObject* self) {
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  PyRef nodes = py_u64(count_user_nodes(graph));
  PyRef edges = py_u64(live_edge_count(graph));
  // The order is (nodes, edges). PyTuple_Pack takes its own references, so the two locals still
  // release theirs on return.
  return checked(PyTuple_Pack(2, nodes.get(), edges.get()));
}

// Counts come from the length of each type's index list, so no node is read.
PyRef kg_node_type_counts(PyObject* self) {
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  PyRef out = checked(PyDict_New());
  for (const TypeIndexEntry& entry : type_index_entries_all(graph.type_indices)) {
    // These two node types are matched by name and left out, so the sum of the returned counts can
    // be smaller than the number of nodes the type index holds.
    if (entry.name == kSkillNodeType || entry.name == kRecipeNodeType) continue;
    PyRef key = make_str(entry.name);
    PyRef count = py_u64(entry.nodes.size());
    if (PyDict_SetItem(out.get(), key.get(), count.get()) < 0) throw_pending();
  }
  return out;
}

// Gives one (source type, relationship type, target type, count) tuple per connectivity row. A
// relationship type that joins two different pairs of node types therefore appears in two tuples.
PyRef kg_label_pair_counts(PyObject* self) {
  SharedBorrow borrow(self);
  const std::vector<TypeConnectivity> rows = handle_of(self).graph->type_connectivity();
  PyRef out = checked(PyList_New(0));
  for (const TypeConnectivity& row : rows) {
    PyRef src = make_str(row.source_type);
    PyRef edge = make_str(row.connection_type);
    PyRef tgt = make_str(row.target_type);
    PyRef count = py_u64(row.count);
    PyRef item = checked(PyTuple_Pack(4, src.get(), edge.get(), tgt.get(), count.get()));
    if (PyList_Append(out.get(), item.get()) < 0) throw_pending();
  }
  return out;
}

PyRef kg_relationship_types(PyObject* self) {
  SharedBorrow borrow(self);
  return connection_summary_to_py(schema_overview_build(*handle_of(self).graph));
}

// Recounts the connectivity triples in one pass over the relationships (a disk graph also
// recounts its peer-count histogram from its live relationships), derives the count of
// every connection type from them and gives connection types without recorded endpoint types
// the ones the triples show. Not logged: the caches are derived data and reach the file with
// the next save.
PyRef kg_rebuild_caches(PyObject* self) {
  ExclusiveBorrow borrow(self);
  // A graph shared with a snapshot is copied here, so the new caches land in this handle's graph
  // and the snapshot keeps its old ones.
  DirGraph& graph = DirGraph::make_writable(handle_of(self).graph);
  std::vector<TypeConnectivity> rows;
  {
    // Nothing is stored until the disk rebuild has passed: a failure leaves every cache as it was.
    AllowThreads unlocked;
    // The GIL is released in this block, so nothing in it may touch a Python object. The exclusive
    // borrow stays held throughout, and rows is declared outside so that it outlives the block.
    rows = type_connectivity_scan(graph);
    rebuild_disk_peer_counts(graph);
  }
  // Triples are summed per connection type. With (A, R, B, 3) and (A, R, C, 2), R gets the count
  // 5, the source A and the targets B and C.
  auto [edge_counts, endpoints] = connection_summaries_from_triples(rows);
  graph.caches.set_edge_type_counts(make_arc<EdgeTypeCounts>(std::move(edge_counts)));
  std::map<std::string, ConnectionTypeMetadata>& metadata = graph.connection_type_meta_mut();
  for (auto& [type, ends] : endpoints) {
    // Indexing the map creates an empty record for a connection type that has none yet, and the
    // two checks below then fill it.
    ConnectionTypeMetadata& recorded = metadata[type];
    // Endpoint types already recorded win over the scan: a record with source A stays at A even if
    // the triples also show C. Sources and targets are tested separately, so one side can be
    // filled while the other is kept.
    if (recorded.source_types.empty())
      recorded.source_types.insert(ends.sources.begin(), ends.sources.end());
    if (recorded.target_types.empty())
      recorded.target_types.insert(ends.targets.begin(), ends.targets.end());
  }
  // The rows are moved away here, so this has to come after the counts and endpoints have been
  // derived from them.
  graph.caches.set_type_connectivity(std::move(rows));
  return PyRef::borrow(Py_None);
}

// The text before the "--" line in each docstring is what CPython exposes as the signature. It is
// separate from the FunctionDescription that parses the call, so a changed parameter has to be
// edited in both.
const PyMethodDef kGraphFactMethods[] = {
    method_kw<&kg_node>(
        "node",
        "node($self, node_type, node_id)\n--\n\n"
        "Look up a node by type and integer or string ID through the identity index."),
    method_kw<&kg_exists>(
        "exists",
        "exists($self, node_type, unique_id)\n--\n\n"
        "Return whether the identity index contains this type and integer or string ID."),
    method_noargs<&kg_node_type_counts>(
        "node_type_counts",
        "node_type_counts($self)\n--\n\n"
        "Returns a dict of {node_type: count} using the type index (O(type_count))."),
    method_noargs<&kg_label_pair_counts>(
        "label_pair_counts",
        "label_pair_counts($self)\n--\n\n"
        "Return the label-pair edge-count cardinality cache"),
    method_noargs<&kg_relationship_types>(
        "relationship_types",
        "relationship_types($self)\n--\n\n"
        "Every relationship type with its count and endpoint node types."),
    method_noargs<&kg_rebuild_caches>(
        "rebuild_caches",
        "rebuild_caches($self)\n--\n\n"
        "Recompute the internal caches (relationship-type counts, type connectivity, connection "
        "endpoint types)."),
};

// shape is a getter, so Python reads it as an attribute, without parentheses.
const PyGetSetDef kGraphFactProperties[] = {
    property<&kg_shape>("shape", "Total counts of nodes and edges in the graph, pandas-style."),
};

const MethodBlock kGraphFactBlock{kGraphFactMethods, kGraphFactProperties, {}};

}  // namespace

// The handlers above have internal linkage, so Python reaches them through this registration; a
// handler left out of the tables is not exposed.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kGraphFactBlock,
                           block_priority(BlockOrder::KgCore))

}  // namespace tovlex::py
