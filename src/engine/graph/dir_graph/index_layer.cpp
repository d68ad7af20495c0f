#include "engine/graph/dir_graph/index_layer.h"

namespace tovlex {

SipKey next_index_seed() noexcept {
  // One draw per thread; the first half is bumped per map so that consecutive maps differ.
  thread_local SipKey current = SipKey::random();
  SipKey out = current;
  ++current.k0;
  return out;
}

template class IndexLevel<Value>;
template class IndexLevel<CompositeKey>;
template class LevelStack<IndexLevel<Value>>;
template class LevelStack<IndexLevel<CompositeKey>>;

}  // namespace tovlex
