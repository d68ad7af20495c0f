"""The `params` dict of a Cypher call converted into query parameters."""

import datetime as dt
import decimal
import gc
import sys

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

params = native._query_params


class MyFloat(float):
    pass


def one(value):
    """Variant names and Python value of a single parameter."""
    return params({"p": value})["p"]


def test_no_parameters_give_an_empty_map():
    assert params() == {}
    assert params(None) == {}
    assert params({}) == {}


@pytest.mark.parametrize(
    "value, types, back",
    [
        (None, "Null", None),
        (True, "Boolean", True),
        (False, "Boolean", False),
        (1, "Int64", 1),
        (-(2**63), "Int64", -(2**63)),
        (2**63 - 1, "Int64", 2**63 - 1),
        (Color.RED, "Int64", 7),
        (1.5, "Float64", 1.5),
        (MyFloat(2.5), "Float64", 2.5),
        ("x", "String", "x"),
        (Text("sub"), "String", "sub"),
        (dt.date(2024, 2, 29), "DateTime", dt.date(2024, 2, 29)),
        (dt.datetime(2024, 1, 1, 12, 30), "Timestamp", dt.datetime(2024, 1, 1, 12, 30)),
        # An aware datetime is kept as its UTC wall time.
        (
            dt.datetime(2024, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))),
            "Timestamp",
            dt.datetime(2024, 1, 1, 10),
        ),
        ([1, "a", None], ["Int64", "String", "Null"], [1, "a", None]),
        ((1, 2.5), ["Int64", "Float64"], [1, 2.5]),
        (Pair(1, 2), ["Int64", "Int64"], [1, 2]),
        (MyList([True]), ["Boolean"], [True]),
        ({"k": [1]}, {"k": ["Int64"]}, {"k": [1]}),
        (MyDict(k=1.0), {"k": "Float64"}, {"k": 1.0}),
        (np.True_, "Boolean", True),
        (np.bool_(False), "Boolean", False),
        (np.int8(-3), "Int64", -3),
        (np.uint32(7), "Int64", 7),
        (np.int64(-(2**63)), "Int64", -(2**63)),
        (np.float16(0.5), "Float64", 0.5),
        (np.float32(0.25), "Float64", 0.25),
        (np.float64(1.5), "Float64", 1.5),
        (np.array([1, 2, 3], dtype=np.int32), ["Int64", "Int64", "Int64"], [1, 2, 3]),
        (np.array([[1.5], [2.5]]), [["Float64"], ["Float64"]], [[1.5], [2.5]]),
        # Arrays the direct reader does not take go through tolist().
        (np.array([True, False]), ["Boolean", "Boolean"], [True, False]),
        (np.array(["a", "b"]), ["String", "String"], ["a", "b"]),
        (np.zeros((1, 1, 1), dtype=np.int64), [[["Int64"]]], [[[0]]]),
    ],
)
def test_accepted_values(value, types, back):
    assert one(value) == (types, back)


def test_every_entry_is_converted_under_its_own_name():
    assert params({"a": 1, "b": "x"}) == {"a": ("Int64", 1), "b": ("String", "x")}


def test_pandas_missing_time_is_null():
    pd = pytest.importorskip("pandas")
    assert one(pd.NaT) == ("Null", None)


@pytest.mark.parametrize(
    "value, path",
    [
        (2**63, "$p"),
        (-(2**63) - 1, "$p"),
        (np.uint64(2**63), "$p"),
        ([1, [2, 2**64]], "$p[1][1]"),
        ({"x": {"y": 2**63}}, "$p.x.y"),
        ([0, 0, {"x": 2**70}], "$p[2].x"),
    ],
)
def test_integers_outside_64_bits_are_refused_with_their_path(value, path):
    with pytest.raises(OverflowError) as info:
        one(value)
    assert str(info.value) == f"Query parameter {path} is outside the signed 64-bit integer range"


@pytest.mark.parametrize(
    "value, path, label",
    [
        ({1, 2}, "$p", "set"),
        (b"raw", "$p", "bytes"),
        (decimal.Decimal("1.5"), "$p", "Decimal"),
        (dt.timedelta(days=1), "$p", "timedelta"),
        (np.complex128(1 + 2j), "$p", "numpy.complex128"),
        (np.longdouble(1.5), "$p", "numpy.longdouble"),
        (np.datetime64("2024-01-01"), "$p", "numpy.datetime64"),
        ([1, {"x": [None, object()]}], "$p[1].x[1]", "object"),
    ],
)
def test_unsupported_types_are_refused_with_path_and_label(value, path, label):
    with pytest.raises(TypeError) as info:
        one(value)
    assert str(info.value) == f"Query parameter {path} has unsupported Python type '{label}'"


def test_pandas_missing_value_other_than_time_is_unsupported():
    pd = pytest.importorskip("pandas")
    with pytest.raises(TypeError) as info:
        one(pd.NA)
    assert str(info.value) == "Query parameter $p has unsupported Python type 'NAType'"


def test_recursive_container_is_refused():
    loop = [1]
    loop.append(loop)
    wrapped = {"a": [loop]}
    for value in (loop, wrapped):
        with pytest.raises(ValueError) as info:
            one(value)
        assert str(info.value) == RECURSION_MESSAGE


def test_same_container_twice_side_by_side_is_accepted():
    shared = [1, 2]
    assert one([shared, shared, {"a": shared}]) == (
        [["Int64", "Int64"], ["Int64", "Int64"], {"a": ["Int64", "Int64"]}],
        [[1, 2], [1, 2], {"a": [1, 2]}],
    )


