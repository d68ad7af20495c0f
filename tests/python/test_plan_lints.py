"""Plan-time warnings for queries that cannot match, and their errors under a locked schema."""

import warnings

import pytest

import tovlex

UNKNOWN_LABEL = ("MATCH references unknown node label 'Persn' — the graph has no such type, so "
                 "this pattern returns no rows. Did you mean 'Person'?")
UNKNOWN_TYPE = ("MATCH references unknown relationship type 'WORKS_ATT' — the graph has no such "
                "edge type, so this pattern returns no rows. Did you mean 'WORKS_AT'?")
REVERSED = ("MATCH traverses 'WORKS_AT' as Company → Person, but every 'WORKS_AT' relationship "
            "runs Person → Company — this pattern matches no edges. Reverse the arrow?")
ABSENT = "RETURN projects property 'nosuch' which no Person node has — every value will be null."
CROSS = ("WHERE compares Person.age (declared INTEGER) with a STRING literal '42' — cross-type "
         "values are never equal, so this filters out every row that has the property.")
LOCKED_TAIL = "\n  (the schema is locked — call unlock_schema() to make this a warning instead)"


@pytest.fixture
def g():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann', age: 30})-[:WORKS_AT]->(:Company {name: 'Acme'})")
    g.cypher("CREATE CONSTRAINT age_int FOR (p:Person) REQUIRE p.age IS :: INTEGER")
    return g


@pytest.fixture
def policy():
    yield tovlex.set_query_warning_policy
    tovlex.set_query_warning_policy("stderr")


@pytest.mark.parametrize("query, warning", [
    ("MATCH (p:Persn) RETURN p", UNKNOWN_LABEL),
    ("MATCH (a)-[:WORKS_ATT]->(b) RETURN a", UNKNOWN_TYPE),
    ("MATCH (c:Company)-[:WORKS_AT]->(p:Person) RETURN p", REVERSED),
    ("MATCH (p:Person) RETURN p.nosuch", ABSENT),
    ("MATCH (p:Person) WHERE p.age = '42' RETURN p", CROSS),
])
def test_each_lint_is_a_warning_of_every_run(g, policy, query, warning):
    policy("silent")
    for _ in range(2):  # the second run takes the cached plan
        assert g.cypher(query).diagnostics["warnings"] == [warning]


def test_matching_queries_have_no_warnings(g):
    r = g.cypher("MATCH (p:Person)-[:WORKS_AT]->(c:Company) WHERE p.age = 30 RETURN p.age, c.name")
    assert r.diagnostics["warnings"] == []
    assert r.to_list() == [{"p.age": 30, "c.name": "Acme"}]


@pytest.mark.parametrize("name, printed, raised", [
    ("stderr", "warning: " + UNKNOWN_LABEL + "\n", []),
    ("silent", "", []),
    ("pywarn", "", [UNKNOWN_LABEL]),
])
def test_policy_decides_printing(g, policy, capfd, name, printed, raised):
    policy(name)
    capfd.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = g.cypher("MATCH (p:Persn) RETURN p")
    assert capfd.readouterr().err == printed
    assert [str(w.message) for w in caught] == raised
    assert r.diagnostics["warnings"] == [UNKNOWN_LABEL]


def test_a_parameter_is_named_never_shown(g, policy):
    policy("silent")
    r = g.cypher("MATCH (p:Person) WHERE p.age = $code RETURN p", params={"code": "s3cret-token"})
    (warning,) = r.diagnostics["warnings"]
    assert "s3cret" not in warning
    assert "a STRING parameter $code —" in warning


@pytest.mark.parametrize("query, message", [
    ("MATCH (p:Person) RETURN p.nosuch",
     "Schema error: Unknown property 'nosuch' on Person, referenced in RETURN.\n"
     "  Valid properties: age, name" + LOCKED_TAIL),
    ("MATCH (p:Person) WHERE p.age = '42' OR true SET p.age = 99 RETURN p",
     "Schema error: " + CROSS + LOCKED_TAIL),
])
def test_locked_schema_refuses_before_anything_runs(g, query, message):
    g.lock_schema()
    with pytest.raises(tovlex.SchemaError) as info:
        g.cypher(query)
    assert str(info.value) == message
    g.unlock_schema()
    assert g.cypher("MATCH (p:Person) RETURN p.age AS age").to_list() == [{"age": 30}]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert g.cypher("MATCH (p:Person) RETURN p.nosuch AS v").to_list() == [{"v": None}]


