/*
 * Pins the exact text that debug_text gives for values, keys, property types and codec errors. The
 * first test runs a table of values and expected strings through one loop, and the second checks a
 * few records with an expectation each. Whole strings are compared, so a changed space, quote or
 * field order is a failure.
 */
#include "engine/io/file/records/debug_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/io/file/codec/compact.h"

namespace tovlex {
namespace {

TEST(DebugTextTest, Values) {
  Date d = *Date::from_civil(2024, 1, 2);
  // The entries go in with name before age, while the expected text below lists age first: the
  // printed order is not the order of insertion.
  auto age = PropMap::from_entries({{"name", Value::string("Ann")}, {"age", Value::int64(3)}});
  // The float rows fix where the notation changes: 0.0001 stays decimal, 0.00001 becomes 1e-5, and
  // 1.0 keeps its ".0". Expected strings with quotes are raw literals, so the \n in them is a
  // backslash and an n, not a line break. In the timestamp rows 3 * 3600 + 4 * 60 + 5 is 11045
  // seconds, printed as 03:04:05; a zero fraction is left out, and 120'000'000 nanoseconds print
  // as .120.
  const std::pair<Value, std::string_view> cases[] = {
      {Value::int64(-3), "Int64(-3)"},
      {Value::float64(1.0), "Float64(1.0)"},
      {Value::float64(1e16), "Float64(1e16)"},
      {Value::float64(0.0001), "Float64(0.0001)"},
      {Value::float64(0.00001), "Float64(1e-5)"},
      {Value::float64(std::numeric_limits<double>::quiet_NaN()), "Float64(NaN)"},
      {Value::string("Ann"), R"(String("Ann"))"},
      {Value::string("a\nb"), R"(String("a\nb"))"},
      {Value::boolean(true), "Boolean(true)"},
      {Value::date_time(d), "DateTime(2024-01-02)"},
      {Value::date_time(*Date::from_civil(-1, 12, 31)), "DateTime(-0001-12-31)"},
      {Value::null(), "Null"},
      {Value::unique_id(4), "UniqueId(4)"},
      {Value::node_ref(8), "NodeRef(8)"},
      {Value::point(1.5, 2.5), "Point { lat: 1.5, lon: 2.5 }"},
      {Value::duration(1, 2, 3), "Duration { months: 1, days: 2, seconds: 3 }"},
      {Value::list({Value::int64(1), Value::null()}), "List([Int64(1), Null])"},
      {Value::list({}), "List([])"},
      {Value::map(Arc<PropMap>()), "Map(PropMap([]))"},
      {Value::map(age), R"(Map(PropMap([("age", Int64(3)), ("name", String("Ann"))])))"},
      {Value::timestamp(d, 3 * 3600 + 4 * 60 + 5, 0), "Timestamp(2024-01-02T03:04:05)"},
      {Value::timestamp(d, 5, 120'000'000), "Timestamp(2024-01-02T00:00:05.120)"},
      {Value::node(NodeValue(1, {}, PropMap::empty_shared())),
       "Node(NodeValue { id: 1, labels: [], properties: PropMap([]) })"},
      {Value::relationship(RelValue(1, 2, 3, "R", PropMap::empty_shared())),
       R"(Relationship(RelValue { id: 1, start_id: 2, end_id: 3, rel_type: "R", )"
       R"(properties: PropMap([]), incarnation: None }))"},
      {Value::relationship(RelValue(1, 2, 3, "R", PropMap::empty_shared(),
                                    RelationshipIncarnation{5, 6})),
       R"(Relationship(RelValue { id: 1, start_id: 2, end_id: 3, rel_type: "R", )"
       R"(properties: PropMap([]), incarnation: Some(RelationshipIncarnation { )"
       R"(statement_nonce: 5, generation: 6 }) }))"},
      {Value::path(PathValue{}), "Path(PathValue { nodes: [], rels: [] })"},
  };
  // EXPECT lets the loop go on, so one run reports all the rows that differ.
  for (const auto& [v, want] : cases) EXPECT_EQ(debug_text(v), want);
}

TEST(DebugTextTest, KeysAndRecords) {
  EXPECT_EQ(debug_text(InternedKey::from_name("")), "InternedKey(14695981039346656037)");
  // Inside this record the key prints as the bare number 7, without the InternedKey(...) around it
  // that a key on its own gets.
  EXPECT_EQ(debug_text(InternerCollision{InternedKey(7), "a", "b"}),
            R"(InternerCollision { key: 7, existing: "a", conflicting: "b" })");
  EXPECT_EQ(debug_text(PropertyType::LocalDateTime), "LocalDateTime");
  using binary_codec::BinaryCodecError;
  // Only the message is passed in; the codec name in the expected text is added on the way.
  EXPECT_EQ(debug_text(BinaryCodecError::decode("Hit the end of buffer, expected more data")),
            R"(Decode { codec: "postcard-v1", message: "Hit the end of buffer, expected more data" })");
  EXPECT_EQ(debug_text(BinaryCodecError::payload_too_large(5, 4)),
            "SizeLimit { actual: 5, limit: 4 }");
  EXPECT_EQ(debug_text(BinaryCodecError::trailing_bytes(1)), "TrailingBytes { remaining: 1 }");
  EXPECT_EQ(debug_text(BinaryCodecError::unknown_codec_version(9)), "UnknownCodecVersion(9)");
}

}  // namespace
}  // namespace tovlex
