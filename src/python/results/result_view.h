// ResultView: the Python-visible result of a query and of several graph methods.
//
// A view is an immutable table: column names and rows of engine Values, with the query's
// mutation statistics, PROFILE rows and diagnostics beside it. Rows become Python objects only
// when they are read, one row at a time.
//
// A view is either materialised (its rows are held as Values) or deferred: the rows stay in the
// engine as unprojected binding rows and are computed through a DeferredRowReader the first
// time each is read, then kept in a per-row cache. Only KnowledgeGraph.cypher produces deferred
// views; the reader it plugs in projects the RETURN items of a cypher::LazyResultTable against
// the graph snapshot the rows came from (the view keeps that snapshot alive through the reader)
// and refuses a read once the graph id or version no longer match the rows' stamp. Every other
// producer hands over materialised rows (from_result_rows, from_rows).
//
// A snapshot held by a view makes every later write on the graph's handle fork or copy the
// graph, so a view keeps it no longer than it needs it: a result of at most
// kDeferredAtOnceRows rows is read in full when the view is built, and a deferred view lets go
// of its reader (and with it the snapshot) as soon as the last of its rows has been read. From
// then on every read is served from the cache, so no read can meet a changed graph.
//
// Every member that touches Python objects needs the interpreter lock. The row cache is the only
// mutable state; its mutex is held only while entries are read or stored, never while the
// reader computes rows.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/result_column.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/arc.h"
#include "python/binding/py_ref.h"
#include "python/datatypes/node_fields_py.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::py {

// The values of one result row; it may hold fewer values than there are columns (the missing
// trailing cells read as None) or more (the extra ones are never shown).
using ResultValues = std::vector<Value>;

// The engine side of a deferred view. Implementations compute projected row values on demand
// and report failures (a changed graph, an index or range outside the rows) as EngineError.
class DeferredRowReader {
 public:
  virtual ~DeferredRowReader() = default;
  // Known without projecting any row.
  virtual std::uint64_t row_count() const noexcept = 0;
  // The values of row `index`.
  virtual ResultValues row_values(std::uint64_t index) = 0;
  // The values of rows start to end (end excluded), in order; an empty range gives no rows.
  virtual std::vector<ResultValues> rows_slice(std::uint64_t start, std::uint64_t end) = 0;
  // The same rows column by column: one column per column of the widest row, each with a value
  // per row (Null where a row is shorter). By default rows_slice, turned around.
  virtual std::vector<cypher::ResultColumn> columns_slice(std::uint64_t start, std::uint64_t end);
};

// The values of a result column by column; every column holds a value per row.
using ResultColumns = std::vector<cypher::ResultColumn>;

// Deferred results of at most this many rows are computed in full when the view is built, so
// the view holds no graph snapshot. A snapshot kept alive makes the next write on the handle
// fork the graph or copy the written column (about 10-15 ms on a million nodes, the price of
// several hundred plain one-property writes), which a loop that writes while it walks a result
// of a few hundred rows would feel in full. Computing the rows at once costs about 0.15-0.2 µs
// a cell, so at most about 2 ms a column at this size; above it, deferral saves the memory and
// the time of rows never read, and a fork spread over the rows costs less than a tenth of a
// write each.
inline constexpr std::uint64_t kDeferredAtOnceRows = 10'000;

class ResultView {
 public:
  ResultView() = default;
  ResultView(ResultView&&) noexcept = default;
  ResultView& operator=(ResultView&&) noexcept = default;

  // Moves stats, diagnostics, columns, rows and profile out of `result`; a deferred part of the
  // result is discarded.
  static ResultView from_result_rows(cypher::QueryResult&& result);
  // A view assembled by a producer from its own rows, without stats, diagnostics or profile.
  static ResultView from_rows(std::vector<std::string> columns, std::vector<ResultValues> rows);
  // A view over deferred rows. Results of at most kDeferredAtOnceRows rows (or without columns)
  // are read at once through the reader and the view is materialised (the reader is released);
  // a failure of that read is dropped and the view stays deferred, so the rows are read again,
  // and the failure reported, on first access. The rows of `result` itself are ignored.
  static ResultView from_deferred(cypher::QueryResult&& result,
                                  std::unique_ptr<DeferredRowReader> reader);
  // The producer entry of KnowledgeGraph.cypher. A result with deferred rows keeps them with a
  // shared handle to `graph`, the graph object they were computed on, and reads them through it
  // (from_deferred); the rows are checked against that object's identity and version at every
  // read. Without deferred rows this is from_result_rows and the handle is dropped.
  static ResultView from_query_result(cypher::QueryResult&& result, Arc<DirGraph> graph);

