/*
 * Turns a pandas DataFrame into the engine's typed DataFrame, one column at a time.
 * dataframe_to_records resets the index and reads the labels, py_dataframe_to_rows walks the
 * wanted columns, and convert_column settles a kind for each (declared, or inferred from dtype and
 * contents) before reading its cells. Plain numpy dtypes are read from the array's buffer; what
 * that route declines, with no Python error left pending, goes through read_column_data and a
 * per-cell reader. The two routes are meant to agree, so a rule changed in one needs the same
 * change in the other. Unreadable cells become NULL and are tallied in a FailureCounter, whose
 * summary goes out through emit_advisory.
 */
#include "python/datatypes/py_frame.h"

#include "python/datatypes/datetime_api.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "engine/blueprint/typing/cell_parse.h"
#include "engine/util/huge_pages.h"
#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"
#include "python/datatypes/py_in.h"
#include "python/error_py.h"

namespace tovlex::py {

namespace {

// 2^63 is exact as a double, while the largest int64, 2^63 - 1, is not and would round up to it.
// Range tests therefore compare with this value and exclude it.
constexpr double kTwoTo63 = 9223372036854775808.0;
// 2^32 - 1, the largest value of the std::uint32_t an id is stored in. It is held as a signed
// 64-bit number so that comparing it with a negative cell stays a signed comparison.
constexpr std::int64_t kMaxUniqueId = 4294967295LL;

// ---- small Python helpers ----------------------------------------------------------------------

PyRef call_method(PyObject* obj, const char* name) {
  return checked(PyObject_CallMethod(obj, name, nullptr));
}

std::string str_of(PyObject* obj) {
  PyRef text = checked(PyObject_Str(obj));
  // Copied into a string because the view points into `text`, which is released on return.
  return std::string(arg_str_view(text.get(), "str"));
}

// The repr text, or nothing when repr (or its text) fails; the failure is discarded.
std::optional<std::string> repr_of(PyObject* obj) {
  PyObject* raw = PyObject_Repr(obj);
  if (raw == nullptr) {
    // An error left pending would surface in some later, unrelated Python call, so a helper that
    // reports failure through an empty optional has to clear it first.
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef text = PyRef::steal(raw);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The float protocol without raising.
std::optional<double> float_of(PyObject* obj) {
  // Takes floats and whatever offers __float__ or __index__, so ints and numpy scalars pass. A str
  // is refused even when it spells a number, which is why callers try the text separately. An int
  // too large for a double is refused as well.
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is both a legitimate result and the error signal; the pending error tells the two apart.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// An integer attribute (year, month, ...) without raising.
std::optional<std::int64_t> int_attr(PyObject* obj, const char* name) {
  // Looks the field up by name instead of testing the type, so datetime.date and similar objects
  // are read alike. A str has no such attribute and yields nothing, which sends the date readers
  // on to its text.
  PyObject* raw = PyObject_GetAttrString(obj, name);
  if (raw == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef attr = PyRef::steal(raw);
  const long long v = PyLong_AsLongLong(attr.get());
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// The cast to int64 is undefined outside this range, so callers test here first. -2^63 is allowed
// and 2^63 is not: 5.0 passes, while 5.5, NaN, infinity and 9223372036854775808.0 fail.
bool whole_in_i64(double d) noexcept {
  return std::isfinite(d) && d == std::trunc(d) && d >= -kTwoTo63 && d < kTwoTo63;
}

std::size_t checked_len(PyObject* obj) {
  const Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) throw_pending();
  return static_cast<std::size_t>(n);
}

// ---- the column's cells ------------------------------------------------------------------------

// A column read once: the null mask and the values, one entry per row.
struct ColumnData {
  std::vector<bool> missing;
  PyRef values;  // a list

  // The mask sets the row count. The value list may be shorter, and cell() then treats the rows
  // past its end as missing.
  std::size_t rows() const noexcept { return missing.size(); }
  // The row's object, or null for a missing cell (by the mask, or past the value list's end).
  PyObject* cell(std::size_t i) const noexcept {
    // The row must be below rows(), as the mask is indexed unchecked. The pointer handed out is
    // borrowed from `values`, so it must not outlive this ColumnData.
    if (missing[i] || static_cast<Py_ssize_t>(i) >= PyList_GET_SIZE(values.get())) return nullptr;
    return PyList_GET_ITEM(values.get(), static_cast<Py_ssize_t>(i));
  }
};

// Whether every item of a list is text or None: pandas then counts exactly the None items as
// missing, so the null mask can be read off the values instead of being asked of pandas (which
// walks an object column the slow way).
bool text_or_none_only(PyObject* list) noexcept {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* obj = PyList_GET_ITEM(list, i);
    // The exact check sends str subclasses the slow way. A float NaN fails here too, so a column
    // that marks its gaps with NaN has its mask asked of pandas.
    if (obj != Py_None && !PyUnicode_CheckExact(obj)) return false;
  }
  return true;
}

// Tries tolist alone first: ['a', None] gives the mask {false, true} without calling isna. If the
// list has another length than the series, or holds anything besides str and None, the mask comes
// from isna and the values from a second tolist.
ColumnData read_column_data(PyObject* series) {
  const std::size_t length = checked_len(series);
  if (PyObject* raw = PyObject_CallMethod(series, "tolist", nullptr)) {
    PyRef values = PyRef::steal(raw);
    if (PyList_Check(values.get()) &&
        static_cast<std::size_t>(PyList_GET_SIZE(values.get())) == length &&
        text_or_none_only(values.get())) {
      ColumnData data;
      data.missing.reserve(length);
      for (std::size_t i = 0; i < length; ++i)
        data.missing.push_back(PyList_GET_ITEM(values.get(), static_cast<Py_ssize_t>(i)) ==
                               Py_None);
      data.values = std::move(values);
      return data;
    }
  } else {
    // The failure, if it is one, shows again in the order pandas' own calls would meet it.
    PyErr_Clear();
  }
  PyRef isna = call_method(series, "isna");
  PyRef mask = call_method(isna.get(), "tolist");
  // A str is a sequence too, but walking it would give characters instead of flags, so it is
  // turned away by name.
  if (PyUnicode_Check(mask.get()) || !PySequence_Check(mask.get())) {
    throw_type_error(fmt::format("'{}' object is not an instance of 'Sequence'",
                                 type_name_of(mask.get())));
  }
  PyRef fast = checked(PySequence_Fast(mask.get(), "the null mask must be a sequence"));
  ColumnData data;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  data.missing.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* flag = PySequence_Fast_GET_ITEM(fast.get(), i);
    // Requires real Python bools, since the line that fills the mask compares with Py_True by
    // identity and would read another truthy object as not missing.
    if (!PyBool_Check(flag)) {
      throw_type_error(
          fmt::format("'{}' object is not an instance of 'bool'", type_name_of(flag)));
    }
    data.missing.push_back(flag == Py_True);
  }
  data.values = call_method(series, "tolist");
  if (!PyList_Check(data.values.get())) {
    throw_type_error(fmt::format("'{}' object is not an instance of 'list'",
                                 type_name_of(data.values.get())));
  }
  return data;
}

// Counts the cells of one column that could not be read, keeping the first one for the message.
struct FailureCounter {
  std::size_t count = 0;
  std::size_t first_row = 0;
  std::string first_repr;

  void fail(std::size_t row, PyObject* obj) {
    // Taking the repr can run Python code and is costly, so it is done for the first failure
    // alone; later ones add to the count. A repr that fails shows as "?".
    if (count++ == 0) {
      first_row = row;
      first_repr = repr_of(obj).value_or("?");
    }
  }
};

// Unreadable dates and date-times in a column without a declared type.
void report_date_failures(std::string_view column, const FailureCounter& failures,
                          std::string_view label, MessageMode mode) {
  if (failures.count == 0) return;
  const bool one = failures.count == 1;
  // The readers finish the whole column before this runs, so one message covers all its failures.
  // In Raise mode it throws, and the column is not added to the target.
  emit_advisory(
      fmt::format("Column '{}': {} {} could not be parsed as a {} (row {} holds {}) and {} stored "
                  "as NULL. Accepted text is 'YYYY-MM-DD' with an optional 'HH:MM[:SS[.fff]]' "
                  "after a space or 'T'; declare the column 'string' to keep the text as written.",
                  column, failures.count, one ? "value" : "values", label, failures.first_row,
                  failures.first_repr, one ? "is" : "are"),
      mode);
}

// Present cells of the other kinds that could not be read. Storing them as NULL without a word
// would lose rows' identities or values unnoticed, so they are reported like unreadable dates.
void report_cell_failures(std::string_view column, const FailureCounter& failures,
                          std::string_view what, MessageMode mode) {
  if (failures.count == 0) return;
  const bool one = failures.count == 1;
  emit_advisory(
      fmt::format("Column '{}': {} {} could not be read as {} (row {} holds {}) and {} stored as "
                  "NULL. Clean the column, or declare it 'string' in column_types to keep the "
                  "values as text.",
                  column, failures.count, one ? "value" : "values", what, failures.first_row,
                  failures.first_repr, one ? "is" : "are"),
      mode);
}

// ---- cell readers ------------------------------------------------------------------------------

std::optional<std::uint32_t> unique_id_cell(PyObject* obj) {
  // Tries the integer value, then the float protocol, then text. True passes as 1 because bool is
  // a subclass of int. An int outside the range, such as -1, falls through to the float test,
  // which refuses it by the same limits.
  if (PyLong_Check(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // An int too wide for 64 bits returns -1 with `overflow` set and no error pending, hence the
    // separate test of `overflow` on the next line.
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    if (overflow == 0 && v >= 0 && v <= kMaxUniqueId) return static_cast<std::uint32_t>(v);
  }
  auto id_of_float = [](double d) -> std::optional<std::uint32_t> {
    if (std::isfinite(d) && d == std::trunc(d) && d >= 0 && d <= static_cast<double>(kMaxUniqueId)) {
      return static_cast<std::uint32_t>(d);
    }
    return std::nullopt;
  };
  // An object that has a float value is settled here, even when the answer is no id; the text
  // branch is for objects the float protocol refuses.
  if (std::optional<double> d = float_of(obj)) return id_of_float(*d);
  if (std::optional<std::string_view> text = str_utf8_or_none(obj)) {
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t v = 0;
      // 4294967295 has ten digits, so longer text is not judged by this sum. The loop still runs
      // over it, which is harmless because unsigned arithmetic wraps and `fits` keeps the result
      // unused. Text padded with zeros to more than ten digits is left to the float parse below.
      bool fits = digits.size() <= 10;
      for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (fits && v <= static_cast<std::uint64_t>(kMaxUniqueId)) return static_cast<std::uint32_t>(v);
    }
    // Text with a decimal point or an exponent gets here. It must be whole and in range like a
    // float cell, so a parsed 12.5 is no id.
    if (std::optional<double> d = typing::parse_float_text(*text)) return id_of_float(*d);
  }
  return std::nullopt;
}

// The integer cell converter (integer columns and the identifier rule's min and max).
std::optional<std::int64_t> integer_cell(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    std::optional<std::string_view> text = str_utf8_or_none(obj);
    return text ? typing::integer::parse_integer_cell(*text) : std::nullopt;
  }
  // Reads ints and objects with __index__, numpy integers included. A float raises TypeError and
  // goes on to the whole-number test below: 3.0 becomes 3, and 3.5 is refused.
  const long long v = PyLong_AsLongLong(obj);
  if (v != -1 || !PyErr_Occurred()) return v;
  PyErr_Clear();
  // Going on to the float test could accept a different number: -2^63 - 1 rounds to -2^63 as a
  // double, which whole_in_i64 lets through.
  if (PyLong_Check(obj)) return std::nullopt;  // an int beyond the 64-bit range
  std::optional<double> d = float_of(obj);
  if (d && whole_in_i64(*d)) return static_cast<std::int64_t>(*d);
  return std::nullopt;
}

// Gives one entry per row, in row order. Missing cells and None become empty without being
// counted; a present cell for which `read` returns nothing becomes empty and is counted as a
// failure.
template <class T, class Read>
std::vector<std::optional<T>> read_cells(const ColumnData& data, FailureCounter& failures,
                                         Read&& read) {
  std::vector<std::optional<T>> out;
  out.reserve(data.rows());
  for (std::size_t i = 0; i < data.rows(); ++i) {
    PyObject* obj = data.cell(i);
    if (obj == nullptr || obj == Py_None) {
      out.emplace_back();
      continue;
    }
    std::optional<T> cell = read(obj);
    if (!cell) failures.fail(i, obj);
    out.push_back(std::move(cell));
  }
  return out;
}

// With [1, '2.5'] the first pass stops at row 1, because the float protocol refuses text; the
// second pass starts over and gives 1.0 and 2.5. `declared` matters only for text that spells NaN.
std::vector<std::optional<double>> read_float_cells(const ColumnData& data, bool declared,
                                                    FailureCounter& failures) {
  std::vector<std::optional<double>> out;
  out.reserve(data.rows());
  // One pass over the whole list first; the per-cell route only when some element refuses.
  bool refused = false;
  for (std::size_t i = 0; i < data.rows(); ++i) {
    PyObject* obj = data.cell(i);
    if (obj == nullptr || obj == Py_None) {
      out.emplace_back();
      continue;
    }
    std::optional<double> d = float_of(obj);
    if (!d) {
      refused = true;
      break;
    }
    out.emplace_back(*d);
  }
  if (!refused) return out;
  // Drops what the first pass gathered, so that the second can push one entry per row from row 0
  // and keep cells and rows aligned.
  out.clear();
  for (std::size_t i = 0; i < data.rows(); ++i) {
    PyObject* obj = data.cell(i);
    if (obj == nullptr || obj == Py_None) {
      out.emplace_back();
      continue;
    }
    if (std::optional<double> d = float_of(obj)) {
      out.push_back(std::isnan(*d) ? std::nullopt : d);
      continue;
    }
    if (std::optional<std::string_view> text = str_utf8_or_none(obj)) {
      std::optional<double> d = typing::parse_float_text(typing::trim_cell(*text));
      if (d) {
        // A written "nan" is a value only where the caller declared the column a float.
        out.push_back(std::isnan(*d) && !declared ? std::nullopt : d);
        continue;
      }
    }
    failures.fail(i, obj);
    out.emplace_back();
  }
  return out;
}

// A str cell that holds a lone surrogate has no UTF-8 form, and the graph keeps only UTF-8
// text: the load is refused with the cell, as a CSV cell that is not UTF-8 is, rather than
// storing another text or none.
[[noreturn]] void refuse_text_without_utf8(std::string_view column, std::size_t row,
                                           PyObject* obj) {
  // repr escapes the lone surrogate, so the message can itself be written as UTF-8 where the text
  // could not.
  throw_value_error(fmt::format(
      "Column '{}': row {} holds {}, a text with a lone surrogate, which has no UTF-8 form; "
      "nothing was loaded. Mend the text first (bytes decoded with errors='surrogateescape' "
      "want decoding with their real encoding)",
      column, row, repr_of(obj).value_or("?")));
}

// The first pass copies plain str cells. One cell of another type makes the whole column start
// over with str() applied to each present cell, so ['a', 5] is stored as 'a' and '5'.
std::vector<std::optional<std::string>> read_string_cells(const ColumnData& data,
                                                          FailureCounter& failures,
                                                          std::string_view column) {
  std::vector<std::optional<std::string>> out;
  out.reserve(data.rows());
  bool refused = false;
  for (std::size_t i = 0; i < data.rows(); ++i) {
    PyObject* obj = data.cell(i);
    if (obj == nullptr || obj == Py_None) {
      out.emplace_back();
      continue;
    }
    std::optional<std::string_view> text = str_utf8_or_none(obj);
    if (!text) {
      refused = true;
      break;
    }
    out.emplace_back(std::string(*text));
  }
  if (!refused) return out;
  out.clear();
  for (std::size_t i = 0; i < data.rows(); ++i) {
    PyObject* obj = data.cell(i);
    if (obj == nullptr) {
      out.emplace_back();
      continue;
    }
    // A str without a UTF-8 form stops the load here. Another object whose str() fails or has no
    // UTF-8 form is instead counted as a failure and stored as NULL.
    if (PyUnicode_Check(obj) && !str_utf8_or_none(obj)) refuse_text_without_utf8(column, i, obj);
    PyObject* raw = PyObject_Str(obj);
    std::optional<std::string_view> text;
    // Declared outside the block below because `text` views this object's bytes until they are
    // copied at the end of the turn.
    PyRef str;
    if (raw != nullptr) {
      str = PyRef::steal(raw);
      text = str_utf8_or_none(str.get());
    } else {
      PyErr_Clear();
    }
    if (!text) {
      failures.fail(i, obj);
      out.emplace_back();
      continue;
    }
    out.emplace_back(std::string(*text));
  }
  return out;
}

std::vector<std::optional<bool>> read_bool_cells(const ColumnData& data, FailureCounter& failures) {
  return read_cells<bool>(data, failures, [](PyObject* obj) -> std::optional<bool> {
    if (PyBool_Check(obj)) return obj == Py_True;
    // Anything but a Python bool is judged by its text: a numpy bool arrives as 'True' or 'False'
    // and the integer 1 as '1', and parse_bool_cell decides what counts.
    PyObject* raw = PyObject_Str(obj);
    if (raw == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    PyRef str = PyRef::steal(raw);
    std::optional<std::string_view> text = str_utf8_or_none(str.get());
    return text ? typing::parse_bool_cell(*text) : std::nullopt;
  });
}

// Reads any object with year, month and day, ignoring a time of day if it has one. Callers try
// this before the cell's text.
std::optional<Date> date_from_fields(PyObject* obj) {
  std::optional<std::int64_t> year = int_attr(obj, "year");
  if (!year) return std::nullopt;
  std::optional<std::int64_t> month = int_attr(obj, "month");
  if (!month) return std::nullopt;
  std::optional<std::int64_t> day = int_attr(obj, "day");
  if (!day) return std::nullopt;
  // The tests come before the casts, since a year beyond 32 bits would be changed by the
  // narrowing. Day 31 passes here for any month; whether the date exists, as 30 February does not,
  // is left to Date::from_civil.
  if (*year < std::numeric_limits<std::int32_t>::min() ||
      *year > std::numeric_limits<std::int32_t>::max() || *month < 1 || *month > 12 || *day < 1 ||
      *day > 31) {
    return std::nullopt;
  }
  return Date::from_civil(static_cast<std::int32_t>(*year), static_cast<unsigned>(*month),
                          static_cast<unsigned>(*day));
}

// Tried in order, and the first match wins. read_date_cells reaches them through date_from_text
// after the plain date patterns, read_timestamp_cells through timestamp_from_text before its one
// date pattern.
constexpr std::string_view kDateTimeFormats[] = {
    "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M",
    "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M",
};
// The separator settles the order of day and month: 03-04-2020 matches the day-first pattern and
// is 3 April, while 03/04/2020 matches the month-first one and is 4 March.
constexpr std::string_view kDateFormats[] = {"%Y-%m-%d", "%Y/%m/%d", "%d-%m-%Y", "%m/%d/%Y"};

// `declared` hands the text to parse_datetime_cell instead of the patterns listed above. Otherwise
// a date-time is accepted too and its time dropped: '2024-05-01T13:00' gives 2024-05-01.
std::optional<Date> date_from_text(std::string_view text, bool declared) {
  if (declared) return typing::parse_datetime_cell(text);
  text = typing::trim_cell(text);
  for (std::string_view format : kDateFormats) {
    if (auto ts = typing::parse_date_time_pattern(text, format)) return ts->date;
  }
  for (std::string_view format : kDateTimeFormats) {
    if (auto ts = typing::parse_date_time_pattern(text, format)) return ts->date;
  }
  return std::nullopt;
}

std::vector<std::optional<Date>> read_date_cells(const ColumnData& data, bool declared,
                                                 FailureCounter& failures) {
  std::vector<std::optional<Date>> out;
  out.reserve(data.rows());
  for (std::size_t i = 0; i < data.rows(); ++i) {
    PyObject* obj = data.cell(i);
    if (obj == nullptr) {
      out.emplace_back();
      continue;
    }
    std::optional<Date> date;
    // A None that the mask did not mark is counted as a failure here, whereas read_cells passes
    // over it as missing.
    if (obj != Py_None) {
      date = date_from_fields(obj);
      if (!date) {
        if (std::optional<std::string_view> text = str_utf8_or_none(obj)) date = date_from_text(*text, declared);
      }
    }
    if (!date) failures.fail(i, obj);
    out.push_back(date);
  }
  return out;
}

// Year, month and day must all be readable, but each time field defaults to 0, so a plain
// datetime.date becomes midnight of its day.
std::optional<Timestamp> timestamp_from_fields(PyObject* obj) {
  std::optional<std::int64_t> year = int_attr(obj, "year");
  std::optional<std::int64_t> month = year ? int_attr(obj, "month") : std::nullopt;
  std::optional<std::int64_t> day = month ? int_attr(obj, "day") : std::nullopt;
  if (!day) return std::nullopt;
  const std::int64_t hour = int_attr(obj, "hour").value_or(0);
  const std::int64_t minute = int_attr(obj, "minute").value_or(0);
  const std::int64_t second = int_attr(obj, "second").value_or(0);
  const std::int64_t micros = int_attr(obj, "microsecond").value_or(0);
  // Checked before the multiplication, which would otherwise overflow a signed 64-bit number.
  if (micros < 0 || micros > std::numeric_limits<std::int64_t>::max() / 1000) return std::nullopt;
  const std::int64_t nanos = micros * 1000;
  if (*year < std::numeric_limits<std::int32_t>::min() ||
      *year > std::numeric_limits<std::int32_t>::max() || *month < 1 || *month > 12 || *day < 1 ||
      *day > 31 || hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 ||
      second >= 60) {
    return std::nullopt;
  }
  // A fraction of a whole second or more is accepted at second 59 alone, the usual way to write a
  // leap second: 1,500,000 microseconds pass at second 59 and are refused at second 30.
  if (nanos >= 1'000'000'000 && !(second == 59 && nanos <= 1'999'999'999)) return std::nullopt;
  std::optional<Date> date = Date::from_civil(static_cast<std::int32_t>(*year),
                                              static_cast<unsigned>(*month),
                                              static_cast<unsigned>(*day));
  if (!date) return std::nullopt;
  // The time is kept as seconds of the day plus nanoseconds: 13:30:05 gives 13 * 3600 + 30 * 60 +
  // 5 = 48605.
  return Timestamp{*date, static_cast<std::uint32_t>(hour * 3600 + minute * 60 + second),
                   static_cast<std::uint32_t>(nanos)};
}

std::optional<Timestamp> timestamp_from_text(std::string_view text) {
  text = typing::trim_cell(text);
  for (std::string_view format : kDateTimeFormats) {
    if (auto ts = typing::parse_date_time_pattern(text, format)) return ts;
  }
  // A bare date is the last resort, and in the year-first dashed form alone; the other patterns of
  // kDateFormats are not tried for a date-time column.
  return typing::parse_date_time_pattern(typing::trim_cell(text), "%Y-%m-%d");
}

std::vector<std::optional<Timestamp>> read_timestamp_cells(const ColumnData& data,
                                                           FailureCounter& failures) {
  // PyDateTime_Check reads through the PyDateTimeAPI pointer, so the pointer has to be filled
  // before the loop.
  ensure_datetime_api();
  std::vector<std::optional<Timestamp>> out;
  out.reserve(data.rows());
  for (std::size_t i = 0; i < data.rows(); ++i) {
    PyObject* obj = data.cell(i);
    if (obj == nullptr) {
      out.emplace_back();
      continue;
    }
    std::optional<Timestamp> ts;
    if (obj == Py_None) {
      // counted below
    } else if (PyDateTime_Check(obj)) {
      // A datetime that cannot be converted costs its own cell, not the load. Catching the C++
      // exception is not enough: the Python error behind it must be cleared as well.
      try {
        ts = py_datetime_to_value(obj);
      } catch (const PyErrAlreadySet&) {
        PyErr_Clear();
      }
    } else {
      // Handles what is not a datetime: first objects with date fields, such as datetime.date,
      // then text.
      ts = timestamp_from_fields(obj);
      if (!ts) {
        if (std::optional<std::string_view> text = str_utf8_or_none(obj)) ts = timestamp_from_text(*text);
      }
    }
    if (!ts) failures.fail(i, obj);
    out.push_back(ts);
  }
  return out;
}

// Accepts any present cell: the items of a list or tuple, the contents of a numpy array, and
// anything else as a list of one, so 7 becomes [7].
ValueList list_cell(PyObject* obj) {
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    PyRef fast = checked(PySequence_Fast(obj, "a list cell must be a sequence"));
    ValueList items;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      items.push_back(py_to_value(PySequence_Fast_GET_ITEM(fast.get(), i)));
    }
    return items;
  }
  if (is_numpy_ndarray(obj)) {
    // tolist turns the array into Python objects and the recursion reads the result. A
    // zero-dimensional array gives a bare scalar, which ends up as a list of one.
    PyRef list = call_method(obj, "tolist");
    return list_cell(list.get());
  }
  ValueList one;
  one.push_back(py_to_value(obj));
  return one;
}

// ---- kinds -------------------------------------------------------------------------------------

std::string dtype_text(PyObject* series, std::string_view name) {
  PyObject* raw = PyObject_GetAttrString(series, "dtype");
  if (raw == nullptr) {
    PyErr_Clear();
    // In pandas a label that occurs twice makes the lookup in convert_column return a DataFrame,
    // which normally has no dtype, so such a column ends here unless its type was declared.
    throw_value_error(fmt::format(
        "Could not determine type for column '{}'. The data may not be a valid pandas Series. If "
        "your column is named 'shape', 'index', 'columns', 'values', or 'dtype', please rename it "
        "as these conflict with pandas DataFrame attributes.",
        name));
  }
  PyRef dtype = PyRef::steal(raw);
  return str_of(dtype.get());
}

// Names the first present cell that is not text, as the likeliest cause of the mixed column. For
// ['a', None, nan, 3] the message points to row 3, since None and NaN count as missing.
void mixed_column_advisory(PyObject* series, std::string_view name, std::string_view inferred,
                           MessageMode mode) {
  PyRef values = call_method(series, "tolist");
  if (!PyList_Check(values.get())) {
    throw_type_error(fmt::format("'{}' object is not an instance of 'list'",
                                 type_name_of(values.get())));
  }
  std::string where;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    PyObject* obj = PyList_GET_ITEM(values.get(), i);
    if (obj == Py_None || PyUnicode_Check(obj)) continue;
    std::optional<double> d = float_of(obj);
    if (d && std::isnan(*d)) continue;
    // repr can run Python code, so an extra reference keeps the cell alive whatever that code does
    // to the list.
    PyRef keep = PyRef::borrow(obj);
    if (std::optional<std::string> repr = repr_of(obj)) {
      where = fmt::format(" (row {} holds {})", i, *repr);
    }
    break;
  }
  emit_advisory(
      fmt::format("Column '{0}' has object dtype holding {1} values{2}: the columnar store has no "
                  "mixed-type column, so every value is stored as text and comparisons, ordering "
                  "and aggregates over it become text operations. Give the column a real dtype "
                  "(astype('int64'), pd.to_datetime, …) or name one with column_types={{'{0}': "
                  "…}} — 'string' if text is what you want.",
                  name, inferred, where),
      mode);
}

