// Which function names are aggregates.
#pragma once

#include <string>
#include <string_view>

#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {

// Names are compared after lower-casing ASCII letters and dropping a "tovlex." prefix, since
// the tree keeps function names as written.
inline bool is_aggregate_function_name(std::string_view name) {
  // Called for every function call an aggregating row evaluates: no copy of the name.
  constexpr std::string_view kPrefix = "tovlex.";
  if (name.size() >= kPrefix.size() && ascii_iequals(name.substr(0, kPrefix.size()), kPrefix))
    name.remove_prefix(kPrefix.size());
  static constexpr std::string_view kNames[] = {
      "sum", "avg", "min", "max", "std", "mean", "mode", "count", "stdev", "median",
      "average", "collect", "variance", "var_samp", "percentile_cont", "percentile_disc"};
  for (auto k : kNames) {
    if (ascii_iequals(name, k)) return true;
  }
  return false;
}

}  // namespace tovlex::cypher
