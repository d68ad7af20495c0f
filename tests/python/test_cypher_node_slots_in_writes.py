"""Nodes named by bindings and values inside one write statement.

A node is addressed by its slot. A statement that deletes a node and then creates one must not
hand the new node the deleted one's slot, or every binding and value taken before the DELETE would
read the newcomer. Node values collected into lists, maps or paths name their node the same way,
and read it as it is after a later SET or DELETE of the statement. Slots freed by a statement are
reused from the next statement on, most recently freed first, and a failed statement leaves every
node on its old slot.
"""
import pytest

import tovlex


def make(kind, tmp_path):
    if kind == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "graph"))
    else:
        g = tovlex.KnowledgeGraph(storage=kind)
    g.cypher("CREATE (:T {id: 1, x: 1}), (:T {id: 2, x: 2}), (:T {id: 3, x: 3})")
    return g


@pytest.fixture(params=["memory", "mapped", "disk"])
def g(request, tmp_path):
    return make(request.param, tmp_path)


def slots(g):
    rows = g.cypher("MATCH (n:T) RETURN n.id AS k, n ORDER BY k").to_list()
    return {r["k"]: r["n"]["id"] for r in rows}


def test_a_node_created_after_a_delete_does_not_take_the_deleted_slot(g):
    before = slots(g)
    row = g.cypher(
        "MATCH (c:T {id: 1}) DELETE c CREATE (n:T {id: 9, x: 9}) "
        "RETURN c, c.x AS cx, labels(c) AS cl, n, n.x AS nx"
    ).to_list()[0]
    assert row["c"]["labels"] == [] and row["c"]["properties"] == {}
    assert row["c"]["id"] == before[1]
    assert row["cx"] is None
    assert row["n"]["properties"]["id"] == 9 and row["nx"] == 9
    assert row["n"]["id"] != before[1]
    # The statement is over: the freed slot is the next one handed out.
    again = g.cypher("CREATE (m:T {id: 10}) RETURN m").to_list()[0]["m"]
    assert again["id"] == before[1]
    assert sorted(slots(g)) == [2, 3, 9, 10]


def test_several_deletes_then_creates_in_one_statement(g):
    before = slots(g)
    rows = g.cypher(
        "MATCH (c:T) WHERE c.id IN [1, 2] WITH collect(c) AS cs "
        "UNWIND cs AS c DELETE c "
        "WITH collect(c) AS gone UNWIND [7, 8] AS k CREATE (n:T {id: k}) "
        "RETURN gone, n ORDER BY n.id"
    ).to_list()
    new_slots = {r["n"]["id"] for r in rows}
    assert not new_slots & {before[1], before[2]}
    for node in rows[0]["gone"]:
        assert node["labels"] == [] and node["properties"] == {}
    # Freed slots come back most recently freed first in later statements.
    a = g.cypher("CREATE (m:T {id: 20}) RETURN m").to_list()[0]["m"]["id"]
    b = g.cypher("CREATE (m:T {id: 21}) RETURN m").to_list()[0]["m"]["id"]
    assert {a, b} == {before[1], before[2]}


def test_a_failed_statement_leaves_nodes_and_slot_order_as_they_were(g):
    before = slots(g)
    with pytest.raises(Exception):
        g.cypher(
            "MATCH (c:T) WHERE c.id IN [1, 2] DELETE c "
            "CREATE (n:T {id: 5}) WITH n RETURN 1 / 0 AS boom"
        )
    assert slots(g) == before
    assert g.cypher("MATCH (n:T) RETURN n.id AS k, n.x AS x ORDER BY k").to_list() == [
        {"k": 1, "x": 1}, {"k": 2, "x": 2}, {"k": 3, "x": 3}]
    # Nothing the failed statement freed stays parked: a delete and a create in later
    # statements reuse the slot as on a graph the failure never touched.
    g.cypher("MATCH (c:T {id: 3}) DELETE c")
    assert g.cypher("CREATE (m:T {id: 30}) RETURN m").to_list()[0]["m"]["id"] == before[3]


