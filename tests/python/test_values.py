"""Python values into engine values and back."""

import datetime as dt
import decimal
import gc
import math
import sys
import warnings

import pytest

from tovlex import tovlex as native

from conversion_fixtures import (
    DEPTH_MESSAGE,
    RECURSION_MESSAGE,
    Color,
    MyDict,
    MyList,
    Pair,
    Text,
    nested,
)

np = pytest.importorskip("numpy")

roundtrip = native._roundtrip_value
value_types = native._value_types
make_value = native._make_value

UTC_PLUS_2 = dt.timezone(dt.timedelta(hours=2))

# (object, variant names of the engine value, Python object it comes back as)
CASES = [
    (None, "Null", None),
    (True, "Boolean", True),
    (False, "Boolean", False),
    (1, "Int64", 1),
    (-1, "Int64", -1),
    (2**63 - 1, "Int64", 2**63 - 1),
    (-(2**63), "Int64", -(2**63)),
    (2**63, "Float64", 9223372036854775808.0),
    (-(2**64), "Float64", -18446744073709551616.0),
    (1.0, "Float64", 1.0),
    (-1.0, "Float64", -1.0),
    (math.inf, "Float64", math.inf),
    ("42", "String", "42"),
    ("", "String", ""),
    ("żółw 🐢", "String", "żółw 🐢"),
    (Text("sub"), "String", "sub"),
    (Color.RED, "Int64", 7),
    (decimal.Decimal("1.5"), "Float64", 1.5),
    (dt.date(2024, 1, 1), "DateTime", dt.date(2024, 1, 1)),
    (dt.datetime(2024, 1, 1, 12), "Timestamp", dt.datetime(2024, 1, 1, 12)),
    (dt.datetime(2024, 1, 1, 12, tzinfo=UTC_PLUS_2), "Timestamp", dt.datetime(2024, 1, 1, 10)),
    (dt.datetime(2024, 3, 5, 1, 2, 3, 999999), "Timestamp", dt.datetime(2024, 3, 5, 1, 2, 3, 999999)),
    ([], [], []),
    ([1, "a", None], ["Int64", "String", "Null"], [1, "a", None]),
    ((1, 2.5), ["Int64", "Float64"], [1, 2.5]),
    (Pair(1, "x"), ["Int64", "String"], [1, "x"]),
    (MyList([True]), ["Boolean"], [True]),
    ({}, {}, {}),
    ({"b": 1, "a": [2]}, {"a": ["Int64"], "b": "Int64"}, {"a": [2], "b": 1}),
    (MyDict(x=dt.date(2000, 2, 29)), {"x": "DateTime"}, {"x": dt.date(2000, 2, 29)}),
    ({"k": {"k": {"k": ()}}}, {"k": {"k": {"k": []}}}, {"k": {"k": {"k": []}}}),
    # numpy scalars take the number rules; numpy's bool is a boolean.
    (np.int8(-3), "Int64", -3),
    (np.uint64(2**64 - 1), "Float64", 18446744073709551615.0),
    (np.float32(1.5), "Float64", 1.5),
    (np.float16(0.5), "Float64", 0.5),
    (np.bool_(True), "Boolean", True),
    (np.str_("s"), "String", "s"),
]


@pytest.mark.parametrize("obj, types, back", CASES, ids=[repr(c[0])[:40] for c in CASES])
def test_value_roundtrip(obj, types, back):
    assert value_types(obj) == types
    result = roundtrip(obj)
    assert result == back
    assert type(result) is type(back)


def test_nan_and_key_order():
    assert math.isnan(roundtrip(math.nan))
    assert value_types(math.nan) == "Float64"
    assert list(roundtrip({"b": 1, "a": 2, "c": 3})) == ["a", "b", "c"]
    # A dict that repeats a key after its text form is the same cannot happen in Python, but
    # a str subclass key is read as its text.
    assert roundtrip({Text("k"): 1}) == {"k": 1}


def test_shared_object_side_by_side_converts_each_time():
    shared = [1, 2]
    assert roundtrip({"a": shared, "b": shared, "c": [shared, shared]}) == {
        "a": [1, 2], "b": [1, 2], "c": [[1, 2], [1, 2]]}


