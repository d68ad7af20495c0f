"""Cypher patterns: anonymous relationships at the same place of several patterns of one
statement, named paths over comma-separated patterns, and parenthesised COUNT / EXISTS
subqueries next to parenthesised node patterns."""

import pytest

import tovlex


@pytest.fixture(scope="module")
def g():
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, name: 'a'}), (b:Person {id: 2, name: 'b'}), "
        "(c:Person {id: 3, name: 'c'}), (d:Person {id: 4, name: 'd'}), "
        "(a)-[:KNOWS]->(b), (c)-[:KNOWS]->(a), (b)-[:KNOWS]->(d), (a)-[:KNOWS]->(d)")
    return g


def rows(g, query):
    return g.cypher(query).to_list()


# ---- anonymous relationships at the same place of two patterns ---------------------------------

# {r1} and {r2} (and {r3}, {r4}) stand for the relationship variables. Every query is run with
# them left out, with the names e1 and e2, and with a name that spells an internal name an
# older build gave anonymous paths; the three must agree. Relationship variables are never
# returned, so one RETURN serves all three.
SAME_PLACE_QUERIES = [
    # comma-separated patterns
    "MATCH (a:Person)-[{r1}:KNOWS*1..1]->(b:Person), (c:Person)-[{r2}:KNOWS*1..1]->(a) "
    "RETURN count(*) AS n",
    "MATCH (a:Person)-[{r1}:KNOWS*1..2]->(b), (c:Person)-[{r2}:KNOWS*1..2]->(a) "
    "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a, b, c",
    "MATCH (a:Person)-[{r1}:KNOWS]->(b), (c:Person)-[{r2}:KNOWS]->(a) "
    "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a, b, c",
    "MATCH (a)-[{r1}:KNOWS]->(b)-[{r3}:KNOWS*1..2]->(x), (c)-[{r2}:KNOWS]->(a)-[{r4}:KNOWS*1..1]->(y) "
    "RETURN a.name AS a, b.name AS b, x.name AS x, c.name AS c, y.name AS y ORDER BY a, b, x, c, y",
    # a second MATCH
    "MATCH (a:Person)-[{r1}:KNOWS*1..2]->(b) MATCH (c:Person)-[{r2}:KNOWS*1..2]->(a) "
    "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a, b, c",
    "MATCH (a:Person)-[{r1}:KNOWS]->(b) MATCH (c:Person)-[{r2}:KNOWS]->(a) "
    "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a, b, c",
    # OPTIONAL MATCH
    "MATCH (a:Person)-[{r1}:KNOWS*]->(b) OPTIONAL MATCH (c:Person)-[{r2}:KNOWS*]->(a) "
    "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a, b, c",
    "MATCH (a:Person)-[{r1}:KNOWS]->(b) OPTIONAL MATCH (c:Person)-[{r2}:KNOWS]->(a) "
    "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a, b, c",
    "MATCH (a:Person)-[{r1}:KNOWS*1..1]->(b) "
    "OPTIONAL MATCH (c:Person)-[{r2}:KNOWS*1..1]->(a), (a)-[{r3}:KNOWS*1..1]->(x) "
    "RETURN a.name AS a, b.name AS b, c.name AS c, x.name AS x ORDER BY a, b, c, x",
    # EXISTS and COUNT subqueries
    "MATCH (a:Person)-[{r1}:KNOWS*1..1]->(b) WHERE EXISTS {{ MATCH (c:Person)-[{r2}:KNOWS*1..1]->(a) }} "
    "RETURN a.name AS a, b.name AS b ORDER BY a, b",
    "MATCH (a:Person)-[{r1}:KNOWS]->(b) WHERE EXISTS {{ (c:Person)-[{r2}:KNOWS]->(a) }} "
    "RETURN a.name AS a, b.name AS b ORDER BY a, b",
    "MATCH (a:Person)-[{r1}:KNOWS*1..2]->(b) "
    "RETURN a.name AS a, b.name AS b, COUNT {{ (c:Person)-[{r2}:KNOWS*1..2]->(a) }} AS n ORDER BY a, b",
    "MATCH (a:Person)-[{r1}:KNOWS]->(b) "
    "RETURN a.name AS a, b.name AS b, COUNT {{ MATCH (c:Person)-[{r2}:KNOWS]->(a) }} AS n ORDER BY a, b",
    "MATCH (a:Person) WHERE COUNT {{ MATCH (a)-[{r1}:KNOWS*1..1]->(b), (c)-[{r2}:KNOWS*1..1]->(a) }} > 0 "
    "RETURN a.name AS a ORDER BY a",
]

