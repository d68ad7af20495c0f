"""Counts nothing reads, and counts asked again for rows that bind the same nodes.

A grouping WITH whose counts nothing after it reads is the DISTINCT projection of its keys; the
count of an OPTIONAL MATCH fused into the aggregate after it is answered once per binding of what
it reads. Every query is compared with the plain plan (disable_optimizer=True) and with the rows
built whole (streaming=False), on memory, mapped and disk graphs. The fixture has what either
must get right: rows repeating a node with other bindings beside it (product 1 bought by persons
1-8), a self loop and a doubled KNOWS relationship, persons who know, buy or live nowhere
(OPTIONAL MATCH misses), nicks and ages missing on some persons.
"""

import pytest

from exact_rows import (assert_rows_of_the_plain_roads, build_people, cypher_failure, explain_names,
                        graphs_on_every_storage)

g = graphs_on_every_storage(build_people)

FUSED = "FusedOptionalMatchAggregate"

# OPTIONAL MATCH counts fused into the aggregate after them. Rows repeat p with other persons a,
# and the pattern may read a beside p: its count is that of the binding of both.
FUSED_CASES = [
    "MATCH (a:Person)-[:BOUGHT]->(p:Product) OPTIONAL MATCH (p)<-[:BOUGHT]-(b:Person)-[:KNOWS]->(c:Person) "
    "RETURN a.nick AS k, count(*) AS n, count(c) AS nc",
    # the far end is a node the row binds: each a closes its own matches
    "MATCH (a:Person)-[:BOUGHT]->(p:Product) OPTIONAL MATCH (p)<-[:BOUGHT]-(b:Person)-[:KNOWS]->(a) "
    "RETURN a.id AS k, count(*) AS n, count(b) AS nb",
    # a property filter that reads the row
    "MATCH (a:Person)-[:BOUGHT]->(p:Product) OPTIONAL MATCH (p)<-[:BOUGHT]-(b:Person {age: a.age}) "
    "RETURN a.id AS k, count(*) AS n",
    # the self loop and the doubled relationship; persons who know no one miss
    "MATCH (a:Person)-[:KNOWS]->(x:Person) OPTIONAL MATCH (x)-[:KNOWS]->(y:Person)-[:LIVES_IN]->(c:City) "
    "RETURN x.nick AS k, count(*) AS n, count(c) AS m",
    # two patterns of one MATCH sharing the relationship type, grouped by a value missing on some
    "MATCH (a:Person)-[:BOUGHT]-(p:Product), (a)-[:BOUGHT]->(q:Product) "
    "OPTIONAL MATCH (p)<-[:BOUGHT]-(b:Person)-[:LIVES_IN]-(c:City) "
    "RETURN a.nick AS c0, a.nick AS c1, count(*) AS c2 ORDER BY c0, c1 DESC, c2 DESC",
]


@pytest.mark.parametrize("query", FUSED_CASES)
def test_fused_optional_counts_answer_as_the_plain_plan(g, query):
    assert explain_names(g, query, FUSED)
    assert_rows_of_the_plain_roads(g, query)


def test_fused_optional_counts_under_a_work_budget_count_every_row(g):
    # Under a budget every row's matches are charged: the budget that the plain plan exceeds
    # is exceeded too, and one it stays within gives its rows.
    query = FUSED_CASES[0]
    assert_rows_of_the_plain_roads(g, query)
    assert cypher_failure(g, query, max_work_units=5)
    rows = g.cypher(query, max_work_units=1_000_000).to_list()
    assert sorted(map(repr, rows)) == sorted(map(repr, g.cypher(query, disable_optimizer=True).to_list()))


