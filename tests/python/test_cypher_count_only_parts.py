"""Pattern parts that only multiply the rows an aggregation counts are counted per binding.

Every query is compared with the plain plan (disable_optimizer=True). The fixture has what the
weights must get right: properties missing on some nodes, a person who knows no one, a self
loop and a doubled KNOWS relationship, a city nobody lives in (OPTIONAL MATCH misses), a
product most persons bought (repeated bindings), scores 0.0 and -0.0 (equal values a DISTINCT
must keep the first of) and a company with two SUPPLIES relationships, one of which a two-hop walk
arrives by. Each query runs on memory, mapped and disk graphs.
"""

import re
from concurrent.futures import ThreadPoolExecutor

import pytest

from exact_rows import (assert_rows_of_the_plain_roads, build_people, exact_rows, explain_names, graph_on,
                        graphs_on_every_storage)

PASS = "weigh_count_only_parts"


def build(g):
    build_people(g)
    # SUPPLIES: company 1 supplies 2 and 3; 3 supplies itself.
    g.cypher("UNWIND range(1, 3) AS i CREATE (:Company {id: i})")
    g.cypher("UNWIND [[1, 2], [1, 3], [3, 3]] AS e MATCH (a:Company {id: e[0]}), "
             "(b:Company {id: e[1]}) CREATE (a)-[:SUPPLIES]->(b)")
    return g


g = graphs_on_every_storage(build)


def rows(result):
    return exact_rows(result)


def rewritten(g, query):
    return explain_names(g, query, PASS)


