/*
 * Holds a query result for Python, either as rows in memory or behind a reader that fetches them
 * when asked, and implements the members Python sees on it. A deferred view keeps its state in
 * `lazy_`: a row cache with a flag per row and, after a read by columns, the whole result as
 * columns. That state changes under one lock, which is not held while the reader works. The reader
 * is let go once its rows are all cached or the columns are stored. `head`, `tail` and slices
 * build new in-memory views. The last part lets tests build views and log their reads.
 */
#include "python/results/result_view.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/collector_pause.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/py_out.h"
#include "python/results/result_frame.h"
#include "python/results/result_iter.h"
#include "python/results/table_text.h"

namespace tovlex::py {

TOVLEX_CLASS_CONTENT(result_view_class, ResultView)

// ---- construction ------------------------------------------------------------------------------

ResultView ResultView::from_result_rows(cypher::QueryResult&& result) {
  ResultView view;
  view.stats = std::move(result.stats);
  view.diagnostics = std::move(result.diagnostics);
  view.columns = std::move(result.columns);
  view.rows = std::move(result.rows);
  view.profile = std::move(result.profile);
  return view;
}

ResultView ResultView::from_rows(std::vector<std::string> columns,
                                 std::vector<ResultValues> rows) {
  ResultView view;
  view.columns = std::move(columns);
  view.rows = std::move(rows);
  return view;
}

ResultView ResultView::from_deferred(cypher::QueryResult&& result,
                                     std::unique_ptr<DeferredRowReader> reader) {
  TOVLEX_CHECK(reader != nullptr, "a deferred view needs a row reader");
  result.rows.clear();
  result.lazy.reset();
  // Taken before the reader is moved into the view. The cache and its flags are sized from this
  // number, and row_count() answers from it even after the reader is gone.
  const std::uint64_t row_count = reader->row_count();
  // Small results, and those without columns whatever their length, are read at once. The view
  // then has no lazy part, and the reader is destroyed instead of being kept with it.
  if (row_count <= kDeferredAtOnceRows || result.columns.empty()) {
    std::optional<std::vector<ResultValues>> all;
    try {
      all = reader->rows_slice(0, row_count);
    } catch (const EngineError&) {
      // Kept deferred: the failure is reported when a row is first read.
    }
    if (all) {
      result.rows = std::move(*all);
      return from_result_rows(std::move(result));
    }
  }
  ResultView view = from_result_rows(std::move(result));
  view.lazy_ = std::make_unique<LazyRows>();
  view.lazy_->reader = std::move(reader);
  view.lazy_->row_count = row_count;
  view.lazy_->row_cache.resize(row_count);
  // A flag per row is needed because an empty ResultValues in `row_cache` may also be a row that
  // was read and has no cells.
  view.lazy_->cached.assign(row_count, 0);
  return view;
}

bool ResultView::holds_reader() const {
  if (!lazy_) return false;
  std::lock_guard guard(lazy_->lock);
  return lazy_->reader != nullptr;
}

PyRef ResultView::into_py(ResultView&& view) {
  return make_instance<ResultView>(result_view_class, std::move(view));
}

// The new view gets the column names and the given rows only; counters, diagnostics and profile
// stay behind. It is in memory even when this view is deferred.
ResultView ResultView::derived(std::vector<ResultValues> rows) const {
  return from_rows(columns, std::move(rows));
}

// A deferred view leaves `rows` empty, so its count has to come from `lazy_`. No lock is taken, as
// the count is set while the view is built.
std::uint64_t ResultView::row_count() const noexcept {
  return lazy_ ? lazy_->row_count : rows.size();
}

// ---- row readers -------------------------------------------------------------------------------

std::vector<cypher::ResultColumn> DeferredRowReader::columns_slice(std::uint64_t start,
                                                                   std::uint64_t end) {
  // Serves readers that only know rows, by moving the cells into columns. The longest row sets the
  // width: rows of 2 and 3 cells give 3 columns, with a null as the first row's third cell. No
  // rows give no columns.
  std::vector<ResultValues> rows = rows_slice(start, end);
  std::size_t width = 0;
  for (const ResultValues& row : rows) width = std::max(width, row.size());
  std::vector<cypher::ResultColumn> columns(width);
  for (std::size_t c = 0; c < width; ++c) {
    columns[c].reserve(rows.size());
    for (ResultValues& row : rows)
      columns[c].push(c < row.size() ? std::move(row[c]) : Value::null());
  }
  return columns;
}

// Both callers hold `lazy_->lock`, have seen that `columns` is set and have had the position
// checked; nothing is tested here.
ResultValues ResultView::row_from_columns(std::uint64_t index) const {
  ResultValues values;
  values.reserve(lazy_->columns->size());
  for (const cypher::ResultColumn& column : *lazy_->columns) values.push_back(column.at(index));
  return values;
}

// Call with `lazy_->lock` held, counting only rows whose flag went from 0 to 1. With 3 rows and 2
// counted, one more moves the reader out and leaves `lazy_->reader` null; before that the result
// is null. The caller must keep the returned pointer until the lock is free, so that the reader's
// destructor does not run under it.
std::shared_ptr<DeferredRowReader> ResultView::note_filled(std::uint64_t newly) const {
  lazy_->filled += newly;
  if (lazy_->filled < lazy_->row_count) return nullptr;
  return std::move(lazy_->reader);
}

// Looks in the cache, then in the columns, and only then asks the reader. As the lock is not held
// during that read, two threads may fetch the same row: the first stores it, the second finds the
// flag set and returns its own values. A read that throws changes nothing here, so the next call
// tries again.
ResultValues ResultView::materialise_lazy_row(std::uint64_t index) const {
  TOVLEX_CHECK(lazy_ != nullptr, "materialise_lazy_row called without lazy backing");
  std::shared_ptr<DeferredRowReader> reader;
  {
    std::lock_guard guard(lazy_->lock);
    if (index < lazy_->row_cache.size() && lazy_->cached[index]) {
      return lazy_->row_cache[index];
    }
    // A row built from columns is not stored here, so the cache and `filled` stay as they are;
    // fill_lazy_range does store it.
    if (lazy_->columns) {
      cypher::check_result_row_index(lazy_->row_count, index);
      return row_from_columns(index);
    }
    // The copied pointer keeps the reader alive through the unlocked read, even if another thread
    // caches the last row meanwhile and drops the view's reference.
    reader = lazy_->reader;
  }
  // Only a view whose every row is cached has let go of its reader.
  TOVLEX_CHECK(reader != nullptr, "a deferred view without its reader has uncached rows");
  ResultValues values = reader->row_values(index);
  std::shared_ptr<DeferredRowReader> released;
  {
    std::lock_guard guard(lazy_->lock);
    TOVLEX_CHECK(index < lazy_->row_cache.size(), "row reader served a row outside the result");
    if (!lazy_->cached[index]) {
      lazy_->row_cache[index] = values;
      lazy_->cached[index] = 1;
      released = note_filled(1);
    }
  }
  return values;
}

// Brings the rows from `start` up to but not including `end` into the cache. An entry that is
// already cached is never overwritten, which is what lets with_all_rows read the full cache
// without the lock.
void ResultView::fill_lazy_range(std::uint64_t start, std::uint64_t end) const {
  std::shared_ptr<DeferredRowReader> reader;
  {
    std::lock_guard guard(lazy_->lock);
    // The bounds come first because they keep the iterators inside `cached`. An empty range does
    // not return here but goes on to the range check or the reader, so positions such as 9..9 of 5
    // rows are still looked at.
    if (start < end && end <= lazy_->row_cache.size() &&
        std::all_of(lazy_->cached.begin() + static_cast<std::ptrdiff_t>(start),
                    lazy_->cached.begin() + static_cast<std::ptrdiff_t>(end),
                    [](unsigned char entry) { return entry != 0; })) {
      return;
    }
    if (lazy_->columns) {
      cypher::check_result_row_range(lazy_->row_count, start, end);
      std::uint64_t newly = 0;
      for (std::uint64_t i = start; i < end; ++i) {
        if (lazy_->cached[i]) continue;
        lazy_->row_cache[i] = row_from_columns(i);
        lazy_->cached[i] = 1;
        ++newly;
      }
      // note_filled is not needed: the reader was moved out in the same locked step that set
      // `columns`.
      lazy_->filled += newly;
      return;
    }
    reader = lazy_->reader;
  }
  // Only an empty range, or one outside the rows, comes here once every row is cached.
  if (reader == nullptr) {
    cypher::check_result_row_range(lazy_->row_count, start, end);
    return;
  }
  // The whole range is read even when part of it is cached. With row 1 cached and 0..3 asked for,
  // rows 0, 1 and 2 are fetched, the loop below stores 0 and 2, and `newly` is 2.
  std::vector<ResultValues> fetched = reader->rows_slice(start, end);
  // Locals are destroyed in reverse order, so with this declared before the guard the lock is
  // released first and the reader after it. Swapping the two lines would run the reader's
  // destructor under the lock.
  std::shared_ptr<DeferredRowReader> released;
  std::lock_guard guard(lazy_->lock);
  // Must hold before the loop, which indexes both `row_cache` and `fetched` by these bounds; a
  // short answer would otherwise be read past its end.
  TOVLEX_CHECK(start <= end && end <= lazy_->row_cache.size() && fetched.size() == end - start,
               "row reader served a range that does not match the request");
  std::uint64_t newly = 0;
  for (std::uint64_t i = start; i < end; ++i) {
    if (!lazy_->cached[i]) {
      lazy_->row_cache[i] = std::move(fetched[i - start]);
      lazy_->cached[i] = 1;
      ++newly;
    }
  }
  if (newly != 0) released = note_filled(newly);
}

std::vector<ResultValues> ResultView::materialise_lazy_range(std::uint64_t start,
                                                             std::uint64_t end) const {
  TOVLEX_CHECK(lazy_ != nullptr, "materialise_lazy_range called without lazy backing");
  // Filling and copying take the lock separately, which works because a flag once set to 1 is not
  // cleared again. The caller gets copies, independent of the cache.
  fill_lazy_range(start, end);
  std::lock_guard guard(lazy_->lock);
  std::vector<ResultValues> out;
  out.reserve(end - start);
  for (std::uint64_t i = start; i < end; ++i) {
    TOVLEX_CHECK(lazy_->cached[i] != 0, "row reader left a row of the range unread");
    out.push_back(lazy_->row_cache[i]);
  }
  return out;
}

std::vector<ResultValues> ResultView::materialise_all_rows() const {
  if (lazy_) return materialise_lazy_range(0, lazy_->row_count);
  return rows;
}

// `fn` is called once, with an empty span when there are no rows; if the read throws, it is not
// called.
void ResultView::with_all_rows(
    const std::function<void(std::span<const ResultValues>)>& fn) const {
  if (!lazy_) {
    fn(rows);
    return;
  }
  fill_lazy_range(0, lazy_->row_count);
  {
    // `filled` counts the set flags, so reaching the row count means every entry is there. The
    // lock is let go before `fn` runs, so a callback that reads this view again can take it.
    std::lock_guard guard(lazy_->lock);
    TOVLEX_CHECK(lazy_->filled == lazy_->row_count, "row reader left a row of the range unread");
  }
  // Every row is cached, so no entry is written again: the rows are read in place.
  fn(lazy_->row_cache);
}

// Returns false without calling `fn` when the rows are in memory or some have already been cached
// one by one; the caller then uses with_all_rows, as view_to_dataframe does. The first success
// stores the columns and drops the reader, and uncached rows are built from those columns from
// then on.
bool ResultView::with_all_columns(const std::function<void(const ResultColumns&)>& fn) const {
  if (!lazy_) return false;
  std::shared_ptr<const ResultColumns> columns;
  std::shared_ptr<DeferredRowReader> reader;
  {
    std::lock_guard guard(lazy_->lock);
    if (lazy_->columns) {
      columns = lazy_->columns;
    } else if (lazy_->filled != 0 || lazy_->reader == nullptr) {
      return false;
    } else {
      reader = lazy_->reader;
    }
  }
  if (!columns) {
    auto read = std::make_shared<const ResultColumns>(reader->columns_slice(0, lazy_->row_count));
    for (const cypher::ResultColumn& column : *read) {
      TOVLEX_CHECK(column.size() == lazy_->row_count,
                   "row reader served columns that do not match the rows");
    }
    std::shared_ptr<DeferredRowReader> released;
    std::lock_guard guard(lazy_->lock);
    // Another thread may have stored its columns during the unlocked read. The first ones stay,
    // this thread's are dropped, and both go on with the same object.
    if (!lazy_->columns) {
      lazy_->columns = std::move(read);
      // Columns and reader change places under one lock, so no thread finds the reader gone
      // without the columns being there.
      released = std::move(lazy_->reader);
    }
    columns = lazy_->columns;
  }
  fn(*columns);
  return true;
}

// Needs start <= end <= row_count(). For rows in memory the bounds are not tested but turned
// straight into iterators; head and tail keep them by taking the smaller of n and the row count.
std::vector<ResultValues> ResultView::rows_range(std::uint64_t start, std::uint64_t end) const {
  if (lazy_) return materialise_lazy_range(start, end);
  return std::vector<ResultValues>(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                   rows.begin() + static_cast<std::ptrdiff_t>(end));
}

// The keys are built anew at each call and not interned, unlike in to_list, where one set serves
// all rows. For rows in memory `index` must be below row_count(), which the callers test first.
PyRef ResultView::row_to_dict(std::uint64_t index) const {
  const std::vector<PyRef> keys = column_keys(columns, false);
  if (lazy_) {
    const ResultValues values = materialise_lazy_row(index);
    return make_row_dict(keys, values);
  }
  return make_row_dict(keys, rows[index]);
}

// ---- row dicts ---------------------------------------------------------------------------------

std::vector<PyRef> column_keys(std::span<const std::string> columns, bool intern) {
  std::vector<PyRef> keys;
  keys.reserve(columns.size());
  for (const std::string& name : columns) {
    PyRef key = make_str(name);
    if (intern) {
      // PyUnicode_InternInPlace may swap the string for an equal one that is already interned,
      // giving up the reference passed in. The reference is therefore taken out of `key` first,
      // and whatever comes back is taken over again.
      PyObject* raw = key.release();
      PyUnicode_InternInPlace(&raw);
      key = PyRef::steal(raw);
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// Cells match keys by position: a short row is filled up with None, and cells past the last key
// are left out. Of two columns with one name the later wins, so keys a, a with the row 1, 2 give
// {'a': 2}.
PyRef make_row_dict(std::span<const PyRef> keys, std::span<const Value> row, RowWarmers* warmers) {
  PyRef dict = checked(PyDict_New());
  if (warmers) warmers->rows.note(dict.get());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    PyRef value = i < row.size() ? value_to_py(row[i]) : PyRef::borrow(Py_None);
    if (warmers) warmers->values.note(value.get());
    if (PyDict_SetItem(dict.get(), keys[i].get(), value.get()) < 0) throw_pending();
  }
  return dict;
}

namespace {

// ---- Python members ----------------------------------------------------------------------------

const ResultView& view_of(PyObject* self) { return content<ResultView>(self); }

PyRef py_opt_u64(const std::optional<std::uint64_t>& v) {
  return v ? py_u64(*v) : PyRef::borrow(Py_None);
}
PyRef py_opt_str(const std::optional<std::string>& v) {
  return v ? make_str(*v) : PyRef::borrow(Py_None);
}

PyRef str_list(std::span<const std::string> texts) {
  PyRef list = checked(PyList_New(0));
  for (const std::string& text : texts) list_append(list.get(), make_str(text));
  return list;
}

PyRef get_columns(PyObject* self) { return str_list(view_of(self).columns); }

PyRef get_stats(PyObject* self) {
  const ResultView& view = view_of(self);
  if (!view.stats) return PyRef::borrow(Py_None);
  PyRef dict = checked(PyDict_New());
  const auto counters = view.stats->counters();
  // The same position ties a name in kKeys to its counter. Counters at 0 are written too, so the
  // dict has the same keys for every write query.
  for (std::size_t i = 0; i < cypher::MutationStats::kCounterCount; ++i) {
    PyRef key = make_str(cypher::MutationStats::kKeys[i]);
    if (PyDict_SetItem(dict.get(), key.get(), py_u64(counters[i]).get()) < 0) throw_pending();
  }
  return dict;
}

PyRef get_profile(PyObject* self) {
  const ResultView& view = view_of(self);
  if (!view.profile) return PyRef::borrow(Py_None);
  PyRef list = checked(PyList_New(0));
  for (const cypher::ProfileRow& row : *view.profile) {
    PyRef dict = checked(PyDict_New());
    dict_set(dict.get(), "clause", make_str(row.clause));
    dict_set(dict.get(), "rows_in", py_u64(row.rows_in));
    dict_set(dict.get(), "rows_out", py_u64(row.rows_out));
    dict_set(dict.get(), "elapsed_us", py_u64(row.elapsed_us));
    list_append(list.get(), dict);
  }
  return list;
}

PyRef get_diagnostics(PyObject* self) {
  const ResultView& view = view_of(self);
  if (!view.diagnostics) return PyRef::borrow(Py_None);
  const cypher::QueryDiagnostics& diag = *view.diagnostics;
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "elapsed_ms", py_u64(diag.elapsed_ms));
  dict_set(dict.get(), "timeout_ms", py_opt_u64(diag.timeout_ms));
  dict_set(dict.get(), "row_limit", py_opt_u64(diag.row_limit));
  dict_set(dict.get(), "total_rows", py_opt_u64(diag.total_rows));
  dict_set(dict.get(), "warnings", str_list(diag.warnings));
  PyRef routes = checked(PyList_New(0));
  for (const cypher::RetrievalRoute& route : diag.retrieval) {
    PyRef entry = checked(PyDict_New());
    dict_set(entry.get(), "requested_policy", make_str(route.requested_policy));
    dict_set(entry.get(), "actual_mode", make_str(route.actual_mode));
    dict_set(entry.get(), "fallback_reason", py_opt_str(route.fallback_reason));
    dict_set(entry.get(), "store", py_opt_str(route.store));
    list_append(routes.get(), entry);
  }
  dict_set(dict.get(), "retrieval", routes);
  return dict;
}

PyRef get_warnings(PyObject* self) {
  const ResultView& view = view_of(self);
  // Without diagnostics this is an empty list, not None as for `diagnostics`, so Python code can
  // loop over it without a test.
  if (!view.diagnostics) return checked(PyList_New(0));
  return str_list(view.diagnostics->warnings);
}

PyRef to_list(PyObject* self) {
  const ResultView& view = view_of(self);
  PyRef list;
  view.with_all_rows([&](std::span<const ResultValues> all) {
    const std::vector<PyRef> keys = column_keys(view.columns, true);
    // Only new dicts of plain values are made here, none of which can form a cycle: the
    // collector would walk the growing list again and again for nothing.
    CollectorPause paused;
    // The list starts with null slots, and PyList_SET_ITEM takes over each dict without releasing
    // what was there, so a slot must be filled only once. If a row throws, freeing the half-filled
    // list copes with the slots still null.
    list = checked(PyList_New(static_cast<Py_ssize_t>(all.size())));
    // The new dicts and values are made with their memory fetched ahead (see RegionWarmer).
    RowWarmers warmers;
    for (std::size_t i = 0; i < all.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      make_row_dict(keys, all[i], &warmers).release());
    }
  });
  if (!list) list = checked(PyList_New(0));
  return list;
}

PyRef one(PyObject* self) {
  const ResultView& view = view_of(self);
  if (view.row_count() == 0) return PyRef::borrow(Py_None);
  return view.row_to_dict(0);
}

PyRef scalar(PyObject* self) {
  const ResultView& view = view_of(self);
  if (view.row_count() == 0 || view.columns.empty()) return PyRef::borrow(Py_None);
  // The deferred row is a local copy that lives through the conversion, while rows in memory are
  // used in place. A row may have no cells although the view has columns, hence the tests for
  // empty.
  if (view.is_deferred()) {
    const ResultValues row = view.materialise_lazy_row(0);
    return row.empty() ? PyRef::borrow(Py_None) : value_to_py(row.front());
  }
  const ResultValues& row = view.rows.front();
  return row.empty() ? PyRef::borrow(Py_None) : value_to_py(row.front());
}

constexpr const char* kNameParam[] = {"name"};
constexpr FunctionDescription kColumnDesc{"ResultView", "column", kNameParam, 0, 1};

PyRef column(PyObject* self, const FastArgs& call) {
  PyObject* a[1];
  extract_arguments(kColumnDesc, call, a);
  const std::string_view name = arg_str_view(a[0], "name");
  const ResultView& view = view_of(self);
  // Of columns with equal names the first is found, while row dicts keep the last: with names a, a
  // and the row 1, 2, column('a') gives [1] but one() gives {'a': 2}.
  const auto found = std::find(view.columns.begin(), view.columns.end(), name);
  if (found == view.columns.end()) {
    std::string available;
    for (const std::string& c : view.columns) {
      if (!available.empty()) available += ", ";
      available += fmt::format("'{}'", c);
    }
    PyRef message = make_str(fmt::format("no column {} in ResultView; available columns: [{}]",
                                         cypher::debug_quote(name), available));
    PyErr_SetObject(PyExc_KeyError, message.get());
    throw_pending();
  }
  const auto at = static_cast<std::size_t>(found - view.columns.begin());
  PyRef list = checked(PyList_New(0));
  // Reads every row with all its cells, not just this column, so a deferred view is cached in full
  // afterwards. A row too short for the column gives None, which keeps one entry per row.
  view.with_all_rows([&](std::span<const ResultValues> all) {
    for (const ResultValues& row : all) {
      list_append(list.get(), at < row.size() ? value_to_py(row[at]) : PyRef::borrow(Py_None));
    }
  });
  return list;
}

constexpr const char* kNParam[] = {"n"};
constexpr FunctionDescription kHeadDesc{"ResultView", "head", kNParam, 0, 0};
constexpr FunctionDescription kTailDesc{"ResultView", "tail", kNParam, 0, 0};

std::uint64_t take_n(const FunctionDescription& desc, const FastArgs& call) {
  PyObject* a[1];
  extract_arguments(desc, call, a);
  // A parameter that was not passed is null, which selects the default of 5 that both docstrings
  // promise.
  return a[0] == nullptr ? 5 : arg_u64(a[0], "n");
}

PyRef head(PyObject* self, const FastArgs& call) {
  const std::uint64_t n = take_n(kHeadDesc, call);
  const ResultView& view = view_of(self);
  // With 3 rows and n = 5 this is 3, so the range ends within the rows. A deferred view is asked
  // for these k rows only.
  const std::uint64_t k = std::min(n, view.row_count());
  return ResultView::into_py(view.derived(view.rows_range(0, k)));
}

PyRef tail(PyObject* self, const FastArgs& call) {
  const std::uint64_t n = take_n(kTailDesc, call);
  const ResultView& view = view_of(self);
  const std::uint64_t count = view.row_count();
  const std::uint64_t k = std::min(n, count);
  // `k` is at most `count`, so the unsigned subtraction cannot wrap: 10 rows and n = 3 give 7..10,
  // 2 rows and n = 5 give 0..2.
  return ResultView::into_py(view.derived(view.rows_range(count - k, count)));
}

PyRef to_df(PyObject* self) { return view_to_dataframe(view_of(self)); }

constexpr const char* kGdfParams[] = {"geometry_column", "crs"};
constexpr FunctionDescription kGdfDesc{"ResultView", "to_gdf", kGdfParams, 0, 0};

PyRef to_gdf(PyObject* self, const FastArgs& call) {
  PyObject* a[2];
  extract_arguments(kGdfDesc, call, a);
  const std::string geometry_column =
      a[0] == nullptr ? std::string("geometry") : arg_str(a[0], "geometry_column");
  const std::optional<std::string> crs = opt_str(a[1], "crs");
  return view_to_geodataframe(view_of(self), geometry_column, crs);
}

Py_ssize_t length(PyObject* self) {
  const std::uint64_t count = view_of(self).row_count();
  // `len()` works in Py_ssize_t, and a larger count would turn negative in the cast below.
  if (count > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
    throw_error(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
  }
  return static_cast<Py_ssize_t>(count);
}

// Answers `bool()` from the row count alone, without reading a row and without the overflow error
// of length.
bool truth(PyObject* self) { return view_of(self).row_count() != 0; }

PyRef text(PyObject* self) {
  const ResultView& view = view_of(self);
  std::string out;
  // repr() and str() both come here and read every row of a deferred view. The spans handed to the
  // renderer point into the rows themselves, so the text has to be finished inside the callback.
  view.with_all_rows([&](std::span<const ResultValues> all) {
    out = render_result_table(view.columns, all.size(), [all](std::size_t i) {
      return std::span<const Value>(all[i].data(), all[i].size());
    });
  });
  return make_str(out);
}

PyRef iterate(PyObject* self) { return make_result_iter(self); }

constexpr const char* kBadKey =
    "indices must be integers, slices, or string keys ('columns', 'rows')";

// Keys are tried as str, integer and slice, in that order, and what fits none ends in the
// TypeError. A string gives a whole part of the result, an integer one row as a dict, a slice a
// new view.
PyRef subscript(PyObject* self, PyObject* key) {
  const ResultView& view = view_of(self);
  const std::uint64_t count = view.row_count();
  if (PyUnicode_Check(key)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    // A str that cannot be UTF-8 (a lone surrogate) is no known key either.
    if (data == nullptr) {
      PyErr_Clear();
      size = 0;
    }
    const std::string_view text(data == nullptr ? "" : data, static_cast<std::size_t>(size));
    if (text == "rows") {
      // Rows come one at a time through row_to_dict, so a deferred view without columns makes one
      // read per uncached row, where to_list asks for a single range.
      PyRef list = checked(PyList_New(0));
      for (std::uint64_t i = 0; i < count; ++i) list_append(list.get(), view.row_to_dict(i));
      return list;
    }
    if (text == "columns") return str_list(view.columns);
    PyErr_SetObject(PyExc_KeyError, key);
    throw_pending();
  }
  // An integer (anything with __index__) that fits a signed 64-bit value.
  std::optional<std::int64_t> index;
  if (PyRef as_int = PyRef::steal(PyNumber_Index(key))) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
    // -1 is both a valid index and the error value, so only a pending error tells them apart. An
    // integer such as 2**70 sets `overflow`, leaves `index` empty and ends in the TypeError below.
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) index = v;
  }
  // A slice has no __index__, so the TypeError of PyNumber_Index is still pending here and must go
  // before the slice is handled.
  PyErr_Clear();
  if (index) {
    const std::int64_t given = *index;
    // A row count always fits Py_ssize_t, so the sum cannot overflow; a negative result turns
    // into a huge unsigned position and is refused below.
    const std::int64_t adjusted = given < 0 ? given + static_cast<std::int64_t>(count) : given;
    // With 4 rows, -1 becomes 3 and is served; -5 becomes -1, which is 2^64 - 1 unsigned, and
    // fails the test. The error names the index as it was given.
    const auto position = static_cast<std::uint64_t>(adjusted);
    if (position < count) return view.row_to_dict(position);
    throw_error(PyExc_IndexError,
                fmt::format("index {} out of range for ResultView with {} rows", given, count));
  }
  if (PySlice_Check(key)) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) throw_pending();
    // Clamps start and stop to the rows and returns how many are picked. For [::-2] on 5 rows
    // start becomes 4, stop -1 and the length 3, so the loop takes rows 4, 2 and 0. Counting up to
    // `length` serves steps of either sign; PySlice_Unpack has already refused a step of 0.
    const Py_ssize_t length = PySlice_AdjustIndices(static_cast<Py_ssize_t>(count), &start,
                                                    &stop, step);
    std::vector<ResultValues> picked;
    picked.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0, at = start; i < length; ++i, at += step) {
      const auto row = static_cast<std::uint64_t>(at);
      // A deferred view fetches just the picked rows, one call each, and not the rows between
      // them.
      picked.push_back(view.is_deferred() ? view.materialise_lazy_row(row) : view.rows[row]);
    }
    return ResultView::into_py(view.derived(std::move(picked)));
  }
  throw_type_error(kBadKey);
}

