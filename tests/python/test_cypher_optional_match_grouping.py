"""Rows that repeat what an OPTIONAL MATCH reads are grouped before it, each group carrying its
number of rows as a weight the projection counts by, so that the OPTIONAL MATCH is matched once
per group instead of once per copy.

Every query is compared with the plain plan (disable_optimizer=True) and with the rows built
whole (streaming=False). The fixture has what the weights must get right: a person who knows no
one and persons who buy nothing (OPTIONAL MATCH misses, counted once each), a doubled KNOWS
relationship and a self loop (repeated bindings), ages and nicks missing on some persons, and
scores 0.0 and -0.0 (equal values of which min and max keep the first form). Each query runs on
memory, mapped and disk graphs.
"""

import pytest

from exact_rows import assert_rows_of_the_plain_roads, build_people, explain_names, graphs_on_every_storage

PASS = "group_rows_before_optional_match"


def build(g):
    build_people(g)
    # persons who know and buy nothing, sharing the nicks and scores of the others: their values
    # are few beside the persons
    g.cypher("UNWIND range(10, 21) AS i CREATE (:Person {id: i, "
             "nick: CASE i % 2 WHEN 0 THEN 'alpha' ELSE 'beta' END, score: 0.0})")
    return g


g = graphs_on_every_storage(build)

# p and q are read by nothing after the OPTIONAL MATCH: the rows of a repeat
BOUGHT = "MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(q:Person) "

# (query, whether the rows are grouped)
CASES = [
    # the unread tail of the OPTIONAL MATCH multiplies each group; misses count once
    (BOUGHT + "OPTIONAL MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
     "RETURN count(*) AS n, count(b) AS nb, max(b.age) AS m, min(b.score) AS s", True),
    # grouped by what the OPTIONAL MATCH binds, a DISTINCT count of a kept entity's property
    (BOUGHT + "OPTIONAL MATCH (a)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(:City) "
     "RETURN b.nick AS k, count(*) AS n, count(DISTINCT a.id) AS d, max(b.score) AS s", True),
    # a condition after the opening match, and one of the OPTIONAL MATCH
    (BOUGHT + "WHERE q.id > 2 OPTIONAL MATCH (a)-[r:KNOWS]->(b:Person)-[:BOUGHT]->(:Product) WHERE b.age > 22 "
     "RETURN count(*) AS n, count(r) AS nr, min(b.age) AS m", True),
    # two OPTIONAL MATCHes: the second one sees the groups of the first
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(o:Person)-[:BOUGHT]->(x:Product) "
     "OPTIONAL MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person) "
     "OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product) "
     "RETURN c.id AS city, count(*) AS n, count(p) AS np, max(p.id) AS top ORDER BY city", True),
    # a WITH grouping counts by the weight too
    (BOUGHT + "OPTIONAL MATCH (a)-[:KNOWS*1..2]->(b:Person) WITH b, count(*) AS n "
     "RETURN b.id AS id, n ORDER BY id", True),
    # a sum or a mean takes each group once, by its weight, unless its argument may fail
    (BOUGHT + "OPTIONAL MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person) RETURN sum(b.age) AS total", True),
    (BOUGHT + "OPTIONAL MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person) RETURN avg(b.score) AS m", True),
    (BOUGHT + "OPTIONAL MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person) "
     "RETURN sum(b.age / (b.age - 24)) AS total", False),
    # nothing of the OPTIONAL MATCH is read: it is counted where it stands
    (BOUGHT + "OPTIONAL MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person) RETURN count(*) AS n", False),
    # one hop matched again for each copy costs about what grouping the copies does
    (BOUGHT + "OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) RETURN count(*) AS n, max(b.age) AS m", False),
    # ... unless the rows come from a walk of three hops or more, which repeats them many times
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(q:Person)-[:KNOWS]->(:Person) "
     "OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) RETURN count(*) AS n, max(b.age) AS m", True),
    ("MATCH (a:Person)<-[:KNOWS*2..2]-(q:Person)-[:BOUGHT]->(:Product) "
     "OPTIONAL MATCH (a)-[r:KNOWS]->(b:Person) RETURN r AS r, sum(a.age) AS s, count(*) AS n", True),
    # every name of the opening match is read after it: no copies to group
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person) "
     "RETURN count(DISTINCT p) AS d, count(*) AS n, max(b.age) AS m", False),
    # fewer nodes left behind (q) than kept (a, p): the rows seldom repeat
    (BOUGHT + "OPTIONAL MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person) "
     "RETURN count(DISTINCT p) AS d, count(*) AS n, max(b.age) AS m", False),
    # rows returned one by one keep their copies
    (BOUGHT + "OPTIONAL MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person) RETURN a.id AS a, b.id AS b", False),
]

# q is read by the OPTIONAL MATCH; a only through properties that are keys of the projection,
# whose values are few, so the grouping keeps those values (nicks missing on some persons, scores
# 0.0 and -0.0 of which the first form shows) and folds the rows of persons that share them
AFTER_Q = BOUGHT + "OPTIONAL MATCH (q)-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person) "

VALUE_CASES = [
    (AFTER_Q + "RETURN a.nick AS k, count(*) AS n, count(b) AS nb, max(b.age) AS m", True),
    (AFTER_Q + "RETURN a.score AS s, count(*) AS n, min(b.age) AS m", True),
    # two keys of one node, one of them unaliased (its column keeps its name)
    (AFTER_Q + "RETURN a.nick, a.score AS s, count(*) AS n, max(b.id) AS m", True),
    # min, max and DISTINCT aggregates alone: a DISTINCT of the values, without a weight
    (AFTER_Q + "RETURN a.nick AS k, max(b.age) AS m, count(DISTINCT b.id) AS d, min(b.score) AS s", True),
    # a DISTINCT projection without aggregates is left to the DISTINCT pushed up to the match
    (AFTER_Q + "RETURN DISTINCT a.nick AS k, b.id AS b", False),
    # a WITH grouping by the value, read again after it
    (AFTER_Q + "WITH a.nick AS k, count(*) AS n, max(b.age) AS m RETURN k, n, m ORDER BY n", True),
    # ids are as many as the persons: folding them would only hash each row once more
    (AFTER_Q + "RETURN a.id AS k, count(*) AS n, max(b.age) AS m", False),
    # a is read by an aggregate too: it stays a node, and the rows seldom repeat
    (AFTER_Q + "RETURN a.nick AS k, count(*) AS n, max(a.age) AS m", False),
    # a node whose values nothing folds, under aggregates that ignore repeats: left to the
    # DISTINCT pushed up to the match
    (BOUGHT + "OPTIONAL MATCH (q)-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person) "
     "RETURN a AS x, max(b.age) AS m", False),
]


@pytest.mark.parametrize("query,grouped", VALUE_CASES)
def test_grouped_by_the_values_of_keys(g, query, grouped):
    assert explain_names(g, query, PASS) == grouped
    assert_rows_of_the_plain_roads(g, query)


@pytest.mark.parametrize("query,grouped", CASES)
def test_grouped_rows_count_as_their_copies(g, query, grouped):
    assert explain_names(g, query, PASS) == grouped
    assert_rows_of_the_plain_roads(g, query)
