"""Aggregates and DISTINCT over MATCH clauses joined to earlier rows, where the joined rows are
folded as the join produces them (and through the faster roads built for them) instead of being
built one by one. Every answer must be exactly that of the statement without the optimizer:
over nulls, integers beside equal floats, deleted nodes and their relationships, a secondary
label, parallel and two-way relationships, named paths and several patterns in the joined
clause, on memory, mapped and disk storage, and with the parallel option."""

import pytest

import tovlex

# Persons: (id, level, score, city, employer); None is a missing property or relationship.
PERSONS = [
    (0, 1, 0.5, 0, 0), (1, None, 2, 0, 1), (2, 3, 2.0, 1, 1), (3, 1, None, 0, None),
    (4, None, 1.5, 1, 0), (5, 2, 2, 2, 2), (6, 9, 3.0, 0, 1), (7, 0, 0.5, 2, 2),
    (8, 3, 1, 1, 0), (9, 2, 2.0, None, 1),
]
CITIES = [(0, True), (1, False), (2, None)]
COMPANIES = [(0, "energy", 10.5, 0), (1, "retail", 3, 1), (2, None, 7.25, 0)]
# A parallel pair (0->1 twice), two-way pairs (1<->2, 5<->0) and a self-loop (8).
KNOWS = [(0, 1), (0, 1), (0, 2), (1, 2), (2, 1), (2, 3), (3, 4), (4, 0), (5, 0), (0, 5),
         (1, 6), (6, 3), (6, 7), (7, 8), (8, 8), (8, 9), (9, 2), (3, 6), (4, 5), (7, 2)]
DELETED = [6]  # removed after loading, with its relationships
SECONDARY = [1, 2, 8]  # also labelled :Vip


def build(g):
    parts = []
    for i, lvl, score, _, _ in PERSONS:
        props = [f"id: {i}"]
        if lvl is not None:
            props.append(f"level: {lvl}")
        if score is not None:
            props.append(f"score: {score}")
        parts.append(f"(p{i}:P {{{', '.join(props)}}})")
    for i, coastal in CITIES:
        parts.append(f"(c{i}:City {{id: {i}}})" if coastal is None else
                     f"(c{i}:City {{id: {i}, coastal: {str(coastal).lower()}}})")
    for i, sector, revenue, _ in COMPANIES:
        sec = "" if sector is None else f", sector: '{sector}'"
        parts.append(f"(k{i}:Co {{id: {i}, revenue: {revenue}{sec}}})")
    parts += [f"(p{a})-[:KNOWS {{w: {n % 3}}}]->(p{b})" for n, (a, b) in enumerate(KNOWS)]
    parts += [f"(p{i})-[:LIVES_IN]->(c{c})" for i, _, _, c, _ in PERSONS if c is not None]
    parts += [f"(p{i})-[:WORKS_AT]->(k{k})" for i, _, _, _, k in PERSONS if k is not None]
    parts += [f"(k{i})-[:LOCATED_IN]->(c{c})" for i, _, _, c in COMPANIES]
    g.cypher("CREATE " + ", ".join(parts))
    g.cypher("MATCH (p:P) WHERE p.id IN $ids SET p:Vip", params={"ids": SECONDARY})
    g.cypher("MATCH (p:P) WHERE p.id IN $ids DETACH DELETE p", params={"ids": DELETED})
    return g


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def g(request, tmp_path_factory):
    if request.param == "disk":
        path = tmp_path_factory.mktemp("join_aggregate") / "graph"
        return build(tovlex.KnowledgeGraph(storage="disk", path=str(path)))
    return build(tovlex.KnowledgeGraph(storage=request.param))