# (query, whether the pass rewrites it)
CASES = [
    # a later MATCH and the tail of its chain, counted in one group
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City) MATCH (c)<-[:LIVES_IN]-(b:Person)-[:KNOWS]-(x:Person) "
     "RETURN count(*) AS n", True),
    # a head that filters stays: the match keeps the selective start the join order chose
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:LIVES_IN]->(c:City) WHERE p.category <> 'c0' "
     "RETURN count(*) AS n, count(DISTINCT c.id) AS d", False),
    # the hops before the first node read, where the order of the rows cannot show (a sort
    # over every column, groups of texts): counted from that node, each told apart from the
    # relationship of its type the rest binds
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) "
     "RETURN toString(c.id) AS id, toString(b.id) AS b, count(*) AS n ORDER BY id, b", True),
    ("MATCH (x:Person)-[:KNOWS]->(a:Person), (a)-[:BOUGHT]->(p:Product) "
     "RETURN toString(a.nick) AS k, count(*) AS n ORDER BY k, n", True),
    ("MATCH (y:Person)-[:LIVES_IN]->(x:City)<-[:LIVES_IN]-(a:Person)-[:BOUGHT]->(p:Product) "
     "RETURN toString(a.score) AS s, toString(p.id) AS p, count(*) AS n ORDER BY s, p, n", True),
    # ... but not before groups of a value whose first form shows (a score of 0.0 or -0.0)
    ("MATCH (y:Person)-[:LIVES_IN]->(x:City)<-[:LIVES_IN]-(a:Person)-[:BOUGHT]->(p:Product) "
     "RETURN a.score AS s, toString(p.id) AS p, count(*) AS n ORDER BY s, p, n", False),
    # a head of one hop spares too little to move the match's start
    ("MATCH (x:Person)-[:KNOWS]->(a:Person)-[:BOUGHT]->(p:Product) "
     "RETURN toString(a.score) AS s, toString(p.id) AS p, count(*) AS n ORDER BY s, p, n", False),
    # a self loop and a doubled relationship at the head, the rest of one type with it
    ("MATCH (y:Person)-[:KNOWS]->(x:Person)-[:KNOWS]->(a:Person)-[:KNOWS]->(b:Person) "
     "RETURN toString(a.id) AS a, toString(b.id) AS b, count(*) AS n ORDER BY a, b", True),
    # a head before a lone node spares nothing; the head of an earlier MATCH before a later one
    ("MATCH (x:Person)-[:KNOWS]->(a:Person) RETURN toString(a.id) AS a, count(*) AS n ORDER BY a",
     False),
    # (a part of one hop told apart from the rest where only existence counts)
    ("MATCH (x:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(y:Person) "
     "MATCH (c)<-[:LIVES_IN]-(z:Person)-[:BOUGHT]->(p:Product) WITH p, count(*) AS w "
     "RETURN toLower(p.category) AS k, count(*) AS n ORDER BY k, n", True),
    # a later MATCH that binds nothing of its own stays; one its WHERE ties to the row keeps
    # its first node, and the rest is counted from there
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:KNOWS]->(a) RETURN count(*) AS n", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (x:Person)-[:KNOWS]->(y)-[:BOUGHT]->(p:Product) "
     "WHERE x.id = a.id RETURN count(*) AS n", True),
    # one that reads nothing of the row is counted once; a tail of its second pattern is taken
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (x:Person)-[:KNOWS]->(y)-[:BOUGHT]->(p:Product) "
     "RETURN a.id AS id, count(*) AS n", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (x:Person)-[:KNOWS]->(y)-[:BOUGHT]->(p:Product), "
     "(y)-[:LIVES_IN]->(c:City) WHERE x.id = a.id RETURN count(*) AS n", True),
    # one that ends where the row binds it is walked from there
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City) MATCH (p:Product)<-[:BOUGHT]-(a) "
     "RETURN c.id AS id, count(*) AS n", True),
    # OPTIONAL MATCH misses, and an OPTIONAL MATCH on the null they bind
    ("MATCH (c:City) OPTIONAL MATCH (c)<-[:LIVES_IN]-(p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(q) "
     "RETURN c.id AS c, count(*) AS n, count(p) AS np", True),
    # a MATCH on the null an OPTIONAL MATCH miss binds keeps no row
    ("MATCH (c:City) OPTIONAL MATCH (c)<-[:LIVES_IN]-(p:Person) MATCH (p)-[:KNOWS]->(q) "
     "RETURN c.id AS c, count(*) AS n", True),
    # an OPTIONAL MATCH with its own WHERE, before groups with min and max
    ("MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(q:Person) WHERE q.age > 22 "
     "RETURN p.nick AS k, count(*) AS n, min(p.age) AS lo, max(p.age) AS hi", True),
    # a self loop and a doubled relationship in a later two-hop MATCH
    ("MATCH (p:Person) MATCH (p)-[:KNOWS]->(q)-[:KNOWS]->(r) RETURN p.id AS id, count(*) AS n", True),
    # variable length, length 0 included; beside a max of the row before it the fused OPTIONAL
    # MATCH count takes it instead
    ("MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS*0..2]->(q) "
     "RETURN p.nick AS k, count(*) AS n, sum(p.age) AS m", True),
    ("MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS*0..2]->(q) "
     "RETURN p.nick AS k, count(*) AS n, max(p.age) AS m", False),
    ("MATCH (p:Person)-[:BOUGHT]->(x:Product), (p)-[:KNOWS*0..2]->(q) "
     "RETURN x.id AS id, count(*) AS n", True),
    # relationships of one type in one MATCH: one match never uses one twice, so a part
    # counts only the matches whose relationships differ from the rest's
    ("MATCH (a:Person) MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN a.id AS id, count(*) AS n",
     True),
    # (where the order of the rows cannot show: a row of the rest comes where its first match
    # with a part that differs from it came)
    ("MATCH (a:Person) MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person) "
     "RETURN id(a) AS a, toString(b.id) AS b, count(*) AS n ORDER BY a, b", True),
    # a counted tail of several hops from a node the rest's rows come to about once each (the
    # start of a first match's lone chain above all) stays in the match: a count per node would
    # walk and build what the match does
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN a.id AS id, count(*) AS n",
     False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person) "
     "RETURN id(a) AS a, toString(b.id) AS b, count(*) AS n ORDER BY a, b", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person) "
     "RETURN count(*) AS n, count(*) * 2 AS m, min(d.age) AS lo", False),
    # ... where only existence counts, a test for one walk per node still pays
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN DISTINCT toString(a.id) AS id",
     True),
    ("MATCH (a:Person)-[]->(b:Product), (a)-[:KNOWS]->(c)-[:LIVES_IN]->(d) RETURN count(*) AS n",
     True),
    # (a part of one hop told apart is answered for each row, which spares nothing)
    ("MATCH (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) RETURN count(*) AS n", False),
    # ... but a walk of several hops of the rest's type stays in the match
    ("MATCH (a:Person)-[:KNOWS*1..2]->(b:Person)-[:KNOWS]->(c:Person) "
     "RETURN a.id AS a, b.id AS b, count(*) AS n", False),
    # a condition that reads the part and what the rest binds goes with the part
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product), (a)-[:KNOWS]->(b:Person) "
     "WHERE b.age > a.age AND p.id < 4 RETURN p.id AS id, count(*) AS n", True),
    # count(x) counts the rows where x is not null; an unaliased count keeps its column name
    ("MATCH (a:Person) MATCH (a)-[:BOUGHT]->(p) RETURN a.nick, count(*), count(a.age) + 1 AS m",
     True),
    # weights carried through a WITH that counts, and its WHERE over the count
    ("MATCH (a:Person)-[:LIVES_IN]->(c) MATCH (c)<-[:LIVES_IN]-(b) WITH c, count(*) AS w "
     "MATCH (c)<-[:LIVES_IN]-(z) RETURN c.id AS id, w, count(*) AS n", True),
    ("MATCH (a:Person) MATCH (a)-[:KNOWS]->(b) WITH a, count(*) AS n WHERE n > 1 "
     "RETURN a.id AS id, n", True),
    # a WITH's count that nothing reads: each group once, whatever its number of rows
    ("MATCH (p:Person)-[:KNOWS]->(q)-[:LIVES_IN]->(c) WITH p, count(*) AS w "
     "RETURN p.nick AS k, count(*) AS n", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(x) WITH b, count(*) AS w "
     "WHERE b.age > 21 RETURN b.nick AS k, count(*) AS n", True),
    # no rows at all: the sum of no weights is 0
    ("MATCH (c:City {id: 3}) MATCH (c)<-[:LIVES_IN]-(p) RETURN count(*) AS n", True),
    # DISTINCT projections: a part is dropped or tested; 0.0 and -0.0 keep their first form
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City), (a)-[:KNOWS]->(b:Person)-[:BOUGHT]->(p:Product) "
     "RETURN DISTINCT a.score AS s, c.id AS c", True),
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) "
     "RETURN DISTINCT a.score AS s, a.nick AS k", True),
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person) RETURN min(a.score) AS lo, max(a.score) AS hi", False),
    # the same part before an ORDER BY that names count(*) and a collect(): left alone
    ("MATCH (a:Person) MATCH (a)-[:KNOWS]->(b) RETURN a.id AS id, count(*) "
     "ORDER BY count(*) DESC, id", False),
    ("MATCH (a:Person) MATCH (a)-[:KNOWS]->(b) RETURN a.id AS id, collect(a.nick) AS c, "
     "count(*) AS n", False),
    # ... but a sum or a mean takes each row once, by its weight
    ("MATCH (a:Person) MATCH (a)-[:KNOWS]->(b) RETURN sum(a.age) AS s, count(*) AS n", True),
    ("MATCH (a:Person) MATCH (a)-[:KNOWS]->(b) RETURN a.nick AS k, avg(a.score) AS m, "
     "sum(a.score * 2) AS s", True),
    # (a sum whose argument may fail keeps its rows)
    ("MATCH (a:Person) MATCH (a)-[:KNOWS]->(b) RETURN sum(a.age / (a.age - 24)) AS s", False),
    # a walk of more than two hops is enumerated as before where it is counted, and tested for
    # one walk (length 0 included) where the projection ignores repeats
    ("MATCH (a:Person) MATCH (a)-[:KNOWS*1..3]->(b) RETURN a.id AS id, count(*) AS n", False),
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS*1..3]-(b:Person) WHERE b.age > 24 "
     "RETURN DISTINCT p.id AS id", True),
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS*0..3]->(b:Person) WHERE b.nick = 'alpha' "
     "WITH p, a MATCH (a)-[:LIVES_IN]->(c) RETURN p.id AS id, max(a.age) AS m", True),
]


