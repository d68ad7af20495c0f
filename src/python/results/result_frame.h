// Query results as pandas data frames.
//
// rows_to_dataframe hands the package's helper `tovlex._pandas.dataframe` three objects: a dict
// of column name to column data, the list of column names in column order, and a dict of column
// name to dtype hint. A column whose values are all Int64 (or the integer-like UniqueId and
// NodeRef), all Float64 or all Boolean, with a value in every row, travels as one numpy array
// read straight from a byte buffer, without a Python object per cell. Every other column is a
// list of Python values; one that mixes integers with nulls carries the hint "Int64" and one
// that mixes integers with other kinds the hint "object", so integers are never rounded through
// floats. numpy is optional: without it every column takes the list path.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/datatypes/value.h"
#include "python/binding/py_ref.h"
#include "python/results/result_view.h"

namespace tovlex::py {

// The numpy element type of an array column.
enum class FrameDtype { Int64, Float64, Bool };

// The typed bytes of one array column, in row order, in the machine's byte order (which is what
// numpy's "int64", "float64" and "bool" read): 8 bytes per Int64 (UniqueId and NodeRef widened
// from unsigned 32 bits), 8 per Float64 (IEEE 754 binary64), 1 per Boolean (0 or 1).
class ColumnBuffer {
 public:
  // The buffer of column `col`, or nothing when the column takes the list path: no rows, a row
  // without a value there, a value of a kind without a numpy dtype, or values of two dtypes.
  // The scan stops at the first row that disqualifies the column.
  static std::optional<ColumnBuffer> of(std::span<const ResultValues> rows, std::size_t col);

  FrameDtype dtype() const noexcept { return dtype_; }
  const char* dtype_name() const noexcept;
  std::span<const unsigned char> bytes() const noexcept { return bytes_; }

 private:
  ColumnBuffer(FrameDtype dtype, std::size_t rows);
  void push(const Value& v);

  FrameDtype dtype_;
  std::vector<unsigned char> bytes_;
};

// Imports `tovlex._pandas` and calls its `dataframe` with `data` and the options that are not
// null, as keywords in the order columns, dtypes, native_dtypes.
PyRef build_dataframe(PyObject* data, PyObject* columns, PyObject* dtypes,
                      PyObject* native_dtypes);

// A pandas DataFrame of the rows, or the Python error met on the way (an error of the helper
// module or of pandas, unchanged).
PyRef rows_to_dataframe(std::span<const std::string> columns, std::span<const ResultValues> rows);

// ResultView.to_df: the view's columns and all its rows.
PyRef view_to_dataframe(const ResultView& view);
// ResultView.to_gdf: the data frame with `geometry_column` parsed from WKT by geopandas and
// turned into a GeoDataFrame, with `crs` when given.
PyRef view_to_geodataframe(const ResultView& view, const std::string& geometry_column,
                           const std::optional<std::string>& crs);

}  // namespace tovlex::py
