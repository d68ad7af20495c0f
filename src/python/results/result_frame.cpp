#include "python/results/result_frame.h"

#include <cstring>
#include <utility>

#include "engine/util/error.h"
#include "python/binding/errors.h"
#include "python/datatypes/py_out.h"

namespace tovlex::py {

namespace {

constexpr const char* kUnreachableLayout =
    "internal error: entered unreachable code: column layout was proven by ColumnBuffer::of";

std::optional<FrameDtype> dtype_of(const Value& v) {
  if (v.is_int64() || v.is_unique_id() || v.is_node_ref()) return FrameDtype::Int64;
  if (v.is_float64()) return FrameDtype::Float64;
  if (v.is_boolean()) return FrameDtype::Bool;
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

PyRef array_column(PyObject* numpy, const ColumnBuffer& buffer) {
  const auto bytes = buffer.bytes();
  PyRef raw = checked(PyByteArray_FromStringAndSize(
      reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
  PyRef dtype = make_str(buffer.dtype_name());
  // frombuffer over a bytearray gives a writable array that shares the bytearray's memory.
  return checked(PyObject_CallMethod(numpy, "frombuffer", "OO", raw.get(), dtype.get()));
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

// ---- ColumnBuffer ----------------------------------------------------------------------------

ColumnBuffer::ColumnBuffer(FrameDtype dtype, std::size_t rows) : dtype_(dtype) {
  bytes_.reserve(rows * (dtype == FrameDtype::Bool ? 1 : 8));
}

const char* ColumnBuffer::dtype_name() const noexcept {
  switch (dtype_) {
    case FrameDtype::Int64: return "int64";
    case FrameDtype::Float64: return "float64";
    case FrameDtype::Bool: return "bool";
  }
  return "object";
}

std::optional<ColumnBuffer> ColumnBuffer::of(std::span<const ResultValues> rows,
                                             std::size_t col) {
  if (rows.empty()) return std::nullopt;
  std::optional<FrameDtype> dtype;
  for (const ResultValues& row : rows) {
    if (col >= row.size()) return std::nullopt;
    const std::optional<FrameDtype> here = dtype_of(row[col]);
    if (!here || (dtype && *dtype != *here)) return std::nullopt;
    dtype = here;
  }
  ColumnBuffer buffer(*dtype, rows.size());
  for (const ResultValues& row : rows) buffer.push(row[col]);
  return buffer;
}

void ColumnBuffer::push(const Value& v) {
  auto append = [this](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  };
  switch (dtype_) {
    case FrameDtype::Int64: {
      std::int64_t x = 0;
      if (v.is_int64()) {
        x = v.as_int64();
      } else if (v.is_unique_id()) {
        x = static_cast<std::int64_t>(v.as_unique_id());
      } else if (v.is_node_ref()) {
        x = static_cast<std::int64_t>(v.as_node_ref());
      } else {
        TOVLEX_CHECK(false, kUnreachableLayout);
      }
      append(&x, sizeof x);
      return;
    }
    case FrameDtype::Float64: {
      TOVLEX_CHECK(v.is_float64(), kUnreachableLayout);
      const double x = v.as_float64();
      append(&x, sizeof x);
      return;
    }
    case FrameDtype::Bool: {
      TOVLEX_CHECK(v.is_boolean(), kUnreachableLayout);
      const unsigned char x = v.as_bool() ? 1 : 0;
      append(&x, 1);
      return;
    }
  }
}

// ---- data frames -----------------------------------------------------------------------------

PyRef rows_to_dataframe(std::span<const std::string> columns,
                        std::span<const ResultValues> rows) {
  PyRef data = checked(PyDict_New());
  PyRef order = checked(PyList_New(0));
  PyRef native_dtypes = checked(PyDict_New());
  std::vector<PyRef> names;
  names.reserve(columns.size());
  for (const std::string& c : columns) names.push_back(make_str(c));

  const PyRef numpy = import_numpy();
  for (std::size_t col = 0; col < columns.size(); ++col) {
    PyObject* name = names[col].get();
    PyRef column_data;
    PyRef hint = PyRef::borrow(Py_None);
    std::optional<ColumnBuffer> buffer;
    if (numpy) buffer = ColumnBuffer::of(rows, col);
    if (buffer) {
      column_data = array_column(numpy.get(), *buffer);
    } else {
      column_data = checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
      unsigned marks = 0;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const Value* v = col < rows[r].size() ? &rows[r][col] : nullptr;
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

PyRef view_to_dataframe(const ResultView& view) {
  PyRef frame;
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