  // A new Python ResultView holding the view.
  static PyRef into_py(ResultView&& view);

  std::uint64_t row_count() const noexcept;
  bool is_deferred() const noexcept { return lazy_ != nullptr; }
  // Whether the view still holds its row reader, and with it the graph snapshot of a query.
  bool holds_reader() const;

  // The rows of a deferred view. A filled cache entry is returned without asking the reader;
  // entries never empty while the view lives. The read that fills the last empty entry
  // releases the reader. Calling these on a materialised view is a broken invariant.
  ResultValues materialise_lazy_row(std::uint64_t index) const;
  std::vector<ResultValues> materialise_lazy_range(std::uint64_t start, std::uint64_t end) const;
  // Copies of every row (a deferred view reads them all, filling its cache).
  std::vector<ResultValues> materialise_all_rows() const;
  // Calls `fn` with every row: a materialised view's rows in place, a deferred view's after
  // reading them all.
  void with_all_rows(const std::function<void(std::span<const ResultValues>)>& fn) const;
  // Calls `fn` with every row's values column by column and returns true, when a deferred view
  // has not read a row yet or has read them so: the columns are read once and kept, and the
  // reader (with the graph snapshot) is let go, later row reads being served from them. Returns
  // false, without calling `fn`, otherwise.
  bool with_all_columns(const std::function<void(const ResultColumns&)>& fn) const;
  // The rows start to end (end excluded) as copies.
  std::vector<ResultValues> rows_range(std::uint64_t start, std::uint64_t end) const;
  // Row `index` (below row_count()) as a row dict.
  PyRef row_to_dict(std::uint64_t index) const;

  // A view of the given rows with this view's columns and nothing else.
  ResultView derived(std::vector<ResultValues> rows) const;

  std::optional<cypher::MutationStats> stats;
  std::optional<cypher::QueryDiagnostics> diagnostics;
  std::vector<std::string> columns;
  std::vector<ResultValues> rows;  // empty in a deferred view
  std::optional<std::vector<cypher::ProfileRow>> profile;

 private:
  struct LazyRows {
    // Shared so that a read under way keeps its reader when another read fills the last rows
    // and lets go of it meanwhile. Empty once every entry is filled.
    std::shared_ptr<DeferredRowReader> reader;
    std::uint64_t row_count = 0;
    mutable std::mutex lock;
    // An entry is written once, when `cached` marks it first; once every entry is cached the
    // rows are never written again and may be read without the lock.
    std::vector<ResultValues> row_cache;
    std::vector<unsigned char> cached;
    std::uint64_t filled = 0;  // entries of row_cache that hold values
    // Every row's values column by column, once with_all_columns read them; never changed
    // afterwards. Rows not in row_cache yet are taken from here, not from the reader.
    std::shared_ptr<const ResultColumns> columns;
  };

  // The values of row `index` from the column cache.
  ResultValues row_from_columns(std::uint64_t index) const;

  // Reads rows start to end (end excluded) into the cache where they are not there yet.
  void fill_lazy_range(std::uint64_t start, std::uint64_t end) const;

  // Counts `newly` filled entries (lock held) and hands out the reader once every entry is
  // filled, to be dropped by the caller after unlocking: dropping the last hold on a graph
  // snapshot frees it, which must not happen under the cache lock.
  std::shared_ptr<DeferredRowReader> note_filled(std::uint64_t newly) const;

  std::unique_ptr<LazyRows> lazy_;
};

// What warms the memory of the dicts and values a run of rows makes (see RegionWarmer).
struct RowWarmers {
  RegionWarmer rows;
  RegionWarmer values;
};
// The dict of one row: each column name, in column order, to the row's value there converted
// to Python (None where the row is shorter). Two columns of one name give one key holding the
// later column's value. `keys` are the column names as Python strs. `warmers` are shared by the
// rows of one run.
PyRef make_row_dict(std::span<const PyRef> keys, std::span<const Value> row,
                    RowWarmers* warmers = nullptr);
// The column names as Python strs; interned when `intern` is set.
std::vector<PyRef> column_keys(std::span<const std::string> columns, bool intern);

// The test aid `_result_view(columns, rows, *, stats=None, diagnostics=None, profile=None,
// deferred=None, stale=False)`: a view built from Python data. With `deferred` (a list) the
// view is built over a stand-in reader that serves the given rows and appends ("row", i) and
// ("range", start, end) to that list for every read; with `stale` every read is refused as if
// the graph had changed since the query.
PyMethodDef result_view_test_hook_def();
// The test aid `_view_holds_snapshot(view)`: ResultView::holds_reader of a Python ResultView.
PyMethodDef result_view_snapshot_hook_def();

}  // namespace tovlex::py
