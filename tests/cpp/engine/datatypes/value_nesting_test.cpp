#include "engine/datatypes/value_nesting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/formats/codec/value_binary.h"

namespace tovlex {
namespace {

Arc<PropMap> holding(Value v) { return PropMap::from_entries({PropEntry{"p", std::move(v)}}); }

// `levels` containers made by `wrap` around an integer.
Value nested(unsigned levels, const std::function<Value(Value)>& wrap) {
  Value v = Value::int64(1);
  for (unsigned i = 0; i < levels; ++i) v = wrap(std::move(v));
  return v;
}

// Moved in, never copied: copying a deep value would copy every level below it.
std::vector<Value> items(Value v) {
  std::vector<Value> out;
  out.push_back(std::move(v));
  return out;
}

Value in_list(Value v) { return Value::list(items(std::move(v))); }
Value in_map(Value v) { return Value::map(holding(std::move(v))); }
Value in_node(Value v) { return Value::node(NodeValue(1, {"T"}, holding(std::move(v)))); }
Value in_rel(Value v) { return Value::relationship(RelValue(1, 1, 2, "R", holding(std::move(v)))); }
Value in_path(Value v) {
  return Value::path(PathValue{{NodeValue(1, {}, holding(std::move(v)))}, {}});
}
// A list whose deep branch comes after a shallow one, so the walk must look past the first.
Value in_wide_list(Value v) {
  std::vector<Value> out = items(Value::int64(0));
  out.push_back(std::move(v));
  return Value::list(std::move(out));
}

bool encodes(const Value& v) {
  try {
    binary_codec::encode([&](binary_codec::Writer& w) { binary_codec::write_value(w, v); });
    return true;
  } catch (const binary_codec::BinaryCodecError&) {
    return false;
  }
}

TEST(ValueNesting, DepthCountsEveryContainerAndTheInnermostValue) {
  EXPECT_EQ(value_nesting_depth(Value::int64(1)), 1u);
  EXPECT_EQ(value_nesting_depth(Value::null()), 1u);
  EXPECT_EQ(value_nesting_depth(Value::list(std::vector<Value>{})), 1u);
  EXPECT_EQ(value_nesting_depth(Value::map(PropMap::empty_shared())), 1u);
  EXPECT_EQ(value_nesting_depth(in_list(Value::string("x"))), 2u);
  EXPECT_EQ(value_nesting_depth(in_wide_list(in_list(Value::int64(1)))), 3u);
  // A path's nodes are written inline: their properties sit one level below the path.
  EXPECT_EQ(value_nesting_depth(in_path(Value::int64(1))), 2u);
  EXPECT_EQ(value_nesting_depth(in_node(in_list(Value::int64(1)))), 3u);
}

// The check and the file encoding draw the line at the same place for every kind of nesting,
// so whatever a write admits, a save can write.
TEST(ValueNesting, TheLimitIsWhereTheEncodingStops) {
  const struct {
    const char* name;
    std::function<Value(Value)> wrap;
  } shapes[] = {{"list", in_list}, {"map", in_map},   {"node", in_node},
                {"relationship", in_rel}, {"path", in_path}, {"wide list", in_wide_list}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const Value fits = nested(kMaxValueNesting - 1, shape.wrap);
    const Value too_deep = nested(kMaxValueNesting, shape.wrap);
    EXPECT_EQ(value_nesting_depth(fits), kMaxValueNesting);
    EXPECT_TRUE(value_nesting_fits(fits));
    EXPECT_TRUE(encodes(fits));
    EXPECT_EQ(value_nesting_depth(too_deep), kMaxValueNesting + 1);
    EXPECT_FALSE(value_nesting_fits(too_deep));
    EXPECT_FALSE(encodes(too_deep));
  }
}

TEST(ValueNesting, AVeryDeepValueIsMeasuredOnlyPastTheLimit) {
  const Value deep = nested(100000, in_list);
  EXPECT_EQ(value_nesting_depth(deep), kMaxValueNesting + 1);
  EXPECT_EQ(value_nesting_depth(deep, 10), 11u);
  EXPECT_FALSE(value_nesting_fits(deep));
}

}  // namespace
}  // namespace tovlex
