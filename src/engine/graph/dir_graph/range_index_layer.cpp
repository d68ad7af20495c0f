/*
 * Holds the single explicit instantiation that the header's extern template declaration relies on.
 */
#include "engine/graph/dir_graph/range_index_layer.h"

namespace tovlex {

template class LevelStack<RangeIndexLevel>;

}  // namespace tovlex