@pytest.mark.parametrize("query,rewrites", CASES)
def test_counted_parts_give_the_plain_rows(g, query, rewrites):
    plain = rows(g.cypher(query, disable_optimizer=True))
    assert rows(g.cypher(query)) == plain
    assert rows(g.cypher(query, disabled_passes=[PASS])) == plain
    assert rewritten(g, query) == rewrites


# Rows in the order the plain plan gives them (no ORDER BY): groups and DISTINCT rows keep the
# order of their first rows, and 0.0 and -0.0 the form met first. The heads of these chains
# stay, as taking them would change that order.
ORDERED = [
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) "
     "WITH c, b, count(*) AS w RETURN c.id AS c, b.id AS b", False),
    ("MATCH (x:Person)-[:KNOWS]->(a:Person)-[:KNOWS]->(b:Person) RETURN DISTINCT a.score AS s, "
     "b.id AS b", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
     "RETURN a.id AS a, b.id AS b, count(*) AS n", False),
    # a DISTINCT WITH left before a narrower one once the OPTIONAL MATCH between them is dropped
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:LIVES_IN]->(d:City)<-[:LIVES_IN]-(b:Person) "
     "OPTIONAL MATCH (d)<-[:BOUGHT]-(x) WITH a OPTIONAL MATCH (a)-[:KNOWS]->(k:Person) "
     "RETURN DISTINCT k.score AS s, k.id AS id", True),
]


