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


# A first MATCH of one labelled node with property conditions: its rows come straight from the
# node scan, and must be the matcher's (which a work budget keeps to), in its order, for literal,
# parameter and computed values, values of another kind, nulls, a value no node has and a
# deleted node's id.
NODE_PATTERNS = [
    ("(x:N {id: 1})", {}),
    ("(x:N {id: $i})", {"i": 1}),
    ("(x:N {id: $i})", {"i": 1.0}),
    ("(x:N {id: $i})", {"i": "1"}),
    ("(x:N {id: $i})", {"i": None}),
    ("(x:N {id: 4})", {}),
    ("(x:N {v: 2})", {}),
    ("(x:M {v: 2})", {}),
    ("(x:N {v: $v})", {"v": 2.0}),
    ("(x:N {v: null})", {}),
    ("(x:N {v: 7})", {}),
    ("(x:N {id: size([1, 2]) - 1, v: 2})", {}),
    ("(x:N {id: 0, v: 2})", {}),
]


@pytest.mark.parametrize("pattern,params", NODE_PATTERNS)
def test_first_node_with_properties_gives_the_matchers_rows(g, pattern, params):
    query = f"MATCH {pattern} RETURN x.id AS id, x.v AS v, x"
    scanned = g.cypher(query, params=params).to_list()
    matched = g.cypher(query, params=params, max_work_units=10**9).to_list()
    assert scanned == matched
    plain = g.cypher(query, params=params, disable_optimizer=True).to_list()
    assert scanned == plain


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_first_node_with_properties_on_the_query_pool(storage):
    # Enough nodes for the scan's filter and the row building to run in chunks on the pool.
    g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(0, 59999) AS i CREATE (:N {id: i, v: i % 7, s: toString(i % 3)})")
    for pattern in ["(x:N {v: 3})", "(x:N {v: 3, s: '1'})", "(x:N {s: $s})"]:
        query = f"MATCH {pattern} RETURN x.id AS id"
        scanned = g.cypher(query, params={"s": "2"}, parallel=True).to_list()
        matched = g.cypher(query, params={"s": "2"}, max_work_units=10**9).to_list()
        assert scanned == matched
        assert len(scanned) > 2000
