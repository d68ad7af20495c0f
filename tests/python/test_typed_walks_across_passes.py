"""A relationship type walked from many rows, a few lists per row (a subquery or a count per
row): once the thread's walks of the type add up, the walks read the type's adjacency table
instead of each node's list of every relationship, part way through the statement. The rows,
and the order a walk meets a node's relationships in, stay those of the lists: the statement
answers alike before the switch, across it and after it (the table then built), and as the plain
plan does, on memory and mapped graphs."""
import pytest

import tovlex

PERSONS = 3000

STATEMENTS = [
    # a walk per row whose order shows: the comments collected as the walk meets them
    "MATCH (p:Person) CALL (p) { MATCH (p)<-[:HAS_CREATOR]-(c:Comment) RETURN collect(c.id) AS cs } "
    "RETURN p.id AS id, cs ORDER BY id",
    # a count of a two-hop pattern per row, one type then another
    "MATCH (p:Person) RETURN p.id AS id, COUNT { (p)<-[:HAS_CREATOR]-(c:Comment)-[:REPLY_OF]->(:Post) } AS n "
    "ORDER BY id",
]


def build(storage):
    g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Person {id: i}), (:Post {id: i})", params={"n": PERSONS})
    # Comments by person i % n, replying to a post or to an earlier comment; other relationships
    # of the persons sit in between in their lists.
    g.cypher("UNWIND range(0, $n * 3 - 1) AS i MATCH (p:Person {id: i % $n}), (m:Post {id: (i * 7) % $n}) "
             "CREATE (c:Comment {id: i})-[:HAS_CREATOR]->(p), (p)-[:KNOWS]->(m), (c)-[:REPLY_OF]->(m)",
             params={"n": PERSONS})
    g.cypher("MATCH (c:Comment) WHERE c.id % 4 = 0 MATCH (d:Comment {id: c.id + 1}) CREATE (d)-[:REPLY_OF]->(c)")
    return g


@pytest.mark.parametrize("storage", ["memory", "mapped"])
@pytest.mark.parametrize("statement", STATEMENTS)
def test_walks_answer_alike_before_across_and_after_the_switch(storage, statement):
    g = build(storage)
    first = g.cypher(statement).to_list()
    again = g.cypher(statement).to_list()
    plain = g.cypher(statement, disable_optimizer=True).to_list()
    assert first == plain
    assert again == plain
    assert len(plain) == PERSONS