QUERIES = [
    # Grouped by a property of a node of the first clause, aggregates over both.
    "MATCH (a:P)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(b:P) MATCH (a)-[:KNOWS]->(c:P)-[:KNOWS]-(d:P) "
    "RETURN t.coastal AS k, count(*) * 3 AS n, count(DISTINCT c.level + b.level) AS m",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:WORKS_AT]->(c:Co) "
    "RETURN c.sector AS sector, count(*) AS n, count(DISTINCT a) AS people",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:WORKS_AT]->(c:Co) "
    "RETURN c AS co, sum(a.score) AS s, avg(b.level) AS v, min(a.score) AS lo, max(b.score) AS hi",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN b.level AS l, count(c.level) AS n",
    # No grouping key, a key of two parts, a key that is a whole node, a relationship property.
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN count(*) AS n, sum(c.score) AS s",
    "MATCH (a:P)-[r:KNOWS]->(b:P) MATCH (b)-[:LIVES_IN]->(t:City) "
    "RETURN t.id AS t, r.w AS w, count(*) AS n, collect(a.id) AS who",
    "MATCH (a:P)-[r:KNOWS]->(b:P) MATCH (b)-[s:KNOWS]->(c:P) RETURN a, sum(r.w + s.w) AS w",
    # The joined clause holds two patterns (no relationship used twice across them).
    "MATCH (t:City) MATCH (t)<-[:LIVES_IN]-(a:P), (a)-[:KNOWS]->(b:P) "
    "RETURN t.id AS t, count(*) AS n, count(DISTINCT b) AS m",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (a)-[:KNOWS]->(c:P), (c)-[:KNOWS]->(d:P) "
    "RETURN a.id AS a, count(*) AS n",
    # Two shared variables; a triangle; a secondary label in the joined pattern.
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (a)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(b) "
    "RETURN t.id AS t, count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) MATCH (c)-[:KNOWS]->(a) RETURN count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(v:Vip) RETURN v.id AS v, count(*) AS n",
    "MATCH (a:Vip)-[:KNOWS]-(b:P) MATCH (b)-[:WORKS_AT]->(c:Co) RETURN a.id AS a, count(c) AS n",
    # WITH DISTINCT before the join, a WHERE after the grouping, ORDER BY and LIMIT after it.
    "MATCH (a:P)-[:KNOWS]->(:P)-[:WORKS_AT]->(c:Co) WITH DISTINCT c "
    "MATCH (c)-[:LOCATED_IN]->(t:City) RETURN t.coastal AS k, count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P) WITH c.level AS l, count(*) AS n "
    "WHERE n > 1 RETURN l, n",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P) "
    "RETURN a.id AS id, count(*) AS n, sum(c.score) AS s ORDER BY s DESC, id LIMIT 4",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN DISTINCT b.level AS l, count(*) AS n",
    # Variables of the joined pattern no item reads (c, d): runs of joined rows that differ only
    # in them are folded at once, so every kind of aggregate must count each row of the run;
    # a WHERE reading one of them, and a two-way relationship variable (the self-loop of p8 is
    # crossed both ways) that an item reads.
    "MATCH (a:P)-[:LIVES_IN]->(t:City) MATCH (a)-[:KNOWS]->(b:P)-[:KNOWS]-(c:P) "
    "RETURN t.id AS t, count(*) AS n, count(b.level) AS m, sum(b.score) AS s, avg(b.score) AS v, "
    "min(b.level) AS lo, max(b.score) AS hi, count(DISTINCT b.level) AS d, sum(b.level) AS sl",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P)-[:KNOWS]-(d:P) WHERE d.level > 1 "
    "RETURN a.id AS a, count(*) AS n, sum(c.score) AS s",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[r:KNOWS]-(c:P)-[:KNOWS]-(d:P) "
    "RETURN a.id AS a, sum(r.w) AS w, count(*) AS n, avg(c.score) AS v",
    # DISTINCT property reads over a join, kept as the joined rows come: nulls, 2 beside 2.0,
    # a WHERE of the WITH, an aggregate after it, ORDER BY and LIMIT after a RETURN DISTINCT.
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P) WITH DISTINCT c.level AS l "
    "WHERE l > 0 OR l IS NULL RETURN l, max(l) AS m",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:LIVES_IN]->(t:City) "
    "RETURN DISTINCT t.coastal AS k, a.score AS s",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P), (c)-[:WORKS_AT]->(k:Co) "
    "RETURN DISTINCT k.sector AS s, b.level AS l ORDER BY l DESC, s LIMIT 3",
    # A variable-length and a named-path joined pattern.
    "MATCH (a:P)-[:WORKS_AT]->(c:Co) MATCH (a)-[:KNOWS*1..2]->(b:P) "
    "RETURN c.id AS c, count(*) AS n, count(DISTINCT b) AS m",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH p = (b)-[:KNOWS]->(c:P) "
    "RETURN a.id AS a, count(*) AS n, max(length(p)) AS len",
    # A WHERE between the joined MATCH and the aggregate: node inequality, nulls in comparisons,
    # OR, NOT and IS NULL, arithmetic; one that may fail, and an equality an index could answer.
    "MATCH (a:P)-[:WORKS_AT]->(c:Co) MATCH (a)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(b:P) "
    "WHERE a <> b RETURN count(*) AS n, count(DISTINCT b) AS people",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P) WHERE c.level > a.level OR c.score IS NULL "
    "RETURN a.id AS a, count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P) WHERE NOT (c.level + 1 >= b.level) "
    "RETURN c.level AS l, count(*) AS n, sum(b.score) AS s",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) WHERE c:Vip AND a <> c RETURN count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) WHERE 6 / c.level > 1 RETURN count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) WHERE c.level = 2 "
    "WITH a.id AS a, count(*) AS n RETURN a, n",
    # Joined rows whose keys or arguments fail to evaluate, or mix types.
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN a.id AS a, sum(c.score / c.level) AS s",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN c.score AS s, count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:WORKS_AT]->(c:Co) RETURN c.sector + a.id AS x, count(*) AS n",
    # Arguments whose property reads are remembered per node: negation, modulo, a float literal,
    # an overflow, a variable left null by an OPTIONAL MATCH, a node read under its id alias.
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) "
    "RETURN a.id AS a, sum(-c.level % 2 - 1) AS s, max(c.level * 2.5 + b.level) AS m",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) "
    "RETURN sum(c.level * 4611686018427387904) AS s",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:WORKS_AT]->(c:Co) "
    "RETURN a.level AS l, sum(c.revenue + a.level) AS s, count(DISTINCT c.id - a.id) AS d",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P) WITH DISTINCT c.level - a.level AS l "
    "RETURN l ORDER BY l",
    # Keys of two node properties in their first-seen order (no ORDER BY), a base left null by
    # an OPTIONAL MATCH on some rows (those are keyed by value, the others by node, in one run),
    # a missing property beside that null.
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:WORKS_AT]->(c:Co) "
    "RETURN c.sector AS s, b.level AS l, count(*) AS n, count(DISTINCT a) AS m",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:WORKS_AT]->(c:Co) RETURN c.sector AS s, a.level AS l, count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(b:P) OPTIONAL MATCH (b)-[:WORKS_AT]->(c:Co) "
    "RETURN c.id AS c, a.level AS l, count(*) AS n, count(DISTINCT c) AS m",
    # A first MATCH folded as the matcher produces its matches: several hops, a secondary label,
    # a two-way relationship variable, a variable-length hop, a repeated variable (the
    # self-loop), a WITH, ORDER BY and LIMIT taken over, no match at all.
    "MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]-(c:P) "
    "RETURN a.id AS a, count(*) AS n, sum(c.score) AS s, count(DISTINCT b) AS d",
    "MATCH (a:Vip)-[r:KNOWS]-(b) RETURN r.w AS w, avg(b.level) AS v, min(b.score) AS lo, max(a.id) AS hi",
    "MATCH (a:P)-[:KNOWS*1..2]->(b:P) RETURN b.level AS l, count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(a) RETURN count(*) AS n, sum(a.level) AS s",
    "MATCH (p:P) WITH p.level AS l, count(*) AS n, sum(p.score) AS s RETURN l, n, s",
    "MATCH (t:City)<-[:LIVES_IN]-(p:P) RETURN t.coastal AS k, count(*) AS n ORDER BY k DESC LIMIT 2",
    "MATCH (x:Nothing)-[:KNOWS]->(b) RETURN count(*) AS n, sum(b.level) AS s",
    # A first MATCH joined by a second one, its rows kept by their values while the join streams
    # over them: relationship variables in the first rows (none reused), a variable-length hop
    # (rows that bind a path), a repeated variable, a first MATCH without rows, a WHERE between
    # the join and the aggregate, and a RETURN that does not aggregate (the ordinary road).
    "MATCH (a:P)-[r:KNOWS]->(b:P)<-[s:KNOWS]-(c:P) MATCH (c)-[:WORKS_AT]->(k:Co) "
    "RETURN r.w AS w, count(*) AS n, sum(s.w) AS s, count(DISTINCT k) AS m",
    "MATCH (a:P)-[:KNOWS*1..2]->(b:P) MATCH (b)-[:LIVES_IN]->(t:City) RETURN t.id AS t, count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(a) MATCH (a)-[:KNOWS]-(b:P) RETURN b.id AS b, count(*) AS n",
    "MATCH (x:Nothing)-[:KNOWS]->(b) MATCH (b)-[:KNOWS]->(c) RETURN count(*) AS n, sum(c.level) AS s",
    "MATCH (a:P)-[:KNOWS]-(b:P) MATCH (b)-[:KNOWS]->(c:P)-[:KNOWS]->(a) WHERE a.level < c.level "
    "RETURN a.id AS a, count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:LIVES_IN]->(t:City) RETURN a.id AS a, t.id AS t",
    # WITH DISTINCT of bare variables, rows of repeated nodes dropped before their values are
    # built: two nodes, a node left null by an OPTIONAL MATCH, a relationship beside a node, a
    # renamed node, a node beside a projected value, then a join.
    "MATCH (a:P)-[:KNOWS]-(b:P) WITH DISTINCT b, a RETURN a.id AS a, b.id AS b",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:WORKS_AT]->(c:Co) WITH DISTINCT c RETURN c.id AS c",
    "MATCH (a:P)-[r:KNOWS]-(b:P) WITH DISTINCT r, b RETURN b.id AS b, r.w AS w",
    "MATCH (a:P)-[:KNOWS]->(b:P) WITH a AS x, b WITH DISTINCT x RETURN x.id AS x",
    "MATCH (a:P)-[:KNOWS]->(b:P) WITH a, b.level AS l WITH DISTINCT a, l RETURN a.id AS a, l",
    "MATCH (a:P)-[:KNOWS]->(:P)-[:WORKS_AT]->(c:Co) WITH DISTINCT c "
    "MATCH (c)-[:LOCATED_IN]->(t:City) RETURN c.id AS c, t.id AS t",
    # WITH DISTINCT of one node the match may thin out as it goes (first rows kept, in order):
    # the node last, in the middle, first; a WHERE reading another node (the repeats may not be
    # dropped before it), one reading only that node, a WHERE of the WITH, a property beside it.
    "MATCH (a:P)-[:KNOWS]->(b:P)-[:WORKS_AT]->(c:Co) WITH DISTINCT c RETURN c.id AS c",
    "MATCH (a:P)-[:KNOWS]->(b:P)-[:WORKS_AT]->(c:Co) WITH DISTINCT b RETURN b.id AS b",
    "MATCH (c:Co)<-[:WORKS_AT]-(a:P)-[:KNOWS]-(b:P) WITH DISTINCT c RETURN c.id AS c",
    "MATCH (a:P)-[:KNOWS]->(b:P) WHERE a.level > 1 WITH DISTINCT b RETURN b.id AS b",
    "MATCH (a:P)-[:KNOWS]->(b:Vip) WHERE b.score > 1 WITH DISTINCT b RETURN b.id AS b",
    "MATCH (a:P)-[:KNOWS]->(b:P) WITH DISTINCT a AS x WHERE x.level > 1 "
    "MATCH (x)-[:LIVES_IN]->(t:City) RETURN x.id AS x, t.id AS t",
    "MATCH (a:P)-[:KNOWS]-(b:P) WITH DISTINCT b.level AS l, b RETURN l, b.id AS b",
    "MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) WITH DISTINCT c MATCH (c)-[:KNOWS]->(d:P) "
    "RETURN count(DISTINCT d) AS n",
    # Groups keyed by a node's property read once per node: nodes with equal values (an integer
    # beside an equal float), a missing one, a null key; distinct counts of sums of levels (small
    # integers, a missing level making the sum null) beside a count of the rows.
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P) "
    "RETURN b.score AS s, count(*) AS n, count(DISTINCT c.level + a.level) AS d",
    "MATCH (a:P)-[:LIVES_IN]->(t:City) MATCH (a)-[:KNOWS]->(b:P)-[:KNOWS]-(c:P) "
    "RETURN t.coastal AS k, count(*) * 3 AS n, count(DISTINCT b.level + c.level) AS d",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:WORKS_AT]->(c:Co) "
    "RETURN c.revenue AS r, c.sector AS s, count(*) AS n, count(DISTINCT a.level * 100) AS d",
]


