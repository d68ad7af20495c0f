"""The optimized plans of joins over several patterns give exactly the rows of the plain plan.

The fixture is small but has what the rewrites must get right: properties missing on some
nodes, a person who knows no one and one who buys nothing, a KNOWS cycle and a pair of persons
who know each other (so two-hop walks come back to their start), a product bought by most
persons (repeated bindings), a city nobody lives in (OPTIONAL MATCH misses) and companies that
supply each other. Each query runs on memory, mapped and disk graphs.
"""
import pytest

from exact_rows import exact_rows, graphs_on_every_storage


def build(g):
    g.cypher("UNWIND range(1, 12) AS i CREATE (:Person {id: i, name: 'p' + toString(i), "
             "age: CASE WHEN i % 4 = 0 THEN null ELSE 20 + i END, "
             "level: CASE WHEN i % 5 = 0 THEN null ELSE i % 3 END, "
             "nick: CASE i % 3 WHEN 0 THEN 'alpha' WHEN 1 THEN 'beta' ELSE null END, "
             "score: CASE i % 4 WHEN 0 THEN -0.5 WHEN 1 THEN 0.0 WHEN 2 THEN -0.0 ELSE null END, "
             "active: i % 2 = 0})")
    g.cypher("UNWIND range(1, 6) AS i CREATE (:Product {id: i, "
             "category: CASE WHEN i <= 3 THEN 'Books' WHEN i = 6 THEN null ELSE 'Games' END})")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:City {id: i, "
             "population: CASE WHEN i = 2 THEN null ELSE 1000 * i END})")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Company {id: i, "
             "founded: CASE WHEN i = 3 THEN null ELSE 2000 + i END})")
    # KNOWS: a chain 1 -> 2 -> ... -> 10, a cycle back 10 -> 1, a mutual pair 3 <-> 7 and
    # person 11 alone; 12 knows 1 only.
    g.cypher("UNWIND range(1, 9) AS i MATCH (a:Person {id: i}), (b:Person {id: i + 1}) "
             "CREATE (a)-[:KNOWS {w: i}]->(b)")
    g.cypher("UNWIND [[10, 1], [3, 7], [7, 3], [12, 1]] AS e "
             "MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:KNOWS {w: 0}]->(b)")
    # BOUGHT: product 1 by most persons, person 12 buys nothing.
    g.cypher("UNWIND range(1, 11) AS i MATCH (a:Person {id: i}), (p:Product {id: i % 6 + 1}) "
             "CREATE (a)-[:BOUGHT {w: i}]->(p)")
    g.cypher("UNWIND range(2, 9) AS i MATCH (a:Person {id: i}), (p:Product {id: 1}) "
             "MERGE (a)-[:BOUGHT]->(p)")
    # LIVES_IN: city 4 has no one; person 5 lives nowhere.
    g.cypher("UNWIND range(1, 12) AS i MATCH (a:Person {id: i}), (c:City {id: i % 3 + 1}) "
             "WHERE i <> 5 CREATE (a)-[:LIVES_IN {w: i % 4}]->(c)")
    g.cypher("UNWIND [[1, 2], [2, 3], [3, 1], [4, 1]] AS e "
             "MATCH (a:Company {id: e[0]}), (b:Company {id: e[1]}) CREATE (a)-[:SUPPLIES]->(b)")
    g.cypher("UNWIND range(1, 4) AS i MATCH (c:Company {id: i}), (y:City {id: i}) "
             "CREATE (c)-[:LOCATED_IN]->(y)")
    return g


g = graphs_on_every_storage(build)


rows = exact_rows


BUYS = "MATCH (n0:Product)<-[:BOUGHT]-(n1:Person)"

