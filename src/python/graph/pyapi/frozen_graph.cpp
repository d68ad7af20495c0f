/*
 * Exposes a graph snapshot to Python for reading: Cypher queries, a node count, the node type
 * names and a repr. An instance is made by moving a FrozenGraphHandle into it, and the methods
 * then read that handle through frozen_of without a borrow. Queries that would write are turned
 * away before they run; the others use the defaults and the embedder captured in the handle.
 */
#include "python/graph/pyapi/frozen_graph.h"

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/type_counts.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"

namespace tovlex::py {

// Ties the class to the C++ type its instances hold. make_instance and content must name this same
// type, or they would treat the object's storage as something else.
TOVLEX_CLASS_CONTENT(frozen_graph_class, FrozenGraphHandle)

PyRef frozen_graph_into_py(FrozenGraphHandle handle) {
  return make_instance<FrozenGraphHandle>(frozen_graph_class, std::move(handle));
}

namespace {

constexpr const char* kFrozenMutationMessage =
    "FrozenGraph is an immutable snapshot — CREATE/SET/DELETE/REMOVE/MERGE are not allowed. "
    "Mutate the source KnowledgeGraph, then take a fresh freeze().";

// Nothing in the object changes after creation, so no borrow is taken anywhere.
const FrozenGraphHandle& frozen_of(PyObject* self) noexcept {
  return content<FrozenGraphHandle>(self);
}

PyRef frozen_cypher(PyObject* self, const FastArgs& call) {
  const StatementArgs args = read_statement_args(StatementMethod::FrozenCypher, call);
  // Tested before parameters are converted and limits resolved, so a writing statement gets this
  // message even when its other arguments are faulty in ways those steps would report.
  if (statement_shape(args.query).mutates) {
    throw EngineError::invalid_argument(kFrozenMutationMessage);
  }
  const FrozenGraphHandle& frozen = frozen_of(self);
  const ParamMap params = statement_params(args);
  // Combines the limits given with this call with the defaults captured in the snapshot, so the
  // settings come from the frozen handle and not from a live KnowledgeGraph.
  const query_defaults::ResolvedLimits limits = query_defaults::resolve_limits(
      frozen.capture.defaults, args.timeout_ms, args.max_work_units, args.row_limit);
  session::ExecuteOptions options =
      statement_options(args, limits, params, frozen.capture.embedder);
  // Advice text that travels with the options, for a call that needs a graph it can write to.
  options.writable_road =
      "a FrozenGraph only reads, so run that call with cypher() on the KnowledgeGraph it was "
      "frozen from, then take a fresh freeze()";
  return run_guarded_read(frozen.graph, args, options, limits.timeout_ms);
}

PyRef frozen_node_count(PyObject* self) {
  return checked(PyLong_FromUnsignedLongLong(frozen_of(self).graph->node_total()));
}

PyRef frozen_node_types(PyObject* self) { return sorted_type_names(*frozen_of(self).graph); }

PyRef frozen_repr(PyObject* self) {
  // Shows the number of types, not their names, so the repr stays short however many types there
  // are.
  const DirGraph& graph = *frozen_of(self).graph;
  return make_str(fmt::format("FrozenGraph(nodes={}, types={})", graph.node_total(),
                              node_type_names(graph).size()));
}

const PyMethodDef kFrozenGraphMethods[] = {
    method_kw<&frozen_cypher>(
        "cypher",
        "cypher($self, query, to_df=False, params=None, timeout_ms=None, max_work_units=None, "
        "row_limit=None)\n--\n\n"
        "Run a **read-only** Cypher query against the snapshot.\n\n"
        "Runs without holding any lock, so any number of threads may query one FrozenGraph at "
        "once; writes (CREATE/SET/DELETE/REMOVE/MERGE) are refused. Returns a ResultView, a "
        "DataFrame when to_df=True, or CSV text for FORMAT CSV."),
    method_noargs<&frozen_node_count>(
        "node_count",
        "node_count($self)\n--\n\n"
        "Number of nodes in the snapshot (excludes the internal schema node)."),
};

const PyGetSetDef kFrozenGraphProperties[] = {
    property<&frozen_node_types>("node_types", "Node type names present in the snapshot."),
};

const PyType_Slot kFrozenGraphSlots[] = {
    slot_unary<&frozen_repr>(Py_tp_repr),
};

// The order is methods, properties, slots.
const MethodBlock kFrozenBlock{kFrozenGraphMethods, kFrozenGraphProperties, kFrozenGraphSlots};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(frozen_graph_class, kFrozenBlock,
                           block_priority(BlockOrder::FrozenGraph))

}  // namespace tovlex::py
