// The value readers of the vault declaration and of its `structure:` section.
//
// `.tovlex/vault.yaml` arrives as one Value tree from the YAML reader; mappings are PropMaps
// sorted by key bytes, so every reader that walks a mapping meets its keys in byte order and
// the first bad key in that order is the one reported. Each reader checks one value and names
// it, in its message, by the dotted key path it was given. The first fault ends the whole
// declaration: the readers throw ConfigError and the declaration's parser turns it into its one
// error text, so no half-read declaration ever reaches a build.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/util/arc.h"

namespace tovlex::cypher {
class CompiledRegex;
}

namespace tovlex::okf::config {

// The one fault of a declaration, as its complete message.
struct ConfigError {
  std::string message;
};

[[noreturn]] void fail(std::string message);

// "an integer", "a float", "a string", "a boolean", "nothing", "a list", "a mapping", or "that
// value" for any other kind: the words every "must be ..., not {}" message of the declaration
// uses. (Reserved front-matter keys and describe output name kinds their own ways.)
std::string_view config_kind_word(const Value& value) noexcept;

// The entries of a mapping value in key byte order.
std::span<const PropEntry> entries_of(const Value& mapping);
// The value under `key`, or nullptr when absent.
const Value* find(std::span<const PropEntry> entries, std::string_view key);

// Absent or null gives none; a String its text; else "`{label}` must be a string, not {}".
std::optional<std::string> optional_string(std::span<const PropEntry> entries,
                                           std::string_view key, std::string_view label);
// A String gives its text; anything else, null included, "`{label}` must be a string, not {}".
std::string expect_string(const Value& value, std::string_view label);
// A non-empty String; absent, null or "" fail with "`{owner}.{key}` is required".
std::string required_string(std::span<const PropEntry> entries, std::string_view key,
                            std::string_view owner);
// A list of Strings: "`{label}` must be a list of strings, not {}" for another kind, and
// "`{label}` must be a string, not {}" for the first element that is not a String.
std::vector<std::string> string_list(const Value& value, std::string_view label);
// The texts of a list's elements; the first non-String fails with "`{label}` must be a string,
// not {}".
std::vector<std::string> string_items(const Value& list, std::string_view label);
// A mapping passes; anything else fails with "`{label}` must be a mapping, not {}".
void expect_mapping(const Value& value, std::string_view label);
// Not empty, first character A to Z, every character A to Z, 0 to 9 or "_".
bool is_edge_type_name(std::string_view text) noexcept;

// ---- the readers of the structure rules ----

// A mapping's entries, null as an empty mapping; else "`{path}` must be a mapping, not {}".
std::span<const PropEntry> rule_mapping(const Value* value, std::string_view path);
// The first key not in `accepted`: "unknown key `{path}.{key}`; accepts {accepted, ", "}".
void unknown_key(std::span<const PropEntry> entries, std::string_view path,
                 std::span<const std::string_view> accepted);
// Absent or null gives the default; a non-empty String its text; "" fails with
// "`{path}.{key}` must not be empty"; another kind with "`{path}.{key}` must be a string, not {}".
std::string string_default(std::span<const PropEntry> entries, std::string_view path,
                           std::string_view key, std::string_view fallback);
// As string_default, but absent or null gives none.
std::optional<std::string> string_field(std::span<const PropEntry> entries, std::string_view path,
                                        std::string_view key);
// A positive Int64 (absent or null gives the default); below 1 fails with the positive-integer
// message, another kind with "`{path}.{key}` must be an integer, not {}".
std::int64_t count_default(std::span<const PropEntry> entries, std::string_view path,
                           std::string_view key, std::int64_t fallback);
// Absent or null gives none; a String is compiled; another kind fails with "`{key_path}` must be
// a string, not {}".
Arc<cypher::CompiledRegex> string_value(const Value* value, std::string_view key_path);
// The pattern compiled by the linear-time engine (so `\w`, `\s` and `\d` are ASCII, as in
// Cypher's `=~`), or "`{key_path}` is not a regular expression: {engine's reason}".
Arc<cypher::CompiledRegex> compile_regex(std::string_view pattern, std::string_view key_path);

}  // namespace tovlex::okf::config