// Whether the first present cell of an object column is known to be text (or there is none)
// without dropping the missing cells first: None is missing, a str is present text. Anything
// else leaves the question to pandas.
bool leads_with_text(PyObject* series) {
  // Stops at the first cell that is not None: [None, 'a', 3] answers true after two cells, while
  // [nan, 'a'] answers false and has its gaps dropped by pandas. Each failure here also answers
  // false, which merely chooses the slower road.
  PyObject* raw = PyObject_CallMethod(series, "to_numpy", nullptr);
  if (raw == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyRef array = PyRef::steal(raw);
  const Py_ssize_t n = PyObject_Length(array.get());
  if (n < 0) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(array.get(), i);
    if (item == nullptr) {
      PyErr_Clear();
      return false;
    }
    PyRef cell = PyRef::steal(item);
    if (cell.get() == Py_None) continue;
    return PyUnicode_CheckExact(cell.get());
  }
  return true;
}

// Whether an object column of dates holds a date-time among them (pandas names such a column
// "date"), whose time of day a date column would drop.
bool holds_date_time(PyObject* series) {
  // Needed before PyDateTime_Check below. The check also accepts subclasses of datetime such as
  // pandas.Timestamp, but not a plain date.
  ensure_datetime_api();
  PyRef values = call_method(series, "tolist");
  if (!PyList_Check(values.get())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    if (PyDateTime_Check(PyList_GET_ITEM(values.get(), i))) return true;
  }
  return false;
}

