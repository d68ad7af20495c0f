// Small steps shared by the readers of buffered JSON content (blueprint records, whose kind is
// decided by a tag or by trying forms one after another, are parsed into a JSON value first and
// read from it) and by the recipe record writer.
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace tovlex {

// A failure of reading buffered content; the message has the JSON reader's wording.
class JsonContentError : public std::exception {
 public:
  explicit JsonContentError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The field number of a calendar compute operation's member name: type 0, start 1, end 2,
// next_edge 3, in_month_edge 4, in_quarter_edge 5, in_year_edge 6, links 7, anything else 8.
// Exact and case-sensitive; a key held as bytes gives the same number.
std::size_t calendar_field_index(std::string_view key) noexcept;
// The same for a chain compute operation: from 0, group_by 1, order_by 2, edge 3, else 4.
std::size_t chain_field_index(std::string_view key) noexcept;

// A string out of buffered content: text is copied, a byte string must be valid UTF-8
// ("invalid value: byte array, expected a string"), anything else fails with "invalid type: {},
// expected a string".
std::string read_content_string(const nlohmann::json& content);

// A string-keyed map of JSON values from an object's entries in document order; a repeated key
// replaces the earlier value. The first failing key stops the read.
std::map<std::string, nlohmann::json> read_content_json_map(
    std::span<const std::pair<nlohmann::json, nlohmann::json>> entries);

// An equal, independent copy; integers are kept signed when negative and unsigned otherwise.
nlohmann::json copy_json_value(const nlohmann::json& v);

}  // namespace tovlex
