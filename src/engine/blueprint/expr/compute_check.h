// The checks of a blueprint's compute list, run before any compute step writes anything.
//
// Every operation is checked in list order against the known node types, which start as the
// blueprint's node types and grow as filters, calendars and aggregates declare new ones: an
// operation may read a type that an earlier one creates, never one that a later one creates.
// Expressions are parsed here, and derive and filter expressions must not call aggregate
// functions. The first failure is the answer, as "blueprint compute[{index}]: {message}".
//
// The checks read the operations through the light views below, which borrow the texts of the
// blueprint's records; the views and the records must outlive the call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/util/function_ref.h"

namespace tovlex::compute {

// A property name with its expression text (an entry of `set` or `agg`, in document order).
struct NamedExprView {
  std::string_view name;
  std::string_view text;
};

struct DeriveView {
  std::string_view from;
  std::vector<NamedExprView> set;
};

struct FilterView {
  std::string_view from;
  std::string_view where;
  std::optional<std::string_view> into;
};

struct ChainView {
  std::string_view from;
  std::vector<std::string_view> group_by;
  std::string_view order_by;
  std::string_view edge;
};

struct CalendarLinkView {
  std::string_view from;
  std::optional<std::string_view> date_col;
  std::optional<std::string_view> edge;
};

struct CalendarView {
  std::string_view type;  // the record's default "Date" already applied
  std::string_view start;
  std::string_view end;
  std::optional<std::string_view> in_month_edge;
  std::optional<std::string_view> in_quarter_edge;
  std::optional<std::string_view> in_year_edge;
  std::vector<CalendarLinkView> links;
};

struct AggregateEdgeView {
  std::string_view to;
  std::optional<std::string_view> fk;
  std::optional<std::string_view> edge;
};

struct AggregateView {
  std::string_view from;
  std::vector<std::string_view> group_by;
  std::string_view into;
  std::vector<NamedExprView> agg;
  std::vector<AggregateEdgeView> edges;
};

using ComputeOpView = std::variant<DeriveView, FilterView, ChainView, CalendarView, AggregateView>;

// The `files` entry a node specification reads through its `file` key, and that entry's format.
struct SpecInputView {
  std::string_view file;
  std::string_view format;
};

// What the checks need of the rest of the blueprint.
struct ComputeCheckDocument {
  // The key of every top-level entry of `nodes` and of every `sub_nodes` entry below them.
  std::vector<std::string_view> node_types;
  // For a node type: look its declaration up among the top-level `nodes`, then among the
  // `sub_nodes` at every depth, depth first in document order, the first match winning; give
  // its `file` and the `format` of the `files` entry of that name. Nothing when there is no
  // such node declaration, the declaration has no `file`, or no `files` entry has that name.
  FunctionRef<std::optional<SpecInputView>(std::string_view node_type)> spec_input;
  // Whether the document declares the node type (found as for `spec_input`) without a `pk`.
  // A type made by an earlier operation is not the document's and gives false.
  FunctionRef<bool(std::string_view node_type)> declared_without_pk;
};

// The refusals of a chain, and of a calendar link, whose source type declares no `pk`: both
// join rows by their key column.
std::string chain_without_pk_message(std::string_view from);
std::string calendar_link_without_pk_message(std::string_view from);

// Nothing when every operation passes; else "blueprint compute[{}]: {}" for the first failure.
std::optional<std::string> check_compute_ops(std::span<const ComputeOpView> ops,
                                             const ComputeCheckDocument& doc);

// The id column an aggregate writes for its groups: `into` with every character that is not an
// ASCII letter or digit replaced by '_', lower-cased, then "_id".
std::string aggregate_id_column(std::string_view into);

// The shape of a calendar date: ten bytes, four ASCII digits, '-', two digits, '-', two digits.
// Nothing when it fits, else "calendar '{field}': expected YYYY-MM-DD (10 chars), got '{}'" or
// "calendar '{field}': expected YYYY-MM-DD, got '{}'". Ranges are not checked (2024-13-45
// passes).
std::optional<std::string> check_calendar_date(std::string_view field, std::string_view value);

}  // namespace tovlex::compute
