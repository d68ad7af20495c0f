// Scratch pin scopes: the records one thread reads for a test that keeps none of them.
#include "engine/graph/storage/disk/disk_graph.h"

namespace tovlex {

namespace {

// The thread's open scratch frames, innermost first (of any graph).
thread_local DiskScratchFrame* t_innermost = nullptr;

}  // namespace

DiskScratchFrame* thread_scratch_frame(const DiskPinState* state) noexcept {
  for (DiskScratchFrame* f = t_innermost; f != nullptr; f = f->outer) {
    if (f->state == state) return f;
  }
  return nullptr;
}

DiskScratchScope::DiskScratchScope(const DiskGraph& graph) : pin_(graph.pin_guard()) {
  frame_.state = graph.pin_state();
  frame_.outer = t_innermost;
  t_innermost = &frame_;
}

DiskScratchScope::~DiskScratchScope() {
  // Scopes close innermost first; a frame found further out is unlinked where it is.
  for (DiskScratchFrame** at = &t_innermost; *at != nullptr; at = &(*at)->outer) {
    if (*at == &frame_) {
      *at = frame_.outer;
      break;
    }
  }
  drop();
}

void DiskScratchScope::drop() noexcept {
  frame_.nodes.clear();
  frame_.edges.clear();
}

}  // namespace tovlex
