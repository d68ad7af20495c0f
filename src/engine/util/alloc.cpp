#include "engine/util/alloc.h"

namespace tovlex {

void trim_memory() { ::mi_collect(true); }

}  // namespace tovlex
