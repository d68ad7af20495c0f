"""A WITH that passes copies of its rows on to a counting projection groups them instead, each
group carrying its number of rows as a weight the projection counts by.

Every query is compared with the plain plan (disable_optimizer=True). The fixture has what the
weights must get right: properties missing on some nodes, a doubled KNOWS relationship and a
self loop (repeated bindings), a person who knows no one, a city nobody lives in (OPTIONAL MATCH
misses) and scores 0.0 and -0.0 (equal values a grouping keeps only the first form of). Each
query runs on memory, mapped and disk graphs.
"""

from concurrent.futures import ThreadPoolExecutor

import pytest

import tovlex
from exact_rows import build_people, exact_rows, explain_names, graph_on, graphs_on_every_storage

PASS = "weigh_rows_through_with"


def build(g):
    """The people graph with its relationships counted per type: whether a counted part pays
    depends on how many matches its nodes have, which the planner knows once a statement has
    counted the relationships of a type (as a case below does). Counted up front, what the
    passes make of a statement does not depend on which tests ran on the graph before it."""
    build_people(g)
    g.cypher("MATCH ()-[r:KNOWS]->() RETURN count(r) AS n").to_list()
    return g


g = graphs_on_every_storage(build)


def rewritten(g, query):
    return explain_names(g, query, PASS)


KNOWS = "MATCH (a:Person)-[:KNOWS]->(b:Person) "
# with a part that only multiplies the rows of b
KNOWS_BOUGHT = "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) "
# a WITH ... WHERE right before the RETURN, with a part of one hop before it
KNOWS_WITH_WHERE = KNOWS + "WITH a, b.age AS w0 WHERE a.age > 22 RETURN a.nick AS k, count(*) AS n"