@pytest.mark.parametrize("query,rewrites", ORDERED)
def test_rows_keep_the_plain_order(g, query, rewrites):
    plain = exact_rows(g.cypher(query, disable_optimizer=True), ordered=True)
    assert exact_rows(g.cypher(query), ordered=True) == plain
    assert rewritten(g, query) == rewrites


# Groups of texts, counted over a chain that starts where it has fewer nodes (the products): the
# chain may be walked from there, its groups then coming in the order of that walk (no sort fixes
# them), but the head is not taken out and every group holds what it held.
WALKED_FROM_THE_OTHER_END = [
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:BOUGHT]->(q:Product)<-[:BOUGHT]-(b:Person) "
     "RETURN toString(b.id) AS b, count(*) AS n", False),
]


@pytest.mark.parametrize("query,rewrites", WALKED_FROM_THE_OTHER_END)
def test_groups_walked_from_the_other_end_hold_the_plain_rows(g, query, rewrites):
    assert exact_rows(g.cypher(query)) == exact_rows(g.cypher(query, disable_optimizer=True))
    assert rewritten(g, query) == rewrites


def test_columns_keep_their_names(g):
    query = "MATCH (a:Person) MATCH (a)-[:BOUGHT]->(p) RETURN a.nick, count(*)"
    assert g.cypher(query).columns == g.cypher(query, disable_optimizer=True).columns


def test_parallel_runs_agree(g):
    queries = [q for q, _ in CASES[:8]]
    plain = [rows(g.cypher(q, disable_optimizer=True)) for q in queries]
    with ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(lambda q: rows(g.cypher(q)), queries * 4))
    assert got == plain * 4


def test_a_walk_back_over_the_relationship_it_came_by_is_no_match(g):
    # Company 1 supplies 2 and 3: whichever of its two relationships the walk arrives by comes
    # first, only the other one completes the pattern. The test that some match exists, the
    # count and the match itself agree.
    got = g.cypher(
        "MATCH (b:Company) RETURN b.id AS id, "
        "EXISTS { MATCH (b)<-[:SUPPLIES]-(a:Company)-[:SUPPLIES]->(c:Company) } AS e, "
        "COUNT { MATCH (b)<-[:SUPPLIES]-(a:Company)-[:SUPPLIES]->(c:Company) } AS n "
        "ORDER BY id").to_list()
    matched = {r["id"]: r["n"] for r in g.cypher(
        "MATCH (b:Company)<-[:SUPPLIES]-(a:Company)-[:SUPPLIES]->(c:Company) "
        "RETURN b.id AS id, count(*) AS n", disable_optimizer=True).to_list()}
    assert [(r["id"], r["e"], r["n"]) for r in got] == [
        (i, i in matched, matched.get(i, 0)) for i in (1, 2, 3)]
    assert matched == {2: 1, 3: 1}


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def weighted(request, tmp_path_factory):
    return graph_on(request.param, tmp_path_factory,
                    lambda g: build_people(g, knows="{w: e[0] * 10 + e[1]}"))


