/*
 * Reads a pandas frame through the Python C API, picks the columns to load and turns them into an
 * engine DataFrame, with refusals that come before a write and small helpers for after it. Labels
 * come first, from frame_column_labels; select_load_columns combines them with the caller's lists,
 * and load_frame_records converts the outcome. check_id_columns then takes the converted data
 * together with the frame it came from, and the two must agree row by row. An OnInvalid runs
 * through these steps: it sets the converter's message mode and decides whether a bad id cell
 * refuses the load.
 */
#include "python/graph/pyapi/loading_frames.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"
#include "python/datatypes/py_in.h"
#include "python/error_py.h"

namespace tovlex::py {

namespace {

// Exact, case-sensitive linear search; it suits the short name lists used here.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The shown value of an id cell: repr(frame[column].iloc[row]), or "null" when any step fails.
std::string shown_cell(PyObject* frame, const std::string& column, std::size_t row) {
  // Each Python step below can fail, and each failure is cleared, because the caller is about to
  // raise its own error and only wants a text to put in it.
  if (frame == nullptr) return "null";
  PyRef key = make_str(column);
  PyObject* series = PyObject_GetItem(frame, key.get());
  if (series == nullptr) {
    PyErr_Clear();
    return "null";
  }
  PyRef series_ref = PyRef::steal(series);
  PyObject* iloc = PyObject_GetAttrString(series, "iloc");
  if (iloc == nullptr) {
    PyErr_Clear();
    return "null";
  }
  PyRef iloc_ref = PyRef::steal(iloc);
  PyObject* pos = PyLong_FromSize_t(row);
  if (pos == nullptr) {
    PyErr_Clear();
    return "null";
  }
  PyRef pos_ref = PyRef::steal(pos);
  // iloc takes a position, so a row counted in the engine DataFrame finds its cell here whatever
  // index the frame carries.
  PyObject* cell = PyObject_GetItem(iloc, pos);
  if (cell == nullptr) {
    PyErr_Clear();
    return "null";
  }
  PyRef cell_ref = PyRef::steal(cell);
  PyObject* repr = PyObject_Repr(cell);
  if (repr == nullptr) {
    PyErr_Clear();
    return "null";
  }
  PyRef repr_ref = PyRef::steal(repr);
  std::optional<std::string_view> text = str_utf8_or_none(repr);
  if (!text) {
    PyErr_Clear();
    return "null";
  }
  // The view points into the repr object, which is released on return, so the text is copied out.
  return std::string(*text);
}

// The text of the exception a failed item access left pending ("KeyError: 'x'"); cleared.
std::string pending_error_text() {
  PyRef exc = fetch_pending_exception();
  if (!exc) return "Exception";
  std::string text = type_name_of(exc.get());
  text += ": ";
  // For a missing column x the type name gives KeyError and str() of the exception gives 'x' with
  // its quotes, so the result reads KeyError: 'x'. When str() itself fails, the type name and
  // colon are returned alone.
  PyObject* raw = PyObject_Str(exc.get());
  if (raw == nullptr) {
    PyErr_Clear();
    return text;
  }
  PyRef str = PyRef::steal(raw);
  text += str_utf8_or_none(str.get()).value_or("");
  return text;
}

}  // namespace

OnInvalid OnInvalid::parse(std::string_view text) {
  if (text == "warn") return {Warn};
  if (text == "error") return {Error};
  if (text == "skip") return {Skip};
  const std::string message =
      fmt::format("on_invalid must be 'warn', 'error' or 'skip'. Got '{}'.", text);
  throw_argument_error(message.c_str());
}

MessageMode OnInvalid::message_mode() const noexcept {
  switch (mode) {
    case Warn: return MessageMode::Warn;
    case Error: return MessageMode::Raise;
    case Skip: return MessageMode::Silent;
  }
  // Reached only by a value outside the three enumerators, which the uint8_t base type can hold;
  // it is treated like the default mode.
  return MessageMode::Warn;
}

// The pointer handed back is the argument itself with no reference added, so it is valid only as
// long as the caller's argument is.
PyObject* arg_list(PyObject* obj, const char* param) {
  if (!PyList_Check(obj)) throw_wrong_type(obj, "list", param);
  return obj;
}

std::vector<std::string> pylist_items(PyObject* list, const char* param) {
  std::vector<std::string> out;
  const Py_ssize_t at_start = PyList_GET_SIZE(list);
  out.reserve(static_cast<std::size_t>(at_start));
  // Converting an item can run Python code that shrinks the list, so the bound is re-read.
  for (Py_ssize_t i = 0; i < std::min(at_start, PyList_GET_SIZE(list)); ++i) {
    // The PyRef keeps the item alive while it is converted, since the Python code that may run
    // then could also remove it from the list.
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    out.push_back(arg_str(item.get(), param));
  }
  return out;
}

// The tests go from shape to labels: an object without a usable `columns` or `reset_index` is
// Shape, and only one that passes both can be TextLabels. An empty `columns` passes and gives an
// empty vector.
std::variant<std::vector<std::string>, NotAFrame> frame_labels_if_frame(PyObject* obj) {
  // Whatever Python raised on the way, the caller's refusal says more than that error would.
  auto refuse = [](NotAFrame why) {
    PyErr_Clear();
    return why;
  };
  PyRef columns = PyRef::steal(PyObject_GetAttrString(obj, "columns"));
  // A str or bytes is itself a sequence, so without this test a `columns` of "ab" would be read as
  // the two labels a and b.
  if (!columns || PyUnicode_Check(columns.get()) || PyBytes_Check(columns.get())) {
    return refuse(NotAFrame::Shape);
  }
  // PySequence_List makes a new list that nothing else refers to, so its size and items stay fixed
  // during the loop below.
  PyRef list = PyRef::steal(PySequence_List(columns.get()));
  if (!list) return refuse(NotAFrame::Shape);
  if (PyObject_HasAttrString(obj, "reset_index") == 0) return refuse(NotAFrame::Shape);
  std::vector<std::string> labels;
  labels.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* label = PyList_GET_ITEM(list.get(), i);
    if (!PyUnicode_Check(label)) return refuse(NotAFrame::TextLabels);
    std::optional<std::string_view> text = str_utf8_or_none(label);
    // A str can still have no UTF-8 form, for instance when it holds a lone surrogate; such a
    // label counts as non-text.
    if (!text) return refuse(NotAFrame::TextLabels);
    labels.emplace_back(*text);
  }
  return labels;
}

