"""Rows of a first MATCH built as the matcher makes its matches: a WHERE right after the MATCH
that cannot fail judges each match as it comes. The rows (and their order) must be those of the
same filter applied after the MATCH, through a WITH, over directions, self-loops, parallel
relationships, relationship variables, nulls and a deleted node."""

import pytest

import tovlex


def build(g):
    g.cypher(
        "CREATE (a:N {id: 0, v: 1}), (b:N {id: 1, v: 2}), (c:N {id: 2}), (d:M {id: 3, v: 2.0}), "
        "(e:N {id: 4, v: 0}), "
        "(a)-[:E {w: 1}]->(b), (a)-[:E {w: 2}]->(b), (b)-[:E {w: 3}]->(a), (b)-[:E]->(c), "
        "(c)-[:E {w: 1}]->(c), (c)-[:F {w: 2}]->(d), (d)-[:F {w: 5}]->(a), (b)-[:F]->(b), "
        "(e)-[:E {w: 4}]->(a), (d)-[:E {w: 0}]->(e)")
    g.cypher("MATCH (n {id: 4}) DETACH DELETE n")
    return g


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def g(request, tmp_path_factory):
    if request.param == "disk":
        path = tmp_path_factory.mktemp("match_rows") / "graph"
        return build(tovlex.KnowledgeGraph(storage="disk", path=str(path)))
    return build(tovlex.KnowledgeGraph(storage=request.param))


CASES = [
    ("(x)-[:E]->(y)-[:E]->(z)", "x <> z", "x.id, y.id, z.id"),
    ("(x)-[:E]-(y)-[:E]-(z)", "x.v < z.v OR z.v IS NULL", "x.id, y.id, z.id"),
    ("(x)-[r]->(y)<-[s]-(z)", "r.w > s.w", "x.id, r.w, y.id, s.w, z.id"),
    ("(x)-[r]-(x)", "r.w IS NULL OR r.w >= 1", "x.id, r.w"),
    ("(x:N)-[:E]->(y)-[:F]->(z)", "NOT (y.v = 3)", "x.id, y.id, z.id"),
    ("(x)-[]-(y)-[]-(z)-[r:E]->(w)", "x <> w AND r.w + 1 > 1", "x.id, y.id, z.id, w.id"),
    ("(x)-[:E]->(y)-[:E]->(x)", "x.v > 1", "x.id, y.id"),
    ("(x)-[:E*1..2]->(y)", "x.v < y.v", "x.id, y.id"),
]


@pytest.mark.parametrize("pattern,cond,items", CASES)
def test_where_judged_as_matches_come(g, pattern, cond, items):
    fused = g.cypher(f"MATCH {pattern} WHERE {cond} RETURN {items}").to_list()
    later = g.cypher(f"MATCH {pattern} WITH * WHERE {cond} RETURN {items}").to_list()
    assert fused == later
    counted = g.cypher(f"MATCH {pattern} WHERE {cond} RETURN count(*) AS n").to_list()
    assert counted == [{"n": len(later)}]
