// What a CSV directory export can tell about the values and labels its blueprint brings back:
// the secondary labels a node type's nodes share (declared as the type's labels), and the
// warnings for the labels, property kinds and empty texts the reload does not bring back as
// they are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex {

class DirGraph;

// The secondary labels of the nodes of one type: those every one of them holds, and those only
// some hold, with how many, each list in name order.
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