std::vector<std::string> frame_column_labels(PyObject* frame, std::string_view param) {
  auto labels = frame_labels_if_frame(frame);
  if (auto* found = std::get_if<std::vector<std::string>>(&labels)) return std::move(*found);
  if (std::get<NotAFrame>(labels) == NotAFrame::TextLabels) {
    throw_type_error(fmt::format(
        "{} is not a DataFrame with string column names \u2014 pass a pandas DataFrame whose "
        "columns are strings (df.columns = df.columns.astype(str) renames them)",
        param));
  }
  throw_type_error(fmt::format(
      "{} is not a DataFrame (got {}) \u2014 pass a pandas DataFrame (pd.DataFrame(rows) for a "
      "list of dicts; .to_pandas() for a polars or Arrow table)",
      param, frame == Py_None ? std::string("None") : type_name_of(frame)));
}

// Skipping wins over both other lists. With frame columns id, name, x, required id, no `columns`
// and skip x, the result is id, name. With `columns` set to name alone, it is name, id: the
// required field goes to the end. A required field the frame lacks is added all the same, and
// load_frame_records then raises for it.
std::vector<std::string> select_load_columns(const std::vector<std::string>& frame_columns,
                                             const std::vector<std::string>& required,
                                             PyObject* columns, PyObject* skip_columns) {
  std::vector<std::string> skip;
  if (skip_columns != nullptr) skip = pylist_items(skip_columns, "skip_columns");
  std::vector<std::string> result;
  if (columns != nullptr) {
    result = pylist_items(columns, "columns");
    for (const std::string& field : required) {
      if (!contains(result, field) && !contains(skip, field)) result.push_back(field);
    }
    std::erase_if(result, [&](const std::string& name) { return contains(skip, name); });
    return result;
  }
  for (const std::string& name : frame_columns) {
    if (!contains(skip, name)) result.push_back(name);
  }
  for (const std::string& field : required) {
    if (!contains(result, field) && !contains(skip, field)) result.push_back(field);
  }
  return result;
}