# (query, whether the grouping becomes a DISTINCT projection)
GROUP_CASES = [
    # the count of each pair is read by nothing: one row per pair, then a later match per row
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(b:Person) WITH a, b, count(*) AS w "
     "MATCH (b)-[:KNOWS]->(c:Person) RETURN count(*) AS n, count(DISTINCT c) AS d", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:LIVES_IN]->(x) WITH b, count(*) AS w "
     "OPTIONAL MATCH (b)-[:LIVES_IN]->(c) RETURN b.id AS id, c.id AS c", True),
    # a grouping the fused aggregate counts from each node's relationships stays one
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WITH b, count(*) AS w OPTIONAL MATCH (b)-[:LIVES_IN]->(c) "
     "RETURN b.id AS id, c.id AS c", False),
    ("MATCH (a:Person)-[r:KNOWS]->(b:Person) WITH r, b, count(a) AS w, count(DISTINCT b.nick) AS d "
     "MATCH (b)-[:BOUGHT]->(p) WHERE b.age > 21 RETURN count(*) AS n", True),
    # the count read later (by a condition, a sort, a projection) stays
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WITH b, count(*) AS w MATCH (b)-[:BOUGHT]->(p) WHERE w > 1 "
     "RETURN b.id AS id", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WITH b, count(*) AS w MATCH (b)-[:BOUGHT]->(p) "
     "RETURN b.id AS id ORDER BY w, id", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WITH b, count(*) AS w MATCH (b)-[:BOUGHT]->(p) "
     "RETURN sum(w) AS n", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WITH b, count(*) AS w MATCH (b)-[:BOUGHT]->(p) RETURN *", False),
    # keys that are values: 1 and 1.0 or two nulls could fold otherwise than the groups
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WITH b.nick AS k, count(*) AS w MATCH (x:Person {nick: k}) "
     "RETURN k, x.id AS id", False),
    # no key: one row even where there are no rows
    ("MATCH (a:Person)-[:KNOWS]->(b:Person {id: 99}) WITH count(*) AS w MATCH (c:City) RETURN c.id AS id",
     False),
]


@pytest.mark.parametrize("query, distinct", GROUP_CASES)
def test_unread_group_counts_answer_as_the_plain_plan(g, query, distinct):
    assert_rows_of_the_plain_roads(g, query)
    assert explain_names(g, query, "push_distinct_into_match") == distinct


@pytest.mark.parametrize("aggregate", ["count(a.id / 0)", "sum(a.id / 0)", "count(DISTINCT a.id / 0)"])
def test_unread_aggregates_that_fail_still_fail(g, aggregate):
    # An aggregate that fails on some group fails the statement although nothing reads it.
    query = ("MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(b:Person) WITH a, b, " + aggregate +
             " AS w MATCH (b)-[:KNOWS]->(c:Person) RETURN count(*) AS n, count(DISTINCT c) AS d")
    plain = cypher_failure(g, query, disable_optimizer=True)
    assert cypher_failure(g, query).split(":")[0] == plain.split(":")[0]


# Groupings whose aggregates nothing reads, walked as the first match per key of a single pattern:
# an aggregate that may fail keeps the grouping (it fails as written), one that cannot is dropped.
FIRST_MATCH_CASES = [
    ("WITH b, count(b.id / 0) AS w RETURN count(*) AS n", True),
    ("WITH b, count(b.id / 0) AS w MATCH (b)-[:KNOWS]->(c) RETURN count(*) AS n", True),
    ("WITH b, a, count(*) AS w0, max(a.id / 0) AS w RETURN b.id AS id, count(*) AS n", True),
    ("WITH b, sum(a.id / 0) AS w RETURN count(*) AS n", True),
    ("WITH b, count(*) AS w0, max(a.age) AS w RETURN count(*) AS n", False),
    ("WITH b, min(a.age) AS w, collect(a.nick) AS c MATCH (b)-[:KNOWS]->(c2) RETURN count(*) AS n", False),
    ("WITH b, count(DISTINCT a.id) AS w MATCH (b)-[:KNOWS]->(c) RETURN count(*) AS n", False),
]


@pytest.mark.parametrize("tail, fails", FIRST_MATCH_CASES)
def test_first_match_per_key_keeps_the_aggregates_that_may_fail(g, tail, fails):
    query = "MATCH (a:Person)-[:KNOWS]->(b:Person) " + tail
    if fails:
        plain = cypher_failure(g, query, disable_optimizer=True)
        for options in ({}, {"streaming": False}):
            assert cypher_failure(g, query, **options).split(":")[0] == plain.split(":")[0]
    else:
        assert_rows_of_the_plain_roads(g, query)
        assert explain_names(g, query, "keep_first_match_per_key")
