// Charging many one-item values to the collection budget at once.
//
// A typed scan that collects numbers or unique ids charges a block's items in one step instead
// of one at a time: the chunks of a parallel scan share the budget's counter, and a step per item
// would have every chunk wait on the same cache line. The answer is that of charging the items
// one by one: the block fails when and only when one of its items would, with the same text (the
// total of the first item past the limit).
#pragma once

#include <cstdint>
#include <string_view>

namespace tovlex::cypher {

struct WorkBudget;

// Charges `count` items of one collection item each, as `count` calls of
// charge_collection_budget(budget, 1, label) would.
void charge_unit_items(WorkBudget& budget, std::uint64_t count, std::string_view label);

}  // namespace tovlex::cypher
