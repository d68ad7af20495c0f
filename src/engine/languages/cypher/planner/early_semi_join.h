// A later MATCH that the earlier one's rows must find a match of, tested while the earlier one
// is matched.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {

// In MATCH a [WHERE x] MATCH b WHERE y, where b shares node variables with a and binds nothing
// else that was bound before it, and y reads only what b binds, a row of a that b finds no match
// for gives no row at all. The test EXISTS { MATCH b WHERE y } joins a's WHERE (or a WHERE of its
// own after a), where it is answered once per binding of the shared nodes and, as it reads only
// them, judged as soon as they are bound, before the rest of a is expanded. A b of one chain of
// hops is tested hop by hop (exists_chain.h), each condition of y where what it reads is bound,
// so that the chain's matches are not all made for a row its first hops already rule out. The
// rows are those of the statement as written: the test only drops rows the second MATCH would
// give no match.
// Taken only where nothing can fail or differ on the rows left out or on the rows the test is
// made for (neither WHERE may fail, b's patterns hold no property map or path, y calls nothing
// volatile), and never in a statement that writes.
void test_later_match_early(CypherQuery& q, const PassContext& ctx);

}  // namespace tovlex::cypher
