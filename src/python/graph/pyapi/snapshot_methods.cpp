// KnowledgeGraph.freeze(), session(), begin() and begin_read(): handles over the graph's
// current state for other code and other threads. Each costs one shared reference to the graph
// object; nothing is copied until someone writes.
#include <optional>

#include "engine/session/query_text_embedding.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/classes.h"
#include "python/graph/pyapi/frozen_graph.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/session.h"
#include "python/graph/pyapi/transaction.h"

namespace tovlex::py {

namespace {

// What every handle copies from the KnowledgeGraph when it is made.
HandleCapture capture_of(const KnowledgeGraphHandle& handle) {
  // Reads several fields of the handle, so the caller must hold a borrow on it. The embedder is
  // captured in two forms: wrapped for embedding query text, and as the model itself. Both come
  // from the same handle.embedder and therefore agree with each other.
  HandleCapture capture;
  capture.defaults = handle.defaults();
  capture.read_only = handle.read_only_flag;
  capture.embedder = session::query_text_embedder(handle.embedder);
  capture.model = handle.embedder;
  return capture;
}

PyRef kg_freeze(PyObject* self) {
  FrozenGraphHandle frozen;
  {
    // The inner block ends the borrow before the Python object is created, so the KnowledgeGraph
    // is not kept borrowed during that step. Graph and capture are taken under one borrow and so
    // belong to the same state.
    SharedBorrow borrow(self);
    const KnowledgeGraphHandle& handle = handle_of(self);
    // Copying the Arc adds a reference to the same graph object. That extra reference is what
    // makes a later write on the KnowledgeGraph copy the graph instead of changing it under the
    // snapshot.
    frozen.graph = handle.graph;
    frozen.capture = capture_of(handle);
  }
  return frozen_graph_into_py(std::move(frozen));
}

PyRef kg_session(PyObject* self) {
  Arc<DirGraph> graph;
  HandleCapture capture;
  SessionOwnership ownership;
  {
    SharedBorrow borrow(self);
    const KnowledgeGraphHandle& handle = handle_of(self);
    graph = handle.graph;
    capture = capture_of(handle);
    // The epoch counter is shared while its value is copied, and source_still_owns() compares the
    // two later. If the counter is 3 now, the source counts as owner as long as it reads 3; once
    // it reads 4 the answer is false.
    ownership.epoch = handle.persistence_epoch;
    ownership.at_start = handle.persistence_epoch->load(std::memory_order_acquire);
    // What the graph read or wrote until now; from here on the session is a version of its own,
    // and what the graph saves later is no state the session holds.
    ownership.known_files = std::make_shared<graph_file::KnownGraphFiles>(*handle.known_files);
    // Both a held writer lock and a remembered path are needed. If either is missing, held_path
    // stays empty and the Session records no path as leased by the source.
    if (handle.writer_lock && handle.remembered_path) ownership.held_path = handle.remembered_path;
  }
  // The three locals own what they hold, so they can be moved on after the borrow has ended.
  return session_into_py(std::move(graph), std::move(capture), std::move(ownership));
}

constexpr const char* kBeginParams[] = {"timeout_ms"};
constexpr FunctionDescription kBeginDesc{"KnowledgeGraph", "begin", kBeginParams, 0, 0};
constexpr FunctionDescription kBeginReadDesc{"KnowledgeGraph", "begin_read", kBeginParams, 0, 0};

// Shared body of begin and begin_read. The description supplies the method name for argument
// handling, and read_only decides the kind of transaction.
PyRef begin_transaction(PyObject* self, const FastArgs& call, const FunctionDescription& desc,
                        bool read_only) {
  PyObject* argv[1] = {};
  extract_arguments(desc, call, argv);
  // Converted before the borrow, so a bad timeout raises before a snapshot is taken. A timeout of
  // 0 is passed on as 0, not turned into an empty optional here.
  const std::optional<std::uint64_t> timeout_ms = opt_u64(argv[0], "timeout_ms");
  Arc<DirGraph> snapshot;
  HandleCapture capture;
  std::uint64_t epoch = 0;
  {
    SharedBorrow borrow(self, kSingleOwnerMessage);
    const KnowledgeGraphHandle& handle = handle_of(self);
    snapshot = handle.graph;
    capture = capture_of(handle);
    // Taken under the same borrow as the snapshot. Unlike session(), which shares the counter, a
    // transaction gets the number alone, together with self as its way back to the source.
    epoch = handle.persistence_epoch->load(std::memory_order_acquire);
  }
  return transaction_into_py(std::move(snapshot), read_only, std::move(capture), timeout_ms,
                             self, epoch);
}

PyRef kg_begin(PyObject* self, const FastArgs& call) {
  // begin passes false and begin_read true; everything else, including how the snapshot is taken,
  // is the same for both.
  return begin_transaction(self, call, kBeginDesc, false);
}

PyRef kg_begin_read(PyObject* self, const FastArgs& call) {
  return begin_transaction(self, call, kBeginReadDesc, true);
}

const PyMethodDef kSnapshotMethodsMethods[] = {
    method_noargs<&kg_freeze>(
        "freeze",
        "freeze($self)\n--\n\n"
        "Take an immutable, concurrently-readable snapshot of the graph.\n\n"
        "Returns a FrozenGraph sharing the current graph (no copy); later writes to this "
        "KnowledgeGraph copy the graph and never reach the snapshot. The query defaults and "
        "the current embedder binding are captured with it."),
    method_noargs<&kg_session>(
        "session",
        "session($self)\n--\n\n"
        "Seed a thread-safe, shareable Session from the graph's current state.\n\n"
        "The Session shares the graph (no copy) until either side writes. Its cypher() reads "
        "run lock-free from many threads and its execute() writes are serialised. The query "
        "defaults and the current embedder binding are captured with it."),
    method_kw<&kg_begin>(
        "begin",
        "begin($self, timeout_ms=None)\n--\n\n"
        "Begin a transaction — returns a Transaction object with a working copy of the graph.\n\n"
        "The snapshot is taken now at constant cost; the first mutation inside the transaction "
        "copies the whole graph object. timeout_ms (None or 0: none) bounds the transaction's "
        "life. The current embedder binding is captured with it."),
    method_kw<&kg_begin_read>(
        "begin_read",
        "begin_read($self, timeout_ms=None)\n--\n\n"
        "Begin a read-only transaction — O(1) cost, zero memory overhead.\n\n"
        "Mutating statements are refused. The current embedder binding is captured with it."),
};

const MethodBlock kSnapshotBlock{kSnapshotMethodsMethods, {}, {}};

}  // namespace

// Shares the core block's place in the block order; the two only add methods.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kSnapshotBlock,
                           block_priority(BlockOrder::KgCore))

}  // namespace tovlex::py