def nested_dicts(depth):
    value = 1
    for _ in range(depth):
        value = {"k": value}
    return value


@pytest.mark.parametrize(
    "build",
    [
        nested,
        nested_dicts,
        lambda depth: nested(depth - 1, inner=(1,)),
        # An array counts itself and each of its list levels.
        lambda depth: nested(depth - 2, inner=np.array([1, 2])),
        lambda depth: nested(depth - 3, inner=np.array([[1.0], [2.0]])),
    ],
    ids=["lists", "dicts", "tuple", "array_1d", "array_2d"],
)
def test_nesting_of_64_containers_is_accepted_and_65_is_refused(build):
    one(build(64))
    with pytest.raises(RecursionError) as info:
        one(build(65))
    assert str(info.value) == DEPTH_MESSAGE


def test_nested_key_that_is_not_a_string_names_its_dictionary():
    with pytest.raises(TypeError) as info:
        one([{"ok": 1}, {"x": {3: "v"}}])
    assert str(info.value) == (
        "Query parameter $p[1].x could not be converted: 'int' object is not an instance of 'str'"
    )


def test_top_level_key_that_is_not_a_string_is_the_binding_type_error():
    with pytest.raises(TypeError) as info:
        params({1: "v"})
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'params'"]


@pytest.mark.parametrize("bad", [[("p", 1)], "p=1", 3])
def test_params_must_be_a_dict(bad):
    with pytest.raises(TypeError) as info:
        params(bad)
    assert str(info.value) == f"'{type(bad).__name__}' object is not an instance of 'dict'"
    assert info.value.__notes__ == ["while processing 'params'"]


class Zone(dt.tzinfo):
    """A time zone whose offset lookup runs the given code."""

    def __init__(self, action):
        self.action = action

    def utcoffset(self, when):
        return self.action()


def when(action):
    return dt.datetime(2024, 1, 1, tzinfo=Zone(action))


def test_python_errors_during_conversion_keep_their_type_and_gain_the_path():
    def fail():
        raise LookupError("no offset today")

    with pytest.raises(LookupError) as info:
        one({"when": [0, when(fail)]})
    assert str(info.value) == "Query parameter $p.when[1] could not be converted: no offset today"
    assert isinstance(info.value.__context__, LookupError)


def test_array_that_cannot_be_read_or_listed_is_wrapped():
    class ndarray:  # noqa: N801 - named like numpy's array type
        __module__ = "numpy.fake"

        def tolist(self):
            raise ArithmeticError("cannot list")

    with pytest.raises(ArithmeticError) as info:
        one([ndarray()])
    assert str(info.value) == "Query parameter $p[0] could not be converted: cannot list"


def test_string_that_has_no_utf8_form_is_wrapped_in_a_base_class_that_takes_a_message():
    with pytest.raises(UnicodeError) as info:
        one(["\ud800"])
    assert str(info.value).startswith("Query parameter $p[0] could not be converted: ")
    assert isinstance(info.value.__context__, UnicodeEncodeError)


def test_failure_in_one_call_does_not_leak_into_the_next():
    with pytest.raises(RecursionError):
        one(nested(70))
    assert one(nested(64, inner="x"))[1] == nested(64, inner="x")


def test_list_that_shrinks_while_read_ends_early():
    items = [1]
    items += [when(lambda: items.clear()), 3, 4]
    types, back = one(items)
    assert types == ["Int64", "Timestamp"]
    assert back == [1, dt.datetime(2024, 1, 1)]


def test_list_that_grows_while_read_is_not_read_past_its_start():
    items = [1]
    items += [when(lambda: items.extend([5, 6])), 3]
    assert one(items)[0] == ["Int64", "Timestamp", "Int64"]


def test_dict_that_changes_size_while_read_is_refused():
    top = {}
    top["a"] = when(lambda: top.update(b=1))
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        params(top)

    inner = {}
    inner["a"] = when(lambda: inner.update(b=1))
    with pytest.raises(RuntimeError) as info:
        one([inner])
    assert str(info.value) == (
        "Query parameter $p[0] could not be converted: dictionary changed size during iteration"
    )


def test_repeated_conversions_leak_no_references():
    def fail():
        raise LookupError("no offset")

    good = {"a": [1, (2.5, None)], "b": {"c": "x"}, "arr": np.arange(3), "d": dt.date(2024, 1, 1)}
    bad = [{"p": [1, {"x": when(fail)}]}, {"p": {1, 2}}, {"p": 2**70}, {"p": ["\ud800"]}]
    loop = [1]
    loop.append(loop)

    def run():
        for _ in range(5_000):
            params(good)
            for b in bad + [{"p": loop}]:
                with pytest.raises(Exception):
                    params(b)

    run()
    gc.collect()
    before = (sys.getrefcount(good), sys.getrefcount(loop), len(gc.get_objects()))
    run()
    gc.collect()
    after = (sys.getrefcount(good), sys.getrefcount(loop), len(gc.get_objects()))
    assert after[:2] == before[:2]
    assert after[2] - before[2] < 100


def test_an_empty_two_dimensional_array_counts_both_dimensions():
    assert one(nested(61, inner=np.zeros((0, 3))))[1] == nested(61, inner=[])
    with pytest.raises(RecursionError):
        one(nested(62, inner=np.zeros((0, 3))))
