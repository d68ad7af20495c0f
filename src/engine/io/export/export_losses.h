// What a GraphML, GEXF or SQL script export cannot hold as the graph holds it, named with its
// count: the time series and vectors such a document has no place for, and the values it
// writes in another kind (a date as text, a boolean as 1 or 0) or leaves out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tovlex {

class DirGraph;
class ExportScope;
class Value;
struct SeriesAndVectors;

// A value's kind as a warning names it: "integer", "date", "list", ...
std::string_view export_kind_word(const Value& v);

// Whether a list or map holds a NaN or an infinity at any depth (which a JSON text writes as
// null); false for every other value, a non-finite float itself included.
bool holds_non_finite_float(const Value& v);

// How the warnings say a non-finite float inside a list or map is written in a JSON text.
inline constexpr std::string_view kNonFiniteInsideHow = "null inside their lists and maps";

// Appends one warning per node type of the scope with time series (naming its channels) and
// one per vector store, each with its count. `format` names the document ("GraphML") and starts
// each text; `holder` says what holds none of them ("a vault"; by default "a {format}
// document").
void note_series_and_vectors(const DirGraph& graph, const ExportScope& scope,
                             std::string_view format, std::vector<std::string>& warnings,
                             std::string_view holder = {});
// The same warnings for what series_and_vectors_in found.
void note_series_and_vectors(const SeriesAndVectors& found, std::string_view format,
                             std::vector<std::string>& warnings, std::string_view holder = {});

// Counts the values an export writes otherwise than the graph holds them, per holder type,
// property and how they are written, and words one warning per count.
class ValueLossTally {
 public:
  ValueLossTally() = default;
  // A move keeps the map nodes the recent keys point at; a copy would not.
  ValueLossTally(ValueLossTally&&) = default;
  ValueLossTally& operator=(ValueLossTally&&) = default;
  ValueLossTally(const ValueLossTally&) = delete;
  ValueLossTally& operator=(const ValueLossTally&) = delete;

  // One value of `property` of a node (else a relationship) of type `type`, written as `how`
  // ("text", "1 or 0", ...); the reader gets it back as `back` ("texts", "integers", ...).
  void add(bool relationship, std::string_view type, std::string_view property,
           std::string_view kind, std::string_view how, std::string_view back);
  // One property of a node (else a relationship) of type `type` the document has no place for
  // ("id" for a node's id); `seen` counts the elements of each type written.
  void dropped(bool relationship, std::string_view type, std::string_view property);
  void seen(bool relationship, std::string_view type);
  // One label beside its type of a node of type `type` that the document has no place for.
  void dropped_label(std::string_view type, std::string_view label);
  // Adds the counts of another tally (of another part of one export).
  void merge(const ValueLossTally& other);

  // "GraphML: the property 'day' of 3 node(s) of type 'Person' holds Date values, written as
  // text: a reader gets them back as texts"; "GEXF: of the 4 relationship(s) of type 'KNOWS',
  // these are not written, each with ... (why_dropped): the id (4), the label 'VIP' (1),
  // 'w' (2)", one line per type.
  void warnings(std::string_view format, std::string_view why_dropped,
                std::vector<std::string>& out) const;

 private:
  using Key = std::tuple<bool, std::string, std::string, std::string, std::string, std::string>;
  std::map<Key, std::uint64_t> changed_;
  static constexpr std::size_t kRecent = 16;
  std::vector<std::pair<const Key, std::uint64_t>*> recent_;
  std::map<std::pair<bool, std::string>, std::map<std::string, std::uint64_t>> dropped_;
  std::map<std::pair<bool, std::string>, std::map<std::string, std::uint64_t>> dropped_labels_;
  std::map<std::pair<bool, std::string>, std::uint64_t> seen_;
};

}  // namespace tovlex
