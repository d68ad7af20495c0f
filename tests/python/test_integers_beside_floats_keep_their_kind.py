"""An integer written into a property whose column so far holds only floats stays an integer:
the column takes both kinds and every value reads back in the kind it was written, on every
road a value takes into a column and on every storage, so `c.s / 2` divides an integer as an
integer and `toString(c.s)` prints it without a fraction. A column of floats alone keeps its
float cells."""
import pandas as pd
import pytest

import tovlex

# Each road writes a float 2.5 and then an integer 7 into the property `s` of type C (or of
# relationship type R): a list of steps (a statement, a statement and its parameters, or a call
# on the graph), the last of which writes the integer.
ROADS = {
    "create in one statement": ["CREATE (:C {s: 2.5}), (:C {s: 7})"],
    "unwind": ["UNWIND [2.5, 7] AS v CREATE (:C {s: v})"],
    "parameters": [("UNWIND $rows AS r CREATE (:C {s: r.s})", {"rows": [{"s": 2.5}, {"s": 7}]})],
    "two statements": ["CREATE (:C {s: 2.5})", "CREATE (:C {s: 7})"],
    "set": ["CREATE (:C {s: 2.5}), (:C {s: 0.5, k: 1})", "MATCH (c:C {k: 1}) SET c.s = 7"],
    "merge on create set": ["CREATE (:C {s: 2.5, k: 0})",
                            "MERGE (c:C {k: 1}) ON CREATE SET c.s = 7"],
    "set from a map": ["CREATE (:C {s: 2.5}), (:C {k: 1})", "MATCH (c:C {k: 1}) SET c += {s: 7}"],
    "set to a map": ["CREATE (:C {s: 2.5}), (:C {k: 1})", "MATCH (c:C {k: 1}) SET c = {s: 7, k: 1}"],
    "add_nodes, two loads": [lambda g: g.add_nodes(pd.DataFrame({"id": [1], "s": [2.5]}), "C", "id"),
                             lambda g: g.add_nodes(pd.DataFrame({"id": [2], "s": [7]}), "C", "id")],
    "add_nodes, an update": [
        lambda g: g.add_nodes(pd.DataFrame({"id": [1, 2], "s": [2.5, 0.5]}), "C", "id"),
        lambda g: g.add_nodes(pd.DataFrame({"id": [2], "s": [7]}), "C", "id",
                              conflict_handling="update")],
    "relationship, one statement": ["CREATE (a:A)-[:R {s: 2.5}]->(b:A), (b)-[:R {s: 7}]->(a)"],
    "relationship, two statements": ["CREATE (a:A {k: 1})-[:R {s: 2.5}]->(b:A {k: 2})",
                                     "MATCH (a:A {k: 1}), (b:A {k: 2}) CREATE (b)-[:R {s: 7}]->(a)"],
    "relationship, set": ["CREATE (a:A)-[:R {s: 2.5}]->(b:A), (b)-[:R {s: 0.5, k: 1}]->(a)",
                          "MATCH ()-[r:R {k: 1}]->() SET r.s = 7"],
    "add_relationships, two loads": [
        "CREATE (:A {k: 1}), (:A {k: 2})",
        lambda g: g.add_relationships(pd.DataFrame({"a": [1], "b": [2], "s": [2.5]}), "R", "A", "a",
                                      "A", "b"),
        lambda g: g.add_relationships(pd.DataFrame({"a": [2], "b": [1], "s": [7]}), "R", "A", "a",
                                      "A", "b")],
}

# How a storage holds the graph when it is read: "... written since" runs the road's last step
# after the save and the reopen, so the integer lands beside float cells of the files.
STORAGES = ["memory", "saved file", "mapped", "mapped written since", "mapped written since, saved",
            "disk reopened", "disk written since", "disk written since, saved"]


def run(g, step):
    if callable(step):
        return step(g)
    query, params = step if isinstance(step, tuple) else (step, None)
    g.cypher(query, params=params) if params else g.cypher(query)


