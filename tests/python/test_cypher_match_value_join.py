"""Value joins between the patterns of one MATCH: `MATCH (a:P), (b:Q) WHERE b.x = a.y`.

The last pattern, a single labelled node tied to the others by a property equality, is matched as
a MATCH of its own so that the equality can be answered by lookups. Every query must give the
rows of the plain plan (in its order where the query orders them; the optimizer may otherwise
start from the smaller label).
"""
import pytest

import tovlex


@pytest.fixture(scope="module")
def g():
    g = tovlex.KnowledgeGraph()
    # 200 people (enough rows for the join index) and companies with awkward keys: a float that
    # equals an integer, a null, a missing key, a duplicate key, a text and its list form.
    g.cypher("UNWIND range(0, 199) AS i CREATE (:Person {id: i, company_id: i % 12, "
             "tag: CASE WHEN i % 7 = 0 THEN null ELSE 'x' END, name: 'p' + toString(i)})")
    g.cypher("UNWIND range(0, 9) AS i CREATE (:Company {id: i, name: 'c' + toString(i)})")
    g.cypher("CREATE (:Company {id: 3.0, name: 'three-float'}), (:Company {id: 4, name: 'four-again'}),"
             " (:Company {id: null, name: 'null-id'}), (:Company {name: 'no-id'}),"
             " (:Company {id: 'x', name: 'text-x'}), (:Company {id: '[\"x\"]', name: 'list-text-x'})")
    g.cypher("MATCH (p:Person) WHERE p.id % 5 = 0 MATCH (q:Person {id: p.id + 1}) "
             "CREATE (p)-[:KNOWS {w: p.id}]->(q)")
    return g


QUERIES = [
    "MATCH (p:Person), (c:Company) WHERE p.company_id = c.id RETURN p.name, c.name",
    "MATCH (p:Person), (c:Company) WHERE c.id = p.company_id RETURN p.name, c.name",
    "MATCH (p:Person), (c:Company) WHERE c.id = p.tag RETURN p.name, c.name",
    "MATCH (p:Person), (c:Company) WHERE p.company_id = c.id AND p.id > 150 RETURN p.name, c.name",
    "MATCH (p:Person), (c:Company) WHERE p.company_id = c.id AND c.name STARTS WITH 'c' "
    "RETURN p.name, c.name",
    "MATCH (p:Person), (c:Company) WHERE p.company_id = c.id OR c.id = 9 RETURN p.name, c.name",
    "MATCH (p:Person)-[k:KNOWS]->(q:Person), (c:Company) WHERE c.id = q.company_id "
    "RETURN p.name, q.name, k.w, c.name",
    "MATCH (p:Person), (q:Person), (c:Company) WHERE c.id = q.company_id AND q.id = p.id + 1 "
    "AND p.id < 40 RETURN p.name, q.name, c.name",
    "MATCH (p:Person), (c:Company {name: 'c4'}) WHERE p.company_id = c.id RETURN p.name, c.name",
    "MATCH (p:Person), (c:Company) WHERE p.company_id = c.id RETURN count(*) AS n",
    "MATCH (p:Person), (c:Company) WHERE p.company_id = c.id RETURN c.name, count(p) AS n "
    "ORDER BY n DESC, c.name LIMIT 3",
    "MATCH (p:Person), (c:Company) WHERE p.company_id = c.id WITH c, count(*) AS n "
    "WHERE n > 16 RETURN c.name, n",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(q), (c:Company) WHERE c.id = q.company_id "
    "RETURN p.name, q.name, c.name",
    "MATCH path = (p:Person)-[:KNOWS]->(q:Person), (c:Company) WHERE c.id = q.company_id "
    "RETURN length(path), c.name",
    "MATCH (p:Person), (c:Company) WHERE p.company_id = c.id CREATE (c)-[:EMPLOYS]->(p) "
    "RETURN p.name, c.name",
]


@pytest.mark.parametrize("query", QUERIES)
def test_rows_match_the_plain_plan(g, query):
    writes = "CREATE" in query
    target = g.copy() if writes else g
    plain_target = g.copy() if writes else g
    got = target.cypher(query).to_list()
    want = plain_target.cypher(query, disable_optimizer=True).to_list()
    if "ORDER BY" not in query:
        got, want = sorted(got, key=repr), sorted(want, key=repr)
    assert got == want
    assert got, "the fixture should give every query some rows"
    if writes:
        count = "MATCH (:Company)-[r:EMPLOYS]->(:Person) RETURN count(r) AS n"
        assert target.cypher(count).to_list() == plain_target.cypher(count).to_list()


def operations(g, query):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query).to_list()]


def test_the_joined_node_becomes_a_match_of_its_own(g):
    split = operations(g, "MATCH (p:Person), (c:Company) WHERE p.company_id = c.id AND p.id > 3 "
                          "RETURN p.name, c.name")
    assert [op for op in split if op.startswith("Match")] == ["Match :Person", "Match :Company"]
    # Without an equality to a node before it, and in an OPTIONAL MATCH, the clause stays whole.
    for query in ["MATCH (p:Person), (c:Company) WHERE p.id > c.id RETURN p.name",
                  "MATCH (p:Person) OPTIONAL MATCH (q:Person), (c:Company) "
                  "WHERE c.id = q.company_id RETURN p.name"]:
        assert sum(1 for op in operations(g, query) if op.startswith("Match")) == 1, query


def test_a_failing_condition_still_fails():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 99) AS i CREATE (:P {id: i, d: i % 3}), (:Q {id: i})")
    query = "MATCH (p:P), (q:Q) WHERE q.id = p.id AND 10 / p.d > 1 RETURN count(*) AS n"
    for options in ({}, {"disable_optimizer": True}):
        with pytest.raises(Exception, match="(?i)division by zero"):
            g.cypher(query, **options).to_list()