// The first present cell decides whether this is a list or map column; other columns are named by
// pandas' infer_dtype. Later cells do not change a List or Map answer: convert_column wraps a
// stray scalar in a list, and reports a cell that is no map.
ColumnKind object_column_kind(PyObject* series, std::string_view name, MessageMode mode) {
  // Left null when the column leads with text or holds nothing but None: there is then no
  // container to look for, and copying the column without its gaps would be wasted.
  PyRef present = leads_with_text(series) ? PyRef() : call_method(series, "dropna");
  if (present && checked_len(present.get()) > 0) {
    PyRef values = call_method(present.get(), "tolist");
    if (!PyList_Check(values.get())) {
      throw_type_error(fmt::format("'{}' object is not an instance of 'list'",
                                   type_name_of(values.get())));
    }
    if (PyList_GET_SIZE(values.get()) > 0) {
      PyObject* first = PyList_GET_ITEM(values.get(), 0);
      if (PyList_Check(first) || PyTuple_Check(first) || is_numpy_ndarray(first)) {
        return ColumnKind::List;
      }
      if (PyDict_Check(first)) return ColumnKind::Map;
    }
  }
  PyRef pandas = checked(PyImport_ImportModule("pandas"));
  PyRef api = checked(PyObject_GetAttrString(pandas.get(), "api"));
  PyRef types = checked(PyObject_GetAttrString(api.get(), "types"));
  PyRef infer = checked(PyObject_GetAttrString(types.get(), "infer_dtype"));
  PyRef args = checked(PyTuple_Pack(1, series));
  PyRef kwargs = checked(PyDict_New());
  // Without skipna the missing cells would take part in the answer, and a column of bools with
  // gaps might no longer be named "boolean".
  if (PyDict_SetItemString(kwargs.get(), "skipna", Py_True) < 0) throw_pending();
  PyRef result = checked(PyObject_Call(infer.get(), args.get(), kwargs.get()));
  const std::string inferred(arg_str_view(result.get(), "infer_dtype"));
  if (inferred == "boolean") return ColumnKind::Boolean;
  if (inferred == "datetime") return ColumnKind::Timestamp;
  if (inferred == "date") return holds_date_time(series) ? ColumnKind::Timestamp : ColumnKind::Date;
  // What remains is stored as text: an object column of ints infers "integer" and gets the
  // advisory. A column with no present cell infers "empty" and becomes String without one.
  if (inferred != "empty" && inferred != "unicode" && inferred != "string") {
    mixed_column_advisory(series, name, inferred, mode);
  }
  return ColumnKind::String;
}

