"""The handle's operation report history: last_report, report_history and operation_index as
the bulk loaders fill them, the bound of ten, failed calls and independent copies."""

import copy
import re
import warnings

import pytest

import tovlex

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

NODE_KEYS = ["operation", "timestamp", "nodes_created", "nodes_updated", "nodes_skipped",
             "processing_time_ms", "has_errors"]
EDGE_KEYS = ["operation", "timestamp", "connections_created", "connections_skipped",
             "property_fields_tracked", "processing_time_ms", "has_errors"]
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$")


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


def nodes(ids, **props):
    return pd.DataFrame({"id": pd.Series(ids, dtype="int64"), **props})


def state(g):
    return g.last_report(), g.report_history(), g.operation_index()


@pytest.fixture
def g():
    return tovlex.KnowledgeGraph()


@pytest.fixture
def people(g):
    quiet(g.add_nodes, nodes([1, 2, 3], name=["Ann", "Bob", "Cid"]), "Person", "id")
    return g


def test_a_new_graph_has_no_reports(g):
    assert state(g) == ({}, [], 0)
    # Each call builds a new object: changing one answer leaves the next one as it was.
    g.last_report()["x"] = 1
    g.report_history().append({})
    assert state(g) == ({}, [], 0)


def test_a_node_load_is_recorded_as_it_was_reported(g):
    report = quiet(g.add_nodes, nodes([1, 2], name=["a", "b"]), "T", "id")
    last = g.last_report()
    assert list(last) == NODE_KEYS
    assert last == report
    assert TIMESTAMP.match(last["timestamp"]), last["timestamp"]
    assert isinstance(last["processing_time_ms"], float)
    assert g.report_history() == [last]
    assert g.operation_index() == 1


def test_a_load_with_errors_keeps_them_before_has_errors(g):
    frame = pd.DataFrame({"id": [1.0, np.nan, 3.0, np.nan], "v": [1, 2, 3, 4]})
    report = quiet(g.add_nodes, frame, "T", "id", on_invalid="skip")
    last = g.last_report()
    assert list(last) == NODE_KEYS[:-1] + ["errors", "has_errors"]
    assert last == report
    assert (last["nodes_created"], last["nodes_skipped"], last["has_errors"]) == (2, 2, True)
    assert len(last["errors"]) == 1 and all(isinstance(e, str) for e in last["errors"])


@pytest.mark.parametrize("kwargs", [
    {},
    {"query": "MATCH (a:Person) WHERE a.id < 3 RETURN a.id AS src, a.id + 1 AS dst"},
], ids=["frame", "query"])
def test_a_relationship_load_is_recorded_with_its_connection_counts(people, kwargs):
    frame = None if kwargs else pd.DataFrame({"src": [1, 2], "dst": [2, 3], "w": [0.5, 1.5]})
    report = quiet(people.add_relationships, frame, "KNOWS", "Person", "src", "Person", "dst",
                   **kwargs)
    last = people.last_report()
    assert list(last) == EDGE_KEYS
    assert last == {k: report[k] for k in EDGE_KEYS}
    assert (last["operation"], last["connections_created"]) == ("add_connections", 2)
    assert people.operation_index() == 2
    assert [r["operation"] for r in people.report_history()] == ["add_nodes", "add_connections"]


def test_skipped_relationship_rows_are_listed_as_errors(people):
    frame = pd.DataFrame({"src": [1.0, np.nan], "dst": [2.0, 3.0]})
    report = quiet(people.add_relationships, frame, "KNOWS", "Person", "src", "Person", "dst",
                   on_invalid="skip")
    last = people.last_report()
    assert last["connections_skipped"] == report["connections_skipped"] == 1
    assert last["errors"] == report["errors"] and last["has_errors"] is True
    assert list(last)[-2:] == ["errors", "has_errors"]


def test_the_history_keeps_the_ten_newest_and_the_index_keeps_counting(g):
    for k in range(1, 13):
        start = k * 100
        quiet(g.add_nodes, nodes(list(range(start, start + k))), "T", "id")
        assert g.operation_index() == k
        assert len(g.report_history()) == min(k, 10)
    history = g.report_history()
    assert [r["nodes_created"] for r in history] == list(range(3, 13))
    assert history[-1] == g.last_report()


def test_a_reload_that_updates_is_a_new_entry(g):
    quiet(g.add_nodes, nodes([1, 2], v=[1, 2]), "T", "id")
    quiet(g.add_nodes, nodes([1, 2], v=[3, 4]), "T", "id")
    first, second = g.report_history()
    assert (first["nodes_created"], first["nodes_updated"]) == (2, 0)
    assert (second["nodes_created"], second["nodes_updated"]) == (0, 2)


FAILED_LOADS = {
    "missing id column": (
        lambda g: g.add_nodes(nodes([9]), "T", "nope"), ValueError),
    "unknown conflict policy": (
        lambda g: g.add_nodes(nodes([9]), "T", "id", conflict_handling="bogus"),
        tovlex.ArgumentError),
    "error mode with a null id": (
        lambda g: g.add_nodes(pd.DataFrame({"id": [1.0, np.nan]}), "T", "id",
                              on_invalid="error"), tovlex.ArgumentError),
    # The nodes are written before the series date fails; the call still did not complete.
    "bad date after the write": (
        lambda g: g.add_nodes(
            pd.DataFrame({"id": [7, 7], "year": [2020, 2020], "month": [2, 2], "day": [30, 1],
                          "temp": [1.0, 2.0]}),
            "Station", "id",
            timeseries={"time": {"year": "year", "month": "month", "day": "day"},
                        "channels": ["temp"]}), tovlex.ArgumentError),
    "relationships with data and query": (
        lambda g: g.add_relationships(pd.DataFrame({"src": [1], "dst": [2]}), "K", "Person",
                                      "src", "Person", "dst", query="RETURN 1 AS src, 2 AS dst"),
        ValueError),
    "relationships with a missing column": (
        lambda g: g.add_relationships(pd.DataFrame({"a": [1], "dst": [2]}), "K", "Person",
                                      "src", "Person", "dst"), ValueError),
    "relationship query that fails": (
        lambda g: g.add_relationships(None, "K", "Person", "src", "Person", "dst",
                                      query="RETURN 1 / 0 AS src, 1 AS dst"),
        tovlex.CypherExecutionError),
}


@pytest.mark.parametrize("name", list(FAILED_LOADS))
def test_a_failed_load_leaves_the_history_unchanged(people, name):
    call, error = FAILED_LOADS[name]
    before = state(people)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error):
            call(people)
    assert state(people) == before


@pytest.mark.parametrize("make_copy", [
    lambda g: g.copy(), copy.copy, copy.deepcopy,
], ids=["copy", "copy.copy", "copy.deepcopy"])
def test_an_independent_copy_starts_without_reports(people, make_copy):
    before = state(people)
    twin = make_copy(people)
    assert state(twin) == ({}, [], 0)
    quiet(twin.add_nodes, nodes([50]), "T", "id")
    assert twin.operation_index() == 1
    assert [r["nodes_created"] for r in twin.report_history()] == [1]
    # The source's history is its own, before and after the copy writes.
    assert state(people) == before