NAMINGS = {
    "anonymous": dict(r1="", r2="", r3="", r4=""),
    "old internal name": dict(r1="", r2="`__anon_vlpath_2`", r3="", r4="`__anon_vlpath_4`"),
}
NAMED = dict(r1="e1", r2="e2", r3="e3", r4="e4")


@pytest.mark.parametrize("template", SAME_PLACE_QUERIES)
@pytest.mark.parametrize("naming", sorted(NAMINGS))
def test_relationships_at_one_place_of_two_patterns_answer_as_named_ones(g, template, naming):
    expected = rows(g, template.format(**NAMED))
    assert expected, "the named form must match something, or the comparison shows nothing"
    assert rows(g, template.format(**NAMINGS[naming])) == expected


def test_anonymous_variable_length_relationships_of_two_patterns_are_matched_afresh():
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, name: 'a'}), (b:Person {id: 2, name: 'b'}), "
        "(c:Person {id: 3, name: 'c'}), (a)-[:KNOWS]->(b), (c)-[:KNOWS]->(a)")
    assert rows(g, SAME_PLACE_QUERIES[0].format(**NAMINGS["anonymous"])) == [{"n": 1}]


# ---- named paths over comma-separated patterns -------------------------------------------------

# The path variable covers the first pattern only, whatever the second one matches at the same
# places.
@pytest.mark.parametrize("query, expected", [
    ("MATCH p = (a:Person)-[:KNOWS]->(b), (c:Person)-[:KNOWS]->(a)",
     [["a", "b"], ["a", "d"], ["b", "d"]]),
    ("MATCH p = (a:Person)-[r:KNOWS]->(b), (c:Person)-[s:KNOWS]->(a)",
     [["a", "b"], ["a", "d"], ["b", "d"]]),
    ("MATCH p = (a:Person)-[:KNOWS*1..2]->(b), (c:Person)-[:KNOWS*1..1]->(a)",
     [["a", "b"], ["a", "b", "d"], ["a", "d"], ["b", "d"]]),
    ("MATCH p = (a)-[:KNOWS]->(b)-[:KNOWS*1..1]->(x), (c)-[:KNOWS]->(a)-[:KNOWS*1..1]->(y)",
     [["a", "b", "d"]]),
    ("MATCH p = (c)-[:KNOWS]->(a)-[:KNOWS*1..1]->(y), (a)-[:KNOWS]->(b)-[:KNOWS*1..1]->(x)",
     [["c", "a", "d"]]),
])
def test_a_named_path_follows_its_own_pattern(g, query, expected):
    got = rows(g, query + " RETURN [n IN nodes(p) | n.name] AS p ORDER BY p")
    assert [r["p"] for r in got] == expected


# ---- parenthesised subqueries ------------------------------------------------------------------

@pytest.mark.parametrize("parenthesised, plain", [
    ("MATCH (a:Person) WHERE (COUNT { MATCH (a)-[:KNOWS]->(:Person) } > 0) RETURN count(*) AS n",
     "MATCH (a:Person) WHERE COUNT { MATCH (a)-[:KNOWS]->(:Person) } > 0 RETURN count(*) AS n"),
    ("MATCH (a:Person) WHERE (COUNT { (a)-[:KNOWS]->() } > 1) RETURN a.name AS a ORDER BY a",
     "MATCH (a:Person) WHERE COUNT { (a)-[:KNOWS]->() } > 1 RETURN a.name AS a ORDER BY a"),
    ("MATCH (a:Person) WHERE NOT (EXISTS { MATCH (a)-[:KNOWS]->() }) RETURN a.name AS a ORDER BY a",
     "MATCH (a:Person) WHERE NOT EXISTS { MATCH (a)-[:KNOWS]->() } RETURN a.name AS a ORDER BY a"),
    ("MATCH (a:Person) WHERE (EXISTS { (a)<-[:KNOWS]-() }) RETURN a.name AS a ORDER BY a",
     "MATCH (a:Person) WHERE EXISTS { (a)<-[:KNOWS]-() } RETURN a.name AS a ORDER BY a"),
    ("MATCH (a:Person) RETURN a.name AS a, ((COUNT { (a)-[:KNOWS]->() }) + 1 > 2) AS v ORDER BY a",
     "MATCH (a:Person) RETURN a.name AS a, COUNT { (a)-[:KNOWS]->() } + 1 > 2 AS v ORDER BY a"),
    ("MATCH (a:Person) WHERE (count { (a)-[:KNOWS]->() WHERE a.id < 3 } = 1) RETURN a.name AS a",
     "MATCH (a:Person) WHERE count { (a)-[:KNOWS]->() WHERE a.id < 3 } = 1 RETURN a.name AS a"),
])
def test_a_parenthesised_subquery_answers_like_the_plain_one(g, parenthesised, plain):
    expected = rows(g, plain)
    assert rows(g, parenthesised) == expected


