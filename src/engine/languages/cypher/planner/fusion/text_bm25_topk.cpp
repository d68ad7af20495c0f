// RETURN … ORDER BY text_bm25(…) LIMIT k as FusedTextBm25TopK.
//
// The fused clause can be answered from the text index when the index covers exactly the rows
// that reach it; when it cannot, it runs as the ordinary bounded top-k over the rows. Either
// way the answer is that of the RETURN, ORDER BY and LIMIT it replaces.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/languages/cypher/planner/fusion/topk.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"

namespace tovlex::cypher {
namespace {

constexpr std::string_view kTextBm25Name = "text_bm25";

}  // namespace

void fuse_text_bm25_order_limit(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  for (std::size_t i = 0; i + 2 < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    std::optional<ScoredOrderLimit> found = match_scored_order_limit(clauses, i, kTextBm25Name);
    if (!found) continue;
    std::optional<std::vector<FusedSortKey>> keys =
        build_fused_sort_keys(clauses[i + 1].as<Clause::OrderBy>()->clause.items,
                              clauses[i].as<Clause::Return>()->clause.items);
    if (!keys) continue;
    ReturnClause ret = take_return_clause(clauses, i);
    Clause::FusedTextBm25TopK fused{std::move(ret), found->score_item_index,
                                    std::move(found->score_call), std::move(*keys), found->limit};
    clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(i), Clause(std::move(fused)));
  }
}

}  // namespace tovlex::cypher
