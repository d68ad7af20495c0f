"""Bulk loading from pandas: add_nodes and add_relationships, their report dicts, invalid-row
modes, conflict policies, time series, column roles and relationships from a query."""

import datetime as dt
import inspect
import re
import warnings

import pytest

import tovlex

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

NODE_KEYS = ["operation", "timestamp", "nodes_created", "nodes_updated", "nodes_skipped",
             "processing_time_ms", "has_errors"]
EDGE_KEYS = ["operation", "timestamp", "connections_created", "connections_updated",
             "connections_skipped", "stubs_vivified", "property_fields_tracked",
             "processing_time_ms", "has_errors"]
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$")
UNUSABLE_IDS = (
    "Skipped {0} rows: no usable value in ID field '{1}' — the cell was empty, or held something "
    "the column's stored key type cannot represent. If the ids are integers, pass "
    "column_types={{'{1}': 'int64'}}; if they are text, pass column_types={{'{1}': 'string'}}. "
    "Both change the stored key type, so name the one the ids actually are")
# How the refusal of on_invalid='error' shows a NaN id cell: its repr, as numpy writes it.
NAN = repr(np.float64("nan"))


def counts(report):
    """The report without its clock fields, after checking their form and the key order."""
    keys = list(report)
    expected = NODE_KEYS if report["operation"] == "add_nodes" else EDGE_KEYS
    if "errors" in report:
        expected = expected[:-1] + ["errors", "has_errors"]
    assert keys == expected
    assert TIMESTAMP.match(report["timestamp"]), report["timestamp"]
    assert isinstance(report["processing_time_ms"], float)
    return {k: v for k, v in report.items() if k not in ("timestamp", "processing_time_ms")}


def rows(g, query):
    return g.cypher(query).to_list()