@pytest.mark.parametrize("obj, exc, text", [
    # Values the engine cannot hold are refused, never stored as Null.
    (b"bytes", TypeError, "type 'bytes' cannot be converted"),
    (set(), TypeError, "type 'set' cannot be converted"),
    (dt.timedelta(days=1), TypeError, "type 'timedelta' cannot be converted"),
    (dt.time(12, 0), TypeError, "type 'time' cannot be converted"),
    (1 + 2j, TypeError, "type 'complex' cannot be converted"),
    (object(), TypeError, "type 'object' cannot be converted"),
    ([1, {"x": b""}], TypeError, "type 'bytes' cannot be converted"),
    (10**400, OverflowError,
     "Python int is too large to convert: it fits neither a 64-bit integer nor a 64-bit float"),
    (-(10**400), OverflowError, "too large"),
    ("\ud800", UnicodeEncodeError, "surrogates not allowed"),
    ({"\ud800": 1}, UnicodeEncodeError, "surrogates not allowed"),
    ({1: "x"}, TypeError, "'int' object is not an instance of 'str'"),
    ({None: "x"}, TypeError, "'NoneType' object is not an instance of 'str'"),
])
def test_unconvertible_values_raise(obj, exc, text):
    with pytest.raises(exc, match=text.replace("(", r"\(")):
        roundtrip(obj)


def test_pandas_missing_markers_become_null():
    pd = pytest.importorskip("pandas")
    assert roundtrip([pd.NA, pd.NaT]) == [None, None]


def test_raising_python_code_ends_the_conversion():
    class Bad:
        def __index__(self):
            raise KeyError("index")

        def __float__(self):
            raise KeyError("float")

    # The protocol errors are discarded; what is left is the refusal of the type.
    with pytest.raises(TypeError, match="type 'Bad'"):
        roundtrip(Bad())

    class BadZone(dt.tzinfo):
        def utcoffset(self, _):
            raise LookupError("no offset")

    with pytest.raises(LookupError, match="no offset"):
        roundtrip([dt.datetime(2024, 1, 1, tzinfo=BadZone())])


def test_zone_without_offset_keeps_wall_clock():
    class NoOffset(dt.tzinfo):
        def utcoffset(self, _):
            return None

    assert roundtrip(dt.datetime(2024, 1, 1, 12, tzinfo=NoOffset())) == dt.datetime(2024, 1, 1, 12)


def test_pandas_timestamp_aware_is_stored_in_utc():
    pd = pytest.importorskip("pandas")
    ts = pd.Timestamp("2024-06-01 12:30:00.123456", tz="Europe/Warsaw")
    assert roundtrip(ts) == dt.datetime(2024, 6, 1, 10, 30, 0, 123456)


# ---- the container guard ---------------------------------------------------------------------

def test_depth_limit_counts_containers():
    assert roundtrip(nested(64)) == nested(64)
    with pytest.raises(RecursionError, match=DEPTH_MESSAGE):
        roundtrip(nested(65))
    # dicts and tuples count like lists
    deep = 1
    for i in range(65):
        deep = {"k": deep} if i % 2 else (deep,)
    with pytest.raises(RecursionError, match=DEPTH_MESSAGE):
        roundtrip(deep)


@pytest.mark.parametrize("make", [
    lambda: (lambda d: (d.__setitem__("self", d), d)[1])({}),
    lambda: (lambda l: (l.append(l), l)[1])([1]),
    lambda: (lambda l: (l.append((l,)), l)[1])([]),
    # met again when the guard is full: recursion is reported, not depth
    lambda: (lambda l: (l.append(nested(63, l)), l)[1])([]),
])
def test_recursive_containers_are_refused(make):
    with pytest.raises(ValueError, match=RECURSION_MESSAGE):
        roundtrip(make())


def test_guard_is_restored_after_a_failure():
    shared = [1]
    bad = [shared, [shared, b"x"]]
    with pytest.raises(TypeError):
        roundtrip(bad)
    assert roundtrip([shared, nested(62, shared)])[0] == [1]


def test_list_shrinking_during_conversion_ends_early():
    victim = [1, 2, 3, 4]

    class Shrinker:
        def __index__(self):
            victim.clear()
            return 9

    victim.insert(1, Shrinker())
    assert roundtrip(victim) == [1, 9]


