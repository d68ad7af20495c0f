"""Change capture reports only what reached the graph: a handle derived from a capturing graph
(a fluent chain, a set operation, a transaction begun on one) shares its change stream and
refuses writes that would land in its own copy of the data alone."""

import pandas as pd
import pytest

import tovlex

SHARED_STREAM = ("A derived graph cannot publish writes while sharing the source graph's "
                 "change-data capture stream. Write through the source graph, or use copy() for "
                 "independent data and an independent change stream.")


def capturing(storage):
    g = tovlex.KnowledgeGraph() if storage == "memory" else tovlex.KnowledgeGraph(storage=storage)
    g.cypher("CALL db.cdc.enable()")
    g.cypher("CREATE (a:P {id: 1, v: 2})-[:R]->(b:P {id: 2, v: 3}), (:Q {id: 9, v: 1})")
    return g


def log(g):
    return g.cypher("CALL db.cdc.query()").to_list()


def in_transaction(handle):
    tx = handle.begin()
    tx.cypher("CREATE (:Ghost {id: 1})")
    tx.commit()


DERIVED_WRITES = {
    "cypher CREATE": lambda g: g.select("P").cypher("CREATE (:Ghost {id: 1})"),
    "cypher SET": lambda g: g.select("P").cypher("MATCH (p:P) SET p.x = 99"),
    "update": lambda g: g.select("P").update({"x": 99}),
    "calculate store_as": lambda g: g.select("P").calculate("v * 2", store_as="x"),
    "count store_as": lambda g: g.select("P").count(store_as="x"),
    "unique_values store_as":
        lambda g: g.select("P").traverse("R").unique_values("v", store_as="x"),
    "add_nodes": lambda g: g.select("P").add_nodes(pd.DataFrame({"id": [7]}), "Ghost", "id"),
    "set_skill": lambda g: g.select("P").set_skill("ghost", "a skill", "body"),
    "where": lambda g: g.select("P").where({"id": 1}).update({"x": 99}),
    "traverse": lambda g: g.select("P").traverse("R").update({"x": 99}),
    "union": lambda g: g.select("P").union(g.select("Q")).update({"x": 99}),
    "transaction on select()": lambda g: in_transaction(g.select("P")),
    "transaction on where()": lambda g: in_transaction(g.select("P").where({"id": 2})),
}


@pytest.mark.parametrize("write", DERIVED_WRITES.values(), ids=DERIVED_WRITES.keys())
def test_a_derived_handle_refuses_writes_and_the_log_stays_true(write):
    g = capturing("memory")
    before_log = log(g)
    before_graph = g.cypher("MATCH (n) RETURN labels(n) AS l, properties(n) AS p").to_list()
    with pytest.raises(tovlex.ArgumentError) as info:
        write(g)
    assert SHARED_STREAM in str(info.value)
    assert log(g) == before_log
    assert g.cypher("MATCH (n) RETURN labels(n) AS l, properties(n) AS p").to_list() == before_graph
    assert g.list_skills() == []


def test_derived_handles_still_read_and_copies_write_freely():
    g = capturing("memory")
    view = g.select("P")
    assert view.cypher("MATCH (p:P) RETURN count(p) AS c").scalar() == 2
    assert sorted(view.calculate("v * 2").values()) == [4, 6]
    tx = view.begin()
    assert tx.cypher("MATCH (p:P) RETURN count(p) AS c").scalar() == 2
    tx.commit()  # nothing written: nothing refused
    # A copy has data of its own, outside the source's stream.
    copy = view.copy()
    copy.cypher("CREATE (:Own {id: 1})")
    assert "Own" not in [r["nodeType"] for r in log(g)]
    # The source goes on writing and publishing.
    g.cypher("CREATE (:T {id: 5})")
    assert log(g)[-1]["nodeType"] == "T"


def replay(events):
    """The graph the change log describes: nodes by (type, id), relationships by their ends."""
    nodes, relationships = {}, {}
    for e in events:
        if e["elementType"] == "node":
            key = (e["nodeType"], e["nodeId"])
            table = nodes
        else:
            key = (e["relationshipType"], e["srcType"], e["srcId"], e["tgtType"], e["tgtId"])
            table = relationships
        if e["operation"] == "delete":
            del table[key]
        else:
            table[key] = e["state"]["after"]["properties"]
    return nodes, relationships


def graph_state(g):
    hidden = {"id", "title", "type"}
    nodes = {(r["t"], r["id"]): {k: v for k, v in r["p"].items() if k not in hidden}
             for r in g.cypher("MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, "
                               "properties(n) AS p").to_list()}
    relationships = {
        (r["t"], r["st"], r["s"], r["tt"], r["ti"]): {k: v for k, v in r["p"].items()
                                                     if k != "type"}
        for r in g.cypher("MATCH (a)-[r]->(b) RETURN type(r) AS t, labels(a)[0] AS st, "
                          "a.id AS s, labels(b)[0] AS tt, b.id AS ti, "
                          "properties(r) AS p").to_list()}
    return nodes, relationships


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_the_change_log_replays_to_the_graph(storage):
    g = capturing(storage)
    refused = 0
    steps = [
        lambda: g.cypher("MATCH (p:P {id: 1}) SET p.v = 10"),
        lambda: g.select("P").update({"x": 1}),
        lambda: g.add_nodes(pd.DataFrame({"id": [3, 4], "v": [5, 6]}), "P", "id"),
        lambda: g.select("P").cypher("CREATE (:Ghost {id: 1})"),
        lambda: g.add_connections(pd.DataFrame({"s": [3], "t": [4]}), "K", "P", "s", "P", "t"),
        lambda: g.select("P").where({"id": 3}).calculate("v + 1", store_as="v"),
        lambda: g.cypher("MATCH (:P {id: 1})-[r:R]->() SET r.w = 2"),
        lambda: in_transaction(g.select("P")),
        lambda: g.cypher("MATCH (q:Q) DETACH DELETE q"),
        lambda: g.select("P").count(store_as="c"),
        lambda: g.cypher("MATCH (p:P {id: 2}) DETACH DELETE p"),
    ]
    for step in steps:
        try:
            step()
        except tovlex.ArgumentError as error:
            assert SHARED_STREAM in str(error)
            refused += 1
    # Transactions of the source itself publish at their commit; a rolled-back one publishes
    # nothing.
    with g.begin() as tx:
        tx.cypher("CREATE (:P {id: 5, v: 1})")
        tx.cypher("MATCH (p:P {id: 3}) SET p.v = 30")
    tx = g.begin()
    tx.cypher("CREATE (:Lost {id: 1})")
    tx.rollback()
    assert refused == 5
    assert replay(log(g)) == graph_state(g)
    nodes, _ = graph_state(g)
    assert sorted(nodes) == [("P", 1), ("P", 3), ("P", 4), ("P", 5)]
    assert nodes[("P", 3)] == {"v": 30}
