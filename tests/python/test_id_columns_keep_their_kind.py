"""An id column of a loaded frame names its nodes by the values it holds: Booleans stay Booleans
and dates stay dates (neither is read as a number), while whole numbers in 0..4294967295 keep
becoming unique ids. The nodes are then found by their ids in Cypher, relationships keyed by the
same values join them, and the ids keep their kind through save/load and export_csv +
from_blueprint, on memory, mapped and disk graphs."""

import datetime as dt
import warnings

import numpy as np
import pandas as pd
import pytest

import tovlex

from export_round_trips import STORAGES, export, new_graph, reload

D1, D2 = dt.date(2024, 3, 5), dt.date(2024, 3, 6)
T1, T2 = dt.datetime(2024, 3, 5, 10, 30), dt.datetime(2024, 3, 6)

# name: (id column, the ids as stored, a Cypher literal naming the second node)
CASES = {
    "numpy bool": (pd.Series(np.array([False, True])), [False, True], "true"),
    "pandas boolean": (pd.Series([False, True], dtype="boolean"), [False, True], "true"),
    "object of bools": (pd.Series([False, True], dtype=object), [False, True], "true"),
    "datetime64 at midnight": (pd.Series(pd.to_datetime([D1, D2])), [D1, D2],
                               "date('2024-03-06')"),
    "datetime64 with a time": (pd.Series(pd.to_datetime([T1, T2])), [T1, T2],
                               "localdatetime('2024-03-06T00:00')"),
    # What must not change: numbers still become unique ids, texts stay texts.
    "int64": (pd.Series([0, 1]), [0, 1], "1"),
    "whole floats": (pd.Series([0.0, 1.0]), [0, 1], "1"),
    "negative int64": (pd.Series([-1, 1]), [-1, 1], "1"),
    "text": (pd.Series(["0", "1"]), ["0", "1"], "'1'"),
}


def caught(call):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in seen]


def typed(values):
    return [(type(v).__name__, v) for v in values]


def ids(g, label):
    """The ids of `label` in row order with their kinds."""
    rows = g.cypher(f"MATCH (n:{label}) RETURN n.id AS id ORDER BY n.x")
    return [(type(r["id"]).__name__, r["id"]) for r in rows]


def loaded(tmp_path, storage, column):
    """A graph with nodes N (ids from `column`, x = row, the extra label L) and M (ids 10, 11),
    and relationships R from each N to an M keyed by the same id column."""
    g = new_graph(tmp_path, storage, "g")
    n = pd.DataFrame({"id": column, "x": range(len(column))})
    _, said = caught(lambda: g.add_nodes(n, "N", "id", labels=["L"]))
    assert said == []
    g.add_nodes(pd.DataFrame({"id": [10, 11], "x": [0, 1]}), "M", "id")
    r = pd.DataFrame({"s": column, "t": [10, 11]})
    _, said = caught(lambda: g.add_relationships(r, "R", "N", "s", "M", "t"))
    assert said == []
    return g


def joined(g):
    rows = g.cypher("MATCH (a:N)-[:R]->(b:M) RETURN a.x AS a, b.id AS b ORDER BY a")
    return [(r["a"], r["b"]) for r in rows]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", CASES)
def test_an_id_column_names_its_nodes_by_its_own_values(case, storage, tmp_path):
    column, want, second = CASES[case]
    g = loaded(tmp_path, storage, column)
    assert ids(g, "N") == typed(want)
    found = g.cypher(f"MATCH (n:N {{id: {second}}}) RETURN n.x AS x")
    assert [r["x"] for r in found] == [1]
    assert joined(g) == [(0, 10), (1, 11)]
    # The extra label reaches the nodes by their ids too.
    assert g.cypher("MATCH (n:N:L) RETURN count(n) AS c")[0]["c"] == 2


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", [c for c in CASES if not c.startswith(("int", "neg", "text"))])
def test_the_ids_keep_their_kind_through_save_and_export(case, storage, tmp_path):
    column, want, _ = CASES[case]
    g = loaded(tmp_path, storage, column)
    if storage == "disk":
        g.save(str(tmp_path / "g"))
        again = tovlex.load(str(tmp_path / "g"))
    else:
        g.save(str(tmp_path / "g.tvx"))
        again = tovlex.load(str(tmp_path / "g.tvx"))
    assert ids(again, "N") == typed(want)
    assert joined(again) == [(0, 10), (1, 11)]

    _, said = export(g, tmp_path / "out")
    assert said == []
    back, said = reload(tmp_path, storage, tmp_path / "out")
    assert said == []
    assert ids(back, "N") == typed(want)
    assert joined(back) == [(0, 10), (1, 11)]