# (query, whether its ORDER BY fixes the order of every row)
CASES = [
    # a comma part whose bound node is its last one, and one whose bound node is its first
    (BUYS + ", (n2:Person)-[:KNOWS]->(n1) RETURN n0.id, n1.id, n2.id", False),
    (BUYS + ", (n1)<-[:KNOWS*0..2]-(n2:Person) RETURN n0.id, n1.id, n2.id", False),
    (BUYS + "<-[:KNOWS*2..2]-(n2:Person), (n2)-[:LIVES_IN]->(n3:City) "
     "RETURN n3.population AS c0, n1.active AS c1, n2.id AS c2, n0.id AS c3, n1.id AS c4 "
     "ORDER BY c1, c0 DESC, c2, c3, c4 LIMIT 8", True),
    (BUYS + "<-[:KNOWS*2..2]-(n2:Person), (n2)-[:LIVES_IN]->(n3:City) "
     "RETURN coalesce(n3.population, 0) AS c0, n1.active AS c1, count(*) AS n "
     "ORDER BY c1, c0 DESC", True),
    # a part tied to the others only through a node between its ends
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(b:Person), (p)<-[:BOUGHT]-(e:Person {nick: 'alpha'}) "
     "RETURN count(*) AS n, count(DISTINCT a) AS d", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person)-[:KNOWS*0..2]->(x:Person), "
     "(c)<-[:LOCATED_IN]-(k:Company {id: 2}) RETURN a.id AS a, x.id AS x, count(*) AS n ORDER BY a, x", True),
    ("MATCH (p:Product)<-[r:BOUGHT]-(a:Person)-[s:KNOWS]->(b:Person), (a)-[t:KNOWS]->(e:Person {nick: 'beta'}) "
     "RETURN count(*) AS n", True),
    # a part the others do not touch, and one that binds the same node twice
    (BUYS + ", (c:City) RETURN n1.id, c.id", False),
    ("MATCH (c:City), (a:Person)-[:LIVES_IN]->(c), (b:Person)-[:LIVES_IN]->(c) "
     "RETURN c.id, a.id, b.id", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(a) RETURN a.id, b.id", False),
    ("MATCH (a:Person)-[:KNOWS*0..1]->(b:Person), (b)-[:LIVES_IN]->(c:City), "
     "(c)<-[:LOCATED_IN]-(k:Company) RETURN a.id, b.id, c.id, k.id", False),
    # conditions over one part, over several, over missing values and that fail nowhere
    (BUYS + ", (n1)<-[:KNOWS*0..2]-(n2:Person) WHERE (n1.level + n1.age) = 23 "
     "MATCH (n0)<-[:BOUGHT]-(n3:Person) RETURN n0.category AS c0, count(*) AS c1, "
     "count(DISTINCT abs(n1.age)) AS c2 ORDER BY c2 DESC, c0 DESC, c1", True),
    (BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE n1.age > 22 OR n2.nick = 'alpha' "
     "RETURN n1.id, n2.id", False),
    (BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE n1.nick IS NULL AND n2.age IS NOT NULL "
     "AND n0.category STARTS WITH 'B' RETURN n0.id, n1.id, n2.id", False),
    (BUYS + ", (n1)-[:LIVES_IN]->(c:City) WHERE NOT (n1.level IN [0, 1]) AND c.population > 1500 "
     "RETURN n1.id, c.id", False),
    # negative numbers, and a zero of either sign
    ("MATCH (a:Person)-[:KNOWS*1..3]-(b:Person) WHERE b.score = -0.5 RETURN count(*) AS n", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.score = -0.0 RETURN a.id, b.id, b.score", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.score = 0.0 AND a.level > -1 RETURN a.id, b.id", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.age >= -21 AND -30 < a.age AND b.level = -1 "
     "RETURN a.id, b.id", False),
    # OPTIONAL MATCH misses after a join, and parts only counted
    (BUYS + ", (n1)-[:LIVES_IN]->(c:City) OPTIONAL MATCH (c)<-[:LOCATED_IN]-(k:Company)"
     "-[:SUPPLIES]->(j:Company) RETURN n1.id, c.id, k.id, j.id", False),
    ("MATCH (n0:Product)-[:BOUGHT]-(n1:Person)-[:KNOWS]-(n2:Person) "
     "OPTIONAL MATCH (n2)-[r0:LIVES_IN]-(n3:City)<-[:LIVES_IN]-(n4:Person) "
     "WITH n4, count(*) AS w0 RETURN DISTINCT n4.nick AS c0 ORDER BY c0 LIMIT 25", True),
    ("MATCH (n0:Product)-[:BOUGHT]-(n1:Person)-[:KNOWS]-(n2:Person) "
     "OPTIONAL MATCH (n2)-[:LIVES_IN]->(n3:City)<-[:LIVES_IN]-(n4:Person) "
     "WITH n4, count(*) AS w0 RETURN n4.id, w0", False),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(b:Person) OPTIONAL MATCH (b)-[:KNOWS]->(x) "
     "WITH a OPTIONAL MATCH (a)<-[:KNOWS]-(y:Person {nick: 'alpha'}) RETURN DISTINCT y.id AS c0", False),
    # rows folded by a later DISTINCT, in the order of their first rows
    ("MATCH (n0:City)<-[:LIVES_IN]-(n1:Person)-[:KNOWS]-(n2:Person)-[:LIVES_IN]->(n3:City) "
     "OPTIONAL MATCH (n2)-[:BOUGHT]-(n4:Product) WITH n1 "
     "OPTIONAL MATCH (n1)<-[:KNOWS]-(n5:Person {nick: 'alpha'}) RETURN DISTINCT n5.id AS c0", True),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product) OPTIONAL MATCH (a)-[:KNOWS*0..2]->(b:Person) "
     "OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City) WITH c, count(*) AS n RETURN DISTINCT c.id AS id", True),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) "
     "WITH b, count(*) AS n RETURN DISTINCT n", True),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product) OPTIONAL MATCH (a)-[r:KNOWS]->(b:Person) "
     "WITH a, r, p WHERE p.id > 1 OPTIONAL MATCH (b2:Person)-[r]->(x) RETURN DISTINCT a.id, x.id", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) OPTIONAL MATCH (c)<-[:LOCATED_IN]-"
     "(k:Company)-[:SUPPLIES]->(j:Company) RETURN c.id AS c, min(b.nick) AS lo, "
     "max(j.founded) - min(k.founded) AS span, count(DISTINCT a) AS n ORDER BY c", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) OPTIONAL MATCH (c)<-[:LOCATED_IN]-"
     "(k:Company) RETURN c.id AS c, min(b.nick) AS lo, count(k) AS n", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) MATCH (c)<-[:LIVES_IN]-(d:Person)"
     "-[:KNOWS*0..1]->(e:Person) OPTIONAL MATCH (b)-[:BOUGHT]-(p:Product) "
     "RETURN DISTINCT a.age AS c0, c.population AS c1", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:KNOWS]->(c:Person) WHERE c.age > a.age "
     "MATCH (c)-[:BOUGHT]->(p:Product) RETURN DISTINCT a.id AS a, p.id AS p", True),
    ("UNWIND [1, 1.0, 2] AS x MATCH (c:City) OPTIONAL MATCH (c)<-[:LIVES_IN]-(p:Person) "
     "WITH x, c RETURN DISTINCT toString(x) AS t, c.id AS id", True),
    # subqueries over outer rows that repeat their bindings
    (BUYS + " RETURN n1.id, EXISTS { MATCH (n1)-[:KNOWS]->(:Person {nick: 'alpha'}) } AS e, "
     "COUNT { MATCH (n0)<-[:BOUGHT]-(:Person) } AS c", False),
    ("MATCH (a:Person)-[:LIVES_IN]-(c:City)-[:LIVES_IN]-(b:Person) "
     "RETURN EXISTS { MATCH (c)<-[:LOCATED_IN]-(k:Company) WHERE COUNT { MATCH (k)<-[:SUPPLIES]-(s) "
     "WHERE s.founded IS NOT NULL } <> 4 AND k.id = 1 } AS c0, min(b.nick) AS c1, count(*) AS n "
     "ORDER BY c1, c0", True),
    ("MATCH (n1:Company)<-[:SUPPLIES]-(s:Company) WHERE COUNT { MATCH (n1)-[:SUPPLIES*1..2]-(x:Company) "
     "WHERE x.founded > 2001 } > 1 RETURN n1.id, s.id, COUNT { MATCH (n1)<-[:SUPPLIES]-() } AS c", False),
]