# ---- numpy arrays ----------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [
    "float16", "float32", "float64", "int8", "int16", "int32", "int64", "uint8", "uint16",
    "uint32",
])
def test_numeric_arrays_read_directly(dtype):
    arr = np.array([[0, 1, 2], [3, 4, 5]], dtype=dtype)
    kind = "Float64" if dtype.startswith("float") else "Int64"
    assert value_types(arr) == [[kind] * 3] * 2
    assert roundtrip(arr) == arr.tolist()
    assert roundtrip(arr[0]) == arr[0].tolist()


def test_array_element_values():
    assert roundtrip(np.array([-1, 127], dtype=np.int8)) == [-1, 127]
    assert roundtrip(np.array([255], dtype=np.uint8)) == [255]
    assert roundtrip(np.array([2**32 - 1], dtype=np.uint32)) == [4294967295]
    assert roundtrip(np.array([0.1], dtype=np.float32)) == [float(np.float32(0.1))]
    halves = roundtrip(np.array([np.inf, -np.inf, np.nan, 6e-8], dtype=np.float16))
    assert halves[:2] == [math.inf, -math.inf] and math.isnan(halves[2])
    assert halves[3] == float(np.float16(6e-8))
    # non-contiguous views and Fortran order are read in logical order
    arr = np.arange(12, dtype=np.int32).reshape(3, 4)
    assert roundtrip(arr.T) == arr.T.tolist()
    assert roundtrip(arr[:, ::2]) == arr[:, ::2].tolist()


def test_array_shapes():
    assert roundtrip(np.zeros((0, 3), dtype=np.int64)) == []
    assert roundtrip(np.zeros((2, 0), dtype=np.int64)) == [[], []]
    assert roundtrip(np.zeros(0, dtype=np.float64)) == []


@pytest.mark.parametrize("arr, types", [
    (np.array([True, False]), ["Boolean", "Boolean"]),
    (np.array([2**63], dtype=np.uint64), ["Float64"]),
    (np.array([1, 2], dtype=">i4"), ["Int64", "Int64"]),
    (np.zeros((1, 1, 2), dtype=np.int64), [[["Int64", "Int64"]]]),
    (np.array(["a", "b"]), ["String", "String"]),
    (np.array(5), "Int64"),
])
def test_other_arrays_go_through_tolist(arr, types):
    assert value_types(arr) == types
    assert roundtrip(arr) == arr.tolist()


def test_array_levels_count_toward_the_depth_limit():
    one_d = np.array([1, 2], dtype=np.int64)
    two_d = np.ones((1, 1), dtype=np.float32)
    assert roundtrip(nested(62, one_d)) == nested(62, [1, 2])
    with pytest.raises(RecursionError, match=DEPTH_MESSAGE):
        roundtrip(nested(63, one_d))
    assert roundtrip(nested(61, two_d)) == nested(61, [[1.0]])
    with pytest.raises(RecursionError, match=DEPTH_MESSAGE):
        roundtrip(nested(62, two_d))
    # the tolist route keeps the array on the guard: its list counts one level deeper
    with pytest.raises(RecursionError, match=DEPTH_MESSAGE):
        roundtrip(nested(63, np.array([True])))


def test_object_array_holding_itself_is_refused():
    arr = np.empty(1, dtype=object)
    arr[0] = arr
    with pytest.raises(ValueError, match=RECURSION_MESSAGE):
        roundtrip(arr)


# ---- engine values out ----------------------------------------------------------------------

NODE = ("Node", 4294967295, ["Person", "Admin"], {"name": "Ann", "age": 3})
REL = ("Rel", 9, 1, 2, "KNOWS", {"since": 2020})
NODE_PY = {"id": 4294967295, "labels": ["Person", "Admin"], "properties": {"age": 3, "name": "Ann"}}
REL_PY = {"id": 9, "start": 1, "end": 2, "type": "KNOWS", "properties": {"since": 2020}}
DAY_2024_01_02 = (dt.date(2024, 1, 2) - dt.date(1970, 1, 1)).days