@pytest.mark.parametrize("storage", STORAGES)
def test_a_frame_of_boolean_ids_updates_the_nodes_cypher_made(storage, tmp_path):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (:N {id: true, x: 0}), (:N {id: false, x: 1})")
    frame = pd.DataFrame({"id": [True], "x": [5]})
    _, said = caught(lambda: g.add_nodes(frame, "N", "id"))
    assert said == []
    rows = g.cypher("MATCH (n:N) RETURN n.id AS id, n.x AS x ORDER BY x")
    assert [(r["id"], r["x"]) for r in rows] == [(False, 1), (True, 5)]


def test_a_missing_boolean_id_skips_only_its_row():
    g = tovlex.KnowledgeGraph()
    frame = pd.DataFrame({"id": pd.Series([True, None, False], dtype="boolean"), "x": [0, 1, 2]})
    _, said = caught(lambda: g.add_nodes(frame, "N", "id"))
    assert len(said) == 1 and "1 of 3 rows skipped" in said[0]
    assert ids(g, "N") == typed([True, False])


def test_the_bulk_loaders_keep_boolean_ids():
    g = tovlex.KnowledgeGraph()
    g.add_nodes_bulk([{"node_type": "N", "unique_id_field": "id", "node_title_field": "id",
                       "data": pd.DataFrame({"id": [False, True], "x": [0, 1]})}])
    g.add_nodes(pd.DataFrame({"id": [10, 11], "x": [0, 1]}), "M", "id")
    assert ids(g, "N") == typed([False, True])
    edges = pd.DataFrame({"source_id": [False, True], "target_id": [10, 11]})
    g.add_connections_bulk([{"source_type": "N", "target_type": "M",
                             "connection_name": "R", "data": edges}])
    assert joined(g) == [(0, 10), (1, 11)]


@pytest.mark.parametrize("column", [[[1, 2], [3]], [{"a": 1}, {"b": 2}]], ids=["lists", "maps"])
def test_a_column_of_lists_or_maps_names_no_node(column):
    g = tovlex.KnowledgeGraph()
    _, said = caught(lambda: g.add_nodes(pd.DataFrame({"id": column, "x": [0, 1]}), "N", "id"))
    assert any("could not be read as a unique id" in w for w in said)
    assert any("2 of 2 rows skipped" in w for w in said)
    assert ids(g, "N") == []


@pytest.mark.parametrize("case", [c for c in CASES if not c.startswith(("neg", "text"))])
def test_vectors_and_time_series_reach_the_nodes_their_ids_name(case):
    column, want, _ = CASES[case]
    g = tovlex.KnowledgeGraph()
    vectors = pd.DataFrame({"id": column, "x": [0, 1], "vec": [[1.0, 0.0], [0.0, 1.0]]})
    g.add_nodes(vectors, "V", "id", column_types={"vec": "embedding"})
    assert list(g.node_embeddings("V", "vec").values()) == [[1.0, 0.0], [0.0, 1.0]]
    # Two readings for the second id, one for the first.
    readings = pd.DataFrame({"id": column.iloc[[1, 0, 1]].reset_index(drop=True),
                             "x": [1, 0, 1], "year": [2021, 2020, 2020],
                             "temp": [2.0, 3.0, 1.0]})
    _, said = caught(lambda: g.add_nodes(readings, "S", "id", timeseries={
        "time": {"year": "year"}, "channels": ["temp"]}))
    assert said == []
    assert ids(g, "S") == typed(want)
    series = g.cypher("MATCH (n:S) RETURN ts_series(n.temp) AS s ORDER BY n.x")
    assert [[p["value"] for p in r["s"]] for r in series] == [[3.0], [1.0, 2.0]]


@pytest.mark.parametrize("case", ["numpy bool", "pandas boolean", "datetime64 at midnight",
                                  "datetime64 with a time"])
@pytest.mark.parametrize("where", ["w.tvx", "d"], ids=["log replay", "disk reopen"])
def test_the_ids_come_back_when_the_graph_is_reopened(case, where, tmp_path):
    column, want, second = CASES[case]
    path = str(tmp_path / where)
    kw = {"storage": "disk"} if where == "d" else {}
    g = tovlex.open(path, **kw)
    g.add_nodes(pd.DataFrame({"id": column, "x": [0, 1]}), "N", "id")
    g.close()
    again = tovlex.open(path, **kw)
    assert ids(again, "N") == typed(want)
    assert [r["x"] for r in again.cypher(f"MATCH (n:N {{id: {second}}}) RETURN n.x AS x")] == [1]
    again.close()
