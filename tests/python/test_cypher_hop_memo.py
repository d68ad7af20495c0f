"""Multi-hop matches whose later hops reach the same nodes again, counted against the counts
worked out here from the edge lists: the expansions a pass keeps per node must give every walk
once, whether few nodes are kept (one start node) or so many that they move to a table indexed
by node."""
import random

import pytest

from exact_rows import graphs_on_every_storage

PEOPLE = 300
PRODUCTS = 40
rng = random.Random(7)
KNOWS = [(a, rng.randrange(PEOPLE)) for a in range(PEOPLE) for _ in range(3)]
BOUGHT = [(a, rng.randrange(PRODUCTS)) for a in range(PEOPLE) for _ in range(2)]


def build(g):
    g.cypher(f"UNWIND range(0, {PEOPLE - 1}) AS i CREATE (:Person {{id: i}})")
    g.cypher(f"UNWIND range(0, {PRODUCTS - 1}) AS i CREATE (:Product {{id: i}})")
    g.cypher("UNWIND $pairs AS p MATCH (a:Person {id: p[0]}), (b:Person {id: p[1]}) "
             "CREATE (a)-[:KNOWS]->(b)", params={"pairs": [list(p) for p in KNOWS]})
    g.cypher("UNWIND $pairs AS p MATCH (a:Person {id: p[0]}), (b:Product {id: p[1]}) "
             "CREATE (a)-[:BOUGHT]->(b)", params={"pairs": [list(p) for p in BOUGHT]})
    return g


g = graphs_on_every_storage(build)


def out_of(edges):
    out = {}
    for a, b in edges:
        out.setdefault(a, []).append(b)
    return out


def knows_bought(start=None):
    knows, bought = out_of(KNOWS), out_of(BOUGHT)
    starts = range(PEOPLE) if start is None else [start]
    return sum(len(bought.get(b, [])) for a in starts for b in knows.get(a, []))


def knows_knows_bought(start=None):
    # One walk never crosses one relationship twice (a self-loop walked twice).
    bought = out_of(BOUGHT)
    starts = range(PEOPLE) if start is None else [start]
    return sum(len(bought.get(c, [])) for i, (a, b) in enumerate(KNOWS) if a in starts
               for j, (b2, c) in enumerate(KNOWS) if b2 == b and j != i)


@pytest.mark.parametrize("query, expected", [
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:BOUGHT]->(p:Product) RETURN count(*) AS c",
     knows_bought()),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:BOUGHT]->(p:Product) "
     "RETURN count(*) AS c", knows_knows_bought()),
    ("MATCH (a:Person {id: 5})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:BOUGHT]->(p:Product) "
     "RETURN count(*) AS c", knows_knows_bought(5)),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:BOUGHT]->(p:Product) "
     "WITH a, count(*) AS n RETURN sum(n) AS c", knows_bought()),
])
def test_walks_through_shared_nodes_are_each_counted_once(g, query, expected):
    for options in ({}, {"disable_optimizer": True}, {"streaming": False}):
        assert g.cypher(query, **options).to_list() == [{"c": expected}]