const PyMethodDef kResultViewMethods[] = {
    method_noargs<&to_list>("to_list",
                            "to_list($self)\n--\n\n"
                            "All rows as a list of dicts (column name to value), in row order."),
    method_noargs<&to_list>("to_dicts",
                            "to_dicts($self)\n--\n\n"
                            "All rows as a list of dicts; the same as to_list()."),
    method_noargs<&one>("one",
                        "one($self)\n--\n\n"
                        "The first row as a dict, or None when the result has no rows."),
    method_noargs<&scalar>("scalar",
                           "scalar($self)\n--\n\n"
                           "The first column's value in the first row, or None when the result "
                           "has no rows or no columns."),
    method_kw<&column>("column",
                       "column($self, name)\n--\n\n"
                       "All values of the named column as a list, one per row (the first "
                       "column of that name). Raises KeyError for an unknown name."),
    method_kw<&head>("head",
                     "head($self, n=5)\n--\n\n"
                     "A new ResultView of the first n rows."),
    method_kw<&tail>("tail",
                     "tail($self, n=5)\n--\n\n"
                     "A new ResultView of the last n rows."),
    method_noargs<&to_df>("to_df",
                          "to_df($self)\n--\n\n"
                          "Materialize as a pandas DataFrame without rounding supported "
                          "integers."),
    method_kw<&to_gdf>("to_gdf",
                       "to_gdf($self, geometry_column='geometry', crs=None)\n--\n\n"
                       "Materialize as a geopandas GeoDataFrame whose geometry is parsed from "
                       "the WKT text of `geometry_column`; `crs` sets its coordinate reference "
                       "system. Requires geopandas."),
};

