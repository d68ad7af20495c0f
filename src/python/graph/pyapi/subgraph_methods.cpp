// KnowledgeGraph: to_subgraph, subgraph_stats and save_subset, the end of a selection chain that
// turns the selected nodes into a graph of their own.
#include <map>
#include <optional>
#include <string>

#include "engine/selection/subgraph.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// Warns of each time series and vector store the subgraph leaves behind.
void warn_left_behind(const KnowledgeGraphHandle& source, std::string_view what) {
  // PyErr_WarnEx returns a negative value when the user's warning filter turns the warning into an
  // exception. That exception is then passed on at once and the remaining names are not reported.
  for (const std::string& w : subgraph_left_behind(*source.graph, *source.selection, what))
    if (PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 1) < 0) throw_pending();
}

// The warnings come before the extraction, so when a filter turns them into errors the call ends
// before any subgraph is built.
PyRef kg_to_subgraph(PyObject* self) {
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& source = handle_of(self);
  warn_left_behind(source, "to_subgraph");
  KnowledgeGraphHandle handle =
      KnowledgeGraphHandle::from_graph(to_subgraph(*source.graph, *source.selection));
  // The new handle takes over the source's query limits, so a chain that goes on from the subgraph
  // runs under the same timeout, work and row bounds.
  handle.default_timeout_ms = source.default_timeout_ms;
  handle.default_max_work_units = source.default_max_work_units;
  handle.default_row_limit = source.default_row_limit;
  // The subgraph holds part of what its source read: it never writes over a later state of it.
  handle.known_files = std::make_shared<graph_file::KnownGraphFiles>(*source.known_files);
  return knowledge_graph_into_py(std::move(handle));
}

// std::map iterates in key order and a Python dict keeps insertion order, so the names come out
// sorted.
PyRef subgraph_count_dict(const std::map<std::string, std::uint64_t>& counts) {
  PyRef dict = checked(PyDict_New());
  for (const auto& [name, count] : counts) dict_set(dict.get(), name.c_str(), py_u64(count));
  return dict;
}

// Counts from the same graph and selection that to_subgraph() would use, but builds no graph and
// gives no warning about series or vector stores left behind.
PyRef kg_subgraph_stats(PyObject* self) {
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& source = handle_of(self);
  const SubgraphStats stats = subgraph_stats(*source.graph, *source.selection);
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "node_count", py_u64(stats.node_count));
  dict_set(dict.get(), "edge_count", py_u64(stats.edge_count));
  dict_set(dict.get(), "node_types", subgraph_count_dict(stats.node_types));
  dict_set(dict.get(), "connection_types", subgraph_count_dict(stats.connection_types));
  return dict;
}

constexpr const char* kSaveSubsetParams[] = {"path"};
constexpr FunctionDescription kSaveSubsetDesc{"KnowledgeGraph", "save_subset", kSaveSubsetParams,
                                              0, 1};

// Writes the selection to a file with the GIL released. Everything the write needs is therefore
// taken out of the handle first, and a failure is carried back as text until the GIL is held
// again.
PyRef kg_save_subset(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kSaveSubsetDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  // Own references to the graph, the selection and the record of known files keep the three
  // objects alive for the whole unlocked write, whatever the handle points to by then.
  const Arc<DirGraph> graph = handle.graph;
  const Arc<CurrentSelection> selection = handle.selection;
  const std::shared_ptr<graph_file::KnownGraphFiles> known = handle.known_files;
  // Raising a Python exception needs the GIL, so the catch block below only stores the message; an
  // empty value after the block means the file was written.
  std::optional<std::string> failure;
  {
    AllowThreads nogil;
    try {
      // Only EngineError is caught. Any other exception leaves the block as it is, and
      // AllowThreads takes the GIL back as the scope unwinds.
      selection_save_subset(*graph, *selection, path, kSaveSubsetDiskThreshold, known.get());
    } catch (const EngineError& e) {
      failure = e.message();
    }
  }
  // Engine failures all reach Python as OSError, whatever their kind; just the message text is
  // kept.
  if (failure) throw_error(PyExc_OSError, *failure);
  // Here the warnings follow the write, unlike in to_subgraph(): a failed save warns of nothing,
  // and with warnings turned into errors the call raises although the file already exists.
  warn_left_behind(handle, "save_subset");
  return PyRef::borrow(Py_None);
}

// The methods registered without arguments receive self alone, while save_subset goes through the
// keyword form and unpacks its path with kSaveSubsetDesc.
const PyMethodDef kSubgraphMethods[] = {
    method_noargs<&kg_to_subgraph>(
        "to_subgraph",
        "to_subgraph($self)\n--\n\n"
        "Extract the currently selected nodes into a new independent subgraph.\n\n"
        "Creates a new KnowledgeGraph holding only the nodes of the current selection and all\n"
        "edges that connect those nodes. The new graph is fully independent of this one.\n"
        "It holds no time series and no vector stores: a UserWarning names each series and\n"
        "store of the selected nodes that stays behind in this graph.\n\n"
        "Returns:\n"
        "    A new KnowledgeGraph with only the selected nodes and their connecting edges.\n\n"
        "Example:\n"
        "    sub = (graph.select('Person').where({'city': 'Oslo'})\n"
        "           .traverse('KNOWS').traverse('KNOWS').to_subgraph())\n"
        "    sub.save('oslo_network.tvx')"),
    method_noargs<&kg_subgraph_stats>(
        "subgraph_stats",
        "subgraph_stats($self)\n--\n\n"
        "Get statistics about the subgraph that would be extracted.\n\n"
        "Reports what a subgraph extraction would include without creating the subgraph, which\n"
        "is useful to see the scope of an extraction first.\n\n"
        "Returns:\n"
        "    A dict with:\n"
        "    - node_count: total number of nodes\n"
        "    - edge_count: total number of edges\n"
        "    - node_types: node type -> count\n"
        "    - connection_types: connection type -> count"),
    method_kw<&kg_save_subset>(
        "save_subset",
        "save_subset($self, path)\n--\n\n"
        "Save the current selection as an independent subgraph file.\n\n"
        "Equivalent to to_subgraph() followed by save(path), as a single call that keeps no\n"
        "intermediate graph in a local variable. All edges between selected nodes are included,\n"
        "and node and edge properties round-trip byte-for-byte. Time series and vector stores\n"
        "are not written: a UserWarning names each series and store of the selected nodes\n"
        "left out of the file.\n\n"
        "Args:\n"
        "    path: Destination path for the subgraph file.\n\n"
        "Example:\n"
        "    graph.select('Article').traverse('CITES').save_subset('articles.tvx')"),
};

const MethodBlock kSubgraphBlock{kSubgraphMethods, {}, {}};

}  // namespace

// The block is attached to the KnowledgeGraph class with the priority of the KgAlgorithms group.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kSubgraphBlock,
                           block_priority(BlockOrder::KgAlgorithms))

}  // namespace tovlex::py
