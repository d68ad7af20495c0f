// Which function names are aggregates.
#pragma once

#include <string>
#include <string_view>

#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {

// The sum and the mean the planner writes for rows that each stand for several copies of one
// row: name(x, copies) folds x in as that many rows of it would. The names hold the byte 0xFF,
// which valid UTF-8 never contains, so no query text can call them.
inline constexpr std::string_view kSumOfCopiesName = "__sum_of_copies\xff";
inline constexpr std::string_view kMeanOfCopiesName = "__mean_of_copies\xff";

// Names are compared after lower-casing ASCII letters and dropping a "tovlex." prefix, since
// the tree keeps function names as written.
inline bool is_aggregate_function_name(std::string_view name) {
  // Called for every function call an aggregating row evaluates: no copy of the name.
  constexpr std::string_view kPrefix = "tovlex.";
  if (name.size() >= kPrefix.size() && ascii_iequals(name.substr(0, kPrefix.size()), kPrefix))
    name.remove_prefix(kPrefix.size());
  static constexpr std::string_view kNames[] = {
      "sum", "avg", "min", "max", "std", "mean", "mode", "count", "stdev", "median",
      "average", "collect", "variance", "var_samp", "percentile_cont", "percentile_disc",
      kSumOfCopiesName, kMeanOfCopiesName};
  for (auto k : kNames) {
    if (ascii_iequals(name, k)) return true;
  }
  return false;
}

}  // namespace tovlex::cypher