std::optional<ColumnKind> datetime_kind_from_buffer(PyObject* series, std::string_view dtype);

// Matches dtype names exactly, so whatever is not listed, uint8 or category for instance, ends in
// the error at the bottom. The capitalised names are pandas' nullable dtypes.
ColumnKind infer_column_kind(PyObject* series, std::string_view name, MessageMode mode) {
  const std::string dtype = dtype_text(series, name);
  static constexpr std::string_view kIntegers[] = {"int8",  "int16", "int32", "int64",
                                                   "Int8",  "Int16", "Int32", "Int64"};
  static constexpr std::string_view kFloats[] = {"float32", "float64", "Float32", "Float64"};
  static constexpr std::string_view kStrings[] = {"str", "string", "string[python]",
                                                  "string[pyarrow]"};
  auto in = [&dtype](std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), dtype) != names.end();
  };
  if (in(kIntegers)) return ColumnKind::Int64;
  if (in(kFloats)) return ColumnKind::Float64;
  if (dtype == "bool" || dtype == "boolean") return ColumnKind::Boolean;
  if (in(kStrings)) return ColumnKind::String;
  if (dtype.size() >= 10 && dtype.starts_with("datetime64")) {
    // Tries the raw ticks first. Dtypes with a time zone are declined there and are compared
    // through pandas below.
    if (std::optional<ColumnKind> read = datetime_kind_from_buffer(series, dtype)) return *read;
    PyRef present = call_method(series, "dropna");
    // A column without a present cell is a Date, the same answer datetime_kind_from_buffer gives
    // for one.
    if (checked_len(present.get()) == 0) return ColumnKind::Date;
    PyRef accessor = checked(PyObject_GetAttrString(present.get(), "dt"));
    // normalize moves each value to midnight of its day, so a value that differs from its
    // normalized self carries a time of day. One such cell makes the whole column a Timestamp.
    PyRef midnight = call_method(accessor.get(), "normalize");
    PyRef differs = checked(PyObject_CallMethod(present.get(), "ne", "O", midnight.get()));
    PyRef any = call_method(differs.get(), "any");
    const int truth = PyObject_IsTrue(any.get());
    if (truth < 0) throw_pending();
    return truth != 0 ? ColumnKind::Timestamp : ColumnKind::Date;
  }
  if (dtype == "object") return object_column_kind(series, name, mode);
  throw_value_error(fmt::format(
      "Unsupported column type '{}' for column '{}'. Supported types: int, float, bool, datetime, "
      "string/object.",
      dtype, name));
}

