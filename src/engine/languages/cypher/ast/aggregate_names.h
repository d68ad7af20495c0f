// Which function names are aggregates.
#pragma once

#include <string>
#include <string_view>

#include "engine/languages/cypher/tokenizer.h"

namespace tovlex::cypher {

// Names are compared after lower-casing ASCII letters and dropping a "tovlex." prefix, since
// the tree keeps function names as written.
inline bool is_aggregate_function_name(std::string_view name) {
  std::string n = ascii_lower(name);
  if (n.rfind("tovlex.", 0) == 0) n.erase(0, 7);
  static constexpr std::string_view kNames[] = {
      "sum", "avg", "min", "max", "std", "mean", "mode", "count", "stdev", "median",
      "average", "collect", "variance", "var_samp", "percentile_cont", "percentile_disc"};
  for (auto k : kNames) {
    if (n == k) return true;
  }
  return false;
}

}  // namespace tovlex::cypher
