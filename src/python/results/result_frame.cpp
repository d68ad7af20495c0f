#include "python/results/result_frame.h"

#include <cstring>
#include <utility>

#include "engine/util/error.h"
#include "python/binding/errors.h"
#include "python/datatypes/py_out.h"
#include "engine/languages/cypher/executor/result_column.h"

namespace tovlex::py {

namespace {

std::optional<FrameDtype> dtype_of(const Value& v) {
  if (v.is_int64() || v.is_unique_id() || v.is_node_ref()) return FrameDtype::Int64;
  if (v.is_float64()) return FrameDtype::Float64;
  if (v.is_boolean()) return FrameDtype::Bool;
  if (v.is_string()) return FrameDtype::Text;
  return std::nullopt;
}

// How a value of the list path counts towards the column's dtype hint.
enum Mark : unsigned { kInteger = 1, kNull = 2, kOther = 4 };

unsigned mark_of(const Value* v) {
  if (v == nullptr || v->is_null()) return kNull;
  if (v->is_int64() || v->is_unique_id() || v->is_node_ref()) return kInteger;
  return kOther;
}

// Integers with nulls stay integers through pandas' nullable integer type; integers with other
// kinds stay Python ints in an object column. Anything else is left to pandas.
PyRef hint_for(unsigned marks) {
  if (marks == (kInteger | kNull)) return make_str("Int64");
  if (marks == (kInteger | kOther) || marks == (kInteger | kNull | kOther)) {
    return make_str("object");
  }
  return PyRef::borrow(Py_None);
}

// numpy, or an empty reference when it cannot be imported (no error is left pending).
PyRef import_numpy() {
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) PyErr_Clear();
  return PyRef::steal(numpy);
}

const char* numpy_dtype_name(FrameDtype dtype) {
  switch (dtype) {
    case FrameDtype::Int64: return "int64";
    case FrameDtype::Float64: return "float64";
    case FrameDtype::Bool: return "bool";
    case FrameDtype::Text:
    case FrameDtype::List: break;
  }
  return "object";
}

// A new numpy array of `n` elements of `dtype`, uninitialised for the number kinds, all None for
// objects.
PyRef empty_array(PyObject* numpy, std::size_t n, FrameDtype dtype) {
  PyRef name = make_str(numpy_dtype_name(dtype));
  return checked(PyObject_CallMethod(numpy, "empty", "nO", static_cast<Py_ssize_t>(n), name.get()));
}

// Releases a buffer view on every way out.
struct BufferView {
  Py_buffer view{};
  explicit BufferView(PyObject* array) {
    if (PyObject_GetBuffer(array, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw_pending();
  }
  ~BufferView() { PyBuffer_Release(&view); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
};

// The number column as a numpy array of `dtype` written through its buffer, or an empty
// reference (the array dropped) at the first cell that is missing, null or of another kind.
template <typename Cells>
PyRef number_column(PyObject* numpy, const Cells& cells, FrameDtype dtype) {
  PyRef array = empty_array(numpy, cells.size(), dtype);
  {
    BufferView buffer(array.get());
    auto* out = static_cast<unsigned char*>(buffer.view.buf);
    for (std::size_t r = 0; r < cells.size(); ++r) {
      const Value* cell = cells.at(r);
      if (cell == nullptr || dtype_of(*cell) != dtype) return PyRef();
      const Value& v = *cell;
      if (dtype == FrameDtype::Int64) {
        std::int64_t x = 0;
        if (v.is_int64()) {
          x = v.as_int64();
        } else if (v.is_unique_id()) {
          x = static_cast<std::int64_t>(v.as_unique_id());
        } else {
          x = static_cast<std::int64_t>(v.as_node_ref());
        }
        std::memcpy(out + r * 8, &x, 8);
      } else if (dtype == FrameDtype::Float64) {
        const double x = v.as_float64();
        std::memcpy(out + r * 8, &x, 8);
      } else {
        out[r] = v.as_bool() ? 1 : 0;
      }
    }
  }
  return array;
}

// The text column as a numpy object array: a str per text, None per null; or an empty reference
// (the array dropped) at the first cell of another kind. The array holds a reference in every
// slot at every step, so a failed conversion leaves a sound array behind.
template <typename Cells>
PyRef text_column(PyObject* numpy, const Cells& cells) {
  PyRef array = empty_array(numpy, cells.size(), FrameDtype::Text);
  if (cells.size() == 0) return array;
  // An object array has no buffer to hand out; its fresh, contiguous data is reached through
  // the address numpy publishes for it.
  PyRef interface = checked(PyObject_GetAttrString(array.get(), "__array_interface__"));
  PyObject* data = PyDict_GetItemString(interface.get(), "data");  // borrowed
  if (data == nullptr || !PyTuple_Check(data) || PyTuple_GET_SIZE(data) < 1) {
    throw_runtime_error("numpy gave an object array without a data address");
  }
  void* address = PyLong_AsVoidPtr(PyTuple_GET_ITEM(data, 0));
  if (address == nullptr) throw_pending();
  auto** slots = static_cast<PyObject**>(address);
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const Value* v = cells.at(r);
    if (v == nullptr || v->is_null()) continue;  // null: the None numpy put there
    if (!v->is_string()) return PyRef();
    PyObject* old = slots[r];
    slots[r] = value_to_py(*v).release();
    Py_XDECREF(old);
  }
  return array;
}

}  // namespace

PyRef build_dataframe(PyObject* data, PyObject* columns, PyObject* dtypes,
                      PyObject* native_dtypes) {
  PyRef module = checked(PyImport_ImportModule("tovlex._pandas"));
  PyRef function = checked(PyObject_GetAttrString(module.get(), "dataframe"));
  PyRef kwargs = checked(PyDict_New());
  const std::pair<const char*, PyObject*> options[] = {
      {"columns", columns}, {"dtypes", dtypes}, {"native_dtypes", native_dtypes}};
  for (const auto& [name, value] : options) {
    if (value != nullptr && PyDict_SetItemString(kwargs.get(), name, value) < 0) throw_pending();
  }
  PyRef args = checked(PyTuple_Pack(1, data));
  return checked(PyObject_Call(function.get(), args.get(), kwargs.get()));
}

// ---- column layout ---------------------------------------------------------------------------

namespace {

// The way a column is first tried, from its first cells: Int64, Float64 or Bool when the first
// row holds a value of that numpy kind (UniqueId and NodeRef count as Int64), Text when the
// first value that is not null is a text, else List (also for no rows or no value). The fill
// of an array gives up at the first cell that does not fit, and the column takes the list road
// then: a number column has a value of one kind in every row, a text column texts and nulls.
// `cells` has size() and at(row), nullptr for a missing cell.
template <typename Cells>
FrameDtype first_dtype(const Cells& cells) {
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const Value* cell = cells.at(r);
    if (cell == nullptr || cell->is_null()) continue;
    const std::optional<FrameDtype> here = dtype_of(*cell);
    if (!here || (r > 0 && *here != FrameDtype::Text)) return FrameDtype::List;
    return *here;
  }
  return FrameDtype::List;
}

}  // namespace

// ---- data frames -----------------------------------------------------------------------------

namespace {

// The cells of column `col` of row-major rows (a row may be shorter).
class RowCells {
 public:
  RowCells(std::span<const ResultValues> rows, std::size_t col) : rows_(rows), col_(col) {}
  std::size_t size() const { return rows_.size(); }
  const Value* at(std::size_t r) const {
    return col_ < rows_[r].size() ? &rows_[r][col_] : nullptr;
  }

