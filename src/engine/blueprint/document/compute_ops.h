// The compute steps of a blueprint as read from its `compute` list.
//
// Each step derives a table from the node inputs before the graph is built. The records keep
// what the document says, as text: expressions and dates are parsed by the steps that use them,
// and the checks beyond the shape (non-empty lists, known source types, names the steps need)
// are the driver's, made before any step runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/blueprint/document/ordered_map.h"

namespace tovlex {
class JsonReader;
}

namespace tovlex::blueprint {

// Edges from the rows of a node type to calendar days.
struct CalendarLink {
  std::string from;
  std::optional<std::string> date_col;
  std::optional<std::string> edge;
  bool operator==(const CalendarLink&) const = default;
};

// Edges from the aggregated rows to another node type.
struct AggregateEdge {
  std::string to;
  std::optional<std::string> fk;
  std::optional<std::string> edge;
  bool operator==(const AggregateEdge&) const = default;
};

struct ComputeOp {
  // New columns computed per row of the source type's input.
  struct Derive {
    std::string from;
    TextOrderedMap set;  // column name -> expression
    bool operator==(const Derive&) const = default;
  };
  // The rows of the source type for which `where` holds, kept in place or as a new type.
  struct Filter {
    std::string from;
    std::string where;
    std::optional<std::string> into;
    bool operator==(const Filter&) const = default;
  };
  // Links between consecutive rows of each group, ordered by `order_by`.
  struct Chain {
    std::string from;
    std::vector<std::string> group_by;
    std::string order_by;
    std::string edge;
    bool operator==(const Chain&) const = default;
  };
  // A table of days from `start` to `end` (both "%Y-%m-%d"), with its levels and links.
  struct Calendar {
    std::string type = "Date";
    std::string start;
    std::string end;
    std::string next_edge = "NEXT_DAY";
    std::optional<std::string> in_month_edge;
    std::optional<std::string> in_quarter_edge;
    std::optional<std::string> in_year_edge;
    std::vector<CalendarLink> links;
    bool operator==(const Calendar&) const = default;
  };
  // One row per group of the source rows, with aggregated columns.
  struct Aggregate {
    std::string from;
    std::vector<std::string> group_by;
    std::string into;
    TextOrderedMap agg;  // output property -> aggregate expression
    std::vector<AggregateEdge> edges;
    bool operator==(const Aggregate&) const = default;
  };

  // Variant order is the order of the names the document accepts for "op".
  std::variant<Derive, Filter, Chain, Calendar, Aggregate> op;

  // "derive", "filter", "chain", "calendar" or "aggregate".
  std::string_view op_name() const noexcept;
  bool operator==(const ComputeOp&) const = default;

  // The variant index of an "op" text (derive 0 ... aggregate 4), or nothing for any other
  // text (matching is exact and case-sensitive).
  static std::optional<std::size_t> variant_from_name(std::string_view name) noexcept;

  // Reads one element of `compute`: an object whose "op" member (anywhere among the others)
  // names the variant, or a list of the tag and the field values in order. Throws
  // JsonReadError.
  static ComputeOp deserialize(JsonReader& r);
};

// The accepted "op" texts in variant order.
inline constexpr std::string_view kComputeOpNames[] = {"derive", "filter", "chain", "calendar",
                                                       "aggregate"};

}  // namespace tovlex::blueprint
