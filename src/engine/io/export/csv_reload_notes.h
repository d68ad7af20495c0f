// What a CSV directory export can tell about the values and labels its blueprint brings back:
// the secondary labels a node type's nodes share (declared as the type's labels), and the
// warnings for the labels, property kinds and empty texts the reload does not bring back as
// they are.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex {

class DirGraph;

// The secondary labels of the nodes of one type: those every one of them holds, and those only
// some hold, with how many, each list in name order.
// The kind of an id, by the reader that brings it back from its text: 'i' an integer, 'f' a
// float, 'b' a Boolean, 'd' a date, 't' a date and time, 's' a text, 'o' a value of another
// kind (a list, a map, a point, ...: written as its text and read back as that text), 0 none.
char id_kind_code(const Value& id);

// The kind of the file an id goes to and of the column that reads it: an id of another kind
// is written and read as text.
inline char file_kind(char code) { return code == 'o' ? 's' : code; }

// The kinds of the files the ids of one type's nodes go to (the written ones, then the stubs
// its relationship rows name), in order of first appearance, the kinds of its ids that are
// written as text though they are not texts, and the ids no relationship row finds again.
struct TypeIdKinds {
  std::string kinds;
  std::set<ValueTag> as_text;
  // Whether some text id starts with '[' (it may be the list text of another text id).
  bool bracketed_text = false;
  std::uint64_t nan_ids = 0;    // equal to no id, NaN among them
  std::uint64_t empty_ids = 0;  // empty texts, written as empty cells
  std::uint64_t null_ids = 0;   // nulls, written as empty cells too

  // Whether some id is one no relationship row finds again.
  bool unmatched() const { return nan_ids + empty_ids + null_ids != 0; }

  // Notes one id; gives its file kind (0: none).
  char look(const Value& id);
  // Takes in what was noted of later nodes.
  void merge(const TypeIdKinds& later);
};

// Names the ids of the nodes of `type` in `file` that the reload cannot find a node by: a NaN
// (equal to no id) and an empty text (read as a missing key).
void note_unmatched_ids(std::vector<std::string>& warnings, std::string_view file,
                        std::string_view type, const TypeIdKinds& ids);

// How a value of a kind no column declares is named in a warning that it comes back as text:
// "lists", "maps", "points", ...
std::string_view other_kind_plural(ValueTag tag);

// Names the titles of the nodes of `type` in `file` that are of kinds no column declares
// (lists, maps, points, ...), with their counts by kind: they are written as their text and
// read back as texts.
void note_titles_as_text(std::vector<std::string>& warnings, std::string_view file,
                         std::string_view type, const std::map<ValueTag, std::uint64_t>& tags);

struct TypeLabels {
  std::vector<std::string> shared;
  std::vector<std::pair<std::string, std::uint64_t>> partial;
};
TypeLabels type_labels(const DirGraph& graph, std::span<const std::uint32_t> nodes);

// The warning for the labels only some nodes of a type hold (none when there are none): a
// blueprint gives a label to every node of a type, so the reload leaves them off.
void note_partial_labels(std::vector<std::string>& warnings, std::string_view file,
                         std::string_view type, const TypeLabels& labels);

// The kinds of value a column holds, one bit each.
std::uint32_t value_kind_bit(const Value& v) noexcept;

// What one column of a file held: its name, the kind it is declared in ("int", "float",
// "bool", "date" or "string"; null when it held nulls only), the kinds of its values and how
// many of them are empty texts.
struct ColumnKinds {
  std::string name;
  const char* declared = nullptr;
  std::uint32_t kinds = 0;
  std::uint64_t empty_texts = 0;
};

// The warnings for the columns whose values the reload reads as another kind (several kinds
// in one column, or values a column cannot declare, read back as text) and for empty texts,
// which are written as empty cells and read back as missing. `owner` names what holds the
// properties: "type 'P'" or "relationship type 'R'".
void note_column_kinds(std::vector<std::string>& warnings, std::string_view file,
                       std::string_view owner, const std::vector<ColumnKinds>& columns);

}  // namespace tovlex
