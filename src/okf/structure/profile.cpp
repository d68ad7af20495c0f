/*
 * Checks a configuration value key by key and builds the rule structs from it; a field whose key
 * gives nothing keeps the default its struct declares. compile refuses unknown top-level keys
 * first, then hands the keys it finds to their helpers, which stop at the first fault by calling
 * fail, and that throws ConfigError. compile_profile catches the exception and returns its message
 * as the other alternative of the variant. structure_tables and code_fence_langs do the checks for
 * one list each and let the exception through to their caller.
 */
#include "okf/structure/profile.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/languages/cypher/executor/expression/regex_cache.h"
#include "okf/config_values.h"
#include "okf/slug.h"

namespace tovlex::okf {

namespace {

using config::config_kind_word;
using config::count_default;
using config::fail;
using config::find;
using config::rule_mapping;
using config::string_default;
using config::string_field;
using config::unknown_key;

// Borrows the list's storage instead of copying it, so the span must not outlive the Value.
// Callers check is_list first.
std::span<const Value> list_span(const Value& list) {
  const ValueList& items = list.as_list();
  return {items.data(), items.size()};
}

// A new rule needs its key here as well as a find in compile: a key that is not listed is refused
// before any rule is read. The order is the one the error message shows.
constexpr std::array<std::string_view, 9> kStructureKeys = {
    "sections", "chunks", "callouts", "code_fences", "ordered_lists",
    "tables", "key_from_heading", "inherit", "embed_text"};

// The rule starts out with the defaults of its struct and passes each one as the fallback for its
// own key, so the default names are written in profile.h alone. The other rule helpers work the
// same way.
SectionRule compile_sections(const Value* value) {
  constexpr std::string_view path = "structure.sections";
  constexpr std::array<std::string_view, 4> keys = {"label", "edge", "parent", "next"};
  auto entries = rule_mapping(value, path);
  unknown_key(entries, path, keys);
  SectionRule r;
  r.label = string_default(entries, path, "label", r.label);
  r.edge = string_default(entries, path, "edge", r.edge);
  r.parent = string_default(entries, path, "parent", r.parent);
  r.next = string_default(entries, path, "next", r.next);
  return r;
}

ChunkRule compile_chunks(const Value* value) {
  constexpr std::string_view path = "structure.chunks";
  constexpr std::array<std::string_view, 5> keys = {"label", "edge", "next", "max_words",
                                                    "max_chars"};
  auto entries = rule_mapping(value, path);
  unknown_key(entries, path, keys);
  ChunkRule r;
  r.label = string_default(entries, path, "label", r.label);
  r.edge = string_default(entries, path, "edge", r.edge);
  r.next = string_default(entries, path, "next", r.next);
  r.max_words = count_default(entries, path, "max_words", r.max_words);
  // The limit is counted in bytes where chunks are packed, so text outside ASCII reaches it with
  // fewer than max_chars characters.
  r.max_chars = count_default(entries, path, "max_chars", r.max_chars);
  return r;
}

CalloutRule compile_callouts(const Value* value) {
  constexpr std::string_view path = "structure.callouts";
  constexpr std::array<std::string_view, 2> keys = {"label", "edge"};
  auto entries = rule_mapping(value, path);
  unknown_key(entries, path, keys);
  CalloutRule r;
  r.label = string_default(entries, path, "label", r.label);
  r.edge = string_default(entries, path, "edge", r.edge);
  return r;
}

// Keeps "no list" apart from "empty list": an absent or null value gives nullopt, which stands for
// every language, while `langs: []` gives a vector that is present and names none.
std::optional<std::vector<std::string>> compile_langs(const Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_list()) {
    fail(fmt::format("`structure.code_fences.langs` must be a list of strings, not {}",
                     config_kind_word(*value)));
  }
  return config::code_fence_langs(list_span(*value));
}

CodeFenceRule compile_code_fences(const Value* value) {
  constexpr std::string_view path = "structure.code_fences";
  constexpr std::array<std::string_view, 3> keys = {"label", "edge", "langs"};
  auto entries = rule_mapping(value, path);
  unknown_key(entries, path, keys);
  CodeFenceRule r;
  r.label = string_default(entries, path, "label", r.label);
  r.edge = string_default(entries, path, "edge", r.edge);
  r.langs = compile_langs(find(entries, "langs"));
  return r;
}

OrderedListRule compile_ordered_lists(const Value* value) {
  constexpr std::string_view path = "structure.ordered_lists";
  constexpr std::array<std::string_view, 6> keys = {"label", "container",     "edge",
                                                    "next",  "under_heading", "min_items"};
  auto entries = rule_mapping(value, path);
  unknown_key(entries, path, keys);
  OrderedListRule r;
  r.label = string_default(entries, path, "label", r.label);
  r.container = string_default(entries, path, "container", r.container);
  r.edge = string_default(entries, path, "edge", r.edge);
  r.next = string_default(entries, path, "next", r.next);
  // Stays null when the key gives no pattern, and a null pattern places no condition on the
  // heading.
  r.under_heading =
      config::string_value(find(entries, "under_heading"), "structure.ordered_lists.under_heading");
  r.min_items = count_default(entries, path, "min_items", r.min_items);
  return r;
}

// Unlike the rules made of defaults alone, this one cannot be written with an empty value, because
// under_label has no default.
KeyFromHeadingRule compile_key_from_heading(const Value* value) {
  constexpr std::string_view path = "structure.key_from_heading";
  constexpr std::array<std::string_view, 4> keys = {"label", "when_matches", "property",
                                                    "under_label"};
  auto entries = rule_mapping(value, path);
  unknown_key(entries, path, keys);
  KeyFromHeadingRule r;
  std::optional<std::string> under = string_field(entries, path, "under_label");
  if (!under) {
    fail(fmt::format("`{}` needs an `under_label:`: the shape of a symbol name is cheap to match "
                     "by accident, so the rule is restricted to the notes that hold symbols",
                     path));
  }
  // fail leaves by an exception, so `under` holds a value once this line is reached.
  r.under_label = std::move(*under);
  // An explicit null selects the default pattern just as an absent key does. That default accepts
  // "client.get(url) → Response" and refuses "Introduction", which has no dot, but it also accepts
  // a heading such as "README.md"; under_label is what keeps such headings out in other notes.
  const Value* when = find(entries, "when_matches");
  r.when_matches = when != nullptr && !when->is_null()
                       ? config::string_value(when, "structure.key_from_heading.when_matches")
                       : config::compile_regex(kDefaultWhenMatches,
                                               "structure.key_from_heading.when_matches");
  r.label = string_default(entries, path, "label", r.label);
  r.property = string_default(entries, path, "property", r.property);
  return r;
}

// Keys a note's own identity rests on, and the properties a derived item sets itself: copying
// either from the note would overwrite what the item was read from.
constexpr std::array<std::string_view, 5> kInheritReserved = {"id", "type", "aliases", "kg_skip",
                                                           "parent"};
// The size must equal the number of names. A larger one would leave empty entries at the end, and
// an empty key would then count as listed.
constexpr std::array<std::string_view, 16> kInheritDerived = {
    "text",  "tags",  "path",    "kind",    "fold",      "lang",       "code",       "title",
    "level", "ordinal", "note_id", "caption", "signature", "section_id", "chunk_hash",
    "step_count"};

// Keeps the keys in the order written, repeats included. A null value is not a list and is refused
// like any other wrong kind.
std::vector<std::string> compile_inherit(const Value& value) {
  auto not_strings = [](const Value& v) {
    fail(fmt::format("`structure.inherit` must be a list of strings, not {}",
                     config_kind_word(v)));
  };
  // not_strings does not return, so as_list and as_str below are reached with a value of the right
  // kind.
  if (!value.is_list()) not_strings(value);
  std::vector<std::string> out;
  for (const Value& item : value.as_list()) {
    if (!item.is_string()) not_strings(item);
    const std::string_view key = item.as_str();
    // Generic because the two arrays differ in size and so in type. Names are compared exactly,
    // with case.
    auto listed = [&](auto& names) {
      return std::find(names.begin(), names.end(), key) != names.end();
    };
    if (listed(kInheritReserved)) {
      fail(fmt::format(
          "`structure.inherit: [{}]` names a reserved frontmatter key", key));
    }
    if (listed(kInheritDerived)) {
      fail(fmt::format("`structure.inherit: [{}]` names a property a derived node defines "
                       "itself; inheriting it would overwrite the structure the note was read "
                       "from",
                       key));
    }
    // Copies the key, which is a view into the configuration value, so that the profile owns its
    // strings.
    out.emplace_back(key);
  }
  return out;
}

constexpr std::array<std::string_view, 5> kPlaceholders = {"title", "section_title",
                                                           "heading_path", "text", "id"};

// ASCII letters and the underscore alone start a name, whatever the locale; a brace before any
// other character is ordinary text.
bool placeholder_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool placeholder_char(char c) { return placeholder_start(c) || (c >= '0' && c <= '9'); }

// Every "{name}" whose name is an identifier must be one of the placeholders; other braces are
// ordinary text. Scanned left to right without overlap, as a search for
// `\{([A-Za-z_][A-Za-z0-9_]*)\}` would find them.
std::string compile_embed_text(const Value& value) {
  if (!value.is_string()) {
    fail(fmt::format("`structure.embed_text` must be a string, not {}", config_kind_word(value)));
  }
  const std::string_view text = value.as_str();
  std::size_t i = 0;
  while (i < text.size()) {
    // The bound is tested before text[i + 1] is read, so a "{" at the very end is ordinary text.
    // Doubling a brace does not escape it: in "{{title}}" the first "{" is passed over, and the
    // second then starts the placeholder "{title}".
    if (text[i] != '{' || i + 1 >= text.size() || !placeholder_start(text[i + 1])) {
      ++i;
      continue;
    }
    std::size_t j = i + 2;
    while (j < text.size() && placeholder_char(text[j])) ++j;
    // Moves on by one character and not to j, because the character that ended the name may itself
    // open a placeholder: in "{a{title}" the scan stops at the second "{" and must still look at
    // it.
    if (j >= text.size() || text[j] != '}') {
      ++i;
      continue;
    }
    // For "{title}" at i = 0, j is 6, the place of the "}", and the name is the 5 characters from
    // 1.
    const std::string_view name = text.substr(i + 1, j - i - 1);
    if (std::find(kPlaceholders.begin(), kPlaceholders.end(), name) == kPlaceholders.end()) {
      std::string allowed;
      // The list of allowed names is built just for the message; in the format string the outer
      // doubled braces print as single ones, giving "{title}, {section_title}" and so on.
      for (std::string_view p : kPlaceholders) {
        if (!allowed.empty()) allowed += ", ";
        allowed += fmt::format("{{{}}}", p);
      }
      fail(fmt::format("`structure.embed_text` uses `{{{}}}`, which is not a placeholder this "
                       "format names; use {}",
                       name, allowed));
    }
    i = j + 1;
  }
  // The text is returned as written, with its placeholders still in it; this function checks them
  // and fills in nothing.
  return std::string(text);
}

// Expects null or a mapping; null returns a profile with no rules, the same as an absent section.
StructureProfile compile(const Value& value) {
  StructureProfile p;
  if (value.is_null()) return p;
  if (!value.is_map()) {
    fail(fmt::format("`structure` must be a mapping, not {}", config_kind_word(value)));
  }
  auto entries = config::entries_of(value);
  // Runs over all the keys before any rule is compiled, so a misspelt key such as `chunk` is
  // reported ahead of a fault inside another rule.
  for (const PropEntry& e : entries) {
    if (std::find(kStructureKeys.begin(), kStructureKeys.end(), e.name) == kStructureKeys.end()) {
      fail(fmt::format("unknown key `structure.{}`; this build accepts {}", e.name,
                       fmt::join(kStructureKeys, ", ")));
    }
  }
  // The keys are looked up in this fixed order, so with several faults the one reported does not
  // depend on the order in the declaration. find gives a pointer for a key with a null value too,
  // which is how `sections:` alone turns the rule on with its defaults.
  if (const Value* v = find(entries, "sections")) p.sections = compile_sections(v);
  if (const Value* v = find(entries, "chunks")) p.chunks = compile_chunks(v);
  if (const Value* v = find(entries, "callouts")) p.callouts = compile_callouts(v);
  if (const Value* v = find(entries, "code_fences")) p.code_fences = compile_code_fences(v);
  if (const Value* v = find(entries, "ordered_lists")) p.ordered_lists = compile_ordered_lists(v);
  if (const Value* v = find(entries, "tables")) {
    if (!v->is_list()) {
      fail(fmt::format("`structure.tables` must be a list of rules, not {}",
                       config_kind_word(*v)));
    }
    // Each element comes back to compile_table through structure_tables, which is defined further
    // down.
    p.tables = config::structure_tables(list_span(*v));
  }
  if (const Value* v = find(entries, "key_from_heading")) {
    p.key_from_heading = compile_key_from_heading(v);
  }
  if (const Value* v = find(entries, "inherit")) p.inherit = compile_inherit(*v);
  if (const Value* v = find(entries, "embed_text")) p.embed_text = compile_embed_text(*v);
  return p;
}

// Accepts two shapes: a label with `edges` false, whose edge may be left out, or no label with
// `edges: true` and an edge given. Any other combination of the three is refused.
TableRule compile_table(const Value& element) {
  constexpr std::string_view path = "structure.tables";
  if (!element.is_map()) {
    fail(fmt::format("`structure.tables` must be a list of rules, not a list of {}",
                     config_kind_word(element)));
  }
  constexpr std::array<std::string_view, 5> keys = {"under_heading", "label", "key_column", "edge",
                                                    "edges"};
  auto entries = config::entries_of(element);
  unknown_key(entries, path, keys);
  TableRule r;
  // Read first because the checks on label and edge below depend on it. Null counts as absent and
  // leaves it false.
  if (const Value* edges = find(entries, "edges"); edges != nullptr && !edges->is_null()) {
    if (!edges->is_boolean()) {
      fail(fmt::format("`structure.tables.edges` must be true or false, not {}",
                       config_kind_word(*edges)));
    }
    r.edges = edges->as_bool();
  }
  r.under_heading =
      config::string_value(find(entries, "under_heading"), "structure.tables.under_heading");
  // A heading is required here, whereas an ordered list rule without one applies under any
  // heading.
  if (!r.under_heading) {
    fail("`structure.tables` needs an `under_heading:` naming the heading its tables sit under");
  }
  r.label = string_field(entries, path, "label");
  if (r.label && r.edges) {
    fail("`structure.tables.label` cannot be set with `edges: true`: a row of an edge table "
         "states an edge, not a node");
  }
  constexpr std::string_view needs_label =
      "`structure.tables` needs a `label:` for the row nodes, or `edges: true` and an `edge:`";
  std::optional<std::string> edge = string_field(entries, path, "edge");
  // Without an edge the name is made from the label, so a label is needed; `edges: true` with
  // neither stops here as well.
  if (!edge) {
    if (!r.label) fail(std::string(needs_label));
    edge = "HAS_" + slugify(*r.label);
  }
  // Catches an edge given without a label or `edges: true`. Past this line exactly one of the two
  // is set.
  if (!r.label && !r.edges) fail(std::string(needs_label));
  r.edge = std::move(*edge);
  r.key_column = string_field(entries, path, "key_column");
  return r;
}

}  // namespace

namespace structure {

// Nothing but ConfigError is turned into text; any other exception passes through. It is caught by
// non-const reference so that the message can be moved out.
std::variant<StructureProfile, std::string> compile_profile(const Value& value) {
  try {
    return compile(value);
  } catch (config::ConfigError& e) {
    return std::move(e.message);
  }
}

}  // namespace structure

namespace config {

// The result has one rule per element, in the same order, and an empty list gives an empty vector.
std::vector<TableRule> structure_tables(std::span<const Value> elements) {
  std::vector<TableRule> out;
  out.reserve(elements.size());
  for (const Value& element : elements) out.push_back(compile_table(element));
  return out;
}

// Keeps order and repeats: "Python" and "python" give two equal entries.
std::vector<std::string> code_fence_langs(std::span<const Value> elements) {
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const Value& element : elements) {
    if (!element.is_string()) {
      fail(fmt::format("`structure.code_fences.langs` must be a list of strings, not {}",
                       config_kind_word(element)));
    }
    out.push_back(to_lower_full(element.as_str()));
  }
  return out;
}

}  // namespace config

}  // namespace tovlex::okf
