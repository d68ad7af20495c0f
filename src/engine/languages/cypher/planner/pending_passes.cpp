// Passes whose rewrites are not built yet. Each leaves the statement unchanged, which is always
// a correct plan; a pass moves out of this file into its own once it rewrites anything.
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"

namespace tovlex::cypher {

#define TOVLEX_PENDING_PASS(name) \
  void name(CypherQuery&, const PassContext&) {}

TOVLEX_PENDING_PASS(fuse_match_return_aggregate)
TOVLEX_PENDING_PASS(fuse_match_with_aggregate)
TOVLEX_PENDING_PASS(fuse_match_with_aggregate_top_k)

#undef TOVLEX_PENDING_PASS

}  // namespace tovlex::cypher