// Numbers take the unique-id road; a text, Boolean, date or date-time id keeps its own kind, so
// True stays true rather than becoming the id 1 and a date is not lost as an unreadable number.
// A list or map is no id: it is read as a unique id, which leaves those rows without one.
ColumnKind identifier_column_kind(PyObject* series, std::string_view name, MessageMode mode) {
  const ColumnKind kind = infer_column_kind(series, name, mode);
  switch (kind) {
    case ColumnKind::String:
    case ColumnKind::Boolean:
    case ColumnKind::Date:
    case ColumnKind::Timestamp: return kind;
    case ColumnKind::Int64: break;
    default: return ColumnKind::UniqueId;
  }
  // One value outside 0 to 4294967295 keeps the whole column as Int64, because as unique ids the
  // cells out of range would be stored as NULL. [-5, 10] is caught by its min and [0, 4294967296]
  // by its max.
  for (const char* bound : {"min", "max"}) {
    PyObject* raw = PyObject_CallMethod(series, bound, nullptr);
    if (raw == nullptr) {
      PyErr_Clear();
      return ColumnKind::UniqueId;
    }
    PyRef value = PyRef::steal(raw);
    // The minimum of an empty or all-missing column is no integer, so integer_cell returns nothing
    // and the column stays UniqueId.
    std::optional<std::int64_t> v = integer_cell(value.get());
    if (v && (*v < 0 || *v > kMaxUniqueId)) return ColumnKind::Int64;
  }
  return ColumnKind::UniqueId;
}

// A declared type name, already lower-cased.
std::string lowered_text(PyObject* text) {
  PyRef lowered = call_method(text, "lower");
  return std::string(arg_str_view(lowered.get(), "column_types"));
}

// The whole-floats rule: a float column whose present cells are all whole and inside the
// 64-bit range becomes an integer column.
std::optional<CellsOf<ColumnKind::Int64>> whole_floats(const CellsOf<ColumnKind::Float64>& cells) {
  // [1.0, empty, 3.0] becomes [1, empty, 3], while [1.0, 2.5] stays as it is. One NaN or infinity
  // held as a value also prevents the change.
  bool any = false;
  for (const auto& cell : cells) {
    if (!cell) continue;
    if (!whole_in_i64(*cell)) return std::nullopt;
    any = true;
  }
  // A column with no present cell says nothing about its numbers and remains Float64.
  if (!any) return std::nullopt;
  CellsOf<ColumnKind::Int64> out;
  out.reserve(cells.size());
  for (const auto& cell : cells) {
    out.push_back(cell ? std::optional<std::int64_t>(static_cast<std::int64_t>(*cell)) : std::nullopt);
  }
  return out;
}

// `kind` must name the alternative that `cells` holds, since both go to add_column together. It
// can differ from the kind asked for: whole floats come back as Int64.
struct ConvertedColumn {
  ColumnKind kind;
  FrameCells cells;
};

// ---- numeric columns read from their buffers ----------------------------------------------------

// A one-dimensional array's buffer, held for the reading and released after.
class ArrayBuffer {
 public:
  ArrayBuffer() = default;
  // A copy would release the same Py_buffer twice.
  ArrayBuffer(const ArrayBuffer&) = delete;
  ArrayBuffer& operator=(const ArrayBuffer&) = delete;
  ~ArrayBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }

  // Takes the buffer of `array`; false (nothing pending) when it has none of the right shape.
  bool take(PyObject* array) {
    // Asks for read-only access with strides and format, so a column lying spread through a larger
    // block of memory can be read where it is.
    if (PyObject_GetBuffer(array, &view_, PyBUF_RECORDS_RO) < 0) {
      PyErr_Clear();
      return false;
    }
    // Set as soon as the buffer is granted, so that the early returns below still release it in
    // the destructor. Call take() once per object, as a second success would overwrite a view not
    // yet released.
    held_ = true;
    if (view_.ndim != 1 || view_.shape == nullptr || view_.strides == nullptr ||
        view_.format == nullptr || view_.itemsize <= 0) {
      return false;
    }
    // Only the host's own layout: a leading '@', '=' or '<' still means native little-endian
    // sizes on the hosts we build for; anything else is read the slow way.
    std::string_view format(view_.format);
    if (!format.empty() && (format.front() == '@' || format.front() == '=' ||
                            (format.front() == '<' && std::endian::native == std::endian::little))) {
      format.remove_prefix(1);
    }
    // One type letter must remain. A big-endian '>' is not stripped above, so such a format keeps
    // two characters and is refused, as are structured elements.
    if (format.size() != 1) return false;
    code_ = format.front();
    return true;
  }

  // Meaningful only after take() has succeeded; before that `shape` is null.
  std::size_t size() const noexcept { return static_cast<std::size_t>(view_.shape[0]); }
  char code() const noexcept { return code_; }
  std::size_t itemsize() const noexcept { return static_cast<std::size_t>(view_.itemsize); }

  template <class T>
  T at(std::size_t i) const noexcept {
    T out;
    // memcpy because a strided element need not be aligned for T. The offset is signed, so a
    // reversed array works: with a stride of -8, element 2 lies 16 bytes before `buf`. T must be
    // as wide as itemsize.
    std::memcpy(&out, static_cast<const char*>(view_.buf) + static_cast<Py_ssize_t>(i) * view_.strides[0],
                sizeof(T));
    return out;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  char code_ = 0;
};

enum class BufferKind : std::uint8_t { SignedInt, Float, Bool, DateTime };

// The dtypes read straight from the array: plain numpy ones, whose cells are never missing except
// NaN (floats) and NaT (date-times). Nullable pandas dtypes and everything else go per cell.
std::optional<BufferKind> buffer_kind_of(std::string_view dtype) {
  if (dtype == "int8" || dtype == "int16" || dtype == "int32" || dtype == "int64")
    return BufferKind::SignedInt;
  if (dtype == "float32" || dtype == "float64") return BufferKind::Float;
  if (dtype == "bool") return BufferKind::Bool;
  if (dtype == "datetime64[s]" || dtype == "datetime64[ms]" || dtype == "datetime64[us]" ||
      dtype == "datetime64[ns]")
    return BufferKind::DateTime;
  return std::nullopt;
}

