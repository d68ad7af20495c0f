// What a disk graph handle keeps once it gave up the directory it has just saved: the graph that
// directory's current generation holds, read from it, so that nothing the handle wrote into its
// own folders there (a new graph's ".new-<pid>-<n>", a writer's ".working-<pid>-<n>") is needed
// any more, and those folders go with the graph they belong to.
#pragma once

#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;

namespace disk {

// `graph` read again from the generation it published last, when the directory still holds
// exactly that generation (the same directory, its CURRENT naming it). The copy holds no
// generation and no ownership of the directory: its writes go to a private directory of its
// own, as those of any graph whose ownership ended. Empty when `graph` is no disk graph, published
// nothing, keeps no folder of its own in the directory, or its directory moved on or cannot be
// read; the caller then keeps a plain copy.
Arc<DirGraph> reread_own_publication(const DirGraph& graph) noexcept;

}  // namespace disk
}  // namespace tovlex
