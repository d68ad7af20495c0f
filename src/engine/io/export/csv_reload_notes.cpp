/*
 * Classifies the values, ids and labels of a CSV export and turns the tallies into warning texts.
 * Two classifications run side by side: one bit per value kind, so that a column's kinds combine
 * into one mask, and a one-letter code per id, which settles the kind of file the id goes to.
 * Tallies are filled first and read afterwards, so a note function reports just what was looked at
 * or merged before its call. Warnings are appended to the caller's vector; what it already holds
 * stays.
 */
#include "engine/io/export/csv_reload_notes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/and_list.h"

namespace tovlex {

namespace {

// The bits of value_kind_bit, in the order warnings list them, with their names.
enum KindBit : std::uint32_t {
  kInt = 1u << 0,
  kFloat = 1u << 1,
  kBool = 1u << 2,
  kDate = 1u << 3,
  kText = 1u << 4,
  kDateTime = 1u << 5,
  kList = 1u << 6,
  kMap = 1u << 7,
  kPoint = 1u << 8,
  kDuration = 1u << 9,
  kGraphValue = 1u << 10,
};
// Indexed by bit position: entry i names the bit 1 << i, so a new kind needs its bit and its name
// at the same place in both lists.
constexpr std::array<std::string_view, 11> kKindNames = {
    "integer", "float", "boolean", "date", "text", "date-time", "list", "map", "point",
    "duration", "node, relationship or path"};

// The one kind a declared column reads back as itself.
std::uint32_t declared_bit(std::string_view declared) {
  if (declared == "int") return kInt;
  if (declared == "float") return kFloat;
  if (declared == "bool") return kBool;
  if (declared == "date") return kDate;
  // "string" ends here, as does any declared name not matched above.
  return kText;
}

// Walks the bits from the lowest up, so the order doesn't depend on the order the values came in:
// a mask of 3 (kInt | kFloat) lists "integer", then "float".
std::string listed_kinds(std::uint32_t kinds) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kinds & (1u << i)) names.push_back(kKindNames[i]);
  return and_listed(names);
}

std::string_view read_back_as(std::string_view declared) {
  if (declared == "int") return "integers";
  if (declared == "float") return "floats";
  if (declared == "bool") return "Booleans";
  if (declared == "date") return "dates";
  return "texts";
}

}  // namespace

// Null gives 0, so OR-ing it into a column's mask changes nothing and nulls by themselves cause no
// kind warning.
std::uint32_t value_kind_bit(const Value& v) noexcept {
  switch (v.tag()) {
    case ValueTag::Null: return 0;
    case ValueTag::Int64:
    case ValueTag::UniqueId:
    case ValueTag::NodeRef: return kInt;
    case ValueTag::Float64: return kFloat;
    case ValueTag::Boolean: return kBool;
    // DateTime is the plain date here and Timestamp the date with a time; id_kind_code splits them
    // the same way into 'd' and 't'.
    case ValueTag::DateTime: return kDate;
    case ValueTag::String: return kText;
    case ValueTag::Timestamp: return kDateTime;
    case ValueTag::List: return kList;
    case ValueTag::Map: return kMap;
    case ValueTag::Point: return kPoint;
    case ValueTag::Duration: return kDuration;
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path: return kGraphValue;
  }
  return kText;
}

// The code for null is the character of value 0, not the digit '0', so callers can compare it with
// 0. A node reference falls to 'o' here, although value_kind_bit counts it as an integer.
char id_kind_code(const Value& id) {
  switch (id.tag()) {
    case ValueTag::Null: return 0;
    case ValueTag::Int64:
    case ValueTag::UniqueId: return 'i';
    case ValueTag::Float64: return 'f';
    case ValueTag::Boolean: return 'b';
    case ValueTag::DateTime: return 'd';
    case ValueTag::Timestamp: return 't';
    case ValueTag::String: return 's';
    default: return 'o';
  }
}

// One id can leave several marks: an empty text counts in empty_ids and still adds 's' to kinds,
// and a NaN still adds 'f'. A list id followed by the text "x" leaves kinds at "s" and the List
// tag in as_text, since both go to the text file.
char TypeIdKinds::look(const Value& id) {
  const char code = id_kind_code(id);
  if (code == 'o') as_text.insert(id.tag());
  if (code == 's' && id.as_str().starts_with('[')) bracketed_text = true;
  if (code == 's' && id.as_str().empty()) ++empty_ids;
  if (code == 'f' && std::isnan(id.as_float64())) ++nan_ids;
  if (id.is_null()) ++null_ids;
  const char kind = file_kind(code);
  // Without the check for 0, a null id would put a '\0' character into kinds as if it were a file
  // of its own.
  if (code != 0 && kinds.find(kind) == std::string::npos) kinds.push_back(kind);
  return kind;
}

// Order of first appearance survives only when tallies are merged in node order: "si" taking in
// "fi" becomes "sif". The counters add up, so merging one tally twice counts its ids twice.
void TypeIdKinds::merge(const TypeIdKinds& later) {
  for (char k : later.kinds)
    if (kinds.find(k) == std::string::npos) kinds.push_back(k);
  as_text.insert(later.as_text.begin(), later.as_text.end());
  bracketed_text = bracketed_text || later.bracketed_text;
  nan_ids += later.nan_ids;
  empty_ids += later.empty_ids;
  null_ids += later.null_ids;
}

