/*
 * Pins the debug text of values, keys and codec errors in a single-line and a multi-line form, and
 * the contract between the writer and its sink. debug_text returns the finished string, while
 * write_debug passes the same text piece by piece to a DebugSink and returns false once the sink
 * refuses a piece. The last tests use a sink that refuses at a chosen point, and a value nested
 * 50,000 levels deep, to check early stopping and stack use.
 */
#include "engine/formats/records/debug_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/formats/codec/compact.h"
#include "engine/formats/records/schema_records.h"

namespace tovlex {
namespace {

TEST(DebugTextTest, Values) {
  Date d = *Date::from_civil(2024, 1, 2);
  // The entries are given as name, age but print as age, name, because the property map orders
  // them by key.
  auto age = PropMap::from_entries({{"name", Value::string("Ann")}, {"age", Value::int64(3)}});
  // Floats use an exponent from 1e16 upwards and at 0.00001, where 0.0001 is still decimal; NaN is
  // printed by name. In the raw string for "a\nb" the expected text holds a backslash and an n, so
  // the newline must be escaped. A relationship shows its incarnation as None or Some(...), and a
  // map built from an empty Arc prints like an empty one.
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
  for (const auto& [v, want] : cases) EXPECT_EQ(debug_text(v), want);
}

TEST(DebugTextTest, KeysAndRecords) {
  EXPECT_EQ(debug_text(InternedKey::from_name("")), "InternedKey(14695981039346656037)");
  // Inside the collision record the key prints as the bare number 7, whereas a key on its own is
  // wrapped in InternedKey(...).
  EXPECT_EQ(debug_text(InternerCollision{InternedKey(7), "a", "b"}),
            R"(InternerCollision { key: 7, existing: "a", conflicting: "b" })");
  EXPECT_EQ(debug_text(PropertyType::LocalDateTime), "LocalDateTime");
  using binary_codec::BinaryCodecError;
  EXPECT_EQ(debug_text(BinaryCodecError::decode("Hit the end of buffer, expected more data")),
            R"(Decode { codec: "postcard-v1", message: "Hit the end of buffer, expected more data" })");
  // The first argument is the actual size and the second the limit; swapping them would still
  // compile.
  EXPECT_EQ(debug_text(BinaryCodecError::payload_too_large(5, 4)),
            "SizeLimit { actual: 5, limit: 4 }");
  EXPECT_EQ(debug_text(BinaryCodecError::trailing_bytes(1)), "TrailingBytes { remaining: 1 }");
  EXPECT_EQ(debug_text(BinaryCodecError::unknown_codec_version(9)), "UnknownCodecVersion(9)");
}

TEST(DebugTextTest, MultiLineValues) {
  auto m = PropMap::from_entries({{"a", Value::list({Value::int64(1)})}, {"b", Value::list({})}});
  // Each open bracket indents its content by four more spaces and each element ends in a comma,
  // including the last. Empty brackets stay closed on one line. The key and value of a map entry
  // form a tuple, which is broken over lines like the other containers.
  EXPECT_EQ(debug_text(Value::map(m), DebugForm::MultiLine),
            "Map(\n"
            "    PropMap(\n"
            "        [\n"
            "            (\n"
            "                \"a\",\n"
            "                List(\n"
            "                    [\n"
            "                        Int64(\n"
            "                            1,\n"
            "                        ),\n"
            "                    ],\n"
            "                ),\n"
            "            ),\n"
            "            (\n"
            "                \"b\",\n"
            "                List(\n"
            "                    [],\n"
            "                ),\n"
            "            ),\n"
            "        ],\n"
            "    ),\n"
            ")");
  EXPECT_EQ(debug_text(Value::point(1.5, -0.0), DebugForm::MultiLine),
            "Point {\n    lat: 1.5,\n    lon: -0.0,\n}");
  // The date inside the wrapper is one leaf and is not split further; a value without content,
  // such as Null below, looks the same in both forms.
  EXPECT_EQ(debug_text(Value::date_time(*Date::from_civil(2024, 1, 2)), DebugForm::MultiLine),
            "DateTime(\n    2024-01-02,\n)");
  EXPECT_EQ(debug_text(Value::null(), DebugForm::MultiLine), "Null");
}

// A sink that takes `budget` pieces and refuses the next one.
class RefusingSink final : public DebugSink {
 public:
  explicit RefusingSink(std::size_t budget) : budget_(budget) {}
  bool write(std::string_view piece) override {
    // Counted before the budget is checked, so the refused call is included: a budget of 5 ends
    // with calls at 6 if the writer stops at once.
    ++calls;
    if (budget_ == 0) return false;
    --budget_;
    text.append(piece);
    return true;
  }
  std::string text;
  std::size_t calls = 0;

 private:
  // Pieces that may still be accepted; it is checked for zero before the decrement, so it cannot
  // wrap around.
  std::size_t budget_;
};

TEST(DebugTextTest, RefusingSinkStopsAtOnce) {
  // The value must produce more than 12 pieces in both forms, or the largest budget below would
  // never be used up and write_debug would succeed.
  const Value v = Value::map(PropMap::from_entries(
      {{"k", Value::list({Value::string("x"), Value::point(1, 2), Value::null()})}}));
  for (DebugForm form : {DebugForm::SingleLine, DebugForm::MultiLine}) {
    const std::string full = debug_text(v, form);
    std::string accepted;
    StringDebugSink whole(accepted);
    ASSERT_TRUE(write_debug(whole, v, form));
    EXPECT_EQ(accepted, full);
    // Budget 0 refuses the very first piece; the larger ones stop the writer after it has begun
    // nested output.
    for (std::size_t budget : {0, 1, 5, 12}) {
      RefusingSink sink(budget);
      EXPECT_FALSE(write_debug(sink, v, form)) << budget;
      // What was written stays; nothing is written or retried after the refusal.
      EXPECT_EQ(sink.calls, budget + 1);
      // Comparing the first sink.text.size() characters of the full text shows that the accepted
      // part is an unbroken prefix of it.
      EXPECT_EQ(full.compare(0, sink.text.size(), sink.text), 0) << sink.text;
      EXPECT_LT(sink.text.size(), full.size());
    }
  }
}

TEST(DebugTextTest, DeeplyNestedValue) {
  // Far deeper than the thread's stack would allow for plain recursion.
  constexpr int kDepth = 50'000;
  Value v = Value::int64(7);
  for (int i = 0; i < kDepth; ++i) {
    ValueList l;
    // Moving v into the new list avoids copying the levels built so far; v is given a new value on
    // the next line.
    l.push_back(std::move(v));
    v = Value::list(std::move(l));
  }
  const std::string text = debug_text(v);
  std::string want;
  for (int i = 0; i < kDepth; ++i) want += "List([";
  want += "Int64(7)";
  for (int i = 0; i < kDepth; ++i) want += "])";
  // A plain comparison keeps a failure message short: the text is 50,000 * 6 + 8 + 50,000 * 2 =
  // 400,008 bytes, which EXPECT_EQ would print twice.
  EXPECT_TRUE(text == want) << text.size() << " bytes";
  // Unwind iteratively: the nested list would otherwise be destroyed recursively.
  while (v.is_list() && !v.as_list().empty()) {
    // The child has to leave v's list before v is assigned, since that assignment gives up the
    // list holding it.
    Value inner = std::move(v.as_list_mut()[0]);
    v = std::move(inner);
  }
}

}  // namespace
}  // namespace tovlex
