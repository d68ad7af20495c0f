#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "engine/datatypes/value.h"
#include "engine/graph/schema/property_shape_text.h"
#include "engine/languages/cypher/executor/write/set_clause.h"

namespace tovlex::cypher {
namespace table_shape_test {

PropertyShape shape_of(std::string_view text) {
  auto parsed = parse_property_shape_text(text);
  EXPECT_TRUE(std::holds_alternative<PropertyShape>(parsed)) << text;
  return std::get<PropertyShape>(parsed);
}

Value row(std::vector<PropEntry> entries) { return Value::map(std::move(entries)); }

TEST(TableShape, ValuesAgainstDeclaredShapes) {
  struct Case {
    const char* shape;
    Value value;
    std::optional<std::string> failure;
  };
  const Value ts = Value::timestamp(Date{0}, 0, 0);
  const std::vector<Case> cases = {
      // Scalars: an integer takes a UniqueId, a float never an Int64, a datetime a Timestamp.
      {"int", Value::unique_id(3), std::nullopt},
      {"int", Value::null(), std::nullopt},
      {"float", Value::int64(1), "p: expected float, got Int64"},
      {"datetime", ts, std::nullopt},
      {"boolean", Value::string("x"), "p: expected boolean, got String"},
      // Lists: a Null is not a list; the first failing element names its position.
      {"list<int>", Value::null(), "p: expected a list, got Null"},
      {"list<int>", Value::list({Value::int64(1), Value::float64(2), Value::string("x")}),
       "p[1]: expected integer, got Float64"},
      // Maps: required keys, optional Nulls, undeclared keys with the map's shape text.
      {"list<map{a: int!}>", Value::list({row({{"a", Value::null()}})}),
       "p[0].a: required key is missing"},
      {"list<map{a: int!}>", Value::list({row({{"a", Value::int64(1)}, {"b", Value::int64(2)}})}),
       "p[0].b: key is not in the declared shape (map{a: integer!})"},
      {"map{a: int, b: list<string>}", row({{"a", Value::null()}}), std::nullopt},
      {"map{a: int, b: list<string>}", row({{"b", Value::null()}}), "p.b: expected a list, got Null"},
      {"map{a: int}", Value::list({}), "p: expected a map, got List"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_table_shape(shape_of(c.shape), "p", c.value), c.failure)
        << c.shape << " " << c.value.to_display_string();
  }
}

}  // namespace table_shape_test
}  // namespace tovlex::cypher
