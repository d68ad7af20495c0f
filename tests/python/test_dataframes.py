"""pandas data frames into the engine's typed columns."""

import datetime as dt
import warnings

import pytest

import tovlex
from tovlex import tovlex as native

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

WARN, RAISE, SILENT = 0, 1, 2


def convert(frame, columns=None, **kw):
    """{name: (kind, cells)} of the converted frame, failing on any warning."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return {name: (kind, cells) for name, kind, cells in native._frame_columns(frame, columns, **kw)}


def one(values, dtype=None, **kw):
    """(kind, cells) of a one-column frame."""
    return convert(pd.DataFrame({"c": pd.Series(values, dtype=dtype)}), **kw)["c"]


def warned(frame, columns=None, **kw):
    with pytest.warns(UserWarning) as record:
        result = native._frame_columns(frame, columns, **kw)
    return {name: (kind, cells) for name, kind, cells in result}, [str(w.message) for w in record]


D = dt.datetime
MARCH_5 = dt.date(2024, 3, 5)


@pytest.mark.parametrize("values, dtype, kw, expected", [
    ([1, 2, 3], "int64", {}, ("Int64", [1, 2, 3])),
    ([1, None, 3], "Int32", {}, ("Int64", [1, None, 3])),
    ([1.5, np.nan], "float64", {}, ("Float64", [1.5, None])),
    ([1.0, np.nan, 3.0], "float64", {"whole_floats": True}, ("Int64", [1, None, 3])),
    ([1.0, 1.5], "float64", {"whole_floats": True}, ("Float64", [1.0, 1.5])),
    ([np.nan, np.nan], "float64", {"whole_floats": True}, ("Float64", [None, None])),
    ([2.0**63], "float64", {"whole_floats": True}, ("Float64", [2.0**63])),
    ([True, False], "bool", {}, ("Boolean", [True, False])),
    ([True, None], "boolean", {}, ("Boolean", [True, None])),
    (["a", None], "string", {}, ("String", ["a", None])),
    (["a", None], None, {}, ("String", ["a", None])),
    (["a", None, "c"], object, {}, ("String", ["a", None, "c"])),
    ([True, False, None], object, {}, ("Boolean", [True, False, None])),
    ([None, None], object, {}, ("String", [None, None])),
    # missing cells other than None, and containers after a leading None
    ([np.nan, "a", None, pd.NA], object, {}, ("String", [None, "a", None, None])),
    ([None, [1, 2], None], object, {}, ("List", [None, [1, 2], None])),
    ([None, {"k": 1}], object, {}, ("Map", [None, {"k": 1}])),
    ([{"a": 1}, None, {"b": [1]}], object, {}, ("Map", [{"a": 1}, None, {"b": [1]}])),
    ([[1, 2], 5, (3,), np.array([4, 5])], object, {}, ("List", [[1, 2], [5], [3], [4, 5]])),
    ([D(2024, 1, 1), D(2024, 1, 2), None], "datetime64[ns]", {}, ("Date", [dt.date(2024, 1, 1), dt.date(2024, 1, 2), None])),
    ([D(2024, 1, 1), D(2024, 1, 2, 12, 30)], "datetime64[ns]", {}, ("Timestamp", [D(2024, 1, 1), D(2024, 1, 2, 12, 30)])),
    ([None, None], "datetime64[ns]", {}, ("Date", [None, None])),
    # an aware column is stored in UTC
    (pd.to_datetime(["2024-03-05 12:00"]).tz_localize("Europe/Warsaw"), None, {},
     ("Timestamp", [D(2024, 3, 5, 11, 0)])),
])
def test_inferred_kinds(values, dtype, kw, expected):
    assert one(values, dtype, **kw) == expected


@pytest.mark.parametrize("values, declared, expected", [
    (np.array([1, 2], dtype=np.uint8), "int", ("Int64", [1, 2])),
    (["42", "+42", "4.2e1", 7.0, 4294967295], "ID", ("UniqueId", [42, 42, 42, 7, 4294967295])),
    (["Yes", " t ", "0", True], "Boolean", ("Boolean", [True, True, False, True])),
    ([1, "2", 3.0, "4.0"], "integer", ("Int64", [1, 2, 3, 4])),
    (["1.5", 2, " 3 "], "double", ("Float64", [1.5, 2.0, 3.0])),
    ([1, "a"], "TEXT", ("String", ["1", "a"])),
    (["2024-03-05"], "DateTime", ("Date", [dt.date(2024, 3, 5)])),
    (["2024-03-05 10:00"], "TIMESTAMP", ("Timestamp", [D(2024, 3, 5, 10, 0)])),
    (["2024-03-05", dt.date(2024, 3, 6)], "timestamp", ("Timestamp", [D(2024, 3, 5), D(2024, 3, 6)])),
    ([5, [1]], "array", ("List", [[5], [1]])),
    ([{"k": 1}], "MAP", ("Map", [{"k": 1}])),
])
def test_declared_kinds(values, declared, expected):
    assert one(values, object if not isinstance(values, np.ndarray) else None,
               column_types={"c": declared}) == expected


def test_unique_id_cells_that_are_null():
    kind, cells = native._frame_columns(
        pd.DataFrame({"c": [" 42", "-42", 4294967296, -1, 7.5, "x"]}), column_types={"c": "id"},
        mode=SILENT)[0][1:]
    assert (kind, cells) == ("UniqueId", [None] * 6)


def test_unsupported_types_are_refused():
    frame = pd.DataFrame({"u": np.array([1], dtype=np.uint8), "cat": pd.Categorical(["a"])})
    with pytest.raises(ValueError, match=r"^Unsupported column type 'uint8' for column 'u'\. "
                                         r"Supported types: int, float, bool, datetime, string/object\.$"):
        convert(frame, ["u"])
    with pytest.raises(ValueError, match="Unsupported column type 'category' for column 'cat'"):
        convert(frame, ["cat"])
    with pytest.raises(ValueError, match=r"^Unsupported column type 'geo' specified for column 'u'$"):
        convert(frame, ["u"], column_types={"u": "geo"})
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        convert(frame, ["u"], column_types={"u": 5})


def test_identifier_columns():
    frame = pd.DataFrame({
        "small": [1, 2, 3], "neg": [-1, 2, 3], "big": [1, 2, 4294967296], "name": ["a", "b", "c"],
        "fl": [7.0, 8.0, 9.0], "flag": [True, False, True],
        "maybe": pd.array([True, None, False], dtype="boolean"),
        "day": pd.to_datetime(["2024-03-05", "2024-03-06", "2024-03-07"]),
    })
    ids = ["small", "neg", "big", "name", "fl", "flag", "maybe", "day"]
    got = convert(frame, ids, id_columns=ids)
    assert got == {
        "small": ("UniqueId", [1, 2, 3]), "neg": ("Int64", [-1, 2, 3]),
        "big": ("Int64", [1, 2, 4294967296]), "name": ("String", ["a", "b", "c"]),
        "fl": ("UniqueId", [7, 8, 9]),
        # Only numbers become unique ids: True is no id 1, a day no number.
        "flag": ("Boolean", [True, False, True]), "maybe": ("Boolean", [True, None, False]),
        "day": ("Date", [MARCH_5, dt.date(2024, 3, 6), dt.date(2024, 3, 7)]),
    }


def test_unreadable_cells_are_reported_not_silently_dropped():
    frame = pd.DataFrame({"id": [7.0, 7.5, 9.25]})
    got, messages = warned(frame, id_columns=["id"])
    assert got["id"] == ("UniqueId", [7, None, None])
    assert messages == [
        "Column 'id': 2 values could not be read as a unique id (0 to 4294967295) (row 1 holds 7.5)"
        " and are stored as NULL. Clean the column, or declare it 'string' in column_types to keep "
        "the values as text."]
    frame = pd.DataFrame({"n": ["1", "x"], "b": ["yes", "on"]})
    got, messages = warned(frame, column_types={"n": "int", "b": "bool"})
    assert got == {"n": ("Int64", [1, None]), "b": ("Boolean", [True, None])}
    assert [m.split(":")[0] for m in messages] == ["Column 'n'", "Column 'b'"]
    assert "1 value could not be read as a 64-bit integer (row 1 holds 'x') and is stored" in messages[0]
    with pytest.raises(tovlex.ArgumentError, match="could not be read as a boolean"):
        native._frame_columns(frame, ["b"], column_types={"b": "bool"}, mode=RAISE)
    assert native._frame_columns(frame, column_types={"n": "int", "b": "bool"}, mode=SILENT) == [
        ("n", "Int64", [1, None]), ("b", "Boolean", [True, None])]


def test_mixed_object_column_advisory():
    frame = pd.DataFrame({"o": [1, "a", 2.5]})
    got, messages = warned(frame)
    assert got["o"] == ("String", ["1", "a", "2.5"])
    (message,) = messages
    assert message.startswith("Column 'o' has object dtype holding mixed")
    assert " values (row 0 holds 1): the columnar store has no mixed-type column" in message
    assert message.endswith("or name one with column_types={'o': …} — 'string' if text is what you want.")
    # the row part names the first element that is not text, None or NaN
    _, messages = warned(pd.DataFrame({"o": ["a", None, np.nan, b"x"]}))
    assert "(row 3 holds b'x')" in messages[0]


def test_advisory_modes():
    frame = pd.DataFrame({"o": [1, "a"]})
    with pytest.raises(tovlex.ArgumentError, match="has object dtype holding"):
        native._frame_columns(frame, mode=RAISE)
    assert native._frame_columns(frame, mode=SILENT) == [("o", "String", ["1", "a"])]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="has object dtype holding"):
            native._frame_columns(frame, mode=WARN)


def test_undeclared_date_texts():
    texts = ["2024-03-05", "2024/03/05", "05-03-2024", "03/05/2024", "5 March", "2024-03-05T10:00",
             "2024-03-05 10:00:01.5", "nope", " 2024-03-05 "]
    frame = pd.DataFrame({"d": texts})
    got, messages = warned(frame, column_types={"d": "date"})
    assert got["d"] == ("Date", [MARCH_5] * 4 + [None, MARCH_5, MARCH_5, None, MARCH_5])
    assert messages == [
        "Column 'd': 2 values could not be parsed as a date (row 4 holds '5 March') and are stored "
        "as NULL. Accepted text is 'YYYY-MM-DD' with an optional 'HH:MM[:SS[.fff]]' after a space "
        "or 'T'; declare the column 'string' to keep the text as written."]
    # declared by the blueprint path: its own reader, failures silent; it reads a time of day
    # after the date as the other path does
    got = convert(frame, column_types={"d": "date"}, strict=True, mode=RAISE)
    assert got["d"] == ("Date", [MARCH_5, None, None, None, None, MARCH_5, MARCH_5, None, MARCH_5])


def test_timestamp_cells():
    frame = pd.DataFrame({"t": ["2024-03-05 10:00", "2024-03-05", dt.date(2024, 3, 6),
                                D(2024, 3, 7, 1, 2, 3, 4), "2024-03-05T10:00:00.123", "x"]})
    got, messages = warned(frame, column_types={"t": "timestamp"})
    assert got["t"] == ("Timestamp", [D(2024, 3, 5, 10), D(2024, 3, 5), D(2024, 3, 6),
                                      D(2024, 3, 7, 1, 2, 3, 4), D(2024, 3, 5, 10, 0, 0, 123000), None])
    assert messages[0].startswith("Column 't': 1 value could not be parsed as a date and time (row 5 holds 'x')")


def test_float_text_cells():
    assert one(["nan", "1.5", 2], object, column_types={"c": "float"}) == ("Float64", [None, 1.5, 2.0])
    kind, cells = one(["nan", "1.5", 2], object, column_types={"c": "float"}, strict=True)
    assert kind == "Float64" and cells[0] != cells[0] and cells[1:] == [1.5, 2.0]


def test_column_selection_and_errors():
    frame = pd.DataFrame({"a": [1], "b": ["x"]}, index=[10])
    assert convert(frame, ["b", "missing", "a"]) == {"b": ("String", ["x"]), "a": ("Int64", [1])}
    assert list(convert(frame, ["b", "a"])) == ["b", "a"]
    assert native._frame_columns(frame, []) == []
    with pytest.raises(ValueError, match="^Column a already exists$"):
        convert(frame, ["a", "a"])
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        native._frame_columns(pd.DataFrame({0: [1]}))


def test_column_access_failure_names_the_column():
    class Odd:
        columns = ["shape"]

        def reset_index(self, drop):
            return self

        def __getitem__(self, key):
            raise KeyError(key)

    frame = Odd()
    with pytest.raises(ValueError, match=r"^Failed to access column 'shape': KeyError: 'shape'\. "
                                         r"If using a reserved name like 'shape'"):
        native._frame_columns(frame)


def test_conversion_errors_in_list_and_map_cells_are_raised():
    with pytest.raises(TypeError, match="type 'bytes' cannot be converted"):
        one([[b"x"]], object)
    cyclic = {}
    cyclic["me"] = cyclic
    with pytest.raises(ValueError, match="Recursive Python containers cannot be converted"):
        one([cyclic], object)