const PyGetSetDef kResultViewProperties[] = {
    property<&get_columns>("columns", "The column names, in RETURN order."),
    property<&get_stats>("stats",
                         "Mutation counters of a write query as a dict, or None."),
    property<&get_profile>("profile",
                           "PROFILE rows as a list of dicts (clause, rows_in, rows_out, "
                           "elapsed_us), or None unless the query was profiled."),
    property<&get_diagnostics>("diagnostics",
                               "Execution diagnostics as a dict (elapsed_ms, timeout_ms, "
                               "row_limit, total_rows, warnings, retrieval), or None."),
    property<&get_warnings>("warnings", "The query's warnings as a list of str."),
};

const PyType_Slot kResultViewSlots[] = {
    slot_unary<&text>(Py_tp_repr),
    slot_unary<&text>(Py_tp_str),
    slot_len<&length>(),
    slot_bool<&truth>(),
    slot_getitem<&subscript>(),
    slot_unary<&iterate>(Py_tp_iter),
};

const MethodBlock kResultViewBlock{kResultViewMethods, kResultViewProperties, kResultViewSlots};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(result_view_class, kResultViewBlock,
                           block_priority(BlockOrder::ResultView))

// ---- test aid ----------------------------------------------------------------------------------

namespace {

// Serves fixed rows as if they were computed on demand, logging every read to a Python list.
// The logging needs the interpreter lock, which every caller of a view's readers holds.
class LoggedRowReader final : public DeferredRowReader {
 public:
  LoggedRowReader(std::vector<ResultValues> rows, PyRef log, bool stale)
      : rows_(std::move(rows)), log_(std::move(log)) {
    // The rows belong to version 1 of graph 1; a stale reader's graph has moved on to 2.
    stamp_.graph_id = 1;
    stamp_.snapshot_version = 1;
    graph_version_ = stale ? 2 : 1;
  }

