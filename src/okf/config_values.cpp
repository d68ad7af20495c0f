/*
 * Looks up single values in a parsed YAML mapping, tests their kind and throws a ConfigError on
 * the first mismatch. The optional readers go through find and treat null like a missing key,
 * while the expecting ones take a value already in hand and refuse null. Error texts are built
 * from the path the caller passes in, so a reader needs no knowledge of where it stands in the
 * document. Lookups depend on entries sorted by name, as find searches by halving.
 */
#include "okf/config_values.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/languages/cypher/executor/expression/regex_cache.h"

namespace tovlex::okf::config {

// Never returns, so a reader can use the value straight after its check without an else branch.
void fail(std::string message) { throw ConfigError{std::move(message)}; }

std::string_view config_kind_word(const Value& value) noexcept {
  if (value.is_int64() || value.is_unique_id()) return "an integer";
  if (value.is_float64()) return "a float";
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  if (value.is_null()) return "nothing";
  if (value.is_list()) return "a list";
  if (value.is_map()) return "a mapping";
  return "that value";
}

// The span views the map's own storage and is valid only while that map lives. A map value holding
// a null pointer reads as an empty mapping.
std::span<const PropEntry> entries_of(const Value& mapping) {
  const Arc<PropMap>& map = mapping.as_map();
  if (!map) return {};
  return map->entries();
}

const Value* find(std::span<const PropEntry> entries, std::string_view key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const PropEntry& e, std::string_view k) { return e.name < k; });
  // lower_bound stops at the first name not less than the key, which need not be the key: a search
  // for `edge` among `direction` and `label` stops at `label`. Hence the equality test.
  if (it == entries.end() || it->name != key) return nullptr;
  return &it->value;
}

// Key and label are separate because the lookup uses the bare name and the message the full path,
// such as `edge` and `folder_notes.edge`. An empty string is returned as it is, unlike in
// string_field.
std::optional<std::string> optional_string(std::span<const PropEntry> entries,
                                           std::string_view key, std::string_view label) {
  const Value* v = find(entries, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return expect_string(*v, label);
}

std::string expect_string(const Value& value, std::string_view label) {
  if (!value.is_string()) {
    fail(fmt::format("`{}` must be a string, not {}", label, config_kind_word(value)));
  }
  return std::string(value.as_str());
}

std::string required_string(std::span<const PropEntry> entries, std::string_view key,
                            std::string_view owner) {
  const std::string label = fmt::format("{}.{}", owner, key);
  std::optional<std::string> text = optional_string(entries, key, label);
  // Absent and null both arrive here as nullopt, so one message covers them and the empty string.
  if (!text || text->empty()) fail(fmt::format("`{}` is required", label));
  return *text;
}

// The value must already be known to be a list; string_list tests that first. An empty list gives
// an empty vector.
std::vector<std::string> string_items(const Value& list, std::string_view label) {
  std::vector<std::string> out;
  for (const Value& item : list.as_list()) out.push_back(expect_string(item, label));
  return out;
}

std::vector<std::string> string_list(const Value& value, std::string_view label) {
  if (!value.is_list()) {
    fail(fmt::format("`{}` must be a list of strings, not {}", label, config_kind_word(value)));
  }
  return string_items(value, label);
}

void expect_mapping(const Value& value, std::string_view label) {
  if (!value.is_map()) {
    fail(fmt::format("`{}` must be a mapping, not {}", label, config_kind_word(value)));
  }
}

// `HAS_INTENT` passes; `Has` fails at its second character, and `_X` and `2ND` fail on their
// first.
bool is_edge_type_name(std::string_view text) noexcept {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::span<const PropEntry> rule_mapping(const Value* value, std::string_view path) {
  if (value == nullptr || value->is_null()) return {};
  expect_mapping(*value, path);
  return entries_of(*value);
}

void unknown_key(std::span<const PropEntry> entries, std::string_view path,
                 std::span<const std::string_view> accepted) {
  for (const PropEntry& e : entries) {
    if (std::find(accepted.begin(), accepted.end(), e.name) == accepted.end()) {
      fail(fmt::format("unknown key `{}.{}`; accepts {}", path, e.name,
                       fmt::join(accepted, ", ")));
    }
  }
}

std::optional<std::string> string_field(std::span<const PropEntry> entries, std::string_view path,
                                        std::string_view key) {
  const Value* v = find(entries, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail(fmt::format("`{}.{}` must be a string, not {}", path, key, config_kind_word(*v)));
  }
  if (v->as_str().empty()) fail(fmt::format("`{}.{}` must not be empty", path, key));
  return std::string(v->as_str());
}

std::string string_default(std::span<const PropEntry> entries, std::string_view path,
                           std::string_view key, std::string_view fallback) {
  // The fallback is returned unchecked, so the non-empty rule binds only text that was written
  // down.
  std::optional<std::string> text = string_field(entries, path, key);
  return text ? std::move(*text) : std::string(fallback);
}

std::int64_t count_default(std::span<const PropEntry> entries, std::string_view path,
                           std::string_view key, std::int64_t fallback) {
  const Value* v = find(entries, key);
  if (v == nullptr || v->is_null()) return fallback;
  // A float is refused even when it is whole, so 3.0 is not taken as 3.
  if (!v->is_int64()) {
    fail(fmt::format("`{}.{}` must be an integer, not {}", path, key, config_kind_word(*v)));
  }
  const std::int64_t n = v->as_int64();
  if (n < 1) {
    fail(fmt::format("`{}.{}: {}` must be a positive integer; a limit of zero would make every "
                     "block its own chunk",
                     path, key, n));
  }
  return n;
}

Arc<cypher::CompiledRegex> compile_regex(std::string_view pattern, std::string_view key_path) {
  cypher::RegexCompileResult compiled =
      cypher::SharedRegexCache::get_or_compile(pattern, cypher::RegexEngine::Linear);
  if (!compiled.ok()) {
    fail(fmt::format("`{}` is not a regular expression: {}", key_path, compiled.error));
  }
  return compiled.regex;
}

Arc<cypher::CompiledRegex> string_value(const Value* value, std::string_view key_path) {
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) {
    fail(fmt::format("`{}` must be a string, not {}", key_path, config_kind_word(*value)));
  }
  return compile_regex(value->as_str(), key_path);
}

}  // namespace tovlex::okf::config
