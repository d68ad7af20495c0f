"""Numeric and date-time frame columns read from their arrays: the cells must be the ones a
cell-by-cell read gives, for every width, unit and layout."""

import datetime as dt
import warnings

import pytest

from tovlex import tovlex as native

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

WARN, SILENT = 0, 2
D = dt.datetime


def column(series, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ((_, kind, cells),) = native._frame_columns(pd.DataFrame({"c": series}), **kw)
    return kind, cells


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_date_time_units_and_days_before_1970(unit):
    stamps = ["1969-12-31 23:59:59", "1900-02-28 00:00:01", "1970-01-01 00:00:00",
              "2262-04-11 00:00:00", None]
    series = pd.Series(pd.to_datetime(stamps)).astype(f"datetime64[{unit}]")
    assert column(series) == ("Timestamp", [
        D(1969, 12, 31, 23, 59, 59), D(1900, 2, 28, 0, 0, 1), D(1970, 1, 1),
        D(2262, 4, 11), None])
    # Nanoseconds reach 1677 to 2262 only; the coarser units reach every year of a datetime.
    first, last = ("1700-03-01", "2262-04-11") if unit == "ns" else ("1600-03-01", "9999-12-31")
    days = pd.Series(pd.to_datetime(["1969-12-31", first, None, last])).astype(
        f"datetime64[{unit}]")
    assert column(days) == ("Date", [dt.date(1969, 12, 31), dt.date.fromisoformat(first), None,
                                     dt.date.fromisoformat(last)])


def test_fractions_keep_whole_microseconds():
    # One nanosecond before the epoch and a fraction below a microsecond: a datetime object
    # holds 999999 and 0 microseconds.
    ns = np.array([-1, 1, 1_500, 86_400_000_000_123], dtype="int64").view("datetime64[ns]")
    assert column(pd.Series(ns)) == ("Timestamp", [
        D(1969, 12, 31, 23, 59, 59, 999999), D(1970, 1, 1), D(1970, 1, 1, 0, 0, 0, 1),
        D(1970, 1, 2)])
    # Declared as a date, a time of day is dropped.
    assert column(pd.Series(ns), column_types={"c": "date"}) == ("Date", [
        dt.date(1969, 12, 31), dt.date(1970, 1, 1), dt.date(1970, 1, 1), dt.date(1970, 1, 2)])


@pytest.mark.parametrize("dtype", ["int8", "int16", "int32", "int64"])
def test_integer_widths(dtype):
    info = np.iinfo(dtype)
    values = np.array([info.min, -1, 0, info.max], dtype=dtype)
    assert column(pd.Series(values)) == ("Int64", [int(v) for v in values])
    assert column(pd.Series(values[1:]), column_types={"c": "float"})[0] == "Float64"


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_float_widths_nan_and_infinity(dtype):
    values = np.array([0.1, np.nan, np.inf, -np.inf, -0.0], dtype=dtype)
    kind, cells = column(pd.Series(values))
    assert kind == "Float64"
    assert cells == [float(values[0]), None, float("inf"), float("-inf"), -0.0]
    assert column(pd.Series(values[[0, 1]]), whole_floats=True) == (
        "Float64", [float(values[0]), None])
    assert column(pd.Series(np.array([3.0, np.nan], dtype=dtype)), whole_floats=True) == (
        "Int64", [3, None])


def test_strided_arrays_are_read_at_their_stride():
    grid = np.arange(24, dtype="int64").reshape(6, 4)
    assert column(pd.Series(grid[::2, 1])) == ("Int64", [1, 9, 17])
    flags = np.array([True, False, True, True, False, False])
    assert column(pd.Series(flags[::-2])) == ("Boolean", [False, True, False])
    floats = np.linspace(0.0, 5.0, 6)
    assert column(pd.Series(floats[1::3])) == ("Float64", [1.0, 4.0])


def test_unreadable_identifiers_name_the_python_value():
    cases = [
        (np.array([3, -3, 4294967296], dtype="int64"), [3, None, None], "row 1 holds -3", 2),
        (np.array([1.0, np.nan, np.inf, 2.5], dtype="float64"), [1, None, None, None],
         "row 2 holds inf", 2),
        (np.array([7.0, 1.0e20], dtype="float64"), [7, None], "row 1 holds 1e+20", 1),
    ]
    for values, cells, where, failed in cases:
        frame = pd.DataFrame({"c": values})
        with pytest.warns(UserWarning) as record:
            got = native._frame_columns(frame, column_types={"c": "id"}, mode=WARN)
        assert got == [("c", "UniqueId", cells)]
        (message,) = [str(w.message) for w in record]
        assert f"{failed} value" in message and where in message, message