def answer(g, q, **kw):
    try:
        return ("rows", [list(r.values()) for r in g.cypher(q, **kw).to_list()])
    except Exception as e:  # the error must be the same with and without the optimizer
        return ("error", type(e).__name__, str(e))


@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
@pytest.mark.parametrize("query", QUERIES)
def test_joined_aggregates_match_the_unoptimised_rows(g, query, parallel):
    want = answer(g, query, disable_optimizer=True)
    assert answer(g, query, parallel=parallel) == want
    # Nor may folding the joined rows as they come (in runs or one by one) change them.
    assert answer(g, query, disable_optimizer=True, streaming=False) == want


def test_joined_count_is_that_of_the_rows():
    # The folded count equals the number of joined rows a plain RETURN lists, over a graph
    # large enough that the join's remembered matches and its scratch row are reused many times.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 299) AS i CREATE (:H {id: i, g: i % 7})")
    g.cypher("MATCH (a:H), (b:H) WHERE b.id = (a.id * 7 + 1) % 300 OR b.id = (a.id + 3) % 300 "
             "CREATE (a)-[:T]->(b)")
    g.cypher("MATCH (h:H) WHERE h.id % 50 = 0 DETACH DELETE h")
    rows = g.cypher("MATCH (a:H)-[:T]->(b:H) MATCH (b)-[:T]-(c:H) RETURN a.g AS k, c.g AS v").to_list()
    expected = {}
    for r in rows:
        n, vals = expected.get(r["k"], (0, set()))
        vals.add(r["v"])
        expected[r["k"]] = (n + 1, vals)
    got = g.cypher("MATCH (a:H)-[:T]->(b:H) MATCH (b)-[:T]-(c:H) "
                   "RETURN a.g AS k, count(*) AS n, count(DISTINCT c.g) AS m").to_list()
    assert {r["k"]: (r["n"], r["m"]) for r in got} == {k: (n, len(v)) for k, (n, v) in expected.items()}


