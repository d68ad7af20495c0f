// The write prologue and the deferred build of declared indexes.
//
// A graph read from a file carries the keys of its declared indexes and unique constraints, but
// the load does not build them: the build is owed until the first operation that writes the
// graph or works on its indexes. Every such operation first tests the owed flag; when it is set
// the flag is cleared and the build runs, on the writable graph, exactly once.
#pragma once

#include <string>
#include <vector>

#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/dir_graph/type_prop_key.h"
#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;

// The declared index keys of a graph and the state of their deferred build.
struct DeclaredIndexes {
  std::vector<TypePropKey> property_index_keys;
  // Property names sorted inside every key.
  std::vector<TypePropsKey> composite_index_keys;
  std::vector<TypePropKey> range_index_keys;
  // Property names in declared order.
  std::vector<TypePropsKey> unique_constraint_keys;
  // True while the keys above are owed a build.
  bool index_build_pending = false;
  // The built unique-constraint sets.
  UniqueIndexMap unique_indices;
};

// Builds every declared index and unique set. The caller has cleared index_build_pending.
// Duplicates under a unique constraint fail nothing here: the set keeps the first node of each
// tuple, and the audit reports the rest.
void build_deferred_indexes(DirGraph& g, DeclaredIndexes& declared);

// The test that opens every index operation: when the build is owed, clears the flag and runs it.
// Returns whether it ran.
bool ensure_deferred_indexes(DirGraph& g, DeclaredIndexes& declared);

// What every mutating entry runs first: exclusive access to the graph (copied when shared), the
// owed index build, and one more on the graph's write counter.
DirGraph& prepare_graph_for_write(Arc<DirGraph>& slot, DeclaredIndexes& declared);

}  // namespace tovlex
