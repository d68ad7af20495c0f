// The YAML front matter an export writes at the top of a note: an ordered map of keys to node
// values, relationship link lists and nested maps (from dotted property names), printed by
// hand in block style.
//
// The writer quotes exactly what the vault's own front-matter reader would otherwise read as
// something else (a boolean, a null, a number, a date, a timestamp, YAML syntax), so that a
// rebuild of the exported note reads the same keys and values back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex::okf::vault_export {

struct FrontmatterEntry;

// Keys in byte order; the writer prints them in that order whatever the insertion order was.
using FrontmatterMap = std::map<std::string, FrontmatterEntry, std::less<>>;

// Link targets without brackets, printed in the given order as quoted "[[target]]" items.
struct LinkList {
  std::vector<std::string> targets;
};

struct FrontmatterEntry {
  // A node value (owned or borrowed), a relationship list, or a nested map made by dotted keys.
  std::variant<Value, LinkList, std::unique_ptr<FrontmatterMap>, const Value*> value;
};

// Puts one value into the map. "a.b" nests `b` under a map `a` when `a` is absent or already a
// map; a key whose first "." begins or ends it, or whose head already holds a value, is kept
// whole. An existing nested map is never replaced by a value.
void frontmatter_insert(FrontmatterMap& map, std::string_view key,
                        std::variant<Value, LinkList> value);
// frontmatter_insert of a value the map only points to: it must outlive the map.
void frontmatter_insert_borrowed(FrontmatterMap& map, std::string_view key, const Value& value);

// Appends the YAML lines of the map at the nesting level (two spaces a level); every line ends
// in a line feed, and an empty map appends nothing.
void write_frontmatter_map(const FrontmatterMap& map, std::size_t level, std::string& out);

// The one-line YAML text of a value, quoted where needed.
std::string scalar_text(const Value& value);
void append_scalar_text(std::string& out, const Value& value);

// Whether a text must be written quoted to read back as the same text.
bool needs_quotes(std::string_view text);

// Whether a build reads the value back under the key: the note's own mapping, the maps a dotted
// key nests the value in and the value's lists and maps nest at most as deep as the front-matter
// reader goes.
bool within_read_depth(std::string_view key, const Value& value);

// The value as one line of JSON text.
std::string json_text(const Value& value);

}  // namespace tovlex::okf::vault_export