@pytest.mark.parametrize("desc, expected", [
    (("UniqueId", 4294967295), 4294967295),
    (("NodeRef", 4294967295), 4294967295),
    (("Point", 1.5, 2.5), {"latitude": 1.5, "longitude": 2.5}),
    (("Duration", 1, -2, 30), {"months": 1, "days": -2, "seconds": 30}),
    (("Date", DAY_2024_01_02), dt.date(2024, 1, 2)),
    (("Date", (dt.date(9999, 12, 31) - dt.date(1970, 1, 1)).days + 1), "+10000-01-01"),
    (("Date", -719529), "-0001-12-31"),
    (("Timestamp", DAY_2024_01_02, 3 * 3600 + 4 * 60 + 5, 123456789),
     dt.datetime(2024, 1, 2, 3, 4, 5, 123456)),
    (NODE, NODE_PY),
    (REL, REL_PY),
    (("Path", [NODE], []), {"nodes": [NODE_PY], "relationships": []}),
    (("Path", [NODE, NODE], [REL]), {"nodes": [NODE_PY, NODE_PY], "relationships": [REL_PY]}),
    (("List", [("Point", 0.0, 0.0), None]), [{"latitude": 0.0, "longitude": 0.0}, None]),
])
def test_engine_values_to_python(desc, expected):
    result = make_value(desc)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, dict):
        assert list(result) == list(expected)


def test_timestamp_is_naive_and_truncated():
    ts = make_value(("Timestamp", DAY_2024_01_02, 0, 999))
    assert ts.tzinfo is None and ts.microsecond == 0


def test_timestamp_leap_second_warns_and_folds():
    with pytest.warns(UserWarning, match="ignored leap-second, `datetime` does not support"):
        ts = make_value(("Timestamp", DAY_2024_01_02, 86399, 1_500_000_000))
    assert ts == dt.datetime(2024, 1, 2, 23, 59, 59, 500000)
    # a warnings filter that raises does not stop the conversion; the error is unraisable
    reported = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = reported.append
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert make_value(("Timestamp", DAY_2024_01_02, 59, 1_000_000_000)).second == 59
    finally:
        sys.unraisablehook = old_hook
    assert [type(r.exc_value) for r in reported] == [UserWarning]


def test_timestamp_outside_datetime_range_raises_constructor_error():
    day = (dt.date(9999, 12, 31) - dt.date(1970, 1, 1)).days + 1
    with pytest.raises(ValueError, match="year 10000 is out of range"):
        make_value(("Timestamp", day, 0, 0))
    with pytest.raises(ValueError, match="out of range"):
        make_value(("List", [1, ("Timestamp", -719529, 0, 0)]))


def test_deep_engine_values_do_not_exhaust_the_stack():
    depth = 200_000
    value = make_value(("Nested", depth))
    for _ in range(depth):
        assert type(value) is list and len(value) == 1
        value = value[0]
    assert value == 1
    # an error raised deep down (on another thread's stack) reaches the caller intact
    day = (dt.date(9999, 12, 31) - dt.date(1970, 1, 1)).days + 1
    with pytest.raises(ValueError, match="year 10000 is out of range"):
        make_value(("Nested", depth, ("Timestamp", day, 0, 0)))


# ---- references --------------------------------------------------------------------------------

def test_repeated_conversions_leak_no_references():
    sample = {"name": "Ann", "n": 7, "x": 1.5, "tags": ["a", ("b", None)], "when": dt.date(2024, 1, 1),
              "at": dt.datetime(2024, 1, 1, tzinfo=UTC_PLUS_2), "arr": np.arange(4, dtype=np.int16)}
    failing = [1, {"k": b"x"}]
    key = "tovlex-leak-check"

    def run():
        for _ in range(10_000):
            roundtrip(sample)
            with pytest.raises(TypeError):
                roundtrip(failing)
            make_value(("Path", [NODE], [REL]))

    run()
    gc.collect()
    before = (sys.getrefcount(sample), sys.getrefcount(failing), sys.getrefcount(key),
              sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0,
              len(gc.get_objects()))
    run()
    gc.collect()
    after = (sys.getrefcount(sample), sys.getrefcount(failing), sys.getrefcount(key),
             sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0,
             len(gc.get_objects()))
    assert after[:4] == before[:4]
    assert after[4] - before[4] < 100