@pytest.mark.parametrize(
    "query, want",
    [
        # A node from a collected list, changed after it was collected.
        ("MATCH (c:T) WITH collect(c) AS cs UNWIND cs AS c SET c.x = 6 "
         "RETURN c.id AS k, c.x AS x, c.x AS shown, c ORDER BY k",
         [(1, 6), (2, 6), (3, 6)]),
        # The list itself and an element's property, after a SET through another binding.
        ("MATCH (c:T) WITH collect(c) AS cs MATCH (d:T) SET d.x = 8 "
         "WITH DISTINCT cs UNWIND cs AS c RETURN c.id AS k, cs[0].x AS x, c.x AS shown, c "
         "ORDER BY k",
         [(1, 8), (2, 8), (3, 8)]),
        # A map holding the node.
        ("MATCH (c:T {id: 2}) WITH {k: c} AS m, c SET c.x = 4 "
         "RETURN c.id AS k, m.k.x AS x, c.x AS shown, m.k AS c",
         [(2, 4)]),
    ],
)
def test_collected_nodes_read_as_they_are_after_a_set(g, query, want):
    rows = g.cypher(query).to_list()
    assert [(r["k"], r["x"]) for r in rows] == want
    for r in rows:
        assert r["c"]["properties"]["x"] == r["shown"]


def test_returned_lists_and_paths_show_the_nodes_after_the_writes(g):
    g.cypher("MATCH (a:T {id: 1}), (b:T {id: 2}) CREATE (a)-[:R {w: 1}]->(b)")
    row = g.cypher(
        "MATCH p = (a:T {id: 1})-[r:R]->(b:T) WITH p, a, b, r, collect(b) AS bs, [a] AS as_, "
        "[r] AS rs SET a.x = 11, b.x = 22, r.w = 33 RETURN p, bs, as_, rs, rs[0].w AS w"
    ).to_list()[0]
    assert row["bs"][0]["properties"]["x"] == 22
    assert row["as_"][0]["properties"]["x"] == 11
    assert [n["properties"]["x"] for n in row["p"]["nodes"]] == [11, 22]
    assert row["p"]["relationships"][0]["properties"]["w"] == 33
    assert row["rs"][0]["properties"]["w"] == 33 and row["w"] == 33


def test_collected_relationships_read_as_they_are_after_a_set_or_delete(g):
    g.cypher("MATCH (a:T {id: 1}), (b:T {id: 2}) CREATE (a)-[:R {w: 1}]->(b)")
    row = g.cypher(
        "MATCH ()-[r:R]->() WITH collect(r) AS rs UNWIND rs AS r SET r.w = 5 "
        "RETURN r.w AS w, r, rs").to_list()[0]
    assert row["w"] == 5
    assert row["r"]["properties"]["w"] == 5 and row["rs"][0]["properties"]["w"] == 5
    row = g.cypher(
        "MATCH ()-[r:R]->() WITH collect(r) AS rs MATCH ()-[q:R]->() DELETE q "
        "RETURN rs, rs[0].w AS w").to_list()[0]
    assert row["w"] is None and row["rs"][0]["properties"] == {}


def test_a_collected_node_deleted_later_reads_as_deleted(g):
    rows = g.cypher(
        "MATCH (c:T {id: 2}) WITH collect(c) AS cs UNWIND cs AS c DETACH DELETE c "
        "RETURN c, c.x AS x, cs"
    ).to_list()
    assert rows[0]["c"]["properties"] == {} and rows[0]["x"] is None
    assert rows[0]["cs"][0]["properties"] == {}


def test_read_only_statements_keep_their_values(g):
    rows = g.cypher(
        "MATCH (c:T) WITH collect(c) AS cs UNWIND cs AS c RETURN c.id AS k, c.x AS x, c "
        "ORDER BY k").to_list()
    assert [(r["k"], r["x"], r["c"]["properties"]["x"]) for r in rows] == [
        (1, 1, 1), (2, 2, 2), (3, 3, 3)]


def test_the_schema_listing_nodes_stay_as_listed_in_a_write_statement(g):
    # The listing numbers its node types from 0, the same numbers as real node slots.
    q = ("CALL db.schema.visualization() YIELD nodes UNWIND nodes AS n "
         "MATCH (t:T {id: 1}) SET t.x = 5 RETURN n.name AS name, n, nodes")
    rows = g.cypher(q).to_list()
    assert [r["name"] for r in rows] == ["T"]
    assert rows[0]["n"]["properties"] == {"constraints": [], "indexes": [], "name": "T"}
    assert rows[0]["nodes"][0]["properties"]["name"] == "T"
