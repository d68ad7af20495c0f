// KnowledgeGraph.add_label and remove_label: one secondary label on a batch of nodes of one
// primary type, named by their ids.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/write/remove_clause.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/datatypes/py_in.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/loading_frames.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex::py {

namespace {

// Both descriptions share this array, so its order fixes the argv slots for both methods: 0 is
// node_type, 1 is ids, 2 is label.
constexpr const char* kLabelParams[] = {"node_type", "ids", "label"};
constexpr FunctionDescription kAddLabelDesc{"KnowledgeGraph", "add_label", kLabelParams, 0, 3};
constexpr FunctionDescription kRemoveLabelDesc{"KnowledgeGraph", "remove_label", kLabelParams, 0,
                                               3};

// Owns its two strings, but ids is a borrowed pointer to the caller's list and must not outlive
// the call.
struct LabelCall {
  std::string node_type;
  PyObject* ids = nullptr;
  std::string label;
};

// Converts in parameter order, so with several bad arguments the first one is the one reported.
// The graph is not touched here.
LabelCall label_call_arguments(const FunctionDescription& desc, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(desc, call, argv);
  LabelCall out;
  out.node_type = arg_str(argv[0], "node_type");
  // PyList_Check accepts subclasses of list too, while a tuple or other sequence is refused.
  if (!PyList_Check(argv[1])) throw_wrong_type(argv[1], "list", "ids");
  out.ids = argv[1];
  out.label = arg_str(argv[2], "label");
  return out;
}

// The steps both methods take before they touch a node: the write guard, the name check, the
// writable graph, the type check and the interned label.
InternedKey label_call_prologue(KnowledgeGraphHandle& handle, const LabelCall& a) {
  guard_write(handle);
  // The label is checked before the graph is prepared for writing, so a refused name stops the
  // call ahead of that step.
  precheck_interned_names(handle.graph->interner, {a.label});
  DirGraph& g = prepare_graph_for_write(handle.graph);
  if (!g.nodes_of_type(a.node_type))
    throw_value_error(missing_node_type_text(g, a.node_type, "does not exist in the graph"));
  // Interning comes last, so a call refused for an unknown node_type adds no label name to the
  // interner.
  return g.interner.intern(a.label);
}

// The first key varies by caller, "labelled" or "removed"; the second is fixed.
PyRef label_count_dict(const char* first, std::uint64_t first_count, std::uint64_t skipped) {
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), first, py_u64(first_count));
  dict_set(dict.get(), "skipped", py_u64(skipped));
  return dict;
}

PyRef kg_add_label(PyObject* self, const FastArgs& call) {
  const LabelCall a = label_call_arguments(kAddLabelDesc, call);
  // Taken after the arguments are converted and held until return, so it spans the prologue, the
  // lookups and the write.
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  const InternedKey label = label_call_prologue(handle, a);
  DirGraph& g = *handle.graph.get_mut();
  // Every id is converted and looked up before the first label is added.
  std::vector<std::uint32_t> targets;
  std::uint64_t missing = 0;
  const Py_ssize_t count = PyList_GET_SIZE(a.ids);
  // Bounded by the starting length and by the current one: items appended during the walk are
  // ignored, and a list that shrinks is not read past its end.
  for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(a.ids); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(a.ids, i));
    const Value id = py_to_value(item.get());
    if (std::optional<std::uint32_t> node = g.lookup_by_id(a.node_type, id)) {
      targets.push_back(*node);
    } else {
      ++missing;
    }
  }
  // Repeated ids stay in targets and come back in skipped. With ids [1, 1, 99], where node 1 lacks
  // the label and 99 is unknown, targets has two entries and missing is 1; add_labels gives 1 and
  // 1, so the dict says labelled 1, skipped 2.
  const auto [labelled, skipped] = g.add_labels(targets, label);
  run_logged_write(handle);
  return label_count_dict("labelled", labelled, skipped + missing);
}

// Looks up and changes one node at a time, where kg_add_label gathers a batch first, because
// cypher::remove_label takes a single node and reports on it alone.
PyRef kg_remove_label(PyObject* self, const FastArgs& call) {
  const LabelCall a = label_call_arguments(kRemoveLabelDesc, call);
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  const InternedKey label = label_call_prologue(handle, a);
  DirGraph& g = *handle.graph.get_mut();
  std::uint64_t removed = 0;
  std::uint64_t skipped = 0;
  const Py_ssize_t count = PyList_GET_SIZE(a.ids);
  for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(a.ids); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(a.ids, i));
    const Value id = py_to_value(item.get());
    const std::optional<std::uint32_t> node = g.lookup_by_id(a.node_type, id);
    if (!node) {
      ++skipped;
      continue;
    }
    bool done = false;
    try {
      done = cypher::remove_label(g, *node, label);
    } catch (const EngineError& e) {
      // An engine refusal becomes a Python ValueError with the engine's text and ends the walk at
      // that id.
      throw_value_error(e.message());
    }
    if (done) {
      ++removed;
    } else {
      // A node without the label counts here, and so does a repeated id: [1, 1] on a labelled node
      // gives removed 1, skipped 1.
      ++skipped;
    }
  }
  run_logged_write(handle);
  return label_count_dict("removed", removed, skipped);
}

// The first docstring line, up to the "--" and the blank line, is CPython's text signature format,
// which inspect.signature reads; keep it in step with kLabelParams.
const PyMethodDef kLabelMethods[] = {
    method_kw<&kg_add_label>(
        "add_label",
        "add_label($self, node_type, ids, label)\n--\n\n"
        "Add a secondary label to the nodes of node_type with the given ids.\n\n"
        "Returns a dict with \"labelled\" (nodes that got the label) and \"skipped\" (every other\n"
        "id: unknown ids, repeated ids and nodes that already had the label)."),
    method_kw<&kg_remove_label>(
        "remove_label",
        "remove_label($self, node_type, ids, label)\n--\n\n"
        "Remove a secondary label from the nodes of node_type with the given ids.\n\n"
        "Returns a dict with \"removed\" and \"skipped\" (unknown ids and nodes without the\n"
        "label). A node's primary type cannot be removed."),
};

const MethodBlock kLabelBlock{kLabelMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kLabelBlock,
                           block_priority(BlockOrder::KgLoadingMutation))

}  // namespace tovlex::py
