#include "okf/export_frontmatter.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "engine/datatypes/format.h"
#include "engine/datatypes/value_json.h"
#include "engine/formats/json/json_sink.h"
#include "engine/graph/storage/node_view.h"
#include "engine/recipes/skill_store.h"
#include "engine/util/utf8.h"
#include "okf/frontmatter.h"
#include "okf/note.h"

namespace tovlex::okf::vault_export {

namespace {

bool is_dotless_yaml_word(std::string_view text) {
  switch (text.size()) {
    case 1: return text == "N" || text == "Y" || text == "n" || text == "y" || text == "~";
    case 2: return text == "no" || text == "No" || text == "NO" || text == "on";
    case 3: return text == "yes" || text == "Yes" || text == "YES" || text == "off";
    case 4:
      return text == "true" || text == "True" || text == "TRUE" || text == "null" ||
             text == "Null" || text == "NULL";
    case 5: return text == "false" || text == "False" || text == "FALSE";
    default: return false;
  }
}

bool is_int64_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // Overflowing digits still read as a number (a float), so they need quotes all the same.
  return true;
}

// YAML's own spellings of infinity and not-a-number. The front-matter reader takes them for
// floats, so a text spelled so has to be quoted as much as "1.5" does.
bool is_yaml_special_float(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

void append_indent(std::string& out, std::size_t level) { out.append(2 * level, ' '); }

// A double-quoted YAML scalar, the same text as `recipes::yaml_quote_string` (a JSON string
// literal) appended in place.
void append_quoted(std::string& out, std::string_view text) { append_json_string(out, text); }

void append_key(std::string& out, std::string_view key) {
  if (needs_quotes(key)) {
    append_quoted(out, key);
  } else {
    out += key;
  }
}

void append_compact_json(std::string& out, const Value& value) {
  try {
    out += value_to_json(value).dump();
  } catch (const std::exception&) {
    out += "null";
  }
}

void write_value_entry(std::string& out, std::string_view key, const Value& value,
                       std::size_t level);

// A list or map inside a list, as one YAML flow collection: JSON's text, which YAML reads the
// same, except for the floats JSON has no words for, which are YAML's own `.nan`, `.inf` and
// `-.inf`, so that they come back as the floats they are.
void append_flow(std::string& out, const Value& value) {
  if (value.is_list()) {
    out += '[';
    bool first = true;
    for (const Value& item : value.as_list()) {
      if (!first) out += ", ";
      first = false;
      append_flow(out, item);
    }
    out += ']';
    return;
  }
  if (value.is_map()) {
    out += '{';
    bool first = true;
    if (const Arc<PropMap>& map = value.as_map()) {
      for (const PropEntry& entry : *map) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, entry.name);
        out += ": ";
        append_flow(out, entry.value);
      }
    }
    out += '}';
    return;
  }
  if (value.is_float64() && !std::isfinite(value.as_float64())) {
    const double v = value.as_float64();
    out += std::isnan(v) ? ".nan" : v > 0 ? ".inf" : "-.inf";
    return;
  }
  append_compact_json(out, value);
}

// How many lists and maps nest in the value (0 for a scalar), counted no further than `limit`.
std::size_t nesting_levels(const Value& value, std::size_t limit) {
  if (limit == 0 || (!value.is_list() && !value.is_map())) return 0;
  std::size_t deepest = 0;
  if (value.is_list()) {
    for (const Value& item : value.as_list())
      deepest = std::max(deepest, nesting_levels(item, limit - 1));
  } else {
    for (const PropEntry& entry : *value.as_map())
      deepest = std::max(deepest, nesting_levels(entry.value, limit - 1));
  }
  return 1 + deepest;
}

void write_value_map(std::string& out, const PropMap& map, std::size_t level) {
  // PropMap keeps its entries sorted by name, which is the byte order the writer prints in.
  for (const PropEntry& entry : map) write_value_entry(out, entry.name, entry.value, level);
}

void write_value_entry(std::string& out, std::string_view key, const Value& value,
                       std::size_t level) {
  append_indent(out, level);
  append_key(out, key);
  if (value.is_list()) {
    const ValueList& items = value.as_list();
    if (items.empty()) {
      out += ": []\n";
      return;
    }
    out += ":\n";
    for (const Value& item : items) {
      append_indent(out, level + 1);
      out += "- ";
      append_scalar_text(out, item);
      out += '\n';
    }
    return;
  }
  if (value.is_map()) {
    // Tagged, so that a build reads one map value rather than properties under dotted names.
    const Arc<PropMap>& map = value.as_map();
    if (!map || map->empty()) {
      out += ": !!map {}\n";
      return;
    }
    out += ": !!map\n";
    write_value_map(out, *map, level + 1);
    return;
  }
  out += ": ";
  append_scalar_text(out, value);
  out += '\n';
}

}  // namespace

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  if (trim_unicode_white_space(text).size() != text.size()) return true;
  switch (text.front()) {
    case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#':
    case '&': case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@':
    case '`':
      return true;
    default: break;
  }
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos ||
      text.find('\n') != std::string_view::npos) {
    return true;
  }
  // A carriage return, a tab before "#" or any other control character would not survive a
  // plain scalar either.
  if (has_control_character(text)) return true;
  if (text.back() == ':') return true;
  if (is_dotless_yaml_word(text)) return true;
  if (is_int64_text(text)) return true;
  if (parse_float_text(text) || is_yaml_special_float(text)) return true;
  if (text.size() > 1 && (text.starts_with("0x") || text.starts_with("0o"))) return true;
  // A date or a timestamp begins with four digits and a '-', and the text has no white space
  // at its ends to trim, so any other text is no date.
  if (text.size() < 10 || text[4] != '-') return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  const Value dated = parse_date_value(Value::string(text));
  return !dated.is_string();
}