# (query, whether the pass rewrites it)
CASES = [
    # copies of a, counted by a later grouping; an item nothing reads (w0) is left out of it
    (KNOWS + "WITH a, b.age AS w0 MATCH (a)-[:BOUGHT]->(p) RETURN p.id AS id, count(*) AS n", True),
    (KNOWS_BOUGHT + "WITH b, p.id AS w0 RETURN count(*) AS n, count(b.nick) AS k, min(b.age) AS lo",
     True),
    (KNOWS + "WITH a, b.nick AS k MATCH (a)-[:LIVES_IN]->(c) "
     "RETURN c.id AS c, count(*) AS n, max(a.age) AS hi", True),
    # count(x) of nulls after an OPTIONAL MATCH that misses
    (KNOWS + "WITH a, b.age AS w0 OPTIONAL MATCH (a)-[:LIVES_IN]->(c) "
     "RETURN count(c) AS nc, count(*) AS n, count(a.age) AS na", True),
    # the null an OPTIONAL MATCH miss binds is a group of its own
    ("MATCH (c:City), (z:Product) OPTIONAL MATCH (c)<-[:LIVES_IN]-(p:Person) WITH p, z.id AS w0 "
     "RETURN p.nick AS k, count(*) AS n, count(p) AS np", True),
    # WITH ... WHERE over what it keeps; before a RETURN, a grouping over a part of about one
    # match per node (KNOWS) would spare nothing and is not made
    (KNOWS_WITH_WHERE, False),
    (KNOWS_BOUGHT + "WITH a, p.id AS w0 WHERE a.age > 22 MATCH (a)-[:LIVES_IN]->(c) "
     "RETURN a.nick AS k, count(*) AS n", True),
    (KNOWS_BOUGHT + "WITH a, b, p.id AS w0 WHERE b.age > 22 OR b.nick IS NULL "
     "RETURN a.nick AS k, count(*) AS n", True),
    # under the grouping a part of the match's own relationship type is counted apart from the
    # rest's relationship, where the order of the rows cannot show; a group of a value whose
    # first form shows (a nick of one row or another) leaves it in the match; so does a last hop
    # of about one match per node, from a node the rows come to about once (one city each)
    ("MATCH (x:Person)-[:KNOWS]->(a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) "
     "WITH a, x.age AS w0 RETURN count(*) AS n, count(a.nick) AS k", False),
    ("MATCH (x:Person)-[:KNOWS]->(a:Person)-[:KNOWS]->(b:Person) WITH a, x.age AS w0 "
     "RETURN a.nick AS k, count(*) AS n", False),
    # chained WITHs multiply their weights; a DISTINCT aggregate sees each value as before
    (KNOWS + "WITH a, b, a.age AS w0 MATCH (b)-[:BOUGHT]->(p) WITH a, p, b.age AS w1 "
     "MATCH (a)-[:LIVES_IN]->(c) RETURN c.id AS c, count(*) AS n, count(DISTINCT p.id) AS d", True),
    # a counted projection that filters on its count
    (KNOWS + "WITH a, b.age AS w0 MATCH (a)-[:BOUGHT]->(p) WITH p, count(*) AS n WHERE n > 1 "
     "RETURN p.id AS id, n", True),
    # a WITH that shadows a name
    (KNOWS + "WITH b AS a MATCH (a)-[:KNOWS]->(x) RETURN a.id AS id, count(*) AS n", True),
    # a variable-length relationship list as the key
    ("MATCH (a:Person)-[k:KNOWS*1..2]->(b:Person), (b)-[:BOUGHT]->(p:Product) WITH k, b, p.id AS w0 "
     "RETURN size(k) AS s, b.nick AS nick, count(*) AS n", True),
    # with counted parts before and after the WITH
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) WITH a, p.id AS w0 "
     "MATCH (a)-[:LIVES_IN]->(c) OPTIONAL MATCH (c)<-[:LIVES_IN]-(z) RETURN c.id AS c, count(*) AS n",
     True),
    # a DISTINCT projection only needs each row once
    (KNOWS + "WITH a, b.age AS w0 MATCH (a)-[:BOUGHT]->(p) RETURN DISTINCT p.category AS c", True),
    (KNOWS_BOUGHT + "WITH b, p.id AS w0 RETURN DISTINCT b.score AS s", True),
    # no rows at all: the count is still 0
    ("MATCH (c:City {id: 3})<-[:LIVES_IN]-(p:Person), (p)-[:BOUGHT]->(x:Product) WITH p, x.id AS w0 "
     "RETURN count(*) AS n", True),
    (KNOWS_BOUGHT + "WITH b, p.id AS w0 WHERE b.id > 100 RETURN count(*) AS n", True),
    # a WITH of variables alone is folded away, and the counted parts see through it
    (KNOWS + "WITH a MATCH (a)-[:BOUGHT]->(p) RETURN p.id AS id, count(*) AS n", False),
    # left alone: a property as the key (0.0 and -0.0 would become one), an aggregate that
    # sees every copy, an ORDER BY naming count(*), a sort or limit on the WITH, an UNWIND, a
    # path, a value that changes between copies, rows returned one by one
    (KNOWS + "WITH b.nick AS s MATCH (c:City) RETURN s, count(*) AS n", False),
    (KNOWS + "WITH a, b.age AS w0 MATCH (a)-[:BOUGHT]->(p) RETURN a.nick AS k, collect(a.id) AS ids",
     False),
    # (a sum or a mean takes each group once, by its weight, unless its argument may fail)
    (KNOWS + "WITH a, b.age AS w0 MATCH (a)-[:BOUGHT]->(p) RETURN sum(a.age) AS s, count(*) AS n",
     True),
    (KNOWS + "WITH a, b.age AS w0 MATCH (a)-[:BOUGHT]->(p) RETURN a.nick AS k, avg(a.score) AS m",
     True),
    (KNOWS + "WITH a, b.age AS w0 MATCH (a)-[:BOUGHT]->(p) RETURN sum(a.age / (a.age - 24)) AS s",
     False),
    (KNOWS + "WITH a, b.age AS w0 MATCH (a)-[:BOUGHT]->(p) RETURN a.nick AS k, count(*) "
     "ORDER BY count(*) DESC, k", False),
    (KNOWS + "WITH a, b.age AS w0 ORDER BY a.id LIMIT 3 MATCH (a)-[:BOUGHT]->(p) RETURN count(*) AS n",
     False),
    (KNOWS + "WITH a, b.age AS w0 UNWIND [1, 2] AS x RETURN count(*) AS n", False),
    ("MATCH p = (a:Person)-[:KNOWS]->(b:Person) WITH p, b.age AS w0 MATCH (c:City) "
     "RETURN length(p) AS l, count(*) AS n", False),
    (KNOWS + "WITH a, b.age AS w0 MATCH (a)-[:BOUGHT]->(p) WHERE rand() < 2 RETURN count(*) AS n",
     False),
    (KNOWS + "WITH a, b.age AS w0 MATCH (a)-[:BOUGHT]->(p) RETURN a.id AS id", False),
    # nothing to spare: no MATCH after the WITH, no part before it that only multiplies
    (KNOWS + "WITH b, a.age AS w0 RETURN count(*) AS n", False),
    (KNOWS + "WITH a RETURN a.id AS id, a.nick AS k ORDER BY k LIMIT 3", False),
    (KNOWS + "WITH a RETURN a.id AS id ORDER BY id, rand() LIMIT 3", False),
    ("UNWIND [1, 2] AS x MATCH (a:Person {id: x})-[:KNOWS]->(b:Person) WITH a, x.y AS w0 "
     "MATCH (a)-[:BOUGHT]->(p) RETURN count(*) AS n", False),
]


