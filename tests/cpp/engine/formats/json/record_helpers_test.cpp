/*
 * Checks small helpers used around records: field name lookup, conversion of loosely typed JSON
 * content to strings and maps, copying of JSON values, and the zigzag byte form of signed
 * integers. The helpers are independent of one another, so each test stands alone.
 */
#include "engine/formats/json/record_helpers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/formats/codec/compact.h"

namespace tovlex {
namespace {

TEST(RecordHelpersTest, FieldNamesMatchExactly) {
  EXPECT_EQ(calendar_field_index("type"), 0u);
  EXPECT_EQ(calendar_field_index("links"), 7u);
  // An index equal to the number of fields means no match, here 8 for calendar fields and 4 for
  // chain fields. Matching is case-sensitive and takes no prefixes.
  EXPECT_EQ(calendar_field_index("Type"), 8u);
  EXPECT_EQ(calendar_field_index("links2"), 8u);
  EXPECT_EQ(chain_field_index("group_by"), 1u);
  EXPECT_EQ(chain_field_index("edge"), 3u);
  for (auto k : {"From", "edges", "order_by_"}) EXPECT_EQ(chain_field_index(k), 4u) << k;
}

TEST(RecordHelpersTest, ContentStrings) {
  EXPECT_EQ(read_content_string(nlohmann::json("a")), "a");
  EXPECT_EQ(read_content_string(nlohmann::json::binary({'o', 'k'})), "ok");
  auto error = [](const nlohmann::json& v) {
    try {
      read_content_string(v);
    } catch (const JsonContentError& e) {
      return e.message();
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(error(nlohmann::json(5)), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error(nlohmann::json::object()), "invalid type: map, expected a string");
  // A byte array passes as a string when it is valid UTF-8, which 0xFF is not.
  EXPECT_EQ(error(nlohmann::json::binary({0xff})), "invalid value: byte array, expected a string");

  // A vector of pairs can carry the key "a" twice, as a JSON object could not; the later value 3
  // wins.
  std::vector<std::pair<nlohmann::json, nlohmann::json>> entries = {
      {"a", 1}, {"b", 2}, {"a", 3}};
  auto m = read_content_json_map(entries);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("a"), 3);
}

TEST(RecordHelpersTest, CopyKeepsIntegerSignedness) {
  nlohmann::json big = 18446744073709551615ull;
  EXPECT_TRUE(copy_json_value(big).is_number_unsigned());
  EXPECT_EQ(copy_json_value(big), big);
  nlohmann::json neg = -5;
  EXPECT_TRUE(copy_json_value(neg).is_number_integer());
  EXPECT_FALSE(copy_json_value(neg).is_number_unsigned());
  // The source holds a signed 5, yet the copy is unsigned: only negative integers remain signed.
  EXPECT_TRUE(copy_json_value(nlohmann::json(5)).is_number_unsigned());
  nlohmann::json doc = nlohmann::json::parse(R"({"b":[1,-2,{"c":null}],"a":1.5})");
  EXPECT_EQ(copy_json_value(doc), doc);
}

TEST(RecordHelpersTest, ZigzagSignedIntegers) {
  // Zigzag maps n to 2n and negative n to -2n - 1, then writes seven bits per byte, low bits
  // first. So 64 becomes 128, written 80 01, and INT64_MIN becomes the largest 64-bit number,
  // which fills ten bytes.
  const std::pair<std::int64_t, binary_codec::Bytes> cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {64, {0x80, 0x01}},
      {INT64_MIN, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& [v, want] : cases) {
    binary_codec::Bytes out;
    binary_codec::write_i64(v, out);
    EXPECT_EQ(out, want) << v;
  }
}

}  // namespace
}  // namespace tovlex