# A condition on the counted part's relationship moves into the relationship's own filter before
# the part is taken out: the test that some match exists must honour it as the count does.
FILTERED = [
    "MATCH (a:Person)-[:KNOWS]->(b) MATCH (b)-[r:KNOWS]->(c) WHERE r.w > 30 "
    "RETURN a.id AS a, count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(b) MATCH (b)<-[r:KNOWS]-(c) WHERE r.w < 40 "
    "RETURN a.id AS a, count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(b) MATCH (b)-[r:KNOWS]-(c) WHERE r.w = 45 "
    "RETURN DISTINCT a.id AS a",
    "MATCH (a:Person) MATCH (a)-[r:KNOWS]->(c:Person) WHERE r.w >= 44 AND r.w <= 61 "
    "RETURN a.nick AS nick, count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(b) OPTIONAL MATCH (b)-[r:KNOWS]->(c) WHERE r.w > 30 "
    "RETURN a.id AS a, count(*) AS n",
]


@pytest.mark.parametrize("query", FILTERED)
def test_a_counted_part_keeps_its_relationship_condition(weighted, query):
    plain = rows(weighted.cypher(query, disable_optimizer=True))
    assert rows(weighted.cypher(query)) == plain


def walked_nodes(g, query, **options):
    """How many nodes the matching steps of the plan walk to (the labels they name)."""
    steps = [str(r.get("operation")) for r in g.cypher("EXPLAIN " + query, **options).to_list()]
    return sum(len(re.findall(r"\(:|, :|^(?:Optional)?Match :", s)) for s in steps
               if s.startswith(("Match", "OptionalMatch", "Expand")))


def counted_apart(g, query):
    """Whether the pass took a node out of the match."""
    return walked_nodes(g, query) < walked_nodes(g, query, disabled_passes=[PASS])


def build_crowded(g):
    """The persons of build_people with three KNOWS each or so (1 -> 2 a third time, self loops
    on 5 and 9 besides 4's) and more residents per city (8 and 9 in city 1; 1 and 2 in city 3 as
    well; 3 in city 2 twice over)."""
    build_people(g)
    g.cypher("UNWIND [[1, 2], [5, 5], [9, 9]] + [i IN range(1, 9) | [i, i % 9 + 1]] + "
             "[i IN range(1, 9) | [i, (i + 2) % 9 + 1]] AS e "
             "MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:KNOWS]->(b)")
    g.cypher("UNWIND [[8, 1], [9, 1], [1, 3], [2, 3], [3, 2]] AS e "
             "MATCH (a:Person {id: e[0]}), (c:City {id: e[1]}) CREATE (a)-[:LIVES_IN]->(c)")
    return g


crowded = graphs_on_every_storage(build_crowded, name="crowded")


# A part of one hop whose type is that of a relationship the row binds at the node where they
# meet: counted per binding of that node and relationship where more matching follows, never
# matching the row's own relationship (parallel relationships and self loops among them).
# (query, whether the part is counted apart)
TOLD_APART = [
    ("MATCH (p:Product)-[:BOUGHT]-(a:Person), (a)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) "
     "MATCH (c)<-[:LIVES_IN]-(d:Person)-[:KNOWS]->(e:Person) "
     "OPTIONAL MATCH (d)-[:BOUGHT]->(q:Product {id: 2}) RETURN c.id AS c, count(*) AS n ORDER BY c, n", True),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person) MATCH (b)-[:LIVES_IN]->(t:City) "
     "RETURN t.id AS t, count(*) AS n", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)<-[:KNOWS]-(c:Person) MATCH (b)-[:LIVES_IN]->(t:City) "
     "RETURN t.id AS t, count(*) AS n", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) MATCH (b)-[:LIVES_IN]->(t:City) "
     "RETURN t.id AS t, count(*) AS n, count(DISTINCT a.score) AS s", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) "
     "OPTIONAL MATCH (c)<-[:LIVES_IN]-(d:Person {nick: 'alpha'}) RETURN d.id AS d, count(*) AS n", True),
    # with its condition, and groups of a number whose first form shows: the rows keep their order
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE b.age > 22 "
     "MATCH (c)<-[:LIVES_IN]-(d:Person) RETURN d.id AS d, count(*) AS n", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) MATCH (c)<-[:LIVES_IN]-(d:Person) "
     "RETURN d.score AS s, count(*) AS n", True),
    # nothing matched after it: where the row's relationship is always one of the part's matches
    # (of its type, the way it walks it, its far end a node it takes), the count for each node
    # less one (self loops and parallel relationships among them); elsewhere a count for each
    # row would only stand in for the match
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) RETURN c.id AS c, count(*) AS n", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)<-[:KNOWS]-(c:Person) RETURN b.id AS b, count(*) AS n", True),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person) RETURN b.id AS b, count(*) AS n", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]-(c:Person) RETURN b.id AS b, count(*) AS n, "
     "min(b.age) AS m", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person {nick: 'alpha'}) "
     "RETURN c.id AS c, count(*) AS n", False),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]->(c:Person) RETURN b.id AS b, count(*) AS n", False),
    # told apart from a relationship away from where it meets the rest: answered for each row
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(d:Person)-[:KNOWS]->(e:Person) "
     "MATCH (d)-[:BOUGHT]->(p:Product) RETURN p.id AS p, count(*) AS n", False),
]