def test_parenthesised_subqueries_give_the_expected_answers(g):
    assert rows(g, "MATCH (a:Person) WHERE (COUNT { MATCH (a)-[:KNOWS]->(:Person) } > 0) "
                   "RETURN count(*) AS n") == [{"n": 3}]
    assert rows(g, "MATCH (a:Person) WHERE (COUNT { (a)-[:KNOWS]->() } > 1) "
                   "RETURN a.name AS a") == [{"a": "a"}]
    assert rows(g, "MATCH (a:Person) WHERE NOT (EXISTS { MATCH (a)-[:KNOWS]->() }) "
                   "RETURN a.name AS a") == [{"a": "d"}]


@pytest.mark.parametrize("query, expected", [
    ("MATCH (n:Person) WHERE (n {id: 1})-[:KNOWS]->() RETURN n.name AS n", ["a"]),
    ("MATCH (n:Person) WHERE NOT (n {id: 4})<-[:KNOWS]-() RETURN n.name AS n ORDER BY n",
     ["a", "b", "c"]),
    ("MATCH (count:Person) WHERE (count {id: 3})-[:KNOWS]->() RETURN count.name AS n", ["c"]),
    ("MATCH (count:Person) WHERE (count {})-[:KNOWS]->(:Person {id: 2}) RETURN count.name AS n",
     ["a"]),
])
def test_a_parenthesised_node_with_a_property_map_is_still_a_pattern(g, query, expected):
    assert [r["n"] for r in rows(g, query)] == expected


# ---- property filters bound from the row ----------------------------------------------------------

@pytest.fixture(scope="module")
def filter_graphs():
    """The same nodes without and with an index on B.name, so the scan and the index agree."""
    out = []
    for indexed in (False, True):
        g = tovlex.KnowledgeGraph()
        g.cypher("CREATE (:B {id: 1, name: 'x'}), (:B {id: 2}), (:B {id: 3, name: null}), "
                 "(:A {id: 10, name: 'x'}), (:A {id: 11})")
        if indexed:
            g.cypher("CREATE INDEX FOR (b:B) ON (b.name)")
        out.append(g)
    return out


# Each query returns the ids of the B nodes it matched.
@pytest.mark.parametrize("query, expected", [
    # A null from the row matches nothing, not even a missing or null property.
    ("UNWIND [null] AS x MATCH (b:B {name: x})", []),
    ("UNWIND ['x'] AS x MATCH (b:B {name: x})", [1]),
    ("MATCH (a:A {id: 11}) MATCH (b:B {name: a.name})", []),
    ("MATCH (a:A {id: 10}) MATCH (b:B {name: a.name})", [1]),
    ("MATCH (a:A {id: 10}) WITH a AS n MATCH (b:B {name: n.name})", [1]),
    # A projected map gives its member; any other kind of value gives nothing to compare.
    ("WITH {k: 'x'} AS m MATCH (b:B {name: m.k})", [1]),
    ("WITH {k: null} AS m MATCH (b:B {name: m.k})", []),
    ("WITH {j: 'x'} AS m MATCH (b:B {name: m.k})", []),
    ("WITH 'x' AS m MATCH (b:B {name: m.k})", []),
    ("WITH 5 AS m MATCH (b:B {name: m.k})", []),
    ("UNWIND [null] AS z MATCH (b:B {name: toUpper(z)})", []),
    ("UNWIND ['X'] AS z MATCH (b:B {name: toLower(z)})", [1]),
])
def test_row_bound_property_filters(filter_graphs, query, expected):
    for g in filter_graphs:
        got = sorted(r["id"] for r in rows(g, query + " RETURN b.id AS id"))
        assert got == expected, query


def test_a_failing_row_bound_filter_fails_the_match(filter_graphs):
    for g in filter_graphs:
        with pytest.raises(tovlex.CypherExecutionError, match="division by zero"):
            g.cypher("UNWIND [0] AS z MATCH (b:B {id: 1 / z}) RETURN b")
