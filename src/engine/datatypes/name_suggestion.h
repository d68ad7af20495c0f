// The did-you-mean text appended to refusals that name an unknown type or key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovlex::cypher {

// " Did you mean '{}'?" naming the candidate closest to `name`, or the empty text when none is
// close enough. Closeness is the optimal-string-alignment distance over lower-cased characters;
// a candidate qualifies at distance max(3, characters of name) / 3 or less; a candidate equal to
// the name is passed over; on a tie the earlier candidate wins. With `fold_case` false the
// characters are compared as written (the blueprint's keys, which are read case-sensitively).
std::string suggest_closest_name(std::string_view name, const std::vector<std::string>& candidates,
                                 bool fold_case = true);

}  // namespace tovlex::cypher
