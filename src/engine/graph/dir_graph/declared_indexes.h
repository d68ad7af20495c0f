// Index declarations a graph holds before their indexes are built.
//
// A load with the index rebuild deferred records the file's property, composite and range index
// keys here instead of building the layers, so a large graph loads within a tighter memory
// ceiling. The build is owed until the first write or index operation
// (graph/dir_graph/index_builders.h). Meanwhile the live index maps hold nothing for these keys: reads
// scan instead of probing an index, listings show the keys as deferred, and a save writes them
// as declared, so the declarations never get lost. The build empties the lists; from then on the
// index maps are the record.
#pragma once

#include <vector>

#include "engine/graph/dir_graph/type_prop_key.h"

namespace tovlex {

struct DeclaredIndexes {
  std::vector<TypePropKey> property_index_keys;
  // Property names sorted inside every key, as the composite index maps store them.
  std::vector<TypePropsKey> composite_index_keys;
  std::vector<TypePropKey> range_index_keys;
  // True while the keys above are owed a build.
  bool index_build_pending = false;

  bool operator==(const DeclaredIndexes&) const = default;
};

}  // namespace tovlex