def test_a_row_that_fails_still_fails_under_a_limit_of_none(g):
    query = (KNOWS_BOUGHT + "WITH b, p.id AS w0 RETURN b.id AS id, 1 / (b.id - 3) AS q "
             "ORDER BY id, q LIMIT 0")
    assert rewritten(g, query)
    for options in ({}, {"disable_optimizer": True}):
        with pytest.raises(Exception) as raised:
            g.cypher(query, **options).to_list()
        assert "zero" in str(raised.value).lower()

# Rows returned one by one under an ORDER BY over every column: each group's copies are made
# again before the RETURN. (query, whether the pass rewrites it)
COPY_CASES = [
    (KNOWS + "WITH a OPTIONAL MATCH (a)-[:LIVES_IN]->(c) RETURN a.nick AS k, c.id AS c "
     "ORDER BY k, c LIMIT 4", True),
    (KNOWS + "WITH a OPTIONAL MATCH (a)-[:LIVES_IN]->(c) RETURN a.nick AS k, c.id AS c "
     "ORDER BY k DESC, c SKIP 2 LIMIT 5", True),
    (KNOWS_BOUGHT + "WITH b RETURN b.id AS id ORDER BY id", True),
    (KNOWS_BOUGHT + "WITH b RETURN b.id AS id ORDER BY id LIMIT 0", True),
    # a last hop of about one match per node, from a node the rows come to about once, is not
    # worth a count per row
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) WITH b "
     "RETURN b.nick AS k, b.score AS s ORDER BY k, s DESC LIMIT 5", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product), (b)-[:LIVES_IN]->(c:City) "
     "WITH b, p "
     "RETURN p.category, b.age ORDER BY b.age DESC, p.category SKIP 1", True),
    # a walk the copies would count (not only test) stays in the match, and the WITH with it
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product) MATCH (a)-[:KNOWS*1..3]->(b:Person) "
     "WITH a, p RETURN a.id AS a, p.id AS p ORDER BY a, p", False),
]


@pytest.mark.parametrize("query,rewrites", COPY_CASES)
def test_copies_made_again_give_the_plain_rows_in_order(g, query, rewrites):
    plain = exact_rows(g.cypher(query, disable_optimizer=True), ordered=True)
    assert exact_rows(g.cypher(query), ordered=True) == plain
    assert rewritten(g, query) == rewrites


@pytest.mark.parametrize("query,rewrites", CASES)
def test_weighed_groups_give_the_plain_rows(g, query, rewrites):
    plain = exact_rows(g.cypher(query, disable_optimizer=True))
    assert exact_rows(g.cypher(query)) == plain
    assert exact_rows(g.cypher(query, disabled_passes=[PASS])) == plain
    assert rewritten(g, query) == rewrites


def test_rewrites_do_not_depend_on_the_statements_before():
    # On a graph of its own, the cases in reverse order: a case that counts the relationships
    # of a type runs before those whose counted parts depend on such counts.
    fresh = build(tovlex.KnowledgeGraph())
    for query, rewrites in reversed(CASES):
        fresh.cypher(query).to_list()
        assert rewritten(fresh, query) == rewrites, query


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_graph_that_has_not_counted_its_relationships(storage, tmp_path_factory):
    # Not knowing how many matches its nodes have, the counted parts take the one hop, and the
    # grouping is made to let them.
    fresh = graph_on(storage, tmp_path_factory, build_people)
    assert rewritten(fresh, KNOWS_WITH_WHERE)
    assert exact_rows(fresh.cypher(KNOWS_WITH_WHERE)) == exact_rows(
        fresh.cypher(KNOWS_WITH_WHERE, disable_optimizer=True))


def test_groups_keep_the_order_of_their_first_rows(g):
    query = KNOWS + "WITH b, a.age AS w0 MATCH (b)-[:BOUGHT]->(p) RETURN p.id AS id, count(*) AS n"
    assert rewritten(g, query)
    assert (exact_rows(g.cypher(query), ordered=True)
            == exact_rows(g.cypher(query, disable_optimizer=True), ordered=True))


def test_columns_keep_their_names(g):
    query = KNOWS_BOUGHT + "WITH a, p.id AS w0 RETURN a.nick, count(*), count(a.age)"
    assert g.cypher(query).columns == g.cypher(query, disable_optimizer=True).columns


def test_parallel_runs_agree(g):
    queries = [q for q, rewrites in CASES if rewrites][:8]
    plain = [exact_rows(g.cypher(q, disable_optimizer=True)) for q in queries]
    with ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(lambda q: exact_rows(g.cypher(q)), queries * 4))
    assert got == plain * 4