def test_first_match_folded_over_a_parallel_frontier():
    # A last hop over a frontier large enough to be expanded on the query pool hands its
    # matches to the fold in the order the serial road makes them.
    import pandas as pd

    g = tovlex.KnowledgeGraph()
    n = 3000
    g.add_nodes(pd.DataFrame({"id": range(n), "g": [i % 7 for i in range(n)]}), "H", "id")
    pairs = {(a, b) for a in range(n) for b in ((a * 7 + 1) % n, (a + 3) % n, (a * 11 + 5) % n)}
    g.add_relationships(pd.DataFrame(sorted(pairs), columns=["src", "dst"]), "T", "H", "src",
                        "H", "dst")
    q = ("MATCH (a:H)-[:T]->(b:H)-[:T]->(c:H) "
         "RETURN a.g AS k, count(*) AS n, sum(c.g) AS s, count(DISTINCT c.g + b.g) AS d, "
         "min(c.id) AS lo")
    want = answer(g, q, disable_optimizer=True, streaming=False)
    assert answer(g, q, parallel=True) == want
    assert answer(g, q) == want


# WITH of bare node variables in a statement that writes nothing passes the node bindings on
# without building node values; a constant item beside them takes the road that builds them.
# Both must give the same rows in the same order: whole nodes (labels, secondary labels and
# properties), DISTINCT over one and two nodes, renames and swaps, a node twice, the WITH's
# WHERE, ORDER BY, SKIP and LIMIT after it, a join, an aggregate and a subquery reading them.
PASSED_NODES = [
    "MATCH (a:P)-[:KNOWS]-(b:P) WITH DISTINCT b@ RETURN b",
    "MATCH (a:P)-[:KNOWS]-(b:P) WITH DISTINCT b, a@ RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)-[:KNOWS]->(b:P) WITH a AS b, b AS a@ RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)-[:KNOWS]->(b:P) WITH DISTINCT a, a AS c@ RETURN a.id AS a, c.id AS c",
    "MATCH (a:P)-[:KNOWS]->(b:P) WITH DISTINCT b@ WHERE b.level > 1 OR b:Vip RETURN b",
    "MATCH (a:P)-[:KNOWS]->(b:P) WITH DISTINCT b@ ORDER BY b.score DESC, b.id SKIP 1 LIMIT 3 "
    "RETURN b.id AS b",
    "MATCH (a:P)-[:KNOWS]->(:P)-[:WORKS_AT]->(c:Co) WITH DISTINCT c@ "
    "MATCH (c)-[:LOCATED_IN]->(t:City) RETURN t.coastal AS k, count(*) AS n, collect(c.id) AS ids",
    "MATCH (a:P)-[:LIVES_IN]->(t:City) WITH t@ RETURN t.id AS t, count(*) AS n",
    "MATCH (a:P) WITH a@ CALL { WITH a MATCH (a)-[:KNOWS]->(b) RETURN count(b) AS n } "
    "RETURN a.id AS a, n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:WORKS_AT]->(c:Co) WITH DISTINCT c@ RETURN c",
]


@pytest.mark.parametrize("query", PASSED_NODES)
def test_with_of_bound_nodes_gives_the_rows_of_built_values(g, query):
    built = answer(g, query.replace("@", ", 0 AS unused"))
    assert built[0] == "rows" and built[1]
    assert answer(g, query.replace("@", "")) == built
