"""Node ids: every lookup by id sees every node holding the id, so a query's rows do not depend
on the way the engine finds them."""

import warnings

import pytest

import tovlex

pd = pytest.importorskip("pandas")


def rows(g, query, **kwargs):
    return g.cypher(query, **kwargs).to_list()


# ---- lookups by id ------------------------------------------------------------------------------

def items():
    """Items 1 (three nodes, one of them with the float id 1.0), 2 (two nodes, the second made by
    a MERGE that found no match) and 'a' (two nodes); box 9 and relationships from item 1 to it,
    loaded by id."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Item {id: 1, qty: 2})")
    g.cypher("CREATE (:Item {id: 1, qty: 5})")
    g.cypher("CREATE (:Item {id: 1.0, qty: 11})")
    g.cypher("CREATE (:Item {id: 2, qty: 7})")
    g.cypher("MERGE (:Item {id: 2, qty: 9})")
    g.cypher("CREATE (:Item {id: 'a', qty: 3}), (:Item {id: 'a', qty: 4})")
    g.cypher("CREATE (:Box {id: 9})")
    edges = pd.DataFrame({"item": pd.Series([1], dtype="int64"),
                          "box": pd.Series([9], dtype="int64")})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g.add_relationships(edges, "IN", "Item", "item", "Box", "box")
    return g


ID_QUERIES = [
    ("MATCH (n:Item {id: 1}) RETURN n.qty AS q", {}, [2, 5, 11]),
    ("MATCH (n:Item) WHERE n.id = 1 RETURN n.qty AS q", {}, [2, 5, 11]),
    ("MATCH (n:Item {id: $id}) RETURN n.qty AS q", {"id": 2}, [7, 9]),
    ("MATCH (n:Item) WHERE n.id = $id RETURN n.qty AS q", {"id": "a"}, [3, 4]),
    ("MATCH (n:Item) WHERE n.id IN [2, 'a'] RETURN n.qty AS q", {}, [3, 4, 7, 9]),
    ("MATCH (n:Item) WHERE n.id IN $ids RETURN n.qty AS q", {"ids": [1.0, 2]}, [2, 5, 7, 9, 11]),
    ("MATCH (n:Item) WHERE n.id = 2 OR n.id = 'a' RETURN n.qty AS q", {}, [3, 4, 7, 9]),
    ("MATCH (n {id: 2}) RETURN n.qty AS q", {}, [7, 9]),
    ("MATCH (n:Item {id: 1, qty: 5}) RETURN n.qty AS q", {}, [5]),
    ("MATCH (n:Item {id: 1}) RETURN count(n) AS q", {}, [3]),
    ("MATCH (n:Item) WHERE n.id = 'a' RETURN count(*) AS q", {}, [2]),
    ("UNWIND [2, 'a'] AS k MATCH (n:Item {id: k}) RETURN n.qty AS q", {}, [3, 4, 7, 9]),
    ("MATCH (n:Item {id: 1})-[:IN]->(b:Box {id: 9}) RETURN n.qty AS q", {}, [2, 5, 11]),
    ("MATCH (b:Box {id: 9})<-[:IN]-(n:Item) RETURN n.qty AS q", {}, [2, 5, 11]),
]

# The ways the engine may go about one query: with the per-type id index not built yet or
# built, with the optimizer as it is, without the passes that turn WHERE into pattern
# properties, and without any pass.
WAYS = {
    "index not built": {},
    "index built": {},
    "no pushdown": {"disabled_passes": ["push_where_into_match.1", "push_where_into_match.2",
                                        "fold_or_to_in"]},
    "no optimizer": {"disable_optimizer": True},
}


@pytest.mark.parametrize("query,params,expected", ID_QUERIES, ids=[q for q, _, _ in ID_QUERIES])
def test_every_way_to_an_id_gives_every_node_holding_it(query, params, expected):
    for way, options in WAYS.items():
        g = items()
        if way == "index built":
            rows(g, "MATCH (n:Item {id: 99}) RETURN n")
            rows(g, "MATCH (n:Box {id: 99}) RETURN n")
        got = sorted(r["q"] for r in rows(g, query, params=params, **options))
        assert got == expected, way


def test_merge_finds_the_node_of_an_id_that_matches_the_rest():
    g = items()
    g.cypher("MERGE (n:Item {id: 1, qty: 5}) ON MATCH SET n.seen = true")
    g.cypher("MERGE (n:Item {id: 'a', qty: 4}) ON MATCH SET n.seen = true")
    assert rows(g, "MATCH (n:Item) WHERE n.seen RETURN n.qty AS q ORDER BY q") == [
        {"q": 4}, {"q": 5}]
    # No match among the nodes of the id: one more node.
    g.cypher("MERGE (n:Item {id: 1, qty: 6})")
    assert rows(g, "MATCH (n:Item) WHERE n.id = 1 RETURN count(n) AS c") == [{"c": 4}]
    assert g.last_mutation_stats["nodes_created"] == 1
