"""A value a constraint judges is stored in the kind it was judged in: an integer written where a
property's column holds floats stays an integer under UNIQUE and IS :: INTEGER (the column turns
mixed rather than storing the nearest float), on every write road and storage; a save and a
reload give every value back in its kind."""

import pandas as pd
import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]


def graph(tmp_path, storage):
    kw = {"memory": {}, "mapped": {"storage": "mapped"},
          "disk": {"storage": "disk", "path": str(tmp_path / "d")}}[storage]
    return tovlex.KnowledgeGraph(**kw)


def kinds(g, prop):
    rows = g.cypher(f"MATCH (n:P) RETURN n.id AS id, n.{prop} AS v ORDER BY id").to_list()
    return [(r["v"], type(r["v"]).__name__) for r in rows]


ONE_ROW = "x\n1\n"


def write_csv(tmp_path, text):
    path = tmp_path / "rows.csv"
    path.write_text(text)
    return path.as_posix()


# Each road writes the node {id: 2, <prop>: 1} (an integer) into a type whose column holds floats.
ROADS = {
    "CREATE": lambda g, tmp, p: g.cypher(f"CREATE (:P {{id: 2, {p}: 1}})"),
    "UNWIND CREATE": lambda g, tmp, p: g.cypher(f"UNWIND [1] AS x CREATE (:P {{id: 2, {p}: x}})"),
    "MERGE": lambda g, tmp, p: g.cypher(f"MERGE (n:P {{id: 2}}) ON CREATE SET n.{p} = 1"),
    "SET": lambda g, tmp, p: (g.cypher("CREATE (:P {id: 2})"),
                              g.cypher(f"MATCH (n:P {{id: 2}}) SET n.{p} = 1")),
    "SET +=": lambda g, tmp, p: (g.cypher("CREATE (:P {id: 2})"),
                                 g.cypher(f"MATCH (n:P {{id: 2}}) SET n += {{{p}: 1}}")),
    "add_nodes": lambda g, tmp, p: g.add_nodes(pd.DataFrame({"id": [2], p: [1]}), "P", "id"),
    "LOAD CSV": lambda g, tmp, p: g.cypher(
        f"LOAD CSV WITH HEADERS FROM $src AS r CREATE (:P {{id: 2, {p}: toInteger(r.x)}})",
        params={"src": "file://" + write_csv(tmp, ONE_ROW)}),
    "transaction": lambda g, tmp, p: _in_transaction(g, f"CREATE (:P {{id: 2, {p}: 1}})"),
    "extend": lambda g, tmp, p: g.extend(_one_node(p)),
}


def _one_node(prop):
    h = tovlex.KnowledgeGraph()
    h.cypher(f"CREATE (:P {{id: 2, {prop}: 1}})")
    return h


def _in_transaction(g, query):
    tx = g.begin()
    tx.cypher(query)
    tx.commit()


# extend() merges in-memory graphs only.
CASES = [(storage, road) for storage in STORAGES for road in ROADS
         if road != "extend" or storage == "memory"]


@pytest.mark.parametrize("storage, road", CASES)
def test_a_unique_integer_beside_an_equal_float_stays_an_integer(tmp_path, storage, road):
    g = graph(tmp_path, storage)
    g.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.k IS UNIQUE")
    g.cypher("CREATE (:P {id: 1, k: 1.0})")
    ROADS[road](g, tmp_path, "k")
    # Int64 1 and Float64 1.0 are two keys: both are kept, each in its kind.
    assert kinds(g, "k") == [(1.0, "float"), (1, "int")]
    assert g.verify_unique_constraints() == []
    # A second integer 1 or float 1.0 is the duplicate.
    for dup in ("1", "1.0"):
        with pytest.raises(Exception, match="UNIQUE"):
            g.cypher(f"CREATE (:P {{id: 9, k: {dup}}})")
    back = reopened(tmp_path, g, storage)
    assert kinds(back, "k") == [(1.0, "float"), (1, "int")]
    assert back.verify_unique_constraints() == []


@pytest.mark.parametrize("storage, road", CASES)
def test_an_integer_type_constraint_stores_an_integer_where_floats_were(tmp_path, storage, road):
    g = graph(tmp_path, storage)
    # The column held a float once; the node that held it is gone.
    g.cypher("CREATE (:P {id: 1, age: 1.5})")
    g.cypher("MATCH (n:P) DELETE n")
    g.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.age IS :: INTEGER")
    ROADS[road](g, tmp_path, "age")
    assert kinds(g, "age") == [(1, "int")]
    with pytest.raises(Exception, match="INTEGER"):
        g.cypher("CREATE (:P {id: 3, age: 7.5})")
    assert kinds(reopened(tmp_path, g, storage), "age") == [(1, "int")]


# ---- a save keeps each value in its kind -------------------------------------------------------

def reopened(tmp_path, g, storage):
    """The graph as a later open sees it after g.save(): the file, or the disk folder."""
    if storage == "disk":
        g.save(str(tmp_path / "d"))
        g.close()
        return tovlex.load(str(tmp_path / "d"))
    path = tmp_path / "g.tvx"
    g.save(str(path))
    return tovlex.load(str(path))


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_a_save_after_a_deletion_keeps_integers_beside_a_later_float(tmp_path, storage):
    g = graph(tmp_path, storage)
    g.cypher("UNWIND range(1, 3) AS i CREATE (:P {id: i, v: i})")
    g.cypher("MATCH (n:P {id: 1}) DELETE n")
    g.cypher("CREATE (:P {id: 9, v: 9.5})")
    want = [(2, "int"), (3, "int"), (9.5, "float")]
    assert kinds(g, "v") == want
    back = reopened(tmp_path, g, storage)
    assert kinds(g, "v") == want
    assert kinds(back, "v") == want


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_a_save_after_a_text_came_and_went_keeps_the_integer(tmp_path, storage):
    g = graph(tmp_path, storage)
    g.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.k IS UNIQUE")
    g.cypher("CREATE (:P {id: 1, k: 1.0})")
    g.cypher("CREATE (:P {id: 2, k: 'text'})")
    g.cypher("MATCH (n:P {id: 2}) DELETE n")
    g.cypher("CREATE (:P {id: 3, k: 1})")
    want = [(1.0, "float"), (1, "int")]
    assert kinds(g, "k") == want
    back = reopened(tmp_path, g, storage)
    assert kinds(back, "k") == want
    assert back.verify_unique_constraints() == []
