// Copies of a backend: what a copied graph object gets, and the flattened graph a save writes.
#include <memory>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/util/error.h"

namespace tovlex {

GraphBackend GraphBackend::deep_clone() const {
  switch (kind()) {
    case Kind::Memory: {
      const Arc<MemoryGraph>& g = std::get<Arc<MemoryGraph>>(v_);
      // A fork shares the whole base until the first structural write flattens it.
      if (g->fork_admissible()) return GraphBackend::forked(g);
      return GraphBackend::memory(make_arc<MemoryGraph>(*g));
    }
    case Kind::Forked:
      return GraphBackend(
          Variant(std::make_unique<ForkedGraph>(*std::get<std::unique_ptr<ForkedGraph>>(v_))));
    case Kind::Mapped:
      return GraphBackend::mapped(make_arc<MappedGraph>(*std::get<Arc<MappedGraph>>(v_)));
    case Kind::Disk:
      return GraphBackend(Variant(std::get<std::unique_ptr<DiskGraph>>(v_)->clone()));
    case Kind::Recording: {
      const RecordingGraph& w = *std::get<std::unique_ptr<RecordingGraph>>(v_);
      GraphBackend out = GraphBackend::recording(w.inner.deep_clone());
      RecordingGraph& copy = *out.recording_mut();
      copy.durable = w.durable;
      copy.node_rows = w.node_rows;
      copy.change_capture = w.change_capture;
      return out;
    }
  }
  throw InternalError("GraphBackend::deep_clone", "unknown backend variant");
}

MemoryGraph GraphBackend::materialize_for_save() const {
  const GraphBackend& in = innermost();
  if (const ForkedGraph* f = in.as_forked()) {
    ForkedGraph temp(*f);  // same base, copied overlay and store map, no journal
    MemoryGraph copy(*f->base);
    temp.apply_overlay(copy);
    return copy;
  }
  const MemoryGraph* m = in.as_memory();
  TOVLEX_CHECK(m != nullptr, "materialize_for_save needs an in-memory graph");
  return MemoryGraph(*m);
}

void GraphBackend::unwrap_recording() {
  RecordingGraph* w = recording_mut();
  if (!w || w->durable) return;
  GraphBackend inner = std::move(w->inner);
  *this = std::move(inner);
}

}  // namespace tovlex
