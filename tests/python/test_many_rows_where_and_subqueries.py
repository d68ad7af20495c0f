"""A WHERE, a COUNT { } and an EXISTS { } over tens of thousands of joined rows, on every storage.

Past a few thousand rows a WHERE that cannot fail is judged on the query threads at once and a
COUNT { } or EXISTS { } of a projection is asked from many threads, each answer remembered per
binding for the statement. The rows kept, their order and every count must be those a
row-by-row reading gives: here worked out in Python from the graph's own nodes.
"""

import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]
CITIES = 3
PER_CITY = 80


def person_name(i):
    # Nulls, integers and strings side by side: a comparison across kinds is null, so dropped.
    if i % 7 == 0:
        return None
    if i % 11 == 0:
        return i
    return f"p{(i * 37) % 50}"


@pytest.fixture(scope="module", params=STORAGES)
def town(request, tmp_path_factory):
    if request.param == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path_factory.mktemp("town") / "g"))
    else:
        g = tovlex.KnowledgeGraph(storage=request.param)
    g.cypher(f"UNWIND range(0, {CITIES - 1}) AS c CREATE (:City {{id: c}})")
    people = []
    for c in range(CITIES):
        for i in range(PER_CITY):
            people.append({"id": c * 1000 + i, "city": c, "name": person_name(i),
                           "zero": i % 13, "knows": (i * 5) % 9})
    g.cypher("UNWIND $people AS p MATCH (c:City {id: p.city}) "
             "CREATE (:Person {id: p.id, name: p.name, zero: p.zero})-[:LIVES_IN]->(c)",
             params={"people": people})
    # Each person knows `knows` others of its city (none for a ninth of them).
    g.cypher("MATCH (a:Person), (b:Person) WHERE a.id <> b.id AND a.id / 1000 = b.id / 1000 "
             "AND (b.id - a.id + 1000) % 1000 <= a.id % 9 * 5 % 9 CREATE (a)-[:KNOWS]->(b)")
    return g, people


def at_least(a, b):
    """Cypher's `a >= b` as a row filter: true only for two values of one comparable kind."""
    if a is None or b is None or type(a) is not type(b):
        return False
    return a >= b


def knows_counts(g):
    return {r["id"]: r["k"] for r in g.cypher(
        "MATCH (a:Person) OPTIONAL MATCH (a)-[k:KNOWS]->(:Person) "
        "RETURN a.id AS id, count(k) AS k").to_list()}


PAIRS = "MATCH (c:City)<-[:LIVES_IN]-(n1:Person), (c)<-[:LIVES_IN]-(n2:Person) "


def test_a_where_over_many_pairs_keeps_the_passing_rows_in_order(town):
    g, people = town
    names = {p["id"]: p["name"] for p in people}
    every = [(r["a"], r["b"]) for r in g.cypher(
        PAIRS + "RETURN n1.id AS a, n2.id AS b").to_list()]
    assert len(every) == CITIES * PER_CITY * (PER_CITY - 1)
    expected = [(a, b) for a, b in every if at_least(names[b], names[a])]
    got = [(r["a"], r["b"]) for r in g.cypher(
        PAIRS + "WHERE n2.name >= n1.name RETURN n1.id AS a, n2.id AS b").to_list()]
    assert got == expected
    assert len(expected) > 4096


def test_a_where_that_fails_on_some_pair_fails_the_statement(town):
    g, _ = town
    # n1.zero is 0 for one person in thirteen: an integer divided by zero is an error.
    with pytest.raises(Exception, match="(?i)zero"):
        g.cypher(PAIRS + "WHERE n2.zero / n1.zero >= 0 RETURN count(*) AS c").to_list()


@pytest.mark.parametrize("form", ["as written", "under ORDER BY"])
def test_count_and_exists_per_row_over_many_rows(town, form):
    g, people = town
    names = {p["id"]: p["name"] for p in people}
    knows = knows_counts(g)
    assert 0 < sum(1 for k in knows.values() if k == 0) < len(knows)
    order = " ORDER BY a, b" if form == "under ORDER BY" else ""
    rows = g.cypher(
        PAIRS + "WHERE n2.name >= n1.name AND EXISTS { MATCH (n2)-[:KNOWS]->(:Person) } "
        "RETURN n1.id AS a, n2.id AS b, COUNT { MATCH (n1)-[:KNOWS]->(:Person) } AS k, "
        "COUNT { MATCH (n1)-[:KNOWS]->(x:Person) WHERE x.id <> n2.id } AS other" + order).to_list()
    expected = []
    for a in names:
        for b in names:
            if a != b and a // 1000 == b // 1000 and at_least(names[b], names[a]) and knows[b] > 0:
                expected.append((a, b))
    assert sorted((r["a"], r["b"]) for r in rows) == sorted(expected)
    if order:
        assert [(r["a"], r["b"]) for r in rows] == sorted(expected)
    known = {(r["a"], r["b"]) for r in g.cypher(
        "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.id AS a, b.id AS b").to_list()}
    for r in rows:
        assert r["k"] == knows[r["a"]]
        assert r["other"] == knows[r["a"]] - ((r["a"], r["b"]) in known)