@pytest.mark.parametrize("query,counted", TOLD_APART)
def test_a_part_told_apart_from_the_rows_relationship_is_counted(crowded, query, counted):
    assert_rows_of_the_plain_roads(crowded, query, plain_order=True)
    assert counted_apart(crowded, query) == counted


# Conditions that fail on some rows: the counted part fails as the match did, a condition kept
# after it being false or not, the OPTIONAL MATCH dropped or weighed.
FAILING = [
    "MATCH (a:Person)-[:LIVES_IN]->(c:City) OPTIONAL MATCH (c)<-[:LIVES_IN]-(b:Person) "
    "WHERE 10 / (b.id - 3) > 0 RETURN DISTINCT c.id AS c",
    "MATCH (a:Person)-[:LIVES_IN]->(c:City) OPTIONAL MATCH (c)<-[:LIVES_IN]-(b:Person) "
    "WHERE 10 / (b.id - 3) > 0 MATCH (a)-[:BOUGHT]->(p:Product {id: 99}) RETURN c.id AS c, count(*) AS n",
    "MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (b.id - 3) > 0 "
    "MATCH (c)<-[:LIVES_IN]-(d:Person) RETURN d.id AS d, count(*) AS n",
    "MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (b.id - 3) > 0 AND a.id > 100 "
    "MATCH (c)<-[:LIVES_IN]-(d:Person) RETURN d.id AS d, count(*) AS n",
]


@pytest.mark.parametrize("query", FAILING)
def test_a_counted_part_fails_as_the_match_did(crowded, query):
    with pytest.raises(Exception) as plain:
        crowded.cypher(query, disable_optimizer=True).to_list()
    with pytest.raises(Exception) as got:
        crowded.cypher(query).to_list()
    assert str(got.value) == str(plain.value)


def build_shoppers(g):
    """Three persons: two bought twelve products each (one of them twice), one bought one; each
    knows the next one."""
    g.cypher("UNWIND range(1, 3) AS i CREATE (:Person {id: i})")
    g.cypher("UNWIND range(1, 12) AS i CREATE (:Product {id: i, category: 'c' + toString(i % 3)})")
    g.cypher("UNWIND [[1, 1], [3, 4]] + [i IN range(1, 12) | [1, i]] + [i IN range(1, 12) | [2, i]] AS e "
             "MATCH (a:Person {id: e[0]}), (p:Product {id: e[1]}) CREATE (a)-[:BOUGHT]->(p)")
    g.cypher("MATCH (a:Person), (c:Person) WHERE c.id = a.id % 3 + 1 CREATE (a)-[:KNOWS]->(c)")
    return g


shoppers = graphs_on_every_storage(build_shoppers, name="shoppers")


# A first match's one hop from the node it starts at meets each start node once: counting or
# testing the hop per node pays only where nodes have many such relationships (BOUGHT here, at
# about nine per person), not where they have about one (KNOWS). Known once the graph has
# counted its relationships per type.
# (query, whether the pass rewrites it)
ONE_HOP_FROM_THE_START = [
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(*) AS n, count(*) AS m ORDER BY n, m DESC", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN toString(a.id) AS id, count(*) AS n", False),
    ("MATCH (a:Person)-[:KNOWS]-(b) RETURN max(a.id) AS m, count(*) AS n", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN DISTINCT toString(a.id) AS id", False),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product) RETURN count(*) AS n, count(*) AS m ORDER BY n, m DESC", True),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product) RETURN toString(a.id) AS id, count(*) AS n", True),
    ("MATCH (a:Person)-[:BOUGHT]-(p) RETURN max(a.id) AS m, count(*) AS n", True),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product) RETURN DISTINCT toString(a.id) AS id", True),
    # matching after it: each of the hop's rows would be walked on again
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (a)-[:BOUGHT]->(p:Product) "
     "RETURN p.category AS c, count(*) AS n", True),
]


