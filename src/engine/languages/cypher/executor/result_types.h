// The rows a Cypher read moves through its clauses, and the result table it ends in.
//
// A ResultRow says, for each variable of the query, what it stands for: a node (its index), a
// relationship (EdgeBinding), a path or the relationship list of a variable-length pattern
// (PathBinding), or a value projected by WITH, RETURN, UNWIND and the like. Rows carry only a
// handful of variables, so each kind is a small vector scanned by exact name; binding a name
// that is already there replaces its payload in place, so positions never move while a row is
// being extended.
//
// A RowSet is what every clause step takes over and hands on (moved, never shared). The
// pipeline ends in a QueryResult: column names and rows of values, or the binding rows with the
// RETURN items still to be evaluated (LazyResultTable), plus mutation statistics, PROFILE rows
// and diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/binding_list.h"
#include "engine/languages/cypher/executor/binding_name.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/util/alloc.h"

namespace tovlex::cypher {

// ---- bindings ---------------------------------------------------------------------------------

// A relationship variable: the relationship index and the end nodes the matcher recorded, with
// the identity stamp taken when it was matched (absent when the statement keeps no identities).
struct EdgeBinding {
  std::optional<RelationshipIncarnation> stamp;
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint32_t edge = 0;

  bool operator==(const EdgeBinding&) const = default;
};

// One hop of a path: the relationship's type, the node at the hop's far end and the
// relationship crossed.
struct PathStep {
  InternedKey connection_type;
  std::uint32_t node = 0;
  std::uint32_t edge = 0;

  bool operator==(const PathStep&) const = default;
};

// A path variable, or (relationship_list set) the relationship variable of a variable-length
// pattern. `stamps` holds one identity stamp per step when the statement keeps identities; a
// step beyond its end has no stamp.
struct PathBinding {
  std::vector<PathStep> steps;
  std::optional<std::vector<std::optional<RelationshipIncarnation>>> stamps;
  std::uint64_t hops = 0;
  std::uint32_t start = 0;
  bool relationship_list = false;

  // The stamp of step `i`, or nothing.
  const RelationshipIncarnation* stamp(std::size_t i) const noexcept;

  bool operator==(const PathBinding&) const = default;
};

template <class T>
struct NamedBinding {
  BindingName name;
  T value;

  bool operator==(const NamedBinding&) const = default;
};

// The bindings of one kind in a row. Rows are copied and dropped by the hundred thousand in a
// join, and steps that keep rows hold millions: each list is one pointer (null when empty) to a
// mimalloc block, which keeps such small blocks far cheaper than the C runtime's heap does.
template <class T>
using NamedBindings = BindingList<NamedBinding<T>>;

// Sets `name` in a list of named values: a repeated name keeps its first position and takes the
// later value (how every projection names its columns).
void set_named_value(NamedBindings<Value>& list, std::string name, Value value);
// The same under a name made once for many rows.
void set_named_value(NamedBindings<Value>& list, const BindingName& name, Value value);

// ---- rows -------------------------------------------------------------------------------------

struct ResultRow {
  NamedBindings<std::uint32_t> nodes;
  NamedBindings<EdgeBinding> edges;
  NamedBindings<PathBinding> paths;
  NamedBindings<Value> projected;

  // Look-ups: the first entry with exactly this name (bytes, case-sensitive), or nothing.
  // Pointers stay valid until the row's vector of that kind changes.
  std::optional<std::uint32_t> node_binding(std::string_view name) const noexcept;
  // node_binding() that first tries position `hint` and leaves there where the name was found:
  // the rows one loop reads mostly hold their bindings at the same positions. A row holds one
  // binding per name and kind, so the entry at the hint is the first of its name.
  std::optional<std::uint32_t> node_binding_at(std::string_view name, std::size_t& hint) const noexcept;
  // bind_node() of a name the caller keeps, with a position hint as node_binding_at's.
  void bind_node_at(const std::string& name, std::uint32_t node, std::size_t& hint);
  const EdgeBinding* edge_binding(std::string_view name) const noexcept;
  const PathBinding* path_binding(std::string_view name) const noexcept;
  bool has_path_binding(std::string_view name) const noexcept {
    return path_binding(name) != nullptr;
  }
  const Value* projected_value(std::string_view name) const noexcept;

  // Set-or-append: an existing entry of the name keeps its position and takes the new payload;
  // otherwise (name, payload) goes to the end. A name given by reference is copied only when it
  // is appended.
  void bind_node(const std::string& name, std::uint32_t node);
  void bind_node(std::string&& name, std::uint32_t node);
  void bind_edge(const std::string& name, EdgeBinding edge);
  void bind_edge(std::string&& name, EdgeBinding edge);
  void bind_path(const std::string& name, PathBinding path);
  void bind_path(std::string&& name, PathBinding path);
  void bind_value(const std::string& name, Value value);
  void bind_value(std::string&& name, Value value);

  bool operator==(const ResultRow&) const = default;
};

// The rows between two clause steps. `columns` are the names the last projection set (empty
// before any); `lazy_items` are the RETURN items of a projection deferred until the rows are read.
struct RowSet {
  std::vector<ResultRow> rows;
  std::vector<std::string> columns;
  std::optional<std::vector<ReturnItem>> lazy_items;