@pytest.mark.parametrize("query, count", [
    ("CREATE (:T {id: 1}) WITH 1 AS x MATCH (t:T) RETURN count(t) AS c", 1),
    ("MERGE (:T {id: 1}) WITH 1 AS x MATCH (t:T) RETURN count(t) AS c", 1),
    ("MATCH (p:Person) SET p:T WITH 1 AS x MATCH (t:T) RETURN count(t) AS c", 1),
    ("MERGE (p:Person {name: 'Ann'}) ON MATCH SET p:T WITH 1 AS x MATCH (t:T) RETURN count(t) AS c",
     1),
    ("CREATE (:Person {name: 'Bo'})-[:KNOWS]->(:Person {name: 'Cy'}) WITH 1 AS x "
     "MATCH ()-[k:KNOWS]->() RETURN count(k) AS c", 1),
    ("MATCH (p:Person) MERGE (p)-[:KNOWS]->(p) WITH 1 AS x MATCH ()-[k:KNOWS]->() "
     "RETURN count(k) AS c", 1),
    ("FOREACH (i IN [1, 2] | CREATE (:T {id: i})) WITH 1 AS x MATCH (t:T) RETURN count(t) AS c", 2),
    ("CREATE (:T:U {id: 1}) WITH 1 AS x MATCH (t:U) RETURN count(t) AS c", 1),
])
def test_a_label_or_type_an_earlier_clause_writes_is_no_unknown_one(g, policy, query, count):
    policy("silent")
    r = g.cypher(query)
    assert r.to_list() == [{"c": count}]
    assert r.diagnostics["warnings"] == []


def test_a_label_written_only_after_the_match_is_still_unknown_there(g, policy):
    policy("silent")
    r = g.cypher("MATCH (p:Persn) CREATE (:Persn {name: 'x'}) RETURN count(*) AS c")
    assert r.to_list() == [{"c": 0}]
    assert r.diagnostics["warnings"] == [UNKNOWN_LABEL]


@pytest.mark.parametrize("query, count", [
    ("MATCH (p:Person) SET p.born = 1 WITH 1 AS x MATCH (q:Person) WHERE q.born = 1 "
     "RETURN count(q) AS c", 1),
    ("MATCH (p:Person) SET p += {born: 1} WITH 1 AS x MATCH (q:Person) RETURN sum(q.born) AS c",
     1),
    ("MATCH (p:Person) SET p += $m WITH 1 AS x MATCH (q:Person) RETURN sum(q.born) AS c", 1),
    ("MERGE (p:Person {name: 'Bo'}) ON CREATE SET p.born = 1 WITH 1 AS x MATCH (q:Person) "
     "WHERE q.born = 1 RETURN count(q) AS c", 1),
    ("MATCH ()-[w:WORKS_AT]->() SET w.since = 2 WITH 1 AS x MATCH ()-[v:WORKS_AT]->() "
     "WHERE v.since = 2 RETURN count(v) AS c", 1),
])
def test_a_property_an_earlier_clause_writes_on_the_type_is_no_unknown_one(g, policy, query,
                                                                           count):
    policy("silent")
    r = g.cypher(query, params={"m": {"born": 1}})
    assert r.to_list() == [{"c": count}]
    assert r.diagnostics["warnings"] == []


def test_a_property_written_only_after_the_read_is_still_unknown_there(g, policy):
    policy("silent")
    r = g.cypher("MATCH (q:Person) WHERE q.born = 1 WITH count(q) AS c MATCH (p:Person) "
                 "SET p.born = 1 RETURN c")
    assert r.to_list() == [{"c": 0}]
    assert [w for w in r.diagnostics["warnings"] if "'born'" in w]