 private:
  std::span<const ResultValues> rows_;
  std::size_t col_;
};

// The cells of one column of a result read column by column (none: every cell is missing).
// A cell of a column kept as numbers is made when asked for and lives until the next one.
class ColumnCells {
 public:
  ColumnCells(const cypher::ResultColumn* column, std::size_t rows)
      : column_(column), rows_(rows) {}
  std::size_t size() const { return rows_; }
  const Value* at(std::size_t r) const {
    if (column_ == nullptr) return nullptr;
    if (column_->kind() == cypher::ResultColumn::Kind::Values) return &column_->values()[r];
    made_ = column_->at(r);
    return &made_;
  }

 private:
  const cypher::ResultColumn* column_;
  std::size_t rows_;
  mutable Value made_;
};

// A column kept as plain numbers as a numpy array of its kind, the cells copied as they lie;
// an empty reference for a column of values.
PyRef typed_column(PyObject* numpy, const cypher::ResultColumn& column) {
  using Kind = cypher::ResultColumn::Kind;
  FrameDtype dtype = FrameDtype::Int64;
  const void* cells = column.numbers().data();
  std::size_t width = 8;
  switch (column.kind()) {
    case Kind::Int64:
    case Kind::UniqueId: break;
    case Kind::Float64: dtype = FrameDtype::Float64; break;
    case Kind::Bool:
      dtype = FrameDtype::Bool;
      cells = column.bools().data();
      width = 1;
      break;
    case Kind::Empty:
    case Kind::Values: return PyRef();
  }
  PyRef array = empty_array(numpy, column.size(), dtype);
  if (column.size() != 0) {
    BufferView buffer(array.get());
    std::memcpy(buffer.view.buf, cells, column.size() * width);
  }
  return array;
}

// The frame of `columns`, the cells of column k given by cells_of(k); typed_of(numpy, k) may
// give column k's array at once instead (an empty reference when it does not).
template <typename CellsOf, typename TypedOf>
PyRef cells_to_dataframe(std::span<const std::string> columns, CellsOf&& cells_of,
                         TypedOf&& typed_of) {
  PyRef data = checked(PyDict_New());
  PyRef order = checked(PyList_New(0));
  PyRef native_dtypes = checked(PyDict_New());
  std::vector<PyRef> names;
  names.reserve(columns.size());
  for (const std::string& c : columns) names.push_back(make_str(c));

  const PyRef numpy = import_numpy();
  for (std::size_t col = 0; col < columns.size(); ++col) {
    const auto cells = cells_of(col);
    PyObject* name = names[col].get();
    PyRef column_data = numpy ? typed_of(numpy.get(), col) : PyRef();
    PyRef hint = PyRef::borrow(Py_None);
    const FrameDtype dtype =
        numpy && !column_data ? first_dtype(cells) : FrameDtype::List;
    if (column_data) {
      // kept as numbers: the array is the column
    } else if (dtype == FrameDtype::Text) {
      column_data = text_column(numpy.get(), cells);
      if (column_data) hint = make_str("text");
    } else if (dtype != FrameDtype::List) {
      column_data = number_column(numpy.get(), cells, dtype);
    }
    if (!column_data) {
      column_data = checked(PyList_New(static_cast<Py_ssize_t>(cells.size())));
      unsigned marks = 0;
      for (std::size_t r = 0; r < cells.size(); ++r) {
        const Value* v = cells.at(r);
        marks |= mark_of(v);
        PyRef item = v != nullptr ? value_to_py(*v) : PyRef::borrow(Py_None);
        PyList_SET_ITEM(column_data.get(), static_cast<Py_ssize_t>(r), item.release());
      }
      hint = hint_for(marks);
    }
    if (PyDict_SetItem(data.get(), name, column_data.get()) < 0) throw_pending();
    if (PyDict_SetItem(native_dtypes.get(), name, hint.get()) < 0) throw_pending();
    if (PyList_Append(order.get(), name) < 0) throw_pending();
  }
  return build_dataframe(data.get(), order.get(), nullptr, native_dtypes.get());
}

}  // namespace

PyRef rows_to_dataframe(std::span<const std::string> columns,
                        std::span<const ResultValues> rows) {
  return cells_to_dataframe(
      columns, [&](std::size_t col) { return RowCells(rows, col); },
      [](PyObject*, std::size_t) { return PyRef(); });
}

PyRef columns_to_dataframe(std::span<const std::string> columns, const ResultColumns& values,
                           std::size_t rows) {
  // A column of plain numbers reaches numpy as its cells lie (typed_column); its values are
  // looked at only without numpy.
  return cells_to_dataframe(
      columns,
      [&](std::size_t col) {
        return ColumnCells(col < values.size() ? &values[col] : nullptr, rows);
      },
      [&](PyObject* numpy, std::size_t col) {
        return col < values.size() ? typed_column(numpy, values[col]) : PyRef();
      });
}

PyRef view_to_dataframe(const ResultView& view) {
  PyRef frame;
  const bool by_columns = view.with_all_columns([&](const ResultColumns& values) {
    frame = columns_to_dataframe(view.columns, values, view.row_count());
  });
  if (by_columns) return frame;
  view.with_all_rows(
      [&](std::span<const ResultValues> all) { frame = rows_to_dataframe(view.columns, all); });
  return frame;
}

PyRef view_to_geodataframe(const ResultView& view, const std::string& geometry_column,
                           const std::optional<std::string>& crs) {
  PyRef frame = view_to_dataframe(view);
  PyObject* raw = PyImport_ImportModule("geopandas");
  if (raw == nullptr) {
    PyErr_Clear();
    throw_error(PyExc_ImportError,
                "geopandas is required for to_gdf(). Install it with: pip install geopandas");
  }
  PyRef geopandas = PyRef::steal(raw);
  PyRef name = make_str(geometry_column);
  PyRef geo_series = checked(PyObject_GetAttrString(geopandas.get(), "GeoSeries"));
  PyRef text_column = checked(PyObject_GetItem(frame.get(), name.get()));
  PyRef parsed =
      checked(PyObject_CallMethod(geo_series.get(), "from_wkt", "O", text_column.get()));
  if (PyObject_SetItem(frame.get(), name.get(), parsed.get()) < 0) throw_pending();

  PyRef geo_frame = checked(PyObject_GetAttrString(geopandas.get(), "GeoDataFrame"));
  PyRef kwargs = checked(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "geometry", name.get()) < 0) throw_pending();
  if (crs && PyDict_SetItemString(kwargs.get(), "crs", make_str(*crs).get()) < 0) {
    throw_pending();
  }
  PyRef args = checked(PyTuple_Pack(1, frame.get()));
  return checked(PyObject_Call(geo_frame.get(), args.get(), kwargs.get()));
}

}  // namespace tovlex::py
