#include "engine/session/cow_guards.h"

#include <exception>
#include <string>
#include <utility>

#include "engine/util/error.h"

namespace tovlex::session {

Arc<DirGraph> snapshot_current(Session& session) {
  std::lock_guard<std::mutex> lock(session.core_mu);
  return session.current;
}

Transaction begin_transaction(Session& session) {
  Transaction tx;
  {
    std::lock_guard<std::mutex> lock(session.core_mu);
    tx.base = session.current;
    tx.base_version = session.current->change_counter;
  }
  return tx;
}

CoreLock lock_core(Session& session) {
  {
    std::lock_guard<std::mutex> writer(session.writer_mu);
    if (session.writer_owner) session.owner_present.store(true, std::memory_order_relaxed);
  }
  CoreLock out{std::unique_lock<std::mutex>(session.core_mu), std::uncaught_exceptions() > 0};
  return out;
}

}  // namespace tovlex::session

namespace tovlex::transaction {

namespace {

// A copy that lives apart from its source from here on: its own identity, so that nothing cached
// against the source's identity and version is taken for it.
DirGraph detached_copy(const DirGraph& source) {
  DirGraph copy(source);
  copy.instance_id = DirGraph::next_instance_id();
  return copy;
}

}  // namespace

DirGraph& write_guard(Arc<DirGraph>& slot) {
  TOVLEX_CHECK(static_cast<bool>(slot), "write guard on an empty session slot");
  if (!slot.is_unique()) slot = make_arc<DirGraph>(detached_copy(*slot));
  DirGraph* graph = slot.get_mut();
  TOVLEX_CHECK(graph != nullptr, "Session write guard owns the active graph");
  return *graph;
}

DirGraph& materialize(session::Transaction& tx) {
  if (tx.read_only) {
    throw EngineError::invalid_argument(std::string(session::kReadOnlyTransactionText));
  }
  if (tx.working) return *tx.working;
  if (!tx.base) throw EngineError::invalid_argument(std::string(session::kClosedTransactionText));
  Arc<DirGraph> base = std::move(*tx.base);
  tx.base.reset();
  // Moved only when nobody else can reach the graph, weak observers included: a weak reference
  // upgraded while the contents move out would see a hollow graph.
  if (DirGraph* owned = base.get_mut()) {
    tx.working.emplace(std::move(*owned));
  } else {
    tx.working.emplace(detached_copy(*base));
  }
  TOVLEX_CHECK(tx.working.has_value(), "invariant: just materialized above");
  return *tx.working;
}

}  // namespace tovlex::transaction
