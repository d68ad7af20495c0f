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
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/arc.h"
#include "python/binding/py_ref.h"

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
};

// Deferred results with fewer cells than this are computed in full when the view is built.
inline constexpr std::uint64_t kDeferredCellThreshold = 33;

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
  // A view over deferred rows. Results of fewer than kDeferredCellThreshold cells are read at
  // once through the reader and the view is materialised (the reader is released); a failure of
  // that read is dropped and the view stays deferred, so the rows are read again, and the
  // failure reported, on first access. The rows of `result` itself are ignored.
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

  // The rows of a deferred view. A filled cache entry is returned without asking the reader;
  // entries never empty while the view lives. Calling these on a materialised view is a broken
  // invariant.
  ResultValues materialise_lazy_row(std::uint64_t index) const;
  std::vector<ResultValues> materialise_lazy_range(std::uint64_t start, std::uint64_t end) const;
  // Copies of every row (a deferred view reads them all, filling its cache).
  std::vector<ResultValues> materialise_all_rows() const;
  // Calls `fn` with every row: a materialised view's rows in place, a deferred view's after
  // reading them all.
  void with_all_rows(const std::function<void(std::span<const ResultValues>)>& fn) const;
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
    std::unique_ptr<DeferredRowReader> reader;
    std::uint64_t row_count = 0;
    mutable std::mutex lock;
    std::vector<std::optional<ResultValues>> row_cache;
  };

  std::unique_ptr<LazyRows> lazy_;
};

// The dict of one row: each column name, in column order, to the row's value there converted
// to Python (None where the row is shorter). Two columns of one name give one key holding the
// later column's value. `keys` are the column names as Python strs.
PyRef make_row_dict(std::span<const PyRef> keys, std::span<const Value> row);
// The column names as Python strs; interned when `intern` is set.
std::vector<PyRef> column_keys(std::span<const std::string> columns, bool intern);

// The test aid `_result_view(columns, rows, *, stats=None, diagnostics=None, profile=None,
// deferred=None, stale=False)`: a view built from Python data. With `deferred` (a list) the
// view is built over a stand-in reader that serves the given rows and appends ("row", i) and
// ("range", start, end) to that list for every read; with `stale` every read is refused as if
// the graph had changed since the query.
PyMethodDef result_view_test_hook_def();

}  // namespace tovlex::py