  std::uint64_t row_count() const noexcept override { return rows_.size(); }

  ResultValues row_values(std::uint64_t index) override {
    // Logged before the checks, so refused reads show up in the log too. The format K expects an
    // unsigned long long among variable arguments, hence the cast.
    record(Py_BuildValue("(sK)", "row", static_cast<unsigned long long>(index)));
    cypher::check_result_graph_identity(stamp_, 1, graph_version_);
    cypher::check_result_row_index(rows_.size(), index);
    return rows_[index];
  }

  std::vector<ResultValues> rows_slice(std::uint64_t start, std::uint64_t end) override {
    // columns_slice is not overridden, so a read by columns also arrives here and is logged as a
    // range: 4 rows give ('range', 0, 4).
    record(Py_BuildValue("(sKK)", "range", static_cast<unsigned long long>(start),
                         static_cast<unsigned long long>(end)));
    cypher::check_result_graph_identity(stamp_, 1, graph_version_);
    cypher::check_result_row_range(rows_.size(), start, end);
    return std::vector<ResultValues>(rows_.begin() + static_cast<std::ptrdiff_t>(start),
                                     rows_.begin() + static_cast<std::ptrdiff_t>(end));
  }

 private:
  void record(PyObject* entry) {
    PyRef item = checked(entry);
    if (PyList_Append(log_.get(), item.get()) < 0) throw_pending();
  }

