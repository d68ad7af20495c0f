/*
 * Writes an expression value as text by appending to one shared string. A nested list calls
 * append_expr_display again for each element, so recursion goes as deep as the nesting.
 */
#include "engine/datatypes/expr_value.h"

#include "engine/datatypes/format.h"

namespace tovlex {

namespace {

void append_expr_display(std::string& out, const ExprValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { append_int(out, i); }
    void operator()(double f) const { append_float_shortest(out, f); }
    void operator()(const std::string& s) const { out += s; }
    void operator()(const ExprList& list) const {
      out += '[';
      // The separator goes before each element but the first, so an empty list gives "[]" and 1, 2
      // gives "[1, 2]".
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        append_expr_display(out, list[i]);
      }
      out += ']';
    }
  };
  std::visit(Visitor{out}, value.v);
}

}  // namespace

std::string ExprValue::display() const {
  std::string out;
  append_expr_display(out, *this);
  return out;
}

}  // namespace tovlex
