// A value of the blueprint expression language (the compute steps of a blueprint): null, a
// boolean, a 64-bit integer, a float, a text or a list of such values, and its text form.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tovlex {

struct ExprValue;
using ExprList = std::vector<ExprValue>;

struct ExprValue {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, ExprList> v;

  // "null", "true"/"false", the decimal integer, the shortest float form, the text as it is, or
  // "[a, b, ...]" with the elements' own texts.
  std::string display() const;
};

}  // namespace tovlex