@pytest.mark.parametrize("query,ordered", CASES)
def test_optimized_rows_are_the_plain_rows(g, query, ordered):
    plain = rows(g.cypher(query, disable_optimizer=True), ordered)
    assert rows(g.cypher(query), ordered) == plain


# Subqueries over rows that repeat their correlated bindings; under a work budget every row
# evaluates its subqueries on its own, which is the answer to compare with.
SUBQUERIES = [
    BUYS + " RETURN n1.id, n0.id, EXISTS { MATCH (n1)-[:KNOWS]->(:Person {nick: 'alpha'}) } AS e, "
    "COUNT { MATCH (n0)<-[:BOUGHT]-(:Person) } AS c",
    # the inner subquery alone reads an outer variable
    "MATCH (a:Person)-[:KNOWS]->(), (b:Person) WHERE b.id <= 8 RETURN a.id, b.id, "
    "EXISTS { MATCH (a)-[:KNOWS]->(x) WHERE COUNT { MATCH (x)-[:KNOWS]->(b) } > 0 } AS e",
    # a relationship, a value carried by WITH and a null from an OPTIONAL MATCH miss
    "MATCH (a:Person)-[r:KNOWS]-(b:Person) RETURN a.id, b.id, "
    "COUNT { MATCH (a)-[r]->(b) } AS c",
    "MATCH (a:Person)-[:BOUGHT]->(p) WITH a, a.age AS age RETURN a.id, "
    "COUNT { MATCH (a)-[:KNOWS]->(x) WHERE x.age > age } AS c",
    "MATCH (a:Person)-[:BOUGHT]->(p) WITH a, a.nick AS nick, a.active AS act, p.id * 0.5 AS half "
    "RETURN a.id, COUNT { MATCH (a)-[:KNOWS*0..2]->(x) WHERE x.nick = nick OR x.active = act "
    "OR x.id > half } AS c",
    "MATCH (c:City) OPTIONAL MATCH (c)<-[:LIVES_IN]-(p:Person) RETURN c.id, p.id, "
    "EXISTS { MATCH (p)-[:KNOWS]->() } AS e",
    "MATCH (a:Person)-[:KNOWS*0..2]->(b:Person) WHERE EXISTS { MATCH (b)-[:LIVES_IN]->(:City {id: 2}) } "
    "RETURN a.id, b.id",
]