def quiet(call, *args, **kwargs):
    """Runs a load that must not warn."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return call(*args, **kwargs)


def people():
    return pd.DataFrame({
        "id": pd.Series([1, 2, 3], dtype="int64"),
        "name": ["Ann", "Bob", "Cid"],
    })


@pytest.fixture
def g():
    return tovlex.KnowledgeGraph()


# ---- the methods themselves ------------------------------------------------------------------

def test_signatures_list_every_parameter_with_its_default(g):
    nodes = inspect.signature(g.add_nodes).parameters
    assert list(nodes) == [
        "data", "node_type", "unique_id_field", "node_title_field", "columns",
        "conflict_handling", "skip_columns", "column_types", "timeseries",
        "nullable_int_downcast", "labels", "managed_reload", "git_sha", "modified_by",
        "on_invalid"]
    assert nodes["on_invalid"].default == "warn"
    assert nodes["nullable_int_downcast"].default is False
    rels = inspect.signature(g.add_relationships).parameters
    assert list(rels)[:6] == ["data", "connection_type", "source_type", "source_id_field",
                              "target_type", "target_id_field"]
    assert rels["query"].default is None and rels["on_invalid"].default == "warn"
    assert g.add_nodes.__doc__.startswith("Add nodes from a pandas DataFrame.")
    assert g.add_relationships.__doc__.startswith(
        "Add relationships from a DataFrame or read-only Cypher query.")
    # The other spellings take the same parameters, word for word, under their own names.
    for name, doc in [
            ("replace_relationships", "Replace each input source node's relationships of a type "
                                      "with the input's — an atomic edge upsert."),
            ("add_connections", "Pointer to add_relationships(), the primary spelling; a "
                                "connection is a relationship."),
            ("replace_connections", "Pointer to replace_relationships(), the primary spelling; "
                                    "a connection is a relationship.")]:
        method = getattr(g, name)
        assert inspect.signature(method).parameters == rels, name
        assert method.__doc__.startswith(doc), name
        with pytest.raises(TypeError, match=f"^KnowledgeGraph\\.{name}\\(\\) missing"):
            method()


def test_node_types_lists_the_loaded_types(g):
    assert g.node_types == []
    quiet(g.add_nodes, people(), "Person", "id")
    quiet(g.add_relationships, pd.DataFrame({"src": [1], "dst": [7]}), "WORKS_AT", "Person",
          "src", "Company", "dst")  # a stub Company
    assert sorted(g.node_types) == ["Company", "Person"]
    with pytest.raises(AttributeError):
        g.node_types = ["x"]


# ---- node loads --------------------------------------------------------------------------------

def test_mixed_dtypes_with_nulls_load_and_read_back(g):
    frame = pd.DataFrame({
        "id": pd.Series([1, 2, 3], dtype="int64"),
        "score": [1.5, np.nan, -2.25],
        "nick": ["Ann", None, "Cid"],
        "active": pd.Series([True, None, False], dtype="boolean"),
        "joined": pd.to_datetime(["2024-01-02", None, "2023-12-31"]),
    })
    report = quiet(g.add_nodes, frame, "Person", "id")
    assert counts(report) == {"operation": "add_nodes", "nodes_created": 3, "nodes_updated": 0,
                              "nodes_skipped": 0, "has_errors": False}
    got = rows(g, "MATCH (n:Person) RETURN n.id AS id, n.title AS title, n.score AS score, "
                  "n.nick AS nick, n.active AS active, n.joined AS joined ORDER BY id")
    assert got == [
        {"id": 1, "title": 1, "score": 1.5, "nick": "Ann", "active": True,
         "joined": dt.date(2024, 1, 2)},
        {"id": 2, "title": 2, "score": None, "nick": None, "active": None, "joined": None},
        {"id": 3, "title": 3, "score": -2.25, "nick": "Cid", "active": False,
         "joined": dt.date(2023, 12, 31)},
    ]


def test_title_field_and_column_selection(g):
    frame = pd.DataFrame({"id": ["a", "b"], "name": ["Ann", "Bob"], "x": [1, 2], "y": [3, 4]})
    quiet(g.add_nodes, frame, "P", "id", node_title_field="name", columns=["x"],
          skip_columns=["y"])
    assert rows(g, "MATCH (n:P) RETURN n.id AS id, n.title AS t, n.x AS x, n.y AS y "
                   "ORDER BY id") == [
        {"id": "a", "t": "Ann", "x": 1, "y": None},
        {"id": "b", "t": "Bob", "x": 2, "y": None},
    ]


def test_index_of_the_frame_is_neither_loaded_nor_used(g):
    frame = people().set_index(pd.Index(["x", "y", "z"]))
    quiet(g.add_nodes, frame, "Person", "id")
    assert rows(g, "MATCH (n:Person) RETURN n.id AS id, n.name AS name ORDER BY id") == [
        {"id": 1, "name": "Ann"}, {"id": 2, "name": "Bob"}, {"id": 3, "name": "Cid"}]


# Second load of id 1 over {id: 1, a: 1, b: "x"}: the frame brings a=2 and a new property c.
@pytest.mark.parametrize("policy, updated, expected", [
    (None, 1, {"a": 2, "b": "x", "c": "new"}),
    ("update", 1, {"a": 2, "b": "x", "c": "new"}),
    ("sum", 1, {"a": 2, "b": "x", "c": "new"}),
    ("replace", 1, {"a": 2, "b": None, "c": "new"}),
    ("preserve", 1, {"a": 1, "b": "x", "c": "new"}),
    ("skip", 0, {"a": 1, "b": "x", "c": None}),
])
def test_conflict_policies_on_existing_nodes(g, policy, updated, expected):
    quiet(g.add_nodes, pd.DataFrame({"id": [1], "a": [1], "b": ["x"]}), "T", "id")
    report = quiet(g.add_nodes, pd.DataFrame({"id": [1, 2], "a": [2, 5], "c": ["new", "z"]}),
                   "T", "id", conflict_handling=policy)
    assert counts(report) == {"operation": "add_nodes", "nodes_created": 1,
                              "nodes_updated": updated, "nodes_skipped": 0, "has_errors": False}
    assert rows(g, "MATCH (n:T {id: 1}) RETURN n.a AS a, n.b AS b, n.c AS c") == [expected]
    assert rows(g, "MATCH (n:T) RETURN count(n) AS n") == [{"n": 2}]


@pytest.mark.parametrize("policy, expected_a", [("update", 2), ("skip", 1), ("preserve", 1)])
def test_repeated_id_inside_one_frame_makes_one_node(g, policy, expected_a):
    report = quiet(g.add_nodes, pd.DataFrame({"id": [7, 7], "a": [1, 2]}), "T", "id",
                   conflict_handling=policy)
    assert report["nodes_created"] == 1
    assert rows(g, "MATCH (n:T) RETURN n.id AS id, n.a AS a") == [{"id": 7, "a": expected_a}]


def test_unknown_conflict_policy_is_refused_before_writing(g):
    with pytest.raises(tovlex.ArgumentError, match=r"^Invalid argument: .*'bogus'"):
        g.add_nodes(people(), "Person", "id", conflict_handling="bogus")
    assert rows(g, "MATCH (n) RETURN count(n) AS n") == [{"n": 0}]


def ten_with_three_null_ids():
    ids = [0.0, 1.0, np.nan, 3.0, np.nan, 5.0, 6.0, np.nan, 8.0, 9.0]
    return pd.DataFrame({"id": ids, "v": list(range(10))})


@pytest.mark.parametrize("mode", ["warn", "skip"])
def test_null_ids_are_skipped_and_reported(g, mode):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = g.add_nodes(ten_with_three_null_ids(), "T", "id", on_invalid=mode)
    summary = UNUSABLE_IDS.format(3, "id")
    assert counts(report) == {"operation": "add_nodes", "nodes_created": 7, "nodes_updated": 0,
                              "nodes_skipped": 3, "errors": [summary], "has_errors": True}
    messages = [str(w.message) for w in caught if w.category is UserWarning]
    assert messages == ([f"add_nodes: 3 of 10 rows skipped. {summary}"] if mode == "warn" else [])
    assert rows(g, "MATCH (n:T) RETURN count(n) AS n") == [{"n": 7}]


def test_error_mode_refuses_the_whole_load_and_writes_nothing(g):
    with pytest.raises(tovlex.ArgumentError) as info:
        g.add_nodes(ten_with_three_null_ids(), "T", "id", on_invalid="error")
    assert str(info.value) == (
        f"add_nodes: 3 of 10 rows cannot be loaded — row 2 has {NAN} in ID column 'id'. Nothing was "
        "written (on_invalid='error'). Pass on_invalid='warn' to load the rest and report the "
        "skips, or on_invalid='skip' to load the rest silently.")
    assert rows(g, "MATCH (n) RETURN count(n) AS n") == [{"n": 0}]


BAD_CELL = ("Column 'v': 1 value could not be read as a 64-bit integer (row 1 holds 'abc') and is "
            "stored as NULL. Clean the column, or declare it 'string' in column_types to keep the "
            "values as text.")


@pytest.mark.parametrize("mode, warned, stored", [
    ("warn", [BAD_CELL], [{"id": 1, "v": 5}, {"id": 2, "v": None}]),
    ("skip", [], [{"id": 1, "v": 5}, {"id": 2, "v": None}]),
    ("error", None, []),
])
def test_unreadable_cells_per_mode(g, mode, warned, stored):
    frame = pd.DataFrame({"id": [1, 2], "v": ["5", "abc"]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if warned is None:
            with pytest.raises(tovlex.ArgumentError) as info:
                g.add_nodes(frame, "T", "id", column_types={"v": "int"}, on_invalid=mode)
            assert str(info.value) == BAD_CELL
        else:
            report = g.add_nodes(frame, "T", "id", column_types={"v": "int"}, on_invalid=mode)
            assert report["nodes_created"] == 2 and report["has_errors"] is False
    assert [str(w.message) for w in caught if w.category is UserWarning] == (warned or [])
    assert rows(g, "MATCH (n:T) RETURN n.id AS id, n.v AS v ORDER BY id") == stored


def test_warning_turned_into_an_error_still_returns_the_report(g):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report = g.add_nodes(ten_with_three_null_ids(), "T", "id")
    assert report["nodes_skipped"] == 3


@pytest.mark.parametrize("text", ["WARN", "Warn", " warn", ""])
def test_on_invalid_is_matched_exactly(g, text):
    with pytest.raises(tovlex.ArgumentError) as info:
        g.add_nodes(people(), "Person", "id", on_invalid=text)
    assert str(info.value) == f"on_invalid must be 'warn', 'error' or 'skip'. Got '{text}'."


@pytest.mark.parametrize("kwargs", [
    {"columns": ("name",)},
    {"skip_columns": "name"},
    {"labels": "Tag"},
    {"column_types": [("id", "int")]},
    {"timeseries": "t"},
    {"on_invalid": None},
    {"nullable_int_downcast": None},
    {"columns": ["name", 3]},
])
def test_arguments_of_the_wrong_kind(g, kwargs):
    with pytest.raises(TypeError):
        g.add_nodes(people(), "Person", "id", **kwargs)
    assert rows(g, "MATCH (n) RETURN count(n) AS n") == [{"n": 0}]


def test_missing_columns_are_reported(g):
    with pytest.raises(ValueError, match=r"^Failed to access column 'zz': KeyError"):
        g.add_nodes(people(), "Person", "id", columns=["zz"])
    # Skipping the id column leaves the engine without it.
    with pytest.raises(tovlex.ArgumentError, match=r"Column 'id' not found in DataFrame"):
        g.add_nodes(people(), "Person", "id", skip_columns=["id"])
    assert rows(g, "MATCH (n) RETURN count(n) AS n") == [{"n": 0}]


def test_labels_reach_every_node_named_by_the_frame(g):
    quiet(g.add_nodes, people(), "Person", "id")
    quiet(g.add_nodes, people().iloc[:2], "Person", "id", conflict_handling="skip",
          labels=["Vip", "Known"])
    assert rows(g, "MATCH (n:Vip:Known) RETURN n.id AS id ORDER BY id") == [{"id": 1}, {"id": 2}]


def test_empty_labels_and_empty_frame(g):
    report = quiet(g.add_nodes, people().iloc[:0], "Person", "id", labels=[])
    assert counts(report) == {"operation": "add_nodes", "nodes_created": 0, "nodes_updated": 0,
                              "nodes_skipped": 0, "has_errors": False}


# ---- column roles ------------------------------------------------------------------------------

@pytest.mark.parametrize("column_types, message", [
    ({"lat": "location.lat"},
     "Incomplete location: both 'location.lat' and 'location.lon' must be specified."),
    ({"lat": "Point.Home.Lat"},
     "Incomplete point 'home': both 'point.home.lat' and 'point.home.lon' must be specified."),
    ({"lat": "point.home"},
     "Invalid spatial type 'point.home' for column 'lat'. Expected 'point.<name>.lat' or "
     "'point.<name>.lon'."),
    # A point name may not hold a dot: the third part must be exactly the side.
    ({"lat": "Point.a.b.lat"},
     "Invalid spatial type 'Point.a.b.lat' for column 'lat'. Expected 'point.<name>.lat' or "
     "'point.<name>.lon'."),
    ({"lat": "validFrom"},
     "Incomplete temporal config: both 'validFrom' and 'validTo' column types must be "
     "specified."),
])
def test_refused_column_roles_write_nothing(g, column_types, message):
    frame = pd.DataFrame({"id": [1], "lat": ["1.5"], "lon": ["2.5"]})
    with pytest.raises(ValueError) as info:
        g.add_nodes(frame, "Place", "id", column_types=column_types)
    assert str(info.value) == message
    assert rows(g, "MATCH (n) RETURN count(n) AS n") == [{"n": 0}]


def test_location_and_validity_columns_load_with_their_plain_types(g):
    frame = pd.DataFrame({"id": [1], "lat": ["52.5"], "lon": ["13.4"],
                          "start": ["2020-01-01"], "until": ["2021-06-30"]})
    quiet(g.add_nodes, frame, "Place", "id", column_types={
        "lat": "Location.Lat", "lon": "LOCATION.LON", "start": "ValidFrom", "until": "VALIDTO"})
    assert rows(g, "MATCH (n:Place) RETURN n.lat AS lat, n.lon AS lon, n.start AS s, "
                   "n.until AS e") == [
        {"lat": 52.5, "lon": 13.4, "s": dt.date(2020, 1, 1), "e": dt.date(2021, 6, 30)}]


# ---- time series -------------------------------------------------------------------------------

def readings():
    return pd.DataFrame({
        "id": [1, 1, 1, 2],
        "name": ["first", "second", "third", "other"],
        "year": [2021, 2020, 2020, 2020],
        "month": [1, 6, 6, 1],
        "day": [5, 1, 1, 1],
        "temp": [3.0, 1.0, 2.0, 9.5],
    })


def test_time_series_rows_group_by_id_and_sort_by_date(g):
    report = quiet(g.add_nodes, readings(), "Station", "id", timeseries={
        "time": {"year": "year", "month": "month", "day": "day"}, "channels": ["temp"]})
    assert report["nodes_created"] == 2
    # Properties come from each id's first row; the time and channel columns are not properties.
    assert rows(g, "MATCH (n:Station) RETURN n.id AS id, n.name AS name, n.temp AS temp, "
                   "n.year AS year ORDER BY id") == [
        {"id": 1, "name": "first", "temp": None, "year": None},
        {"id": 2, "name": "other", "temp": None, "year": None}]
    # Equal dates keep their frame order.
    assert rows(g, "MATCH (n:Station) RETURN n.id AS id, ts_series(n.temp) AS s ORDER BY id") == [
        {"id": 1, "s": [{"time": "2020-06-01", "value": 1.0}, {"time": "2020-06-01", "value": 2.0},
                        {"time": "2021-01-05", "value": 3.0}]},
        {"id": 2, "s": [{"time": "2020-01-01", "value": 9.5}]}]


def test_a_later_load_replaces_the_series_of_the_ids_it_names(g):
    spec = {"time": {"year": "year", "month": "month", "day": "day"}, "channels": ["temp"]}
    quiet(g.add_nodes, readings(), "Station", "id", timeseries=spec)
    again = pd.DataFrame({"id": [1], "name": ["x"], "year": [1999], "month": [1], "day": [1],
                          "temp": [0.5]})
    quiet(g.add_nodes, again, "Station", "id", timeseries=spec)
    assert rows(g, "MATCH (n:Station) RETURN n.id AS id, ts_count(n.temp) AS c, "
                   "ts_first(n.temp) AS f ORDER BY id") == [
        {"id": 1, "c": 1, "f": 0.5}, {"id": 2, "c": 1, "f": 9.5}]


@pytest.mark.parametrize("timeseries, message", [
    ({"channels": ["temp"]},
     "timeseries dict requires a 'time' key (column name or dict of year/month/day/hour/minute)"),
    ({"time": 5, "channels": ["temp"]},
     "timeseries 'time' must be a column name (str) or dict of "
     "{year/month/day/hour/minute: col_name}"),
    ({"time": "year"},
     "timeseries dict requires a 'channels' key (list of column names)"),
    ({"time": {"year": "year", "day": "day"}, "channels": ["temp"]},
     "timeseries time dict has 'day' but is missing a higher-level component"),
    ({"time": {"month": "month"}, "channels": ["temp"]},
     "timeseries time dict has 'month' but is missing a higher-level component"),
    ({"time": {}, "channels": ["temp"]}, "timeseries time dict must contain at least 'year'"),
    ({"time": "year", "channels": []}, "timeseries 'channels' must not be empty"),
    ({"time": "year", "channels": ["temp"], "resolution": "week"},
     "Unknown timeseries resolution 'week'. Expected: year, month, or day"),
])
def test_refused_timeseries_arguments_write_nothing(g, timeseries, message):
    with pytest.raises(ValueError) as info:
        g.add_nodes(readings(), "Station", "id", timeseries=timeseries)
    assert str(info.value) == message
    assert rows(g, "MATCH (n) RETURN count(n) AS n") == [{"n": 0}]


def test_bad_dates_fail_after_the_nodes_are_written(g):
    frame = readings().assign(month=[1, 2, 2, 1], day=[5, 30, 1, 1])
    with pytest.raises(tovlex.ArgumentError, match=r"^Invalid argument: Invalid date: 2020-2-30$"):
        g.add_nodes(frame, "Station", "id",
                    timeseries={"time": {"year": "year", "month": "month", "day": "day"},
                                "channels": ["temp"]})
    assert rows(g, "MATCH (n:Station) RETURN count(n) AS n") == [{"n": 2}]


def test_date_text_column_with_ids_turned_into_floats(g):
    # A missing id turns the column into floats; the whole ids still find their nodes.
    frame = pd.DataFrame({"id": [1.0, None, 2.0, 1.0], "when": ["2020-1", "2020-2", "2019", "2018"],
                          "v": [1, 2, 3, 4]})
    with pytest.warns(UserWarning, match="^add_nodes: 1 of 3 rows skipped"):
        g.add_nodes(frame, "S", "id", timeseries={"time": "when", "channels": ["v"]})
    assert rows(g, "MATCH (n:S) RETURN n.id AS id, ts_series(n.v) AS s ORDER BY id") == [
        {"id": 1, "s": [{"time": "2018-01-01", "value": 4.0}, {"time": "2020-01-01", "value": 1.0}]},
        {"id": 2, "s": [{"time": "2019-01-01", "value": 3.0}]}]
    with pytest.raises(tovlex.ArgumentError, match=r"^Invalid argument: Invalid .*'soon'"):
        g.add_nodes(frame.assign(when=["soon", "2019", "2019", "2019"]), "S", "id",
                    timeseries={"time": "when", "channels": ["v"]})


def test_series_without_a_matching_node_warn(g):
    # Every id is missing: the rows are skipped, and their one group ("nan") finds no node.
    frame = pd.DataFrame({"id": [np.nan, np.nan], "when": ["2020", "2021"], "v": [1.0, 2.0]})
    with pytest.warns(UserWarning) as record:
        g.add_nodes(frame, "S", "id", timeseries={"time": "when", "channels": ["v"]},
                    on_invalid="skip")
    assert [str(w.message) for w in record] == [
        "add_nodes: timeseries data found for 1 groups but no matching nodes were created"]


# ---- relationships from a frame ----------------------------------------------------------------

@pytest.fixture
def social(g):
    quiet(g.add_nodes, people(), "Person", "id")
    return g


def knows(src, dst, **props):
    return pd.DataFrame({"src": src, "dst": dst, **props})


def test_relationships_with_properties_and_a_missing_endpoint(social):
    frame = knows([1, 2, 3], [2, 3, 4], since=[2001, 2002, 2003])
    with pytest.warns(UserWarning) as record:
        report = social.add_relationships(frame, "KNOWS", "Person", "src", "Person", "dst")
    assert counts(report) == {"operation": "add_connections", "connections_created": 3,
                              "connections_updated": 0, "connections_skipped": 0,
                              "stubs_vivified": 1, "property_fields_tracked": 1,
                              "has_errors": False}
    assert [str(w.message) for w in record] == [
        "add_relationships('KNOWS'): 1 stub node(s) vivified for missing endpoints — call "
        "purge_provisional() to drop any left unpromoted."]
    assert rows(social, "MATCH (a:Person)-[r:KNOWS]->(b:Person) RETURN a.id AS a, b.id AS b, "
                        "r.since AS since, b._provisional AS stub ORDER BY a") == [
        {"a": 1, "b": 2, "since": 2001, "stub": None},
        {"a": 2, "b": 3, "since": 2002, "stub": None},
        {"a": 3, "b": 4, "since": 2003, "stub": True},
    ]


@pytest.mark.parametrize("n, m", [(200, 3000), (70000, 3000), (200, 40000)])
def test_many_rows_out_of_source_order_keep_their_own_properties(g, n, m):
    """Rows are written grouped by source, far from their frame order: every relationship must
    still carry its own row's cells (nulls stay absent), a repeated pair merges with the later
    row winning, and rows naming a missing node keep their cells too. With 70,000 nodes the
    sources span far more node slots than there are rows, which orders them another way; with
    40,000 rows the ids are resolved in several parts side by side."""
    quiet(g.add_nodes, pd.DataFrame({"id": np.arange(n, dtype=np.int64)}), "P", "id")
    rng = np.random.default_rng(7)
    if n == 200:
        src = rng.integers(0, n, m)
        dst = rng.integers(0, n, m)
    else:
        # Few distinct sources and targets over the whole range, so that pairs repeat.
        src = rng.choice(rng.integers(0, n, 300), m)
        dst = rng.choice(rng.integers(0, n, 20), m)
    dst[::97] = n + 5  # a missing endpoint: one stub node, rows resolved in the second pass
    src[::1009] = n + 50 + (np.arange(0, m, 1009) * 7919) % 31  # stubs named out of order
    weight = pd.array(rng.integers(0, 1000, m), dtype="Int64")
    weight[::7] = pd.NA
    label = pd.Series([f"r{i}" if i % 5 else None for i in range(m)], dtype=object)
    frame = pd.DataFrame({"s": src, "d": dst, "w": weight, "label": label})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_relationships(frame, "E", "P", "s", "P", "d")
    expected = {}
    for i in range(m):
        props = expected.setdefault((int(src[i]), int(dst[i])), {})
        if weight[i] is not pd.NA:
            props["w"] = int(weight[i])
        if label[i] is not None:
            props["label"] = label[i]
    got = {(r["a"], r["b"]): {k: v for k, v in (("w", r["w"]), ("label", r["label"]))
                              if v is not None}
           for r in rows(g, "MATCH (a:P)-[r:E]->(b:P) RETURN a.id AS a, b.id AS b, "
                            "r.w AS w, r.label AS label")}
    assert got == expected
    # The stubs are made in the order their ids first come up, sources before targets.
    firsts = list(dict.fromkeys(int(v) for v in src if v >= n)) + [n + 5]
    assert [r["id"] for r in rows(g, "MATCH (p:P) WHERE p._provisional RETURN p.id AS id")] == (
        firsts)


def test_title_columns_name_both_endpoints_and_are_not_properties(social):
    frame = knows([1], [9], sname=["Ann B."], dname=["Zed"], w=[1])
    with pytest.warns(UserWarning, match="1 stub node"):
        social.add_relationships(frame, "KNOWS", "Person", "src", "Person", "dst",
                                 source_title_field="sname", target_title_field="dname")
    assert rows(social, "MATCH (a)-[r:KNOWS]->(b) RETURN a.title AS a, b.title AS b, "
                        "r.w AS w, r.sname AS s") == [{"a": "Ann B.", "b": "Zed", "w": 1, "s": None}]


# Second load of 1->2 over since=1, w=1: the frame brings since=5 and a new property note.
@pytest.mark.parametrize("policy, expected", [
    ("update", {"since": 5, "w": 1, "note": "n"}),
    ("preserve", {"since": 1, "w": 1, "note": "n"}),
    ("sum", {"since": 6, "w": 1, "note": "n"}),
    ("replace", {"since": 5, "w": None, "note": "n"}),
    ("skip", {"since": 1, "w": 1, "note": None}),
])
def test_conflict_policies_on_existing_relationships(social, policy, expected):
    quiet(social.add_relationships, knows([1], [2], since=[1], w=[1]), "KNOWS", "Person", "src",
          "Person", "dst")
    quiet(social.add_relationships, knows([1], [2], since=[5], note=["n"]), "KNOWS", "Person",
          "src", "Person", "dst", conflict_handling=policy)
    assert rows(social, "MATCH (:Person {id: 1})-[r:KNOWS]->(:Person {id: 2}) "
                        "RETURN r.since AS since, r.w AS w, r.note AS note") == [expected]


@pytest.mark.parametrize("mode", ["warn", "skip"])
def test_null_endpoint_ids_are_skipped(social, mode):
    frame = knows([1.0, np.nan, 2.0, np.nan, np.nan, 1.0, 2.0, 3.0, 3.0, 2.0],
                  [2, 3, 3, 1, 1, 3, 1, 1, 2, 2])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = social.add_relationships(frame, "KNOWS", "Person", "src", "Person", "dst",
                                          on_invalid=mode)
    assert report["connections_skipped"] == 3 and report["has_errors"] is True
    assert len(report["errors"]) == 1
    messages = [str(w.message) for w in caught if w.category is UserWarning]
    expected = f"add_relationships('KNOWS'): 3 of 10 rows skipped. {report['errors'][0]}"
    assert messages == ([expected] if mode == "warn" else [])


def test_null_endpoint_in_error_mode_writes_nothing(social):
    frame = knows([1, 2], [np.nan, 3.0])
    with pytest.raises(tovlex.ArgumentError, match=(
            r"^add_relationships: 1 of 2 rows cannot be loaded — row 0 has " + re.escape(NAN) +
            r" in ID column 'dst'\. Nothing was written")):
        social.add_relationships(frame, "KNOWS", "Person", "src", "Person", "dst",
                                 on_invalid="error")
    assert rows(social, "MATCH ()-[r]->() RETURN count(r) AS n") == [{"n": 0}]


def test_validity_columns_of_relationships(social):
    frame = knows([1], [2], start=["2020-01-01"], until=["2020-12-31"])
    quiet(social.add_relationships, frame, "KNOWS", "Person", "src", "Person", "dst",
          column_types={"start": "ValidFrom", "until": "VALIDTO"})
    assert rows(social, "MATCH ()-[r:KNOWS]->() RETURN r.start AS s, r.until AS e") == [
        {"s": dt.date(2020, 1, 1), "e": dt.date(2020, 12, 31)}]
    with pytest.raises(ValueError, match="^Incomplete temporal config"):
        social.add_relationships(frame, "KNOWS", "Person", "src", "Person", "dst",
                                 column_types={"start": "validFrom"})


Q = "MATCH (a:Person), (b:Person) WHERE b.id = a.id + 1 RETURN a.id AS src, b.id AS dst"


@pytest.mark.parametrize("kwargs, message", [
    ({"data": None}, "Must specify either 'data' (DataFrame) or 'query' (Cypher query string)."),
    ({"query": Q, "extra_properties": {"w": 1}},
     "Cannot specify both 'data' and 'query'. Use one or the other."),
    ({"extra_properties": {"w": 1}},
     "extra_properties is only supported with query mode, not data mode."),
    ({"data": None, "query": Q, "columns": ["x"], "column_types": {"x": "int"}},
     "'columns' is only supported with data mode, not query mode."),
    ({"data": None, "query": Q, "skip_columns": ["x"]},
     "'skip_columns' is only supported with data mode, not query mode."),
    ({"data": None, "query": Q, "column_types": {"x": "int"}},
     "'column_types' is only supported with data mode, not query mode."),
    ({"data": None, "query": "MATCH (a:Person) SET a.x = 1 RETURN a.id AS src, a.id AS dst"},
     "The 'query' parameter must be read-only (for example MATCH...RETURN); mutation clauses are "
     "not allowed here."),
])
def test_mode_arguments(social, kwargs, message):
    kwargs = dict(kwargs)
    kwargs.setdefault("data", knows([1], [2]))
    with pytest.raises(ValueError) as info:
        social.add_relationships(kwargs.pop("data"), "KNOWS", "Person", "src", "Person", "dst",
                                 **kwargs)
    assert str(info.value) == message
    assert rows(social, "MATCH ()-[r]->() RETURN count(r) AS n") == [{"n": 0}]
    assert rows(social, "MATCH (n:Person) WHERE n.x IS NOT NULL RETURN count(n) AS n") == [{"n": 0}]


def test_on_invalid_is_checked_before_the_mode(social):
    with pytest.raises(tovlex.ArgumentError, match="^on_invalid must be"):
        social.add_relationships(None, "KNOWS", "Person", "src", "Person", "dst",
                                 on_invalid="WARN")


# ---- relationships from a query ----------------------------------------------------------------

def test_relationships_from_a_query_with_extra_properties(social):
    report = quiet(social.add_relationships, None, "NEXT", "Person", "src", "Person", "dst",
                   query=Q, extra_properties={"origin": "query", "weight": 0.5})
    assert counts(report) == {"operation": "add_connections", "connections_created": 2,
                              "connections_updated": 0, "connections_skipped": 0,
                              "stubs_vivified": 0, "property_fields_tracked": 2,
                              "has_errors": False}
    assert rows(social, "MATCH (a)-[r:NEXT]->(b) RETURN a.id AS a, b.id AS b, r.origin AS o, "
                        "r.weight AS w ORDER BY a") == [
        {"a": 1, "b": 2, "o": "query", "w": 0.5}, {"a": 2, "b": 3, "o": "query", "w": 0.5}]


def test_query_returning_no_rows(social):
    report = quiet(social.add_relationships, None, "NEXT", "Person", "src", "Person", "dst",
                   query="MATCH (a:Person) WHERE a.id > 10 RETURN a.id AS src, a.id AS dst")
    assert counts(report) == {"operation": "add_connections", "connections_created": 0,
                              "connections_updated": 0, "connections_skipped": 0,
                              "stubs_vivified": 0, "property_fields_tracked": 0,
                              "has_errors": False}


@pytest.mark.parametrize("query, extra, error, pattern", [
    ("MATCH (a:Person RETURN a", None, tovlex.ArgumentError,
     r"^Invalid argument: Cypher syntax error in query: "),
    ("MATCH (a:Person) RETURN a.id AS source, a.id AS dst", None, tovlex.ArgumentError,
     r"^Invalid argument: Source ID column 'src' not found in DataFrame\. "
     r"Available columns: \[source, dst\]"),
    (Q, {"weight": None}, tovlex.ArgumentError,
     r"^Invalid argument: Failed to add extra_property 'weight': Cannot add a constant column "
     r"with Null value$"),
    (Q, {"src": 1}, tovlex.ArgumentError,
     r"^Invalid argument: Failed to add extra_property 'src': Column src already exists$"),
    ("RETURN 1 / 0 AS src, 1 AS dst", None, tovlex.CypherExecutionError,
     r"^Cypher execution error: Cypher execution error in relationship query: "),
])
def test_refused_queries_write_nothing(social, query, extra, error, pattern):
    with pytest.raises(error, match=pattern):
        social.add_relationships(None, "NEXT", "Person", "src", "Person", "dst", query=query,
                                 extra_properties=extra)
    assert rows(social, "MATCH ()-[r]->() RETURN count(r) AS n") == [{"n": 0}]


# ---- replacing relationships -------------------------------------------------------------------

def edges(g, rel="KNOWS"):
    return [(r["a"], r["b"], r["w"]) for r in rows(
        g, f"MATCH (a)-[r:{rel}]->(b) RETURN a.id AS a, b.id AS b, r.w AS w ORDER BY a, b")]


@pytest.mark.parametrize("name", ["replace_relationships", "replace_connections"])
def test_replace_swaps_the_named_sources_relationships_of_the_type(social, name):
    quiet(social.add_relationships, knows([1, 1, 2, 3], [2, 3, 3, 1], w=[1, 2, 3, 4]), "KNOWS",
          "Person", "src", "Person", "dst")
    quiet(social.add_relationships, knows([1], [3], w=[9]), "LIKES", "Person", "src", "Person",
          "dst")
    report = quiet(getattr(social, name), knows([1, 2], [1, 3], w=[5, 6]), "KNOWS", "Person",
                   "src", "Person", "dst")
    assert counts(report)["operation"] == "add_connections"
    assert report["connections_created"] == 2 and report["connections_updated"] == 0
    # Sources 1 and 2 now have exactly the input's KNOWS; source 3 and the LIKES type keep theirs.
    assert edges(social) == [(1, 1, 5), (2, 3, 6), (3, 1, 4)]
    assert edges(social, "LIKES") == [(1, 3, 9)]
    assert social.last_report()["connections_created"] == 2


def test_replace_from_a_query_and_the_add_spelling(social):
    quiet(social.add_connections, knows([1, 2], [2, 3], w=[1, 2]), "KNOWS", "Person", "src",
          "Person", "dst")
    assert edges(social) == [(1, 2, 1), (2, 3, 2)]
    quiet(social.replace_relationships, None, "KNOWS", "Person", "src", "Person", "dst",
          query="MATCH (a:Person {id: 2}) RETURN a.id AS src, 1 AS dst, 7 AS w")
    assert edges(social) == [(1, 2, 1), (2, 1, 7)]


def test_a_refused_replace_keeps_the_relationships(social):
    quiet(social.add_relationships, knows([1], [2], w=[1]), "KNOWS", "Person", "src", "Person",
          "dst")
    with pytest.raises(tovlex.ArgumentError, match="Unknown conflict handling mode: 'bogus'"):
        social.replace_relationships(knows([1], [3], w=[2]), "KNOWS", "Person", "src", "Person",
                                     "dst", conflict_handling="bogus")
    assert edges(social) == [(1, 2, 1)]