  std::vector<ResultValues> rows_;
  PyRef log_;
  cypher::LazyResultTable stamp_;
  std::uint64_t graph_version_ = 1;
};

// A cell: any convertible Python value, or ("UniqueId", n) / ("NodeRef", n) for the two
// engine-only integer kinds.
Value cell_value(PyObject* obj) {
  // Only a pair led by one of the two tags is special; any other tuple, such as ('a', 1), goes on
  // to py_to_value.
  if (PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == 2 &&
      PyUnicode_Check(PyTuple_GET_ITEM(obj, 0))) {
    const std::string_view tag = arg_str_view(PyTuple_GET_ITEM(obj, 0), "tag");
    if (tag == "UniqueId") return Value::unique_id(arg_u32(PyTuple_GET_ITEM(obj, 1), "value"));
    if (tag == "NodeRef") return Value::node_ref(arg_u32(PyTuple_GET_ITEM(obj, 1), "value"));
  }
  return py_to_value(obj);
}

std::vector<ResultValues> rows_arg(PyObject* obj) {
  // The items are borrowed from the list or tuple that PySequence_Fast returns, so `seq` has to
  // outlive the loop. Rows may differ in length and are not compared with the columns, which lets
  // tests build short rows.
  PyRef seq = checked(PySequence_Fast(obj, "rows must be a sequence of sequences"));
  std::vector<ResultValues> rows;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyRef row = checked(PySequence_Fast(PySequence_Fast_GET_ITEM(seq.get(), i),
                                        "rows must be a sequence of sequences"));
    ResultValues values;
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(row.get()); ++j) {
      values.push_back(cell_value(PySequence_Fast_GET_ITEM(row.get(), j)));
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

PyObject* dict_item(PyObject* dict, const char* key) {
  PyObject* item = PyDict_GetItemString(dict, key);  // borrowed
  // A missing key and a None value both come out as null, so a test may write None for a field it
  // does not give. The item stays borrowed from `dict`.
  return item == Py_None ? nullptr : item;
}

PyObject* required_item(PyObject* dict, const char* key) {
  PyObject* item = dict_item(dict, key);
  if (item == nullptr) throw_value_error(fmt::format("a retrieval route needs '{}'", key));
  return item;
}

cypher::MutationStats stats_arg(PyObject* obj) {
  PyObject* dict = arg_dict(obj, "stats");
  cypher::MutationStats stats;
  // The order must be that of MutationStats::kKeys, with kCounterCount entries: the loop pairs key
  // i with field i, and a swap would file a value under another counter without an error. Counters
  // not named in the dict keep their initial value.
  std::uint64_t* fields[] = {&stats.nodes_created,        &stats.relationships_created,
                             &stats.properties_set,       &stats.nodes_deleted,
                             &stats.relationships_deleted, &stats.properties_removed,
                             &stats.indexes_added,        &stats.indexes_removed,
                             &stats.constraints_added,    &stats.constraints_removed};
  for (std::size_t i = 0; i < cypher::MutationStats::kCounterCount; ++i) {
    const std::string key(cypher::MutationStats::kKeys[i]);
    if (PyObject* v = dict_item(dict, key.c_str())) *fields[i] = arg_u64(v, "stats");
  }
  return stats;
}

cypher::QueryDiagnostics diagnostics_arg(PyObject* obj) {
  PyObject* dict = arg_dict(obj, "diagnostics");
  cypher::QueryDiagnostics diag;
  if (PyObject* v = dict_item(dict, "elapsed_ms")) diag.elapsed_ms = arg_u64(v, "elapsed_ms");
  diag.timeout_ms = opt_u64(dict_item(dict, "timeout_ms"), "timeout_ms");
  diag.row_limit = opt_u64(dict_item(dict, "row_limit"), "row_limit");
  diag.total_rows = opt_u64(dict_item(dict, "total_rows"), "total_rows");
  if (PyObject* v = dict_item(dict, "warnings")) diag.warnings = arg_str_list(v, "warnings");
  if (PyObject* v = dict_item(dict, "retrieval")) {
    PyRef seq = checked(PySequence_Fast(v, "retrieval must be a sequence of dicts"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyObject* route = arg_dict(PySequence_Fast_GET_ITEM(seq.get(), i), "retrieval");
      cypher::RetrievalRoute r;
      r.requested_policy = arg_str(required_item(route, "requested_policy"), "requested_policy");
      r.actual_mode = arg_str(required_item(route, "actual_mode"), "actual_mode");
      r.fallback_reason = opt_str(dict_item(route, "fallback_reason"), "fallback_reason");
      r.store = opt_str(dict_item(route, "store"), "store");
      diag.retrieval.push_back(std::move(r));
    }
  }
  return diag;
}

std::vector<cypher::ProfileRow> profile_arg(PyObject* obj) {
  PyRef seq = checked(PySequence_Fast(obj, "profile must be a sequence of tuples"));
  std::vector<cypher::ProfileRow> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    cypher::ProfileRow row;
    const char* clause = nullptr;
    // K stores an unsigned long long through its pointer, so the numbers are parsed into locals of
    // exactly that type and assigned to the row afterwards.
    unsigned long long in = 0, rows_out = 0, us = 0;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "sKKK", &clause, &in,
                          &rows_out, &us)) {
      throw_pending();
    }
    row.clause = clause;
    row.rows_in = in;
    row.rows_out = rows_out;
    row.elapsed_us = us;
    out.push_back(std::move(row));
  }
  return out;
}