@pytest.mark.parametrize("query,rewrites", ONE_HOP_FROM_THE_START)
def test_one_hop_from_the_start_is_counted_where_nodes_have_many(shoppers, query, rewrites):
    shoppers.cypher("MATCH ()-[r:KNOWS]->() RETURN count(r) AS n").to_list()
    assert_rows_of_the_plain_roads(shoppers, query)
    assert rewritten(shoppers, query) == rewrites


# A condition that may fail is evaluated on the rows the match gives, in their order, and no
# other: person 8 lives nowhere, so the plain plan never divides by zero for it (nor for 9, who
# knows no one), and where a condition after a false one would fail, the AND stops first.
MAY_FAIL = [
    # (a counted tail of two hops from the start of a lone chain stays in the match)
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (a.id - 8) > 0 "
     "RETURN count(*) AS n", False),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (a.id - 8) > 0 "
     "RETURN a.nick AS k, count(*) AS n", False),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (a.id - 8) > 0 "
     "RETURN count(*) AS n, count(*) * 1 AS m, min(b.age) AS lo", False),
    ("MATCH (a:Person) MATCH (a)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (a.id - 8) > 0 "
     "RETURN a.nick AS k, count(*) AS n", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (a.id - 8) > 0 "
     "RETURN DISTINCT a.nick AS k", None),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE 10 / (a.id - 9) > 0 "
     "RETURN a.id AS a, count(*) AS n", False),
    ("MATCH (a:Person) MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE 10 / (a.id - 9) > 0 "
     "RETURN a.id AS a, count(*) AS n", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE b.id > 100 AND 10 / (a.id - 3) > 0 "
     "RETURN count(*) AS n", None),
    ("MATCH (a:Person) MATCH (a)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (a.id - 8) > 0 "
     "RETURN count(*) AS n", None),
    ("MATCH (a:Person) MATCH (a)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) "
     "WHERE b.id > 100 AND 10 / (a.id - 3) > 0 RETURN a.nick AS k, count(*) AS n", None),
    # a condition of the part's own that may fail goes with it where the rest keeps none, but
    # not where one of the rest's, written after it, would stop the AND first
    ("MATCH (a:Person) MATCH (a)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (b.id - 100) > 0 "
     "RETURN a.nick AS k, count(*) AS n", True),
    ("MATCH (a:Person) MATCH (a)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (b.id - 3) > 0 "
     "AND a.id > 100 RETURN a.nick AS k, count(*) AS n", False),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (b.id - 3) > 0 "
     "AND a.id > 100 RETURN a.nick AS k, count(*) AS n", False),
    # ... and fails where the plain plan does
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (a.id - 3) > 0 "
     "RETURN count(*) AS n", None),
    ("MATCH (a:Person) MATCH (a)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE 10 / (a.id - 3) > 0 "
     "RETURN a.nick AS k, count(*) AS n", None),
]


@pytest.mark.parametrize("query,rewrites", MAY_FAIL)
def test_a_condition_that_may_fail_sees_the_rows_of_the_match(g, query, rewrites):
    if rewrites is not None:
        assert rewritten(g, query) == rewrites
    try:
        plain = exact_rows(g.cypher(query, disable_optimizer=True))
    except Exception as error:
        with pytest.raises(Exception) as got:
            g.cypher(query).to_list()
        assert str(got.value) == str(error)
        return
    assert_rows_of_the_plain_roads(g, query)
    assert rows(g.cypher(query)) == plain


