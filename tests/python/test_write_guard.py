"""The write guard of the Python methods: read_only(True) and lock_schema() hold for every method
that writes, with the texts and classes the Cypher write path gives, before anything is written."""

import warnings

import pandas as pd
import pytest

import tovlex


def people():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P:Tag {id: 1, title: 'a', age: 30}), (:P {id: 2, title: 'b', age: 40}), "
             "(:C {id: 10, title: 'c'})")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R]->(b)")
    g.cypher("MATCH (a:P {id: 1}), (c:C {id: 10}) CREATE (a)-[:AT]->(c)")
    return g


def state(g):
    """What a refused write must leave as it was."""
    return (
        g.cypher("MATCH (n) RETURN labels(n) AS l, n.id AS id, properties(n) AS p "
                 "ORDER BY id, p.title").to_list(),
        g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, b.id AS b, properties(r) AS p "
                 "ORDER BY a, t, b").to_list(),
        g.time_index(1),
        g.spatial("P"),
    )


def cypher_refusal(g, query, params=None):
    with pytest.raises(Exception) as err:
        g.cypher(query, params=params)
    return type(err.value), str(err.value)


def other_graph(query):
    o = tovlex.KnowledgeGraph()
    o.cypher(query)
    return o


def quiet(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


# ---- read-only ---------------------------------------------------------------------------------

WRITES = {
    "add_nodes": lambda g: g.add_nodes(pd.DataFrame({"id": [3]}), "P", "id"),
    "add_nodes update": lambda g: g.add_nodes(pd.DataFrame({"id": [1], "age": [31]}), "P", "id"),
    "add_relationships": lambda g: g.add_relationships(
        pd.DataFrame({"s": [2], "t": [1]}), "R", "P", "s", "P", "t"),
    "add_connections": lambda g: g.add_connections(
        pd.DataFrame({"s": [2], "t": [1]}), "R", "P", "s", "P", "t"),
    "extend": lambda g: g.extend(other_graph("CREATE (:P {id: 5})")),
    "update": lambda g: g.select("P").update({"age": 1}),
    "add_label": lambda g: g.add_label("P", [1], "Extra"),
    "remove_label": lambda g: g.remove_label("P", [1], "Tag"),
    "set_time_index": lambda g: g.set_time_index(1, ["2020-01-01"]),
    "add_timeseries": lambda g: g.add_timeseries(
        "P", data=pd.DataFrame({"s": [1], "d": ["2020-01"], "v": [1.0]}), fk="s",
        time_key=["d"], channels=["v"]),
    "set_spatial": lambda g: g.set_spatial("P", location=("lat", "lon")),
    "add_properties": lambda g: g.select("P").traverse("AT").add_properties({"P": ["age"]}),
    "create_relationships": lambda g: g.select("P").traverse("AT").create_relationships("NEAR"),
    "calculate store_as": lambda g: g.select("P").calculate("age * 2", store_as="double"),
}


@pytest.mark.parametrize("name", list(WRITES))
def test_read_only_refuses_every_write_as_cypher_does(name):
    g = people()
    g.read_only(True)
    expected = cypher_refusal(g, "CREATE (:P {id: 99})")
    before = state(g)
    with pytest.raises(Exception) as err:
        quiet(lambda: WRITES[name](g))
    assert (type(err.value), str(err.value)) == expected
    assert state(g) == before
    # The same call goes through once the mode is off.
    g.read_only(False)
    quiet(lambda: WRITES[name](g))


def test_reads_stay_open_on_a_read_only_graph():
    g = people()
    g.read_only(True)
    assert g.select("P").ids() == [1, 2]
    assert g.cypher("MATCH (p:P) RETURN count(p) AS n").to_list() == [{"n": 2}]


# ---- the locked schema -------------------------------------------------------------------------

# Each locked write beside the Cypher statement that makes the same change.
LOCKED = {
    "add_nodes of an unknown type": (
        lambda g: g.add_nodes(pd.DataFrame({"id": [3]}), "Z", "id"),
        "CREATE (:Z {id: 3})"),
    # (a literal map in CREATE is refused earlier, by the planner, as a "Schema error"; the write
    # itself refuses a property it meets as a SET does)
    "add_nodes of a new node with an unknown property": (
        lambda g: g.add_nodes(pd.DataFrame({"id": [3], "shoe": [4]}), "P", "id"),
        "CREATE (n:P {id: 3}) SET n.shoe = 4"),
    "add_nodes writing an unknown property on a stored node": (
        lambda g: g.add_nodes(pd.DataFrame({"id": [1], "shoe": [4]}), "P", "id"),
        "MATCH (p:P {id: 1}) SET p.shoe = 4"),
    "add_nodes with a value of the wrong type": (
        lambda g: g.add_nodes(pd.DataFrame({"id": [3], "age": ["old"]}), "P", "id"),
        "CREATE (:P {id: 3, age: 'old'})"),
    "add_relationships of an unknown type": (
        lambda g: g.add_relationships(pd.DataFrame({"s": [2], "t": [1]}), "NEW", "P", "s", "P", "t"),
        "MATCH (a:P {id: 2}), (b:P {id: 1}) CREATE (a)-[:NEW]->(b)"),
    "add_relationships between types the relationship does not join": (
        lambda g: g.add_relationships(pd.DataFrame({"s": [10], "t": [1]}), "R", "C", "s", "P", "t"),
        "MATCH (a:C {id: 10}), (b:P {id: 1}) CREATE (a)-[:R]->(b)"),
    "extend with a node type the graph lacks": (
        lambda g: g.extend(other_graph("CREATE (:Z {id: 3})")),
        "CREATE (:Z {id: 3})"),
    "extend with a new property on a stored node": (
        lambda g: g.extend(other_graph("CREATE (:P {id: 1, shoe: 4})")),
        "MATCH (p:P {id: 1}) SET p.shoe = 4"),
    "extend with an unknown relationship type": (
        lambda g: g.extend(other_graph("CREATE (:P {id: 1})-[:NEW]->(:P {id: 2})")),
        "MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:NEW]->(b)"),
    "update with an unknown property": (
        lambda g: g.select("P").update({"shoe": 4}),
        "MATCH (p:P {id: 1}) SET p.shoe = 4"),
    "update with a value of the wrong type": (
        lambda g: g.select("P").update({"age": "old"}),
        "MATCH (p:P {id: 1}) SET p.age = 'old'"),
    "create_relationships of an unknown type": (
        lambda g: g.select("P").traverse("AT").create_relationships("NEAR"),
        "MATCH (a:P {id: 1}), (c:C {id: 10}) CREATE (a)-[:NEAR]->(c)"),
    "calculate storing a property the type lacks": (
        lambda g: g.select("P").calculate("age * 2", store_as="double"),
        "MATCH (p:P {id: 1}) SET p.double = 60"),
    "count storing a property the type lacks": (
        lambda g: g.select("P").traverse("AT").count(store_as="n_at"),
        "MATCH (p:P {id: 1}) SET p.n_at = 1"),
    "add_properties with a property the type lacks": (
        lambda g: g.select("P").traverse("AT").add_properties({"P": ["age"]}),
        "MATCH (c:C {id: 10}) SET c.age = 30"),
}


@pytest.mark.parametrize("name", list(LOCKED))
def test_locked_schema_refuses_what_cypher_refuses(name):
    write, query, *params = LOCKED[name]
    g = people()
    g.lock_schema()
    expected = cypher_refusal(g, query, *params)
    assert "Schema violation: " in expected[1]
    before = state(g)
    with pytest.raises(Exception) as err:
        quiet(lambda: write(g))
    assert (type(err.value), str(err.value)) == expected
    assert state(g) == before
    # Unlocked, the same write goes through.
    g.unlock_schema()
    quiet(lambda: write(g))


FITTING = {
    "add_nodes of known properties": lambda g: g.add_nodes(
        pd.DataFrame({"id": [1, 3], "title": ["a2", "z"], "age": [31, 5]}), "P", "id"),
    "add_relationships of a known type": lambda g: g.add_relationships(
        pd.DataFrame({"s": [2], "t": [1]}), "R", "P", "s", "P", "t"),
    "extend with fitting data": lambda g: g.extend(
        other_graph("CREATE (:P {id: 7, age: 3})-[:R]->(:P {id: 8})")),
    "update of a known property": lambda g: g.select("P").update({"age": 50})["graph"],
    # a load that skips stored nodes does not write the unknown property it carries for them
    "add_nodes skipping stored nodes": lambda g: g.add_nodes(
        pd.DataFrame({"id": [1, 3], "age": [5, 6], "shoe": [4, None]}), "P", "id",
        conflict_handling="skip"),
    "extend skipping stored nodes": lambda g: g.extend(
        other_graph("CREATE (:P {id: 1, shoe: 4}), (:P {id: 9})"), conflict_handling="skip"),
    "calculate storing a known property": lambda g: g.select("P").calculate(
        "age * 2", store_as="age"),
}


@pytest.mark.parametrize("name", list(FITTING))
def test_locked_schema_lets_fitting_writes_through(name):
    g = people()
    g.lock_schema()
    before = state(g)
    written = quiet(lambda: FITTING[name](g))
    assert state(written if isinstance(written, tovlex.KnowledgeGraph) else g) != before