def graph_after(road, storage, tmp_path):
    steps = ROADS[road]
    file, folder = str(tmp_path / "g.tvx"), str(tmp_path / "g")
    since = "written since" in storage
    before, after = (steps[:-1], steps[-1:]) if since else (steps, [])
    g = tovlex.KnowledgeGraph(storage="disk", path=folder) if storage.startswith("disk") \
        else tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Other {k: 0})")
    for step in before:
        run(g, step)
    if storage == "memory":
        return g
    if storage.startswith("disk"):
        g.save(folder)
        g.close()
        g = tovlex.open(folder, storage="disk")
    else:
        g.save(file)
        g.close()
        g = tovlex.load(file) if storage == "saved file" else tovlex.open(file, storage="mapped")
    for step in after:
        run(g, step)
    if storage.endswith(", saved"):
        if storage.startswith("disk"):
            g.save(folder)
            g.close()
            g = tovlex.open(folder, storage="disk")
        else:
            g.save(file)
            g.close()
            g = tovlex.load(file)
    return g


def target(road):
    return "()-[c:R]->()" if "relationship" in road else "(c:C)"


def kinds(rows):
    return [{k: (type(v).__name__, v) for k, v in r.items()} for r in rows]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("road", list(ROADS))
def test_an_integer_beside_floats_reads_back_as_an_integer(road, storage, tmp_path):
    g = graph_after(road, storage, tmp_path)
    rows = g.cypher(f"MATCH {target(road)} WHERE c.s IS NOT NULL AND c.s <> 0.5 "
                    "RETURN c.s AS s, c.s / 2 AS half, toString(c.s) AS text ORDER BY s").to_list()
    assert kinds(rows) == kinds([{"s": 2.5, "half": 1.25, "text": "2.5"},
                                 {"s": 7, "half": 3, "text": "7"}])
    # The integer equals 7 and 7.0 alike, and keeps its kind through a write back.
    for probe in ("7", "7.0"):
        assert g.cypher(f"MATCH {target(road)} WHERE c.s = {probe} RETURN count(*) AS n"
                        ).to_list() == [{"n": 1}]
    g.cypher(f"MATCH {target(road)} WHERE c.s = 7 SET c.t = c.s")
    assert kinds(g.cypher(f"MATCH {target(road)} WHERE c.t IS NOT NULL RETURN c.t AS t"
                          ).to_list()) == kinds([{"t": 7}])


@pytest.mark.parametrize("storage", STORAGES)
def test_an_integer_and_its_float_stay_two_values(storage, tmp_path):
    """7 and 7.0 in one property compare equal but group, sort and count as the two values
    they are, as they do in a column that took the integer first."""
    g = graph_after("two statements", storage, tmp_path)
    g.cypher("CREATE (:C {s: 7.0})")
    assert kinds(g.cypher("MATCH (c:C) WHERE c.s = 7 RETURN c.s AS s ORDER BY toString(s)"
                          ).to_list()) == kinds([{"s": 7}, {"s": 7.0}])
    groups = g.cypher("MATCH (c:C) RETURN c.s AS s, count(*) AS n").to_list()
    assert sorted(kinds(groups), key=repr) == sorted(
        kinds([{"s": 2.5, "n": 1}, {"s": 7, "n": 1}, {"s": 7.0, "n": 1}]), key=repr)
    assert sorted(kinds(g.cypher("MATCH (c:C) RETURN DISTINCT c.s AS s").to_list()), key=repr) \
        == sorted(kinds([{"s": 2.5}, {"s": 7}, {"s": 7.0}]), key=repr)


@pytest.mark.parametrize("storage", STORAGES)
def test_a_column_of_floats_keeps_its_float_cells(storage, tmp_path):
    """Floats alone, whole ones among them, stay floats, and the column stays a float column."""
    g = graph_after("two statements", storage, tmp_path)
    g.cypher("MATCH (c:C) WHERE c.s = 7 DELETE c")
    g.cypher("CREATE (:C {s: 7.0})")
    assert kinds(g.cypher("MATCH (c:C) RETURN c.s AS s, toString(c.s) AS text ORDER BY s"
                          ).to_list()) == kinds([{"s": 2.5, "text": "2.5"},
                                                 {"s": 7.0, "text": "7.0"}])


def test_a_pandas_float_column_stays_floats():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "s": [2.5, 7.0]}), "C", "id")
    assert kinds(g.cypher("MATCH (c:C) RETURN c.s AS s ORDER BY s").to_list()) == \
        kinds([{"s": 2.5}, {"s": 7.0}])
