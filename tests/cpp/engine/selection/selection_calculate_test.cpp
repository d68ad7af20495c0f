/*
 * Checks how child values are turned into text, joined with ", " under an optional length limit,
 * and turned into the keys used for counting.
 */
#include "engine/selection/selection_calculate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tovlex {
namespace selection_calculate_test {

TEST(ChildValues, JoinCutsOnCharacterBoundaries) {
  const std::vector<std::string> ab = {"alpha", "beta"};
  struct Case {
    std::vector<std::string> texts;
    std::optional<std::size_t> max_length;
    std::string expected;
  };
  // The limit counts bytes and includes the "..." mark. With 8, five bytes remain for text, which
  // is "alpha"; at 11 the whole join fits and is not cut. The mark itself is never shortened, so a
  // limit of 2 still gives three bytes.
  const Case cases[] = {
      {ab, std::nullopt, "alpha, beta"},
      {ab, 11, "alpha, beta"},
      {ab, 8, "alpha..."},
      {ab, 2, "..."},
      {ab, 3, "..."},
      {{}, 0, ""},
      // "é" is two bytes: a cut inside it moves back to the character's start.
      {{"ééé"}, 5, "é..."},
      {{"ééé"}, 6, "ééé"},
      {{"aéé"}, 4, "a..."},
      {{"aéé"}, 5, "aéé"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_child_values(c.texts, c.max_length), c.expected);
}

TEST(ChildValues, TextsAndCountKeysOfEachKind) {
  struct Case {
    Value value;
    std::string child_text;
    std::string count_key;
  };
  // Floats print without a needless fraction or an exponent: 2.0 is "2" and 1e-7 is written out.
  // The two texts differ only for points and durations.
  const Case cases[] = {
      {Value::int64(-3), "-3", "-3"},
      {Value::float64(2.0), "2", "2"},
      {Value::float64(2.5), "2.5", "2.5"},
      {Value::float64(1e-7), "0.0000001", "0.0000001"},
      {Value::float64(NAN), "NaN", "NaN"},
      {Value::boolean(true), "true", "true"},
      {Value::string("a b"), "a b", "a b"},
      {Value::null(), "null", "null"},
      {Value::node_ref(4), "node#4", "node#4"},
      {Value::point(1.5, 2), "point(1.5, 2)", "(1.5, 2)"},
      {Value::duration(1, 2, 3), "duration(months=1, days=2, seconds=3)", "duration(M=1,D=2,S=3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(child_value_text(c.value), c.child_text);
    EXPECT_EQ(count_key_text(c.value), c.count_key);
  }
}

}  // namespace selection_calculate_test
}  // namespace tovlex
