// The settings of a `files` entry: which keys each input format accepts, and the readers that
// turn the settings of `delimited` and `xlsx` inputs into typed option records. Every message
// opens with "files '{name}': " and says what the key must be and what it is; the checks run
// in a fixed order and the first failure is the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/blueprint/document/blueprint.h"
#include "engine/io/csv/csv_record_reader.h"

namespace tovlex::blueprint {

using Encoding = io::TextEncoding;

struct DelimitedOptions {
  std::string delimiter;
  std::optional<char> quote;
  // Present exactly when the file has no header row.
  std::optional<std::vector<std::string>> columns;
  std::optional<std::string> comment_prefix;
  std::optional<std::string> line_suffix;
  // (column, prefix), in ascending byte order of the columns.
  std::vector<std::pair<std::string, std::string>> prefix_strip;
  std::uint64_t skip_lines = 0;
  Encoding encoding = Encoding::Utf8;
};

// A sheet by name, or by position counting from 0.
using SheetRef = std::variant<std::string, std::uint64_t>;

struct UnpivotSpec {
  std::vector<std::string> id_columns;
  std::string name_to;
  std::string value_to;
};

struct SheetOptions {
  SheetRef sheet = std::uint64_t{0};
  std::uint64_t header_row = 1;
  std::optional<UnpivotSpec> unpivot;
};

using KnobCheck = std::optional<std::string> (*)(std::string_view name, const FileSpec& spec);

// One row of the format table.
struct InputFormat {
  std::string_view name;
  std::span<const std::string_view> accepted_keys;
  std::span<const std::string_view> settings_keys;
  KnobCheck validate;
};

// csv, delimited, frame, xlsx, in that order.
std::span<const InputFormat> input_formats() noexcept;
const InputFormat* find_input_format(std::string_view name) noexcept;
// Whether the format reads a file (it accepts `path`).
bool reads_file(const InputFormat& format) noexcept;

namespace files {
std::optional<std::string> accept_no_knobs(std::string_view name, const FileSpec& spec);
}  // namespace files

namespace knobs {

std::variant<DelimitedOptions, std::string> read_delimited_options(std::string_view name,
                                                                   const FileSpec& spec);
std::variant<SheetOptions, std::string> read_sheet_options(std::string_view name,
                                                           const FileSpec& spec);
std::optional<std::string> validate_delimited(std::string_view name, const FileSpec& spec);
std::optional<std::string> validate_xlsx(std::string_view name, const FileSpec& spec);

// The delimiter as messages show it: tab, line feed and carriage return as \t, \n, \r,
// backslash and quotes behind a backslash, other unprintable characters as \u{hex}.
std::string escape_delimiter(std::string_view text);

}  // namespace knobs

}  // namespace tovlex::blueprint
