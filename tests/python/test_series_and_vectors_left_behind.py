"""The roads that copy some of a graph into another form name each time series and vector store
they leave behind (export_csv its vector stores; to_subgraph and save_subset both), and the CSV
tree carries the time series back to from_blueprint."""

import re
import warnings

import pandas as pd
import pytest

import tovlex


def graph(storage, tmp_path):
    g = (tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "d")) if storage == "disk"
         else tovlex.KnowledgeGraph())
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["osl", "ber", "sto"]}), "Station", "id",
                "name")
    g.add_nodes(pd.DataFrame({"id": [10, 11], "body": ["a", "b"]}), "Doc", "id")
    g.add_timeseries("Station", data=pd.DataFrame({"s": [1, 1, 2], "date": ["2024-01-01",
                                                                           "2024-01-02",
                                                                           "2024-01-01"],
                                                   "rain": [1.0, 2.0, 3.0], "wind": [4, 5, 6]}),
                     fk="s", time_key=["date"], channels=["rain", "wind"])
    g.set_node_embeddings("Doc", "body", {10: [1.0, 0.0], 11: [0.0, 1.0]})
    return g


def said(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in caught]


ROADS = {
    "export_csv": lambda g, tmp_path: g.export_csv(str(tmp_path / "out")),
    "to_subgraph": lambda g, tmp_path: g.select("Station").to_subgraph(),
    "save_subset": lambda g, tmp_path: g.select("Station").save_subset(str(tmp_path / "s.tvx")),
}


@pytest.mark.parametrize("storage", ["memory", "disk"])
@pytest.mark.parametrize("road", ROADS)
def test_series_and_stores_left_behind_are_named(tmp_path, storage, road):
    g = graph(storage, tmp_path)
    messages = said(lambda: ROADS[road](g, tmp_path))
    series = [m for m in messages if "time series" in m]
    if road == "export_csv":
        assert series == [], messages
    else:
        assert len(series) == 1, messages
        assert series[0].startswith(f"{road}: the time series of 2 'Station' node(s) (channels "
                                    f"rain, wind) are not carried over; ")
    stores = [m for m in messages if "vector store" in m]
    if road == "export_csv":
        # The whole graph: the Doc vectors stay behind too.
        assert len(stores) == 1 and re.match(
            r"export_csv: the 2 vector\(s\) of the node vector store 'Doc.body' are not carried "
            r"over; save\(\) to a \.tvx file keeps them", stores[0])
    else:
        # Only what the selection takes is named.
        assert stores == []


def test_the_warning_tells_the_truth_of_the_copy(tmp_path):
    # Should a subgraph carry them one day, its warning must go with it.
    g = graph("memory", tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sub = g.select("Station").to_subgraph()
    assert g.timeseries(1) is not None and sub.timeseries(1) is None


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_the_csv_tree_brings_the_time_series_back(tmp_path, storage):
    g = graph("disk" if storage == "disk" else "memory", tmp_path)
    if storage == "mapped":
        g = tovlex.KnowledgeGraph(storage="mapped")
        g.add_nodes(pd.DataFrame({"id": ["a", "b"], "name": ["osl", "ber"]}), "Station", "id",
                    "name")
        g.add_timeseries("Station", data=pd.DataFrame({"s": ["a", "a"], "year": [2020, 2021],
                                                       "v": [1.5, float("nan")]}),
                         fk="s", time_key=["year"], channels={"rain": "v"},
                         units={"rain": "mm"})
    g.export_csv(str(tmp_path / "out"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        back = tovlex.from_blueprint(str(tmp_path / "out" / "blueprint.json"))
    nodes = ["a", "b"] if storage == "mapped" else [1, 2, 3]
    def plain(series):  # NaN, a missing value, compares equal to itself here
        return repr(series)

    for node in nodes:
        assert plain(back.timeseries(node)) == plain(g.timeseries(node)), node
    assert back.timeseries_config("Station") == g.timeseries_config("Station")
    assert back.cypher("MATCH (n:Station) RETURN count(n) AS c")[0]["c"] == len(nodes)
    assert sorted(back.cypher("MATCH (n:Station) RETURN keys(n) AS k")[0]["k"]) == \
        sorted(g.cypher("MATCH (n:Station) RETURN keys(n) AS k")[0]["k"])


def test_nothing_is_said_of_a_graph_without_series_or_vectors(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    for road in ROADS:
        assert [m for m in said(lambda: ROADS[road](g.select("P") if road != "export_csv" else g,
                                                  tmp_path))
                if "carried over" in m] == []


@pytest.mark.parametrize("name, holder, call", [
    ("GraphML", "a GraphML document", lambda s, d: s.export(str(d / "g.graphml"))),
    ("GEXF", "a GEXF document", lambda s, d: s.export(str(d / "g.gexf"))),
    ("SQL script", "a SQL script document",
     lambda s, d: s.export(str(d / "g.sql"), format="sqlite")),
    ("D3 JSON", "a D3 JSON document", lambda s, d: s.export(str(d / "g.json"))),
    ("CSV", "a CSV node or edge list", lambda s, d: s.export(str(d / "g.csv"), format="csv")),
])
def test_a_document_export_of_a_selection_counts_the_vectors_it_covers(tmp_path, name, holder,
                                                                       call):
    # A relationship's vector belongs to the export when both its endpoints are exported.
    g = tovlex.KnowledgeGraph()
    g.cypher('CREATE (:A {id: 1})-[:R {t: "x"}]->(:A {id: 2}), '
             '(:B {id: 3})-[:R {t: "y"}]->(:B {id: 4})')
    g.set_relationship_embeddings("R", "t", {("A", 1, "A", 2): [1.0, 0.0],
                                             ("B", 3, "B", 4): [0.0, 1.0]})
    for selection, count in ((g.select("A"), 1), (g, 2)):
        vectors = [m for m in said(lambda: call(selection, tmp_path)) if "vector" in m]
        assert vectors == [f"{name}: the {count} vector(s) of relationship type 'R' embedded "
                           f"from `t` are not written: {holder} holds no vectors; save "
                           "the graph as a .tvx file to keep them"], vectors
