// Query results as pandas data frames.
//
// rows_to_dataframe hands the package's helper `tovlex._pandas.dataframe` three objects: a dict
// of column name to column data, the list of column names in column order, and a dict of column
// name to dtype hint. A column whose values are all Int64 (or the integer-like UniqueId and
// NodeRef), all Float64 or all Boolean, with a value in every row, travels as one numpy array
// written in place, without a Python object per cell; a column of texts (and nulls) as a numpy
// object array with the hint "text". Every other column is a list of Python values; one that
// mixes integers with nulls carries the hint "Int64" and one that mixes integers with other
// kinds the hint "object", so integers are never rounded through floats. numpy is optional:
// without it every column takes the list path. A deferred result that has not handed out a row
// yet is read column by column (ResultView::with_all_columns), without a row of values per row;
// a column of it read as plain numbers (cypher::ResultColumn) is copied into its array as it
// lies.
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

// How a column travels to pandas: as a numpy array of one of the first three kinds filled
// straight from the values; as a numpy object array of Python strs (hint "text": every cell a
// text or null, at least one text), which pandas turns into its text dtype without looking at
// each cell again; or as a list of Python values.
enum class FrameDtype { Int64, Float64, Bool, Text, List };

// Imports `tovlex._pandas` and calls its `dataframe` with `data` and the options that are not
// null, as keywords in the order columns, dtypes, native_dtypes.
PyRef build_dataframe(PyObject* data, PyObject* columns, PyObject* dtypes,
                      PyObject* native_dtypes);

// A pandas DataFrame of the rows, or the Python error met on the way (an error of the helper
// module or of pandas, unchanged).
PyRef rows_to_dataframe(std::span<const std::string> columns, std::span<const ResultValues> rows);
// The same of a result read column by column (`values[k]` the cells of column k, each `rows`
// long; a column past the end of `values` is all null).
PyRef columns_to_dataframe(std::span<const std::string> columns, const ResultColumns& values,
                           std::size_t rows);

// ResultView.to_df: the view's columns and all its rows.
PyRef view_to_dataframe(const ResultView& view);
// ResultView.to_gdf: the data frame with `geometry_column` parsed from WKT by geopandas and
// turned into a GeoDataFrame, with `crs` when given.
PyRef view_to_geodataframe(const ResultView& view, const std::string& geometry_column,
                           const std::optional<std::string>& crs);

}  // namespace tovlex::py