# A part whose conditions read, besides the node where it meets the rest, another node of the row
# is checked for about every row of the rest, each check a subquery of its own: taken only where
# it spares as many rows as a subquery costs. Persons have about nine BOUGHT each once the graph
# has counted its relationships, four by the labels' nodes alone (twelve products for three
# persons), and one KNOWS either way.
# (query, rewritten before the relationships are counted, rewritten after)
CHECKED_PER_ROW = [
    # BOUGHT read with b of the row: worth it only at about nine per person (a grouping, DISTINCT
    # rows, a grouping whose count nothing reads)
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:BOUGHT]->(p:Product) WHERE p.id > b.id "
     "RETURN b.id AS b, count(*) AS n", False, True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:BOUGHT]->(p:Product) WHERE p.id > b.id "
     "RETURN DISTINCT b.id AS b", False, True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:BOUGHT]->(p:Product) WHERE p.id > b.id "
     "WITH b, count(*) AS w RETURN b.id AS b", False, True),
    # ... and with a node bound before the clause
    ("MATCH (b:Person) MATCH (a:Person)-[:BOUGHT]->(p:Product) WHERE p.id > b.id "
     "RETURN b.id AS b, count(*) AS n", False, True),
    # KNOWS read with p of the row: never; its label comes from the other pattern
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product), (a)-[:KNOWS]->(b:Person) WHERE b.id < p.id "
     "RETURN p.category AS c, count(*) AS n", False, False),
    # reading only the node it meets (what a subquery of its condition binds is no read of the
    # row), it is answered once per person
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product), (a)-[:KNOWS]->(b:Person) WHERE b.id < 3 "
     "RETURN p.category AS c, count(*) AS n", True, True),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product), (a)-[:KNOWS]->(b:Person) "
     "WHERE EXISTS { MATCH (b)-[:BOUGHT]->(x:Product) WHERE x.id > 3 } "
     "RETURN p.category AS c, count(*) AS n", True, True),
    # the whole later MATCH from the node it reads, once per row before it
    ("MATCH (b:Person) MATCH (b)-[:KNOWS]->(a:Person)-[:BOUGHT]->(p:Product) WHERE p.id > b.id "
     "RETURN b.id AS b, count(*) AS n", True, True),
    # a walk of several hops has many matches per row
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product), (a)-[:KNOWS*1..2]->(b:Person) WHERE b.id < p.id "
     "RETURN p.category AS c, count(*) AS n", True, True),
]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("query,uncounted,counted", CHECKED_PER_ROW)
def test_a_part_checked_for_each_row_must_spare_its_checks(tmp_path_factory, storage, query, uncounted,
                                                           counted):
    # Two graphs: a plan made before the counts would be kept after them.
    g = graph_on(storage, tmp_path_factory, build_shoppers)
    assert rewritten(g, query) == uncounted
    assert_rows_of_the_plain_roads(g, query)
    g = graph_on(storage, tmp_path_factory, build_shoppers)
    g.cypher("MATCH ()-[r:KNOWS]->() RETURN count(r) AS n").to_list()
    assert rewritten(g, query) == counted
    assert_rows_of_the_plain_roads(g, query)


# Statements that write before they count: the parts they weigh rows by are tested per row
# with an EXISTS; the rows and what the statement wrote are those of the plain plan.
WRITING = [
    "CREATE (:Log {k: 1}) WITH 1 AS one MATCH (z:Person)-[:KNOWS]->(x:Person)-[:KNOWS]->(a:Person)"
    "-[:BOUGHT]->(p:Product), (a)-[:LIVES_IN]->(c:City) RETURN toString(p.id) AS p, count(*) AS n ORDER BY p, n",
    "MERGE (l:Log {k: 2}) WITH l MATCH (x:Person)-[:KNOWS]->(a:Person), (a)-[:BOUGHT]->(p:Product) "
    "RETURN toString(a.nick) AS k, count(*) AS n ORDER BY k, n",
]


@pytest.mark.parametrize("storage", ["memory", "mapped"])
@pytest.mark.parametrize("query", WRITING)
def test_a_writing_statement_counts_as_the_plain_plan(storage, tmp_path_factory, query):
    written, plain = (graph_on(storage, tmp_path_factory, build) for _ in range(2))
    assert rows(written.cypher(query)) == rows(plain.cypher(query, disable_optimizer=True))
    logs = "MATCH (l:Log) RETURN l.k AS k, count(*) AS n"
    assert rows(written.cypher(logs)) == rows(plain.cypher(logs))