// The three counts are independent, so one type can give up to three warnings, and none when
// `unmatched()` is false.
void note_unmatched_ids(std::vector<std::string>& warnings, std::string_view file,
                        std::string_view type, const TypeIdKinds& ids) {
  if (ids.nan_ids != 0)
    warnings.push_back(fmt::format(
        "{}: {} id(s) of type '{}' are NaN, which equals no id: the reload reads such a node "
        "back, but no relationship row finds it, so its relationships come back to stub nodes "
        "or not at all",
        file, ids.nan_ids, type));
  if (ids.empty_ids != 0)
    warnings.push_back(fmt::format(
        "{}: {} id(s) of type '{}' are empty texts, which are written as empty cells: the "
        "reload skips such a node as a row without a key, and its relationships with it",
        file, ids.empty_ids, type));
  if (ids.null_ids != 0)
    warnings.push_back(fmt::format(
        "{}: {} id(s) of type '{}' are null, which are written as empty cells: the reload skips "
        "such a node as a row without a key, and its relationships with it",
        file, ids.null_ids, type));
}

std::string_view other_kind_plural(ValueTag tag) {
  switch (tag) {
    case ValueTag::List: return "lists";
    case ValueTag::Map: return "maps";
    case ValueTag::Point: return "points";
    case ValueTag::Duration: return "durations";
    case ValueTag::NodeRef: return "node references";
    case ValueTag::Node: return "nodes";
    case ValueTag::Relationship: return "relationships";
    case ValueTag::Path: return "paths";
    default: return value_type_name(tag);
  }
}

// Adds its warning even for an empty map, with a total of 0, so the caller decides whether there
// is anything to tell.
void note_titles_as_text(std::vector<std::string>& warnings, std::string_view file,
                         std::string_view type, const std::map<ValueTag, std::uint64_t>& tags) {
  std::uint64_t total = 0;
  std::string kinds;
  std::string counts;
  std::size_t k = 0;
  for (const auto& [tag, n] : tags) {
    // The same separator goes into both lists, which keeps the n-th count lined up with the n-th
    // kind.
    const std::string_view between = and_list_separator(k, tags.size());
    kinds += fmt::format("{}{}", between, other_kind_plural(tag));
    counts += fmt::format("{}{}", between, n);
    total += n;
    ++k;
  }
  // With one kind the total already is its count, so the counts in parentheses appear from two
  // kinds on: 2 and 3 titles give a total of 5 and both numbers.
  warnings.push_back(fmt::format(
      "{}: {} title(s) of type '{}' are {}{}, which are written as their text, with every digit "
      "of their floats; the reload reads them back as texts",
      file, total, type, kinds, tags.size() > 1 ? fmt::format(" ({})", counts) : std::string()));
}

// Counts holders per label, then compares each count with the number of nodes. Of three nodes, a
// label on all three is shared and one on two of them is partial with count 2. This relies on
// `nodes` naming no node twice. An empty span gives two empty lists.
TypeLabels type_labels(const DirGraph& graph, std::span<const std::uint32_t> nodes) {
  TypeLabels out;
  std::map<std::string, std::uint64_t> held;
  for (const std::uint32_t node : nodes)
    for (const InternedKey key : graph.secondary_label_keys(node)) ++held[graph.interner.resolve(key)];
  for (auto& [name, count] : held) {
    if (count == nodes.size()) {
      out.shared.push_back(name);
    } else {
      out.partial.emplace_back(name, count);
    }
  }
  return out;
}

void note_partial_labels(std::vector<std::string>& warnings, std::string_view file,
                         std::string_view type, const TypeLabels& labels) {
  for (const auto& [label, count] : labels.partial) {
    warnings.push_back(fmt::format(
        "{}: {} node(s) of type '{}' also hold the label '{}', which other nodes of the type "
        "lack; a blueprint gives a label to every node of a type or to none, so the reload "
        "leaves it off",
        file, count, type, label));
  }
}

void note_column_kinds(std::vector<std::string>& warnings, std::string_view file,
                       std::string_view owner, const std::vector<ColumnKinds>& columns) {
  for (const ColumnKinds& c : columns) {
    // A null `declared` must be skipped before declared_bit, which compares it as text.
    if (c.declared == nullptr) continue;
    const std::uint32_t kept = declared_bit(c.declared);
    // Any bit beyond the declared one is a mismatch. A column declared "int" that held integers
    // and floats has the mask 3; taking out kInt leaves 2, so it is reported.
    if ((c.kinds & ~kept) != 0) {
      // A list or map cell is the collection's text with every digit of its floats, so the
      // text a reload reads holds the whole value.
      const bool collections = (c.kinds & (kList | kMap | kGraphValue)) != 0;
      warnings.push_back(fmt::format(
          "{}: property '{}' of {} holds {} values; its column is declared {}, so the reload "
          "reads them all as {}{}",
          file, c.name, owner, listed_kinds(c.kinds), c.declared, read_back_as(c.declared),
          collections ? " (a list or map as its text, which keeps every digit of its floats)"
                      : ""));
    }
    // Independent of the kind check: a column of texts declared "string" has no mismatch, yet its
    // empty texts are still lost.
    if (c.empty_texts != 0) {
      warnings.push_back(fmt::format(
          "{}: {} value(s) of property '{}' of {} are empty texts, which are written as empty "
          "cells; the reload reads them as missing (null)",
          file, c.empty_texts, c.name, owner));
    }
  }
}

}  // namespace tovlex
