"""Query results as pandas and geopandas data frames."""

import sys

import pytest

import tovlex
import tovlex._pandas
from tovlex import tovlex as native

view = native._result_view


@pytest.fixture
def captured(monkeypatch):
    """Replaces the frame builder with one that records what it is given."""
    calls = []

    def dataframe(data, **kwargs):
        calls.append((data, kwargs))
        return "frame"

    monkeypatch.setattr(tovlex._pandas, "dataframe", dataframe)
    return calls


def handed_over(columns, rows, captured):
    """(data, order, native_dtypes) that to_df hands to the frame builder."""
    assert view(columns, rows).to_df() == "frame"
    (data, kwargs), = captured
    assert list(kwargs) == ["columns", "native_dtypes"]
    return data, kwargs["columns"], kwargs["native_dtypes"]


U32_MAX = 2**32 - 1


@pytest.mark.parametrize("cells, dtype, values", [
    ([1, -2, 2**63 - 1], "int64", [1, -2, 2**63 - 1]),
    ([1.5, float("-inf"), 0.0], "float64", [1.5, float("-inf"), 0.0]),
    ([True, False], "bool", [True, False]),
    ([("UniqueId", U32_MAX), ("NodeRef", 3), 5], "int64", [U32_MAX, 3, 5]),
])
def test_uniform_columns_become_arrays(captured, cells, dtype, values):
    np = pytest.importorskip("numpy")
    data, order, hints = handed_over(["c"], [[c] for c in cells], captured)
    array = data["c"]
    assert isinstance(array, np.ndarray) and array.dtype == np.dtype(dtype)
    assert array.tolist() == values
    assert array.flags.writeable
    assert (order, hints) == (["c"], {"c": None})


@pytest.mark.parametrize("rows, values, hint", [
    ([[1], [None]], [1, None], "Int64"),
    ([[1], []], [1, None], "Int64"),  # a row without the cell counts as null
    ([[1], [2.5]], [1, 2.5], "object"),
    ([[1], [None], ["x"]], [1, None, "x"], "object"),
    ([[("NodeRef", 4)], [True]], [4, True], "object"),
    ([[1.5], [None]], [1.5, None], None),
    ([[True], [None]], [True, None], None),
    ([[None], [None]], [None, None], None),
    ([[[1, 2]], [{"k": 1}]], [[1, 2], {"k": 1}], None),
    ([], [], None),
])
def test_other_columns_become_lists_with_hints(captured, rows, values, hint):
    data, _, hints = handed_over(["c"], rows, captured)
    assert data["c"] == values and type(data["c"]) is list
    assert [type(v) for v in data["c"]] == [type(v) for v in values]
    assert hints == {"c": hint}


@pytest.mark.parametrize("cells", [["a", "b"], ["é", None, ""], [None, "z"]])
def test_text_columns_become_object_arrays(captured, cells):
    np = pytest.importorskip("numpy")
    data, _, hints = handed_over(["c"], [[c] for c in cells], captured)
    array = data["c"]
    assert isinstance(array, np.ndarray) and array.dtype == object
    assert array.tolist() == cells and [type(v) for v in array] == [type(v) for v in cells]
    assert hints == {"c": "text"}


@pytest.mark.parametrize("rows, hint", [
    ([["a"], [["b"]]], None),                       # a list among the texts
    ([["a"], [1]], "object"),                       # an integer among the texts
    ([[None], [None]], None),                       # no text at all
    ([[None], ["a"], [2]], "object"),
    ([["a"]] * 3000 + [[1.5]], None),               # the other kind far down the column
    ([[i] for i in range(3000)] + [["x"]], "object"),
    ([[i] for i in range(3000)] + [[None]], "Int64"),
    ([[0.5]] * 3000 + [[True]], None),
    ([[True]] * 3000 + [[]], None),                 # a row without the cell
])
def test_columns_of_texts_and_other_kinds_stay_lists(captured, rows, hint):
    data, _, hints = handed_over(["c"], rows, captured)
    assert type(data["c"]) is list and hints["c"] == hint
    assert data["c"] == [row[0] if row else None for row in rows]


