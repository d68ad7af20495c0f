#include "engine/datatypes/value_nesting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/util/error.h"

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

// What a statement may place inside a new list or map: a value of at most kMaxValueNesting - 1
// levels, so that the container stays within the limit a save can write.
TEST(ValueNesting, OnlyValuesThatLeaveRoomForOneMoreLevelNest) {
  const std::string refusal =
      "value cannot be built: it would nest lists and maps more than 128 levels deep, the most a "
      "saved graph can hold. Flatten the value, or store it as text.";
  EXPECT_EQ(too_deep_built_value_message(), refusal);
  const struct {
    const char* name;
    Value element;
    bool nests;
  } cases[] = {
      {"scalar", Value::int64(1), true},
      {"list of 127 levels", nested(kMaxValueNesting - 2, in_list), true},
      {"list of 128 levels", nested(kMaxValueNesting - 1, in_list), false},
      {"map of 127 levels", nested(kMaxValueNesting - 2, in_map), true},
      {"map of 128 levels", nested(kMaxValueNesting - 1, in_map), false},
      {"wide list of 128 levels", nested(kMaxValueNesting - 1, in_wide_list), false},
      {"list of 100000 levels", nested(100000, in_list), false},
      // Nodes and paths come from the graph, as deep as what it stores; they are not measured.
      {"node of 128 levels", nested(kMaxValueNesting - 1, in_node), true},
      {"path of 128 levels", in_path(nested(kMaxValueNesting - 2, in_list)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check_nestable(c.element);
      EXPECT_TRUE(c.nests);
    } catch (const EngineError& e) {
      EXPECT_FALSE(c.nests);
      EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
      EXPECT_EQ(e.message(), refusal);
    }
  }
  // A map entry may be one level deeper, as deep as a stored property: the map may become the
  // properties of a node or relationship.
  const struct {
    const char* name;
    Value entry;
    bool fits;
  } entries[] = {
      {"scalar", Value::int64(1), true},
      {"list of 128 levels", nested(kMaxValueNesting - 1, in_list), true},
      {"list of 129 levels", nested(kMaxValueNesting, in_list), false},
      {"map of 128 levels", nested(kMaxValueNesting - 1, in_map), true},
      {"map of 129 levels", nested(kMaxValueNesting, in_map), false},
      {"node of 129 levels", nested(kMaxValueNesting, in_node), true},
  };
  for (const auto& c : entries) {
    SCOPED_TRACE(c.name);
    try {
      check_map_entry(c.entry);
      EXPECT_TRUE(c.fits);
    } catch (const EngineError& e) {
      EXPECT_FALSE(c.fits);
      EXPECT_EQ(e.message(), refusal);
    }
  }
}

}  // namespace
}  // namespace tovlex
