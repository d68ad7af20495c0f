/*
 * Checks how append_path_key extends a path with one key: dotted for plain identifiers, otherwise
 * bracketed as a JSON-escaped string.
 */
#include "engine/param/param_path.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

using namespace std::string_view_literals;

TEST(ParamPath, KeysTakeDottedOrQuotedForm) {
  // The sv suffix keeps a literal's full length, so the trailing NUL byte stays part of the key
  // under test.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"name", ".name"},
      {"_x9", "._x9"},
      {"", R"([""])"},
      {"a b", R"(["a b"])"},
      {"a\"b\\c", R"(["a\"b\\c"])"},
      {"\b\f\n\r\t", R"(["\b\f\n\r\t"])"},
      {"\x01\x1f\x00"sv, R"(["\u0001\u001f\u0000"])"},
      // DEL, '/' and UTF-8 are copied as they are.
      {"\x7f/\xC3\xA9"sv, "[\"\x7f/\xC3\xA9\"]"sv},
  };
  for (const auto& [key, expected] : cases) {
    std::string out = "$";
    append_path_key(out, key);
    EXPECT_EQ(out, "$" + std::string(expected)) << key;
  }
}

}  // namespace
}  // namespace tovlex
