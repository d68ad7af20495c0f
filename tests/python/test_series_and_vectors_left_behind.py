"""The roads that copy some of a graph into another form without its time series and vector
stores (export_csv, to_subgraph, save_subset) name each series and store they leave behind."""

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
    assert len(series) == 1, messages
    assert series[0].startswith(f"{road}: the time series of 2 'Station' node(s) (channels rain, "
                                f"wind) are not carried over; ")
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
    # Should a copy carry them one day, its warning must go with it.
    g = graph("memory", tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sub = g.select("Station").to_subgraph()
        back = tovlex.from_blueprint(str(tmp_path / "out" / "blueprint.json")) \
            if g.export_csv(str(tmp_path / "out")) else None
    assert g.timeseries(1) is not None
    assert sub.timeseries(1) is None and back.timeseries(1) is None


def test_nothing_is_said_of_a_graph_without_series_or_vectors(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    for road in ROADS:
        assert [m for m in said(lambda: ROADS[road](g.select("P") if road != "export_csv" else g,
                                                  tmp_path))
                if "carried over" in m] == []