void append_scalar_text(std::string& out, const Value& value) {
  switch (value.tag()) {
    case ValueTag::UniqueId: append_uint(out, value.as_unique_id()); return;
    case ValueTag::Int64: append_int(out, value.as_int64()); return;
    case ValueTag::Float64: {
      const double v = value.as_float64();
      if (std::isnan(v)) {
        out += ".nan";
      } else if (std::isinf(v)) {
        out += v > 0 ? ".inf" : "-.inf";
      } else {
        // Positional, shortest round trip, with ".0" on an integral value: 3.0, 2.5,
        // 1000000000000000000000.0.
        append_float_cypher(out, v);
      }
      return;
    }
    case ValueTag::String: {
      const std::string_view text = value.as_str();
      // A text that reads as a wiki link is tagged as text, which a build keeps as it is.
      if (note_ref(text)) {
        out += "!!str ";
        append_quoted(out, text);
      } else if (needs_quotes(text)) {
        append_quoted(out, text);
      } else {
        out += text;
      }
      return;
    }
    case ValueTag::Boolean: out += value.as_bool() ? "true" : "false"; return;
    case ValueTag::DateTime: append_date(out, value.as_date().days); return;
    case ValueTag::Timestamp: {
      const Timestamp& t = value.as_timestamp();
      append_date_time(out, t.date.days, t.seconds, t.nanos, 'T');
      out += 'Z';
      return;
    }
    case ValueTag::Point: {
      const Point p = value.as_point();
      out += "POINT(";
      append_float_shortest(out, p.lat);
      out += ' ';
      append_float_shortest(out, p.lon);
      out += ')';
      return;
    }
    case ValueTag::Null: out += "null"; return;
    case ValueTag::List:
    case ValueTag::Map: append_flow(out, value); return;
    default: out += recipes::yaml_quote_string(value.to_display_string()); return;
  }
}

std::string scalar_text(const Value& value) {
  std::string out;
  append_scalar_text(out, value);
  return out;
}

namespace {

void insert_entry(FrontmatterMap& map, std::string_view key, FrontmatterEntry entry) {
  FrontmatterMap* current = &map;
  std::string_view rest = key;
  for (;;) {
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) break;
    const std::string head(rest.substr(0, dot));
    auto it = current->find(head);
    if (it == current->end()) {
      it = current->emplace(head, FrontmatterEntry{std::make_unique<FrontmatterMap>()}).first;
    }
    auto* nested = std::get_if<std::unique_ptr<FrontmatterMap>>(&it->second.value);
    if (nested == nullptr) break;  // the head holds a value: the rest is one literal key
    current = nested->get();
    rest = rest.substr(dot + 1);
  }
  auto it = current->find(rest);
  if (it != current->end() &&
      std::holds_alternative<std::unique_ptr<FrontmatterMap>>(it->second.value)) {
    return;  // a nested map made by dotted keys is never replaced by a value
  }
  current->insert_or_assign(std::string(rest), std::move(entry));
}

}  // namespace

bool within_read_depth(std::string_view key, const Value& value) {
  // The note's mapping, then one map per dotted part a key nests under.
  std::size_t levels = 1;
  for (std::string_view rest = key;;) {
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) break;
    ++levels;
    rest.remove_prefix(dot + 1);
  }
  return levels + nesting_levels(value, kMaxYamlDepth + 1) <= kMaxYamlDepth;
}

std::string json_text(const Value& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

void frontmatter_insert(FrontmatterMap& map, std::string_view key,
                        std::variant<Value, LinkList> value) {
  FrontmatterEntry entry;
  if (auto* v = std::get_if<Value>(&value)) {
    entry.value = std::move(*v);
  } else {
    entry.value = std::move(std::get<LinkList>(value));
  }
  insert_entry(map, key, std::move(entry));
}

void frontmatter_insert_borrowed(FrontmatterMap& map, std::string_view key, const Value& value) {
  FrontmatterEntry entry;
  entry.value.emplace<const Value*>(&value);
  insert_entry(map, key, std::move(entry));
}

void write_frontmatter_map(const FrontmatterMap& map, std::size_t level, std::string& out) {
  for (const auto& [key, entry] : map) {
    if (const auto* v = std::get_if<Value>(&entry.value)) {
      write_value_entry(out, key, *v, level);
    } else if (const auto* borrowed = std::get_if<const Value*>(&entry.value)) {
      write_value_entry(out, key, **borrowed, level);
    } else if (const auto* links = std::get_if<LinkList>(&entry.value)) {
      append_indent(out, level);
      append_key(out, key);
      out += ":\n";
      static thread_local std::string link;
      for (const std::string& target : links->targets) {
        append_indent(out, level + 1);
        out += "- ";
        link.assign("[[");
        link += target;
        link += "]]";
        append_quoted(out, link);
        out += '\n';
      }
    } else {
      append_indent(out, level);
      append_key(out, key);
      out += ":\n";
      write_frontmatter_map(*std::get<std::unique_ptr<FrontmatterMap>>(entry.value), level + 1,
                            out);
    }
  }
}

}  // namespace tovlex::okf::vault_export
