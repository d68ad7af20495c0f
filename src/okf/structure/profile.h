// The structure profile: which shapes of a note body become graph items of their own.
//
// The `structure:` section of a vault declaration is checked as a whole before any note is read
// and compiled into a StructureProfile: one optional rule per kind of item, the table rules, the
// front-matter keys derived items inherit and the text format used for embedding. A rule is
// present exactly when its key is, even with an empty value (its fields then take their
// defaults); an absent key leaves that kind underived. Patterns are compiled here, once, by the
// linear-time engine, and the finished profile is shared read-only by the threads that read
// notes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/languages/cypher/executor/expression/regex_cache.h"
#include "engine/util/arc.h"

namespace tovlex::okf {

struct SectionRule {
  std::string label = "Section";
  std::string edge = "HAS_SECTION";
  std::string parent = "PARENT_SECTION";
  std::string next = "NEXT_SECTION";
};

struct ChunkRule {
  std::string label = "Chunk";
  std::string edge = "HAS_CHUNK";
  std::string next = "NEXT_CHUNK";
  std::int64_t max_words = 650;
  std::int64_t max_chars = 6000;
};

struct CalloutRule {
  std::string label = "Note";
  std::string edge = "HAS_NOTE";
};

struct CodeFenceRule {
  std::string label = "Example";
  std::string edge = "HAS_EXAMPLE";
  std::optional<std::vector<std::string>> langs;  // lower-cased; none means every language
};

struct OrderedListRule {
  std::string label = "ProcedureStep";
  std::string container = "Procedure";
  std::string edge = "HAS_STEP";
  std::string next = "NEXT_STEP";
  Arc<cypher::CompiledRegex> under_heading;  // null: under any heading
  std::int64_t min_items = 2;
};

struct KeyFromHeadingRule {
  std::string label = "ApiSymbol";
  std::string property = "qualified_name";
  std::string under_label;
  Arc<cypher::CompiledRegex> when_matches;
};

// A node table (a label, `edges` false) or an edge table (no label, `edges` true, an edge).
struct TableRule {
  Arc<cypher::CompiledRegex> under_heading;
  std::optional<std::string> label;
  std::optional<std::string> key_column;
  std::string edge;
  bool edges = false;
};

struct StructureProfile {
  std::vector<TableRule> tables;
  std::vector<std::string> inherit;
  std::optional<SectionRule> sections;
  std::optional<ChunkRule> chunks;
  std::optional<CalloutRule> callouts;
  std::optional<CodeFenceRule> code_fences;
  std::optional<OrderedListRule> ordered_lists;
  std::optional<KeyFromHeadingRule> key_from_heading;
  std::optional<std::string> embed_text;
};

// The pattern a key_from_heading rule matches headings with when it names none of its own.
inline constexpr std::string_view kDefaultWhenMatches = R"(^[\w.]+\.[\w]+(\(.*\))?(\s*→.*)?$)";

namespace structure {

// The profile of a `structure:` value (null gives the empty profile), or the first fault's text.
std::variant<StructureProfile, std::string> compile_profile(const Value& value);

}  // namespace structure

namespace config {

// The rules of the `structure.tables` list, in order; throws ConfigError at the first element it
// refuses.
std::vector<TableRule> structure_tables(std::span<const Value> elements);
// The elements of `structure.code_fences.langs`, each lower-cased by the full Unicode mapping;
// throws ConfigError at the first element that is not a String.
std::vector<std::string> code_fence_langs(std::span<const Value> elements);

}  // namespace config

}  // namespace tovlex::okf