  RowSet() = default;
  RowSet(RowSet&&) noexcept = default;
  RowSet& operator=(RowSet&&) noexcept = default;
  // Row sets are handed from step to step, never shared: an accidental copy of a large
  // intermediate result would double its memory.
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;
};

// Called with each row of a visited stream; the row lives only for the call.
using RowVisitor = std::function<void(const ResultRow&)>;
// Called with a row standing for `weight` equal rows in a row (weight at least 1).
using WeightedRowVisitor = std::function<void(const ResultRow&, std::uint64_t weight)>;

// Rows pulled one at a time: `next` yields the next row, nothing at the end, and throws the
// stream's failure. A stream may also offer `visit`, which hands every remaining row, in the
// same order, to a visitor without building each as a row of its own (a join binds its rows
// into one scratch row in turn); a consumer uses one of the two, never both.
struct RowStream {
  std::vector<std::string> columns;
  std::function<std::optional<ResultRow>()> next;
  std::function<void(const RowVisitor&)> visit;
  // Like `visit`, but a run of consecutive rows that bind the names of `needed` (sorted) alike
  // may come as one row with the run's length as its weight: a consumer that reads only those
  // names folds the run as that many equal rows. Optional; used instead of `visit`.
  std::function<void(const std::vector<std::string>& needed, const WeightedRowVisitor&)>
      weighted_visit;
  // Like `weighted_visit`, for a consumer whose result depends neither on the order of the rows
  // nor on which rows alike in `needed` stand together: the rows may come in another order, and
  // rows that are not consecutive may come as one. Optional; used instead of `weighted_visit`.
  std::function<void(const std::vector<std::string>& needed, const WeightedRowVisitor&)>
      unordered_visit;
  // Like `unordered_visit`, for a consumer whose result depends on the order of the rows only
  // through the order in which what they bind to `keys` (sorted: the names its group keys read)
  // first appears: rows may change places, and come as one, only among consecutive rows that
  // bind `keys` alike. Optional.
  std::function<void(const std::vector<std::string>& needed, const std::vector<std::string>& keys,
                     const WeightedRowVisitor&)>
      keyed_visit;
  // For a stream that holds its rows made: every row `next` has not yet yielded, in order, all at
  // once and without a copy; `next` then yields nothing more. Optional; a consumer that wants
  // all the rows takes them so rather than building a list of its own beside the stream's.
  std::function<std::vector<ResultRow>()> take_rest;
};

// Holds its rows made: a stream over them, with `take_rest`.
RowStream stream_of_made_rows(std::vector<std::string> columns, std::vector<ResultRow> rows);

// Every remaining row of `stream`, in order: by `take_rest` where it has one, else by `next`.
std::vector<ResultRow> drain_rows(RowStream& stream);

// ---- result table -----------------------------------------------------------------------------

// One line of PROFILE output, in the order the steps ran.
struct ProfileRow {
  std::string clause;
  std::uint64_t rows_in = 0;
  std::uint64_t rows_out = 0;
  std::uint64_t elapsed_us = 0;

  bool operator==(const ProfileRow&) const = default;
};

// How a retrieval (vector or text top-k) was answered.
struct RetrievalRoute {
  std::string requested_policy;
  std::string actual_mode;
  std::optional<std::string> fallback_reason;
  std::optional<std::string> store;

  bool operator==(const RetrievalRoute&) const = default;
};

struct QueryDiagnostics {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> row_limit;
  // The row count before the row limit cut; present only when rows were cut off.
  std::optional<std::uint64_t> total_rows;
  std::vector<RetrievalRoute> retrieval;
  std::vector<std::string> warnings;
  std::uint64_t elapsed_ms = 0;

  bool operator==(const QueryDiagnostics&) const = default;
};

// The rows of a deferred RETURN: the final binding rows and the items that compute the output
// values when a row is read, stamped with the graph object and version they were computed on so
// that a read against a changed graph is refused.
struct LazyResultTable {
  std::vector<ResultRow> rows;
  std::vector<ReturnItem> items;
  std::uint64_t graph_id = 0;
  std::uint64_t snapshot_version = 0;
  // Whether the statement ran with the query pool (parallel=True): its columns are then read in
  // the pool's regions too.
  bool parallel = false;
};

struct QueryResult {
  std::optional<MutationStats> stats;
  std::optional<QueryDiagnostics> diagnostics;
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  std::optional<std::vector<ProfileRow>> profile;
  std::optional<LazyResultTable> lazy;

  // The diagnostics record, created empty when absent.
  QueryDiagnostics& ensure_diagnostics();
  // Rows in the table, whether computed or deferred.
  std::size_t row_count() const noexcept { return lazy ? lazy->rows.size() : rows.size(); }
};

// ---- reading result rows ---------------------------------------------------------------------

// Refuses a read of `table` through a graph object other than the one it was computed on, or
// through the same object after its version moved on: InvalidArgument "graph".
void check_result_graph_identity(const LazyResultTable& table, std::uint64_t graph_id,
                                 std::uint64_t graph_version);
// Refuses a row index at or past `row_count`: InvalidArgument "index".
void check_result_row_index(std::uint64_t row_count, std::uint64_t index);
// Refuses a range with end below start or past `row_count`: InvalidArgument "range". An empty
// range anywhere up to the end is fine.
void check_result_row_range(std::uint64_t row_count, std::uint64_t start, std::uint64_t end);

// Finishes one output value in place: relationship identity stamps, which only guard reads
// while the statement runs, are removed from relationships at any depth (inside paths, lists
// and maps); shared maps are copied before they change. Every other value stays as it is.
void materialize_result_value(Value& value);

}  // namespace tovlex::cypher