// Ticks per second of a naive datetime64 dtype's unit.
std::int64_t ticks_per_second(std::string_view dtype) {
  if (dtype.ends_with("[s]")) return 1;
  if (dtype.ends_with("[ms]")) return 1'000;
  if (dtype.ends_with("[us]")) return 1'000'000;
  // Callers have already matched the dtype in buffer_kind_of, so nanoseconds are the one unit
  // left.
  return 1'000'000'000;
}

// Letter and width are tested apart because 'l' is 4 bytes on some platforms and 8 on others.
// for_each_signed then picks its type by width, and date-times must be 8 bytes wide for their
// int64 ticks.
bool buffer_matches(const ArrayBuffer& buf, BufferKind kind) {
  const char c = buf.code();
  switch (kind) {
    case BufferKind::SignedInt:
    case BufferKind::DateTime:
      return (c == 'b' || c == 'h' || c == 'i' || c == 'l' || c == 'q') &&
             (buf.itemsize() == 1 || buf.itemsize() == 2 || buf.itemsize() == 4 ||
              buf.itemsize() == 8) &&
             (kind != BufferKind::DateTime || buf.itemsize() == 8);
    case BufferKind::Float:
      return (c == 'd' && buf.itemsize() == 8) || (c == 'f' && buf.itemsize() == 4);
    case BufferKind::Bool: return c == '?' && buf.itemsize() == 1;
  }
  return false;
}

// Calls fn(row, value) for every element of a signed-integer buffer, with the element width
// settled once for the whole column rather than per element.
template <class Fn>
void for_each_signed(const ArrayBuffer& buf, Fn&& fn) {
  const std::size_t rows = buf.size();
  // The argument's value is unused; its type selects the width to read, so each case below gets
  // its own loop.
  auto run = [&](auto width) {
    using T = decltype(width);
    for (std::size_t i = 0; i < rows; ++i) fn(i, static_cast<std::int64_t>(buf.at<T>(i)));
  };
  // buffer_matches must have passed first, as it admits just these four widths. Another width
  // would call `fn` for no row and leave the caller's column short.
  switch (buf.itemsize()) {
    case 1: run(std::int8_t{}); break;
    case 2: run(std::int16_t{}); break;
    case 4: run(std::int32_t{}); break;
    case 8: run(std::int64_t{}); break;
    default: break;
  }
}

// Room for a column's cells, backed by huge pages when it is large: the vector is filled at
// once, so the advice comes before any page is touched.
template <class Cells>
void reserve_cells(Cells& cells, std::size_t rows) {
  cells.reserve(rows);
  prepare_growth_for_fill(cells);
}

double read_float(const ArrayBuffer& buf, std::size_t i) {
  // Widening a float32 is exact: the float nearest 0.1 reads as 0.10000000149011612, the value
  // Python shows for it.
  return buf.itemsize() == 8 ? buf.at<double>(i) : static_cast<double>(buf.at<float>(i));
}

// Notes a failed cell; its repr is the one the Python value would show.
void fail_number(FailureCounter& failures, std::size_t row, PyObject* (*make)(std::int64_t, double),
                 std::int64_t i, double d) {
  // A Python object is built for the first failure alone, because its repr is all that is kept.
  // `make` picks which of `i` and `d` is used.
  if (failures.count == 0) {
    PyRef obj = checked(make(i, d));
    failures.fail(row, obj.get());
  } else {
    failures.count++;
  }
}

// Each maker ignores the other's argument, so that both fit the one function pointer type
// fail_number takes.
PyObject* make_int(std::int64_t i, double) { return PyLong_FromLongLong(i); }
PyObject* make_float(std::int64_t, double d) { return PyFloat_FromDouble(d); }

// 0001-01-01 and 9999-12-31, as days since 1970-01-01.
constexpr std::int64_t kFirstDatetimeDay = -719'162;
constexpr std::int64_t kLastDatetimeDay = 2'932'896;
// numpy marks a missing datetime64 with the smallest int64, so it must be tested before any
// arithmetic on the ticks.
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  // C++ division truncates toward zero, which would put times before 1970 on the wrong day: -1 /
  // 86400 is 0, while the day wanted is -1. The step down applies when there is a remainder and
  // the signs differ.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Takes the buffer of the series' numpy array into `buf` when it has the layout `kind` reads