@pytest.mark.parametrize("query", SUBQUERIES)
def test_subquery_answers_are_each_rows_own(g, query):
    alone = rows(g.cypher(query, max_work_units=10**15), False)
    assert rows(g.cypher(query), False) == alone


def test_subquery_that_draws_at_random_draws_for_every_row(g):
    # Two hundred rows of one city: remembered once, the answer would be the same for all.
    seen = {r["e"] for r in g.cypher(
        "UNWIND range(1, 200) AS k MATCH (c:City {id: 1}) "
        "RETURN k, EXISTS { MATCH (c)<-[:LIVES_IN]-(p) WHERE rand() < 0.5 } AS e").to_list()}
    assert seen == {True, False}


def test_a_later_match_before_an_aggregate_keeps_every_row_it_gives_on_the_skewed_shapes_graph():
    # A shape whose fault showed only at the size of the shapes benchmark's graph (2,700 nodes,
    # skewed degrees, missing properties): a later MATCH whose variables nothing reads, before an
    # OPTIONAL MATCH and a min() per group, lost rows when it was turned into an existence test.
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "python"))
    import query_shapes_bench as shapes

    engine = shapes.TovlexEngine(60)
    engine.load(*shapes.generate(1, 11))
    query = ("MATCH (n0:Person)-[:LIVES_IN]-(n1:City)-[:LOCATED_IN]-(n2:Company) "
             "MATCH (n2)-[r4:LOCATED_IN]->(n3:City)<-[r6:LOCATED_IN]-(n5:Company) "
             "OPTIONAL MATCH (n2)-[:LOCATED_IN]->(n7:City) "
             "RETURN n7.region AS c0, min(n7.name) AS c1 ORDER BY c0, c1")
    plain = engine.kg.cypher(query, disable_optimizer=True).to_list()
    assert engine.kg.cypher(query).to_list() == plain
