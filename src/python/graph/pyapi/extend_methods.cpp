// KnowledgeGraph.extend: merges another graph's nodes, relationships and secondary labels into
// this one.
//
// The merge runs on a working copy of this handle's graph, which replaces the handle's graph
// only once the whole merge succeeded: a merge refused half-way leaves the graph as it was.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/bulk/graph_extend.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/write_guard.h"

namespace tovlex::py {

namespace {

constexpr const char* kExtendParams[] = {"other", "conflict_handling"};
constexpr FunctionDescription kExtendDesc{"KnowledgeGraph", "extend", kExtendParams, 0, 1};

void dict_set_u64(PyObject* dict, const char* key, std::uint64_t value) {
  dict_set(dict, key, py_u64(value));
}

PyRef kg_extend(PyObject* self, const FastArgs& call) {
  // One slot for each name in kExtendParams, in the same order. The slots start as null, so an
  // argument the caller left out can be told from one that was passed.
  PyObject* argv[2] = {};
  extract_arguments(kExtendDesc, call, argv);
  ExclusiveBorrow borrow(self);
  PyObject* other = extract_knowledge_graph(argv[0], "other");
  const std::optional<std::string> conflict_handling = opt_str(argv[1], "conflict_handling");
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);

  // The source as it is now. Only this very handle is read through its own graph; another
  // handle busy elsewhere is refused by its borrow rather than mistaken for this one.
  Arc<DirGraph> source;
  // Handle identity decides here, not graph identity. The exclusive borrow on self is still held,
  // so a shared borrow of the same object would be refused, and g.extend(g) takes the graph
  // directly.
  if (other == self) {
    source = handle.graph;
  } else {
    SharedBorrow other_borrow(other);
    // The borrow ends with this block, while the Arc in source keeps the graph alive for the rest
    // of the merge.
    source = handle_of(other).graph;
  }

  // Counted on the source before the merge starts: 2 node stores and 1 edge store give 3 in the
  // text.
  const std::size_t embedding_stores =
      source->node_embeddings.size() + source->edge_embeddings.size();
  if (embedding_stores > 0) {
    const std::string text = fmt::format(
        "extend: the source graph has {} embedding store(s) which are NOT merged. Re-run "
        "set_embeddings()/add_embeddings() on the merged graph to rebuild them.",
        embedding_stores);
    // A warning filter that turns this into an exception does not stop the merge, because the
    // exception is cleared. The later warnings from the report do propagate.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) PyErr_Clear();
  }

  // An omitted conflict_handling compares unequal to "skip", so the default is passed as true,
  // just like 'update' or 'replace'.
  guard_locked_merge(*handle.graph, *source, conflict_handling != "skip");

  // handle.graph keeps its own reference while work is written. Every throw before the assignment
  // further down therefore leaves the handle's graph and selection as they were.
  Arc<DirGraph> work = handle.graph;
  DirGraph& target = prepare_graph_for_write(work);
  bulk::ExtendResult result = bulk::extend_graph(target, *source, conflict_handling);
  // The engine reports a refusal as a string in the variant. Past this check the result is read as
  // an ExtendReport.
  if (auto* message = std::get_if<std::string>(&result))
    throw EngineError::invalid_argument(*message);
  // The order matters: the merged graph goes in first, then the selection made on the old graph is
  // emptied, and the logged write runs on a handle that already holds the new state.
  handle.graph = std::move(work);
  handle.selection->clear();
  run_logged_write(handle);

  const bulk::ExtendReport& r = std::get<bulk::ExtendReport>(result);
  // Warned as add_nodes warns them, once the merge is kept.
  for (const std::string& text : r.warnings) {
    // Raising here does not undo the merge, since the handle already owns the merged graph. The
    // caller then gets the exception in place of the report.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
  }
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "operation", checked(PyUnicode_FromString("extend")));
  dict_set_u64(dict.get(), "nodes_created", r.nodes_created);
  dict_set_u64(dict.get(), "nodes_updated", r.nodes_updated);
  dict_set_u64(dict.get(), "nodes_skipped", r.nodes_skipped);
  dict_set_u64(dict.get(), "edges_created", r.edges_created);
  dict_set_u64(dict.get(), "edges_updated", r.edges_updated);
  dict_set_u64(dict.get(), "edges_skipped", r.edges_skipped);
  dict_set_u64(dict.get(), "node_types_merged", r.node_types_merged);
  dict_set_u64(dict.get(), "connection_types_merged", r.connection_types_merged);
  dict_set_u64(dict.get(), "labels_unioned", r.labels_unioned);
  dict_set(dict.get(), "processing_time_ms", checked(PyFloat_FromDouble(r.processing_time_ms)));
  if (!r.errors.empty()) {
    PyRef errors = checked(PyList_New(0));
    for (const std::string& e : r.errors) {
      // Built from pointer and length, so a message containing a NUL character is not cut short.
      PyRef text =
          checked(PyUnicode_FromStringAndSize(e.data(), static_cast<Py_ssize_t>(e.size())));
      if (PyList_Append(errors.get(), text.get()) < 0) throw_pending();
    }
    dict_set(dict.get(), "errors", errors);
  }
  // Skipped nodes count as errors too: with no messages and nodes_skipped at 3, has_errors is True
  // although the dict has no "errors" key.
  dict_set(dict.get(), "has_errors", py_bool(!r.errors.empty() || r.nodes_skipped > 0));
  return dict;
}

// CPython keeps pointers to these entries instead of copying them, so the table must live as long
// as the class. It reads the text before the "--" line as the call signature, so that layout has
// to be kept.
const PyMethodDef kExtendMethods[] = {
    method_kw<&kg_extend>(
        "extend",
        "extend($self, other, conflict_handling=None)\n--\n\n"
        "Merge another graph's nodes, relationships and secondary labels into this graph.\n\n"
        "Nodes are matched by (node type, id) and relationships by (connection type, source,\n"
        "target), with the conflict handling of add_nodes ('update' by default, 'replace',\n"
        "'skip', 'preserve' or 'sum'). Ids and properties keep their kinds: the id 5 and the\n"
        "id '5' are two nodes. The other graph is not changed; embeddings are not\n"
        "merged. Returns a report dict."),
};

const MethodBlock kExtendBlock{kExtendMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kExtendBlock,
                           block_priority(BlockOrder::KgLoadingMutation))

}  // namespace tovlex::py
