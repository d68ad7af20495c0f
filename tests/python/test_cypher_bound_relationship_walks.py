"""A pattern that walks a relationship the row already binds, written without a direction.

The walk meets only that relationship: from a node at one of its ends to the other end, from a
node at neither end nowhere. The fixture has two parallel relationships, one the other way round,
a self loop and one that does not touch the node the rows start from. Each query runs on memory,
mapped and disk graphs, with and without the optimizer.
"""

import pytest

from exact_rows import graphs_on_every_storage


def build(g):
    g.cypher("UNWIND range(1, 3) AS i CREATE (:N {id: i})")
    g.cypher("UNWIND [[1, 2, 1], [1, 2, 2], [2, 1, 3], [1, 1, 4], [3, 2, 5]] AS e "
             "MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) CREATE (a)-[:T {k: e[2]}]->(b)")
    return g


g = graphs_on_every_storage(build)

ROWS = "MATCH (a:N {id: 1})-[s:T]-(b:N), (c:N {id: 3}) "

# (query, rows sorted by k)
CASES = [
    (ROWS + "RETURN s.k AS k, COUNT { MATCH (a)-[s]-(x) } AS n, COUNT { MATCH (b)-[s]-(x) } AS m, "
     "COUNT { MATCH (c)-[s]-(x) } AS o ORDER BY k",
     [{"k": 1, "n": 1, "m": 1, "o": 0}, {"k": 2, "n": 1, "m": 1, "o": 0}, {"k": 3, "n": 1, "m": 1, "o": 0},
      {"k": 4, "n": 1, "m": 1, "o": 0}]),
    (ROWS + "RETURN s.k AS k, COUNT { MATCH (a)-[s]-(x:N {id: 2}) } AS a2, "
     "COUNT { MATCH (b)-[s:T]-(x:N {id: 1}) } AS b1 ORDER BY k",
     [{"k": 1, "a2": 1, "b1": 1}, {"k": 2, "a2": 1, "b1": 1}, {"k": 3, "a2": 1, "b1": 1},
      {"k": 4, "a2": 0, "b1": 1}]),
    # both ends bound, either way round, and a node at neither end
    (ROWS + "RETURN s.k AS k, COUNT { MATCH (a)-[s]-(b) } AS ab, COUNT { MATCH (b)-[s]-(a) } AS ba, "
     "COUNT { MATCH (a)-[s]-(c) } AS ac, EXISTS { MATCH (c)-[s]-(b) } AS cb ORDER BY k",
     [{"k": 1, "ab": 1, "ba": 1, "ac": 0, "cb": False}, {"k": 2, "ab": 1, "ba": 1, "ac": 0, "cb": False},
      {"k": 3, "ab": 1, "ba": 1, "ac": 0, "cb": False}, {"k": 4, "ab": 1, "ba": 1, "ac": 0, "cb": False}]),
    # a later MATCH over the bound relationship, and one whose other end has a label of its own
    (ROWS + "MATCH (b)-[s]-(x) RETURN s.k AS k, x.id AS x ORDER BY k",
     [{"k": 1, "x": 1}, {"k": 2, "x": 1}, {"k": 3, "x": 1}, {"k": 4, "x": 1}]),
    (ROWS + "OPTIONAL MATCH (b)-[s]-(x:N {id: 2}) RETURN s.k AS k, x.id AS x ORDER BY k",
     [{"k": 1, "x": None}, {"k": 2, "x": None}, {"k": 3, "x": None}, {"k": 4, "x": None}]),
    (ROWS + "OPTIONAL MATCH (a)-[s]-(x:N {id: 2}) RETURN s.k AS k, x.id AS x ORDER BY k",
     [{"k": 1, "x": 2}, {"k": 2, "x": 2}, {"k": 3, "x": 2}, {"k": 4, "x": None}]),
]


@pytest.mark.parametrize("query,expected", CASES)
@pytest.mark.parametrize("plain", [False, True])
def test_a_bound_relationship_is_walked_to_its_other_end(g, query, expected, plain):
    assert g.cypher(query, disable_optimizer=plain).to_list() == expected