DataFrame load_frame_records(PyObject* frame, const std::vector<std::string>& id_fields,
                             const std::vector<std::string>& selected, PyObject* column_types,
                             bool whole_floats_to_int, OnInvalid mode) {
  // Rows are addressed by position: the frame's own index is neither loaded nor looked at.
  PyRef reset_method = checked(PyObject_GetAttrString(frame, "reset_index"));
  PyRef no_args = checked(PyTuple_New(0));
  PyRef kwargs = checked(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "drop", Py_True) < 0) throw_pending();
  PyRef reset = checked(PyObject_Call(reset_method.get(), no_args.get(), kwargs.get()));
  // Labels are read again from the reset frame, because that is the object the lookups and the
  // conversion below work on.
  const std::vector<std::string> labels = frame_column_labels(reset.get());

  // A requested column the frame lacks would otherwise be dropped without a word; asking the
  // frame for it gives the user the frame's own reason.
  for (const std::string& name : selected) {
    if (contains(labels, name)) continue;
    PyRef key = make_str(name);
    PyObject* series = PyObject_GetItem(reset.get(), key.get());
    std::string detail;
    if (series == nullptr) {
      detail = pending_error_text();
    } else {
      // The frame answered for a name that is not among its labels. The load is refused all the
      // same, with a KeyError text built here, since the converter matches names against `labels`.
      Py_DECREF(series);
      detail = fmt::format("KeyError: '{}'", name);
    }
    throw_value_error(fmt::format(
        "Failed to access column '{}': {}. If using a reserved name like 'shape', 'index', or "
        "'columns', please rename your column.",
        name, detail));
  }

  DataFrame target = DataFrame::from_columns({});
  py_dataframe_to_rows(selected, labels, reset.get(), column_types, id_fields,
                       mode.message_mode(), /*strict_declared_types=*/false, whole_floats_to_int,
                       target);
  return target;
}

// Counts rows, not cells, and remembers the first bad row and its column for the message. For one
// id column holding 1, null, 3, null the message says 2 of 4 rows and names row 1, as positions
// start at zero. An id field that is not in `data` is not examined.
void check_id_columns(OnInvalid mode, std::string_view operation, const DataFrame& data,
                      const std::vector<std::string>& id_fields, PyObject* frame) {
  if (mode.mode != OnInvalid::Error || data.column_count() == 0) return;
  std::vector<const FrameColumn*> id_columns;
  for (const std::string& field : id_fields) {
    if (std::optional<std::size_t> pos = data.column_position(field)) {
      id_columns.push_back(&data.columns()[*pos]);
    }
  }
  const std::size_t rows = data.columns().front().size();
  std::size_t invalid = 0;
  std::size_t first_row = 0;
  const FrameColumn* first_column = nullptr;
  for (std::size_t row = 0; row < rows; ++row) {
    for (const FrameColumn* column : id_columns) {
      std::optional<Value> cell = DataFrame::value_at(*column, row);
      // value_at may give no value at all or a null one; both count as an unusable id.
      if (cell && !cell->is_null()) continue;
      if (invalid++ == 0) {
        first_row = row;
        first_column = column;
      }
      // One bad cell settles the row, so a row with two null id cells adds one to the count.
      break;
    }
  }
  if (invalid == 0) return;
  const std::string message = fmt::format(
      "{}: {} of {} rows cannot be loaded — row {} has {} in ID column '{}'. Nothing was written "
      "(on_invalid='error'). Pass on_invalid='warn' to load the rest and report the skips, or "
      "on_invalid='skip' to load the rest silently.",
      operation, invalid, rows, first_row, shown_cell(frame, first_column->name, first_row),
      first_column->name);
  throw_argument_error(message.c_str());
}

void precheck_interned_names(const StringInterner& interner,
                             const std::vector<std::string>& names) {
  // Only keys are computed here, so a refused load leaves no new names in the interner.
  auto checked_keys = interner.keys_for_names(std::span<const std::string>(names));
  if (auto* collision = std::get_if<InternerCollision>(&checked_keys)) {
    throw collision->to_error();
  }
}

void warn_after_load(std::string_view text) {
  const std::string message =
      text.find('\0') == std::string_view::npos ? std::string(text) : std::string();
  // PyErr_WarnEx returns -1 with the exception pending. Left pending, it would make the loader's
  // successful return an error to the interpreter.
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) PyErr_Clear();
}

void raise_upsert_failure(DirGraph& graph, const std::string& message) {
  if (std::optional<EngineError> typed = graph.take_constraint_violation(message)) throw *typed;
  throw EngineError::invalid_argument(message);
}

// Each std::exchange stores the old value and installs the new one in a single step. An empty
// optional is installed too, so a call without provenance does not inherit what the graph held
// before.
ProvenanceScope::ProvenanceScope(DirGraph& graph, const std::optional<std::string>& git_sha,
                                 const std::optional<std::string>& modified_by)
    : graph_(graph),
      saved_git_sha_(std::exchange(graph.git_sha, git_sha)),
      saved_modified_by_(std::exchange(graph.modified_by, modified_by)) {}

// Also runs when an exception leaves the scope, so a failed upsert does not leave its values on
// the graph for the next write.
ProvenanceScope::~ProvenanceScope() {
  graph_.git_sha = std::move(saved_git_sha_);
  graph_.modified_by = std::move(saved_modified_by_);
}

}  // namespace tovlex::py