def test_without_numpy_every_column_is_a_list(captured, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    data, _, hints = handed_over(["i", "f", "s"], [[1, 1.5, "a"], [2, 2.5, "b"]], captured)
    assert data == {"i": [1, 2], "f": [1.5, 2.5], "s": ["a", "b"]}
    assert hints == {"i": None, "f": None, "s": None}


def test_duplicate_names_keep_the_later_column(captured):
    data, order, hints = handed_over(["x", "y", "x"], [[1, "a", None], [2, "b", 3]], captured)
    assert order == ["x", "y", "x"]
    assert list(data) == ["x", "y"] and data["x"] == [None, 3]
    assert hints == {"x": "Int64", "y": "text"}


def test_builder_errors_reach_the_caller(monkeypatch):
    def broken(data, **kwargs):
        raise RuntimeError("no frames today")

    monkeypatch.setattr(tovlex._pandas, "dataframe", broken)
    with pytest.raises(RuntimeError, match="no frames today"):
        view(["a"], [[1]]).to_df()
    monkeypatch.setitem(sys.modules, "tovlex._pandas", None)
    with pytest.raises(ImportError):
        view(["a"], [[1]]).to_df()


# ---- real pandas frames ------------------------------------------------------------------------


def test_to_df_types():
    pd = pytest.importorskip("pandas")
    rows = [
        [1, 1, 1, 1.5, True, "a", [1, 2]],
        [2, None, 2.5, None, False, "b", {"k": 1}],
        [2**62 + 1, 3, "x", 2.0, True, None, None],
    ]
    df = view(["int", "nullable", "mixed", "float", "bool", "str", "nested"], rows).to_df()
    assert list(df.columns) == ["int", "nullable", "mixed", "float", "bool", "str", "nested"]
    assert df["int"].dtype == "int64" and df["int"].tolist() == [1, 2, 2**62 + 1]
    assert str(df["nullable"].dtype) == "Int64"
    assert df["nullable"][0] == 1 and df["nullable"][1] is pd.NA
    assert df["mixed"].dtype == object and [type(v) for v in df["mixed"]] == [int, float, str]
    assert df["float"].dtype == "float64" and pd.isna(df["float"][1])
    assert df["bool"].dtype == bool
    assert df["str"].tolist()[:2] == ["a", "b"]
    assert df["nested"].tolist()[:2] == [[1, 2], {"k": 1}]


def test_to_df_keeps_large_integers_exact():
    pytest.importorskip("pandas")
    big = 2**53 + 1
    df = view(["a"], [[big], [None]]).to_df()
    assert df["a"][0] == big


def test_to_df_of_an_empty_result_keeps_its_columns():
    pytest.importorskip("pandas")
    df = view(["a", "b"], []).to_df()
    assert df.shape == (0, 2) and list(df.columns) == ["a", "b"]


def test_to_df_with_duplicate_columns():
    pytest.importorskip("pandas")
    df = view(["x", "x"], [[1, 2]]).to_df()
    assert list(df.columns) == ["x", "x"]
    assert df.iloc[0].tolist() == [2, 2]


def test_to_df_of_a_deferred_view_reads_all_rows_once():
    pytest.importorskip("pandas")
    log = []
    rows = 10_050  # above the size that is read when the view is built
    v = view(["n"], [[i] for i in range(rows)], deferred=log)
    assert v.to_df()["n"].tolist() == list(range(rows))
    assert v.to_df()["n"].tolist() == list(range(rows))
    assert log == [("range", 0, rows)]


@pytest.mark.parametrize("kwargs, expected", [
    ({}, {"a": [1, 3], "b": ["x", None]}),
    ({"columns": ["b", "a"]}, {"b": ["x", None], "a": [1, 3]}),
    ({"columns": ["a"], "dtypes": {"a": "float64"}}, {"a": [1.0, 3.0]}),
])
def test_frame_builder_takes_row_dicts(kwargs, expected):
    pytest.importorskip("pandas")
    df = tovlex._pandas.dataframe([{"a": 1, "b": "x"}, {"a": 3}], **kwargs)
    assert list(df.columns) == list(expected)
    for name, values in expected.items():
        got = [None if v != v else v for v in df[name].tolist()]  # NaN -> None
        assert got == values


# ---- geopandas ---------------------------------------------------------------------------------

GDF_TEXT = "geopandas is required for to_gdf(). Install it with: pip install geopandas"


@pytest.mark.parametrize("args, kwargs, geometry, crs", [
    ((), {}, "geometry", None),
    ((), {"crs": None}, "geometry", None),
    (("geometry",), {"crs": "EPSG:4326"}, "geometry", "EPSG:4326"),
    ((), {"geometry_column": "shape"}, "shape", None),
])
def test_to_gdf_gives_a_geodataframe(args, kwargs, geometry, crs):
    import geopandas
    import shapely

    v = view(["name", geometry], [["a", "POINT (1 2)"], ["b", "POLYGON ((0 0, 2 0, 2 2, 0 0))"]])
    gdf = v.to_gdf(*args, **kwargs)
    assert isinstance(gdf, geopandas.GeoDataFrame)
    assert gdf.geometry.name == geometry
    assert list(gdf["name"]) == ["a", "b"]
    assert gdf.geometry.iloc[0].equals(shapely.Point(1, 2))
    assert gdf.geometry.iloc[1].area == pytest.approx(2.0)
    if crs is None:
        assert gdf.crs is None
    else:
        assert gdf.crs.to_epsg() == 4326


def test_to_gdf_of_a_query_result_with_missing_geometry():
    import geopandas

    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Shop {name: 'a', geometry: 'POINT (5 6)'}), (:Shop {name: 'b'})")
    gdf = g.cypher("MATCH (s:Shop) RETURN s.name AS name, s.geometry AS geometry "
                   "ORDER BY name").to_gdf()
    assert isinstance(gdf, geopandas.GeoDataFrame)
    assert (gdf.geometry.iloc[0].x, gdf.geometry.iloc[0].y) == (5.0, 6.0)
    assert gdf.geometry.iloc[1] is None


@pytest.mark.parametrize("kwargs, param", [
    ({"crs": 4326}, "crs"), ({"geometry_column": None}, "geometry_column"),
])
def test_to_gdf_refuses_bad_arguments_before_converting(captured, kwargs, param):
    with pytest.raises(TypeError) as err:
        view(["g"], [["POINT (1 2)"]]).to_gdf(**kwargs)
    assert f"while processing '{param}'" in err.value.__notes__[0]
    assert captured == []


def test_to_gdf_without_geopandas(monkeypatch):
    pytest.importorskip("pandas")
    monkeypatch.setitem(sys.modules, "geopandas", None)
    with pytest.raises(ImportError) as err:
        view(["geometry"], [["POINT (1 2)"]]).to_gdf()
    assert str(err.value) == GDF_TEXT