// (a datetime64 array through its int64 view: it has no buffer of its own); false, with nothing
// pending, when it has not. The buffer keeps the array alive.
bool take_column_buffer(PyObject* series, BufferKind kind, ArrayBuffer& buf) {
  PyObject* raw_array = PyObject_CallMethod(series, "to_numpy", nullptr);
  if (raw_array == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyRef array = PyRef::steal(raw_array);
  if (kind == BufferKind::DateTime) {
    // The int64 view shares the array's memory, so the ticks are read without converting them.
    PyObject* raw_view = PyObject_CallMethod(array.get(), "view", "s", "int64");
    if (raw_view == nullptr) {
      PyErr_Clear();
      return false;
    }
    array = PyRef::steal(raw_view);
  }
  return buf.take(array.get()) && buffer_matches(buf, kind);
}

// Date or Timestamp for a naive datetime64 column, read from its ticks: Date when every present
// cell falls on midnight. Nothing (and nothing pending) when the ticks cannot be read directly.
std::optional<ColumnKind> datetime_kind_from_buffer(PyObject* series, std::string_view dtype) {
  if (buffer_kind_of(dtype) != BufferKind::DateTime) return std::nullopt;
  ArrayBuffer buf;
  if (!take_column_buffer(series, BufferKind::DateTime, buf)) return std::nullopt;
  const std::int64_t per_day = 86'400 * ticks_per_second(dtype);
  for (std::size_t i = 0; i < buf.size(); ++i) {
    const std::int64_t t = buf.at<std::int64_t>(i);
    // With second ticks, 259200 is three whole days and 90000 leaves 3600, which is 01:00. For
    // dates before 1970 the remainder is negative, but still zero exactly at midnight. One cell
    // off midnight settles the column.
    if (t != kNaT && t % per_day != 0) return ColumnKind::Timestamp;
  }
  return ColumnKind::Date;
}

// The column converted from its array when its dtype and kind allow it; nothing (and nothing
// pending) when it must be read cell by cell. The results equal the per-cell route's: a
// date-time keeps microseconds, as a datetime object would.
std::optional<ConvertedColumn> convert_from_buffer(PyObject* series, std::string_view name,
                                                   ColumnKind kind, MessageMode mode,
                                                   bool whole_floats_to_int) {
  PyObject* raw_dtype = PyObject_GetAttrString(series, "dtype");
  if (raw_dtype == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef dtype = PyRef::steal(raw_dtype);
  PyObject* raw_text = PyObject_Str(dtype.get());
  if (raw_text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef text = PyRef::steal(raw_text);
  std::optional<std::string_view> dtype_name = str_utf8_or_none(text.get());
  if (!dtype_name) return std::nullopt;
  std::optional<BufferKind> source = buffer_kind_of(*dtype_name);
  if (!source) return std::nullopt;
  // Pairs the array's element type with the kind wanted. Other pairs, such as an int column
  // declared 'string' or a float column declared 'int', go cell by cell, where the converting
  // rules are.
  const bool fits = [&] {
    switch (*source) {
      case BufferKind::SignedInt: return kind == ColumnKind::Int64 || kind == ColumnKind::UniqueId;
      case BufferKind::Float: return kind == ColumnKind::Float64 || kind == ColumnKind::UniqueId;
      case BufferKind::Bool: return kind == ColumnKind::Boolean;
      case BufferKind::DateTime: return kind == ColumnKind::Date || kind == ColumnKind::Timestamp;
    }
    return false;
  }();
  if (!fits) return std::nullopt;

  ArrayBuffer buf;
  if (!take_column_buffer(series, *source, buf)) return std::nullopt;
  const Py_ssize_t length = PyObject_Length(series);
  if (length < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  const std::size_t rows = buf.size();
  // The cells are placed by position, so an array that does not match the series row for row is
  // not used.
  if (rows != static_cast<std::size_t>(length)) return std::nullopt;

  FailureCounter failures;
  switch (kind) {
    case ColumnKind::UniqueId: {
      CellsOf<ColumnKind::UniqueId> cells;
      reserve_cells(cells, rows);
      if (*source == BufferKind::SignedInt) {
        // Each element adds exactly one cell, empty or not, which keeps cell i on row i.
        for_each_signed(buf, [&](std::size_t i, std::int64_t v) {
          if (v >= 0 && v <= kMaxUniqueId) {
            cells.emplace_back(static_cast<std::uint32_t>(v));
          } else {
            fail_number(failures, i, make_int, v, 0.0);
            cells.emplace_back();
          }
        });
      }
      // The source test in the condition makes this loop run for float arrays alone; integer
      // arrays were read above.
      for (std::size_t i = 0; i < rows && *source != BufferKind::SignedInt; ++i) {
        const double d = read_float(buf, i);
        // NaN is a gap, not a failure. Infinity equals its own trunc but fails the upper limit, so
        // it is counted as a failure, as are -1.0 and 2.5.
        if (std::isnan(d)) {
          cells.emplace_back();
        } else if (d == std::trunc(d) && d >= 0 && d <= static_cast<double>(kMaxUniqueId)) {
          cells.emplace_back(static_cast<std::uint32_t>(d));
        } else {
          fail_number(failures, i, make_float, 0, d);
          cells.emplace_back();
        }
      }
      report_cell_failures(name, failures, "a unique id (0 to 4294967295)", mode);
      return ConvertedColumn{kind, std::move(cells)};
    }
    case ColumnKind::Int64: {
      CellsOf<ColumnKind::Int64> cells;
      reserve_cells(cells, rows);
      // Integers of up to 64 bits fit without loss and plain numpy integers have no missing value,
      // so nothing can fail here.
      for_each_signed(buf, [&](std::size_t, std::int64_t v) { cells.emplace_back(v); });
      return ConvertedColumn{kind, std::move(cells)};
    }
    case ColumnKind::Float64: {
      CellsOf<ColumnKind::Float64> cells;
      reserve_cells(cells, rows);
      for (std::size_t i = 0; i < rows; ++i) {
        const double d = read_float(buf, i);
        if (std::isnan(d)) {
          cells.emplace_back();
        } else {
          cells.emplace_back(d);
        }
      }
      // Runs after NaN has become an empty cell, so gaps do not stop whole floats from turning
      // into integers.
      if (whole_floats_to_int) {
        if (auto ints = whole_floats(cells)) return ConvertedColumn{ColumnKind::Int64, std::move(*ints)};
      }
      return ConvertedColumn{kind, std::move(cells)};
    }
    case ColumnKind::Boolean: {
      CellsOf<ColumnKind::Boolean> cells;
      reserve_cells(cells, rows);
      // Read as a byte and compared with 0, because loading a byte other than 0 or 1 into a C++
      // bool is undefined.
      for (std::size_t i = 0; i < rows; ++i) cells.emplace_back(buf.at<std::uint8_t>(i) != 0);
      return ConvertedColumn{kind, std::move(cells)};
    }
    case ColumnKind::Date:
    case ColumnKind::Timestamp: {
      const std::int64_t per_second = ticks_per_second(*dtype_name);
      const std::int64_t per_day = 86'400 * per_second;
      // Only the vector for the wanted kind is reserved and filled; the other stays empty.
      CellsOf<ColumnKind::Date> dates;
      CellsOf<ColumnKind::Timestamp> stamps;
      if (kind == ColumnKind::Date) {
        reserve_cells(dates, rows);
      } else {
        reserve_cells(stamps, rows);
      }
      for (std::size_t i = 0; i < rows; ++i) {
        const std::int64_t ticks = buf.at<std::int64_t>(i);
        if (ticks == kNaT) {
          if (kind == ColumnKind::Date) {
            dates.emplace_back();
          } else {
            stamps.emplace_back();
          }
          continue;
        }
        const std::int64_t days = floor_div(ticks, per_day);
        // Outside the years a datetime object holds, the cells are read one by one.
        if (days < kFirstDatetimeDay || days > kLastDatetimeDay) return std::nullopt;
        std::optional<Date> date = Date::from_days(days);
        // Giving up midway is fine: the cells gathered so far are dropped and no advisory has gone
        // out for the column, so convert_column can read it again from row 0.
        if (!date) return std::nullopt;
        if (kind == ColumnKind::Date) {
          dates.push_back(*date);
          continue;
        }
        // Because `days` was rounded down, this is not negative: at second ticks, -1 lies in day
        // -1 and gives -1 + 86400 = 86399, which is 23:59:59 on 1969-12-31.
        const std::int64_t in_day = ticks - days * per_day;
        const auto seconds = static_cast<std::uint32_t>(in_day / per_second);
        // Whole microseconds, as a datetime object carries them.
        const std::int64_t fraction_ns = (in_day % per_second) * (1'000'000'000 / per_second);
        // The division cuts to whole microseconds: 123456789 ns is kept as 123456000. With
        // millisecond ticks a remainder of 250 becomes 250000000 ns and loses nothing.
        const auto nanos = static_cast<std::uint32_t>(fraction_ns / 1000 * 1000);
        stamps.push_back(Timestamp{*date, seconds, nanos});
      }
      if (kind == ColumnKind::Date) return ConvertedColumn{kind, std::move(dates)};
      return ConvertedColumn{kind, std::move(stamps)};
    }
    default: return std::nullopt;
  }
}

// Fetches the series, settles its kind and then converts it: a declared type comes first, then the
// identifier rule for id columns, then plain inference. The buffer route is tried before the
// per-cell readers.
ConvertedColumn convert_column(PyObject* frame, const std::string& name, PyObject* column_types,
                               bool is_id_column, MessageMode mode, bool strict_declared_types,
                               bool whole_floats_to_int) {
  PyRef key = make_str(name);
  PyObject* raw_series = PyObject_GetItem(frame, key.get());
  if (raw_series == nullptr) {
    // Takes over the pending error so that its type and text can be quoted in the ValueError
    // thrown below.
    PyRef exc = fetch_pending_exception();
    std::string detail = exc ? type_name_of(exc.get()) : std::string("Exception");
    if (exc) {
      detail += ": ";
      PyObject* raw = PyObject_Str(exc.get());
      if (raw != nullptr) {
        PyRef text = PyRef::steal(raw);
        detail += str_utf8_or_none(text.get()).value_or("");
      } else {
        PyErr_Clear();
      }
    }
    throw_value_error(fmt::format(
        "Failed to access column '{}': {}. If using a reserved name like 'shape', 'index', or "
        "'columns', please rename your column.",
        name, detail));
  }
  PyRef series = PyRef::steal(raw_series);

  std::optional<ColumnKind> kind;
  bool declared_name = false;
  if (column_types != nullptr) {
    // For a dict this tests the keys. Asking first keeps an absent name, which simply means an
    // inferred kind, apart from a lookup that fails.
    const int has = PySequence_Contains(column_types, key.get());
    if (has < 0) throw_pending();
    declared_name = has == 1;
    if (declared_name) {
      PyRef declared = checked(PyObject_GetItem(column_types, key.get()));
      // Kept as written for the error message, while the lookup uses the lower-cased form, so
      // 'Int64' and 'INT64' both match.
      const std::string written(arg_str_view(declared.get(), "column_types"));
      kind = declared_column_kind(lowered_text(declared.get()));
      if (!kind) {
        throw_value_error(fmt::format("Unsupported column type '{}' specified for column '{}'",
                                      written, name));
      }
    }
  }
  if (!kind) {
    kind = is_id_column ? identifier_column_kind(series.get(), name, mode)
                        : infer_column_kind(series.get(), name, mode);
  }
  // True only when the caller asked for strict types and named this column. It lets the text 'nan'
  // stand as a float value, sends date text to parse_datetime_cell, and leaves unreadable dates
  // unreported.
  const bool declared = strict_declared_types && declared_name;

  if (std::optional<ConvertedColumn> fast =
          convert_from_buffer(series.get(), name, *kind, mode, whole_floats_to_int)) {
    return std::move(*fast);
  }

  // The buffer route has left neither a message nor a pending error when it declines, so the
  // reading starts afresh here with its own failure count.
  ColumnData data = read_column_data(series.get());
  FailureCounter failures;
  switch (*kind) {
    case ColumnKind::UniqueId: {
      auto cells = read_cells<std::uint32_t>(data, failures, unique_id_cell);
      report_cell_failures(name, failures, "a unique id (0 to 4294967295)", mode);
      return {*kind, std::move(cells)};
    }
    case ColumnKind::Int64: {
      auto cells = read_cells<std::int64_t>(data, failures, integer_cell);
      report_cell_failures(name, failures, "a 64-bit integer", mode);
      return {*kind, std::move(cells)};
    }
    case ColumnKind::Float64: {
      auto cells = read_float_cells(data, declared, failures);
      report_cell_failures(name, failures, "a float", mode);
      // Comes after the report, and works on cells where failures are already empty. One
      // unreadable cell therefore does not keep the others from becoming integers.
      if (whole_floats_to_int) {
        if (auto ints = whole_floats(cells)) return {ColumnKind::Int64, std::move(*ints)};
      }
      return {*kind, std::move(cells)};
    }
    case ColumnKind::String: {
      auto cells = read_string_cells(data, failures, name);
      report_cell_failures(name, failures, "text", mode);
      return {*kind, std::move(cells)};
    }
    case ColumnKind::Boolean: {
      auto cells = read_bool_cells(data, failures);
      report_cell_failures(name, failures, "a boolean", mode);
      return {*kind, std::move(cells)};
    }
    case ColumnKind::Date: {
      auto cells = read_date_cells(data, declared, failures);
      if (!declared) report_date_failures(name, failures, "date", mode);
      return {*kind, std::move(cells)};
    }
    case ColumnKind::Timestamp: {
      auto cells = read_timestamp_cells(data, failures);
      if (!declared) report_date_failures(name, failures, "date and time", mode);
      return {*kind, std::move(cells)};
    }
    case ColumnKind::List: {
      CellsOf<ColumnKind::List> cells;
      cells.reserve(data.rows());
      for (std::size_t i = 0; i < data.rows(); ++i) {
        PyObject* obj = data.cell(i);
        if (obj == nullptr) {
          cells.emplace_back();
        } else {
          // No failure is counted for lists, because list_cell turns a present scalar into a list
          // of one.
          cells.emplace_back(list_cell(obj));
        }
      }
      return {*kind, std::move(cells)};
    }
    case ColumnKind::Map: {
      CellsOf<ColumnKind::Map> cells;
      cells.reserve(data.rows());
      for (std::size_t i = 0; i < data.rows(); ++i) {
        PyObject* obj = data.cell(i);
        if (obj == nullptr) {
          cells.emplace_back();
          continue;
        }
        Value v = py_to_value(obj);
        if (v.is_map()) {
          cells.emplace_back(v.as_map());
        } else {
          // A cell that converts to a null value is a gap; any other value that is not a map is
          // counted and reported.
          if (!v.is_null()) failures.fail(i, obj);
          cells.emplace_back();
        }
      }
      report_cell_failures(name, failures, "a map (dict)", mode);
      return {*kind, std::move(cells)};
    }
  }
  // The cases above all return, so this is reached only by a kind that has none.
  throw Panic("unknown column kind");
}

}  // namespace

// Returns normally for Silent and for an accepted warning. The other outcomes throw, so callers
// must be ready for the load to end at this call.
void emit_advisory(std::string_view text, MessageMode mode) {
  switch (mode) {
    case MessageMode::Warn: {
      // The warnings machinery takes a C string: a text holding NUL goes out empty.
      const std::string message =
          text.find('\0') == std::string_view::npos ? std::string(text) : std::string();
      // A negative result means the user's warning filters turned the warning into an exception,
      // which is passed on and ends the load.
      if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw_pending();
      return;
    }
    case MessageMode::Raise: {
      const std::string message(text);
      throw_argument_error(message.c_str());
    }
    case MessageMode::Silent: return;
  }
}

// Expects lower-case text and gives nothing for an unknown name, which convert_column turns into
// an error. Both 'date' and 'datetime' mean Date, which drops the time of day; 'timestamp' keeps
// it.
std::optional<ColumnKind> declared_column_kind(std::string_view lowered) noexcept {
  struct Name {
    std::string_view text;
    ColumnKind kind;
  };
  static constexpr Name kNames[] = {
      {"id", ColumnKind::UniqueId},     {"uniqueid", ColumnKind::UniqueId},
      {"unique_id", ColumnKind::UniqueId}, {"int", ColumnKind::Int64},
      {"int64", ColumnKind::Int64},     {"integer", ColumnKind::Int64},
      {"float", ColumnKind::Float64},   {"double", ColumnKind::Float64},
      {"float64", ColumnKind::Float64}, {"str", ColumnKind::String},
      {"text", ColumnKind::String},     {"string", ColumnKind::String},
      {"bool", ColumnKind::Boolean},    {"boolean", ColumnKind::Boolean},
      {"date", ColumnKind::Date},       {"datetime", ColumnKind::Date},
      {"timestamp", ColumnKind::Timestamp}, {"list", ColumnKind::List},
      {"array", ColumnKind::List},      {"dict", ColumnKind::Map},
      {"map", ColumnKind::Map},
  };
  for (const Name& n : kNames) {
    if (n.text == lowered) return n.kind;
  }
  return std::nullopt;
}

void py_dataframe_to_rows(const std::vector<std::string>& columns,
                          const std::vector<std::string>& labels, PyObject* frame,
                          PyObject* column_types, const std::vector<std::string>& id_columns,
                          MessageMode mode, bool strict_declared_types, bool whole_floats_to_int,
                          DataFrame& target) {
  // With no wanted columns or no labels, `target` is left as it was.
  if (columns.empty() || labels.empty()) return;
  for (const std::string& name : columns) {
    // A wanted column that the frame does not have is passed over without an error.
    if (std::find(labels.begin(), labels.end(), name) == labels.end()) continue;
    const bool is_id =
        std::find(id_columns.begin(), id_columns.end(), name) != id_columns.end();
    ConvertedColumn converted = convert_column(frame, name, column_types, is_id, mode,
                                               strict_declared_types, whole_floats_to_int);
    // Columns are added one by one, so if a later one throws, `target` still holds the earlier
    // ones. dataframe_to_records fills a local frame that is then discarded with the exception.
    if (std::optional<std::string> error =
            target.add_column(name, converted.kind, std::move(converted.cells))) {
      throw_value_error(*error);
    }
  }
}

DataFrame dataframe_to_records(PyObject* frame, const std::vector<std::string>& id_columns,
                               const std::optional<std::vector<std::string>>& columns,
                               PyObject* column_types, bool whole_floats_to_int, MessageMode mode,
                               bool strict_declared_types) {
  // reset_index with drop=True numbers the rows from 0 and discards the old index instead of
  // turning it into a column. The labels and the cells are both read from this new frame, not from
  // the caller's.
  PyRef reset_method = checked(PyObject_GetAttrString(frame, "reset_index"));
  PyRef no_args = checked(PyTuple_New(0));
  PyRef kwargs = checked(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "drop", Py_True) < 0) throw_pending();
  PyRef reset = checked(PyObject_Call(reset_method.get(), no_args.get(), kwargs.get()));
  PyRef label_objs = checked(PyObject_GetAttrString(reset.get(), "columns"));
  PyRef label_list = checked(PySequence_List(label_objs.get()));
  std::vector<std::string> labels;
  labels.reserve(static_cast<std::size_t>(PyList_GET_SIZE(label_list.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(label_list.get()); ++i) {
    labels.push_back(arg_str(PyList_GET_ITEM(label_list.get(), i), "columns"));
  }
  DataFrame target = DataFrame::from_columns({});
  // Without a column list the frame's labels are converted in their own order; with one, the
  // list's order decides the order in which columns are added.
  py_dataframe_to_rows(columns ? *columns : labels, labels, reset.get(), column_types, id_columns,
                       mode, strict_declared_types, whole_floats_to_int, target);
  return target;
}

}  // namespace tovlex::py