constexpr const char* kAidPositional[] = {"columns", "rows"};
constexpr KeywordOnlyParam kAidKeywordOnly[] = {
    {"stats", false}, {"diagnostics", false}, {"profile", false},
    {"deferred", false}, {"stale", false}};
constexpr FunctionDescription kAidDesc{nullptr, "_result_view", kAidPositional, 0, 2,
                                       kAidKeywordOnly};

PyRef result_view_hook(PyObject* /*module*/, const FastArgs& call) {
  // Filled by position, the positional parameters first and then the keyword-only ones as
  // declared: 2 stats, 3 diagnostics, 4 profile, 5 deferred, 6 stale. A new parameter means
  // resizing this array and checking the indices below.
  PyObject* a[7];
  extract_arguments(kAidDesc, call, a);
  cypher::QueryResult result;
  result.columns = arg_str_list(a[0], "columns");
  std::vector<ResultValues> rows = rows_arg(a[1]);
  if (!is_absent(a[2])) result.stats = stats_arg(a[2]);
  if (!is_absent(a[3])) result.diagnostics = diagnostics_arg(a[3]);
  if (!is_absent(a[4])) result.profile = profile_arg(a[4]);
  // Matters only together with `deferred`; rows in memory have no reader that could refuse them.
  const bool stale = !is_absent(a[6]) && arg_bool(a[6], "stale");
  if (is_absent(a[5])) {
    result.rows = std::move(rows);
    return ResultView::into_py(ResultView::from_result_rows(std::move(result)));
  }
  if (!PyList_Check(a[5])) throw_wrong_type(a[5], "list", "deferred");
  auto reader = std::make_unique<LoggedRowReader>(std::move(rows), PyRef::borrow(a[5]), stale);
  // from_deferred may read a small result at once, so the log can already hold ('range', 0, n)
  // when the view is returned. If that read fails with an EngineError, the view stays deferred and
  // the failure shows at the next read.
  return ResultView::into_py(ResultView::from_deferred(std::move(result), std::move(reader)));
}

