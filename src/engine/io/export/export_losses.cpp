/*
 * Collects what an export format cannot carry and words it as warnings. Time series and vectors
 * are found in one sweep of the exported part of the graph and reported directly. Changed and
 * dropped values are instead tallied element by element, possibly in several tallies that are
 * merged, and become text only when the warnings are asked for. Nodes and relationships share the
 * same tables, told apart by a flag in the key, so a node type and a relationship type of one name
 * don't mix.
 */
#include "engine/io/export/export_losses.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/export/export_scope.h"
#include "engine/io/export/left_behind.h"

namespace tovlex {

namespace {

// The set gives name order and no repeats; an empty set gives an empty text, which the series
// warning replaces with "none".
std::string quoted_list(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += fmt::format("{}'{}'", out.empty() ? "" : ", ", n);
  return out;
}

}  // namespace

// Unique ids count as integers, and a kind without a word here falls back to its type name.
std::string_view export_kind_word(const Value& v) {
  if (v.is_int64() || v.is_unique_id()) return "integer";
  if (v.is_float64()) return "float";
  if (v.is_string()) return "text";
  if (v.is_boolean()) return "boolean";
  if (v.is_date_time()) return "date";
  if (v.is_timestamp()) return "date-time";
  if (v.is_point()) return "point";
  if (v.is_duration()) return "duration";
  if (v.is_list()) return "list";
  if (v.is_map()) return "map";
  return v.type_name();
}

namespace {

// Stops at the first NaN or infinity found. A map is searched by its values; its keys are names
// and can't hold a float.
bool non_finite_at_any_depth(const Value& v) {
  if (v.is_float64()) return !std::isfinite(v.as_float64());
  if (v.is_list()) {
    for (const Value& e : v.as_list())
      if (non_finite_at_any_depth(e)) return true;
    return false;
  }
  if (v.is_map()) {
    for (const PropEntry& e : *v.as_map())
      if (non_finite_at_any_depth(e.value)) return true;
  }
  return false;
}

}  // namespace

// A bare float gives false even when it is infinite; only one inside a list or map counts. [1.0,
// [inf]] gives true through the nested list.
bool holds_non_finite_float(const Value& v) {
  return (v.is_list() || v.is_map()) && non_finite_at_any_depth(v);
}

void note_series_and_vectors(const DirGraph& graph, const ExportScope& scope,
                             std::string_view format, std::vector<std::string>& warnings,
                             std::string_view holder) {
  // Hands the scope on as a test per node, along with whether it covers the whole graph, then
  // leaves the wording to the other overload.
  note_series_and_vectors(
      series_and_vectors_in(
          graph, [&](std::uint32_t node) { return scope.contains(node); }, scope.whole_graph()),
      format, warnings, holder);
}

void note_series_and_vectors(const SeriesAndVectors& found, std::string_view format,
                             std::vector<std::string>& warnings, std::string_view holder) {
  // An empty `holder` means the format's usual document, so "X" reads as "a X document"; a caller
  // passes its own words where that doesn't fit.
  const std::string what =
      holder.empty() ? fmt::format("a {} document", format) : std::string(holder);
  for (const auto& [type, s] : found.series) {
    const std::string channels = quoted_list(s.channels);
    warnings.push_back(fmt::format(
        "{0}: the time series of {1} node(s) of type '{2}' (channels: {3}) are not written: {4} "
        "holds no time series; save the graph as a .tvx file to keep them",
        format, s.nodes, type, channels.empty() ? std::string("none") : channels, what));
  }
  for (const VectorsOfStore& store : found.stores) {
    warnings.push_back(fmt::format(
        "{0}: the {1} vector(s) of {2} type '{3}' embedded from `{4}` are not written: {5} "
        "holds no vectors; save the graph as a .tvx file to keep them",
        format, store.vectors, store.of_relationships ? "relationship" : "node", store.type,
        store.column, what));
  }
}

// Counts one changed value under all six parts of its key. Two values of one property that differ
// only in kind are counted apart and give separate warnings.
void ValueLossTally::add(bool relationship, std::string_view type, std::string_view property,
                         std::string_view kind, std::string_view how, std::string_view back) {
  // An export repeats a few keys many times: the recent ones are compared before a new key
  // is made.
  for (auto* entry : recent_) {
    const auto& [r, t, p, k, h, b] = entry->first;
    // Compares views with the stored strings, so a hit builds no string at all.
    if (r == relationship && t == type && p == property && k == kind && h == how && b == back) {
      ++entry->second;
      return;
    }
  }
  // The key may exist already without being in `recent_`, either through `merge` or because the
  // list was full; the count then goes on from there.
  auto [it, inserted] =
      changed_.try_emplace(Key{relationship, std::string(type), std::string(property),
                               std::string(kind), std::string(how), std::string(back)});
  ++it->second;
  // The list takes the first kRecent keys and is not renewed after that. It holds pointers to
  // elements of `changed_`, so that container must not move its elements when it grows. A key
  // can't enter twice, since a match above returns early.
  if (recent_.size() < kRecent) recent_.push_back(&*it);
}

void ValueLossTally::dropped(bool relationship, std::string_view type,
                             std::string_view property) {
  ++dropped_[{relationship, std::string(type)}][std::string(property)];
}

// The flag is fixed to false: labels are counted for nodes only.
void ValueLossTally::dropped_label(std::string_view type, std::string_view label) {
  ++dropped_labels_[{false, std::string(type)}][std::string(label)];
}

// Supplies the total in "of the N node(s)". It is separate from the dropped counts, so it has to
// be called once per element, whether or not that element loses anything.
void ValueLossTally::seen(bool relationship, std::string_view type) {
  ++seen_[{relationship, std::string(type)}];
}

// Adds the other tally's counts key by key. `recent_` is left alone, as the other list points into
// the other tally's table.
void ValueLossTally::merge(const ValueLossTally& other) {
  for (const auto& [key, n] : other.changed_) changed_[key] += n;
  for (const auto& [key, properties] : other.dropped_) {
    auto& into = dropped_[key];
    for (const auto& [property, n] : properties) into[property] += n;
  }
  for (const auto& [key, labels] : other.dropped_labels_) {
    auto& into = dropped_labels_[key];
    for (const auto& [label, n] : labels) into[label] += n;
  }
  for (const auto& [key, n] : other.seen_) seen_[key] += n;
}

void ValueLossTally::warnings(std::string_view format, std::string_view why_dropped,
                              std::vector<std::string>& out) const {
  for (const auto& [key, n] : changed_) {
    const auto& [relationship, type, property, kind, how, back] = key;
    // For a node, id and title get their own wording; on a relationship these names are ordinary
    // properties and take the general text below.
    if (!relationship && (property == "id" || property == "title")) {
      out.push_back(fmt::format(
          "{}: the {}s of {} node(s) of type '{}' are {} values, written as {}: a reader gets "
          "them back as {}",
          format, property, n, type, kind, how, back));
      continue;
    }
    out.push_back(fmt::format(
        "{}: the property '{}' of {} {}(s) of type '{}' holds {} values, written as {}: a reader "
        "gets them back as {}",
        format, property, n, relationship ? "relationship" : "node", type, kind, how, back));
  }
  // A type may have lost only labels or only properties, so the keys of both tables are joined to
  // give one warning per type. Nodes come before relationships, as false sorts before true.
  std::set<std::pair<bool, std::string>> holders;
  for (const auto& [key, properties] : dropped_) holders.insert(key);
  for (const auto& [key, labels] : dropped_labels_) holders.insert(key);
  // Stands in for the properties of a type that lost only labels, so the reference below binds to
  // a map that outlives the loop.
  const std::map<std::string, std::uint64_t> none;
  for (const auto& key : holders) {
    const auto& [relationship, type] = key;
    const auto found = dropped_.find(key);
    const auto& properties = found == dropped_.end() ? none : found->second;
    const auto found_labels = dropped_labels_.find(key);
    std::string list;
    // The id first, then the labels and the properties by name.
    if (auto id = properties.find("id"); id != properties.end() && !relationship)
      list = fmt::format("the id ({})", id->second);
    if (found_labels != dropped_labels_.end())
      for (const auto& [label, n] : found_labels->second)
        list += fmt::format("{}the label '{}' ({})", list.empty() ? "" : ", ", label, n);
    // For a node type with the id lost 5 times, a label X twice and `age` 3 times the list reads:
    // the id (5), the label 'X' (2), 'age' (3). The id is skipped here because it already leads
    // the list.
    for (const auto& [name, n] : properties) {
      if (name == "id" && !relationship) continue;
      list += fmt::format("{}'{}' ({})", list.empty() ? "" : ", ", name, n);
    }
    const auto total = seen_.find(key);
    out.push_back(fmt::format(
        "{}: of the {} {}(s) of type '{}', these are not written, each with the number of "
        "elements holding it ({}): {}",
        format, total == seen_.end() ? 0 : total->second,
        relationship ? "relationship" : "node", type, why_dropped, list));
  }
}

}  // namespace tovlex
