// The columns of a disk graph's column file that an earlier release saved with text that is not
// UTF-8: the file is never changed, so such a type's store is read onto the heap with U+FFFD in
// place of the bad bytes, and the cells are named in a warning (mended_texts.h). Relationship
// texts of that kind are read mended by the relationship-property store itself; they are named
// here once the nodes that the warning names them by have loaded.
#pragma once

#include <string_view>

#include "engine/graph/storage/column_store.h"
#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;
class DiskGraph;

namespace disk {

// `mapped`'s content as a heap store of the same column kinds, every text that is not UTF-8
// (ids, titles and property cells) read with U+FFFD in place of its bad bytes; one warning per
// column so changed is deferred, naming the node type `type`, the column and the nodes.
Arc<ColumnStore> mend_mapped_texts(const ColumnStore& mapped, std::string_view type,
                                   const DirGraph& g);

// One warning per relationship type and property whose saved texts `disk`'s open found not
// UTF-8, naming the relationships by their ends: "(:P {id: 1})-[:KNOWS]->(:P {id: 2})".
void warn_of_mended_relationship_texts(const DirGraph& g, const DiskGraph& disk);

}  // namespace disk
}  // namespace tovlex