constexpr const char* kHoldsPositional[] = {"view"};
constexpr FunctionDescription kHoldsDesc{nullptr, "_view_holds_snapshot", kHoldsPositional, 1, 1};

PyRef holds_snapshot_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[1];
  extract_arguments(kHoldsDesc, call, a);
  // The type is tested first because content<ResultView> must only be applied to an instance of
  // the class.
  if (!result_view_class.is_instance(a[0])) throw_wrong_type(a[0], "ResultView", "view");
  // For a view with rows this turns False once all of them have been cached or its columns read,
  // and it is False from the start for a result that was read while the view was built.
  return PyRef::borrow(content<ResultView>(a[0]).holds_reader() ? Py_True : Py_False);
}

}  // namespace

PyMethodDef result_view_snapshot_hook_def() {
  return method_kw<&holds_snapshot_hook>(
      "_view_holds_snapshot",
      "_view_holds_snapshot(view)\n--\n\n"
      "Test aid: whether the ResultView still holds the graph snapshot its deferred rows are "
      "read from (a held snapshot makes the next write on the graph's handle fork it).");
}

PyMethodDef result_view_test_hook_def() {
  return method_kw<&result_view_hook>(
      "_result_view",
      "_result_view(columns, rows, *, stats=None, diagnostics=None, profile=None, "
      "deferred=None, stale=False)\n--\n\n"
      "Test aid: a ResultView of these columns and rows (cells converted like query "
      "parameters; (\"UniqueId\", n) and (\"NodeRef\", n) give those kinds). With `deferred` "
      "(a list) the rows are served on demand and every read is logged to the list as "
      "(\"row\", i) or (\"range\", start, end); `stale` makes every read fail as after a "
      "graph change.");
}

}  // namespace tovlex::py
