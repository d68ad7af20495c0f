"""A variable-length walk at the head of a chain is counted per binding of the node where it meets
the rest of the match, instead of making every walk a row of the match.

Every query is compared with the plain plan (disable_optimizer=True, as multisets) and with the
rows built whole (streaming=False, in order), on memory, mapped and disk graphs. The fixture has
what a count of walks must get right: SUPPLIES cycles a walk comes back by (1 -> 2 -> 3 -> 1),
a self loop (3 -> 3), two parallel relationships (1 -> 2 twice), a company nothing supplies or
is supplied by (5), a company nobody works at (4), persons who work nowhere; KNOWS cycles, a
self loop and parallel relationships; missing properties.
"""

import re

import pytest

import tovlex

from exact_rows import assert_rows_of_the_plain_roads, build_people, exact_rows, explain_names, graphs_on_every_storage

PASS = "weigh_count_only_parts"


def build(g):
    build_people(g)
    g.cypher("UNWIND range(1, 5) AS i CREATE (:Company {id: i, "
             "rank: CASE WHEN i = 2 THEN null ELSE i % 3 END})")
    g.cypher("UNWIND [[1, 2], [1, 2], [2, 3], [3, 1], [3, 3], [3, 4]] AS e "
             "MATCH (a:Company {id: e[0]}), (b:Company {id: e[1]}) CREATE (a)-[:SUPPLIES]->(b)")
    # Persons 1-6 work at companies 1-3 (and 5); 7-9 nowhere; 4 at none of the supplied ones.
    g.cypher("UNWIND [[1, 1], [2, 1], [3, 2], [4, 5], [5, 3], [6, 3], [6, 1]] AS e "
             "MATCH (p:Person {id: e[0]}), (c:Company {id: e[1]}) CREATE (p)-[:WORKS_AT]->(c)")
    return g


g = graphs_on_every_storage(build)


# (query, whether the head walk is counted apart)
CASES = [
    # walks of one to three hops, cycles and the self loop among them; one group of counts
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person)-[:LIVES_IN]->(t:City) "
     "RETURN count(*) AS n, count(DISTINCT p.id) AS d, count(t.id) AS t", True),
    # a walk of length 0 binds its far end to the near one, labels permitting
    ("MATCH (x:Person)-[:KNOWS*0..2]->(a:Person)-[:WORKS_AT]->(c:Company) "
     "RETURN count(*) AS n, count(DISTINCT c.rank) AS r, count(a.nick) AS k", True),
    # a walk of any type may use a relationship the rest binds: it stays
    ("MATCH (x:City)-[*0..2]-(a:Person)-[:WORKS_AT]->(c:Company)-[:SUPPLIES]->(d:Company) "
     "RETURN toString(a.id) AS a, toString(d.id) AS d, count(*) AS n ORDER BY a, d, n", False),
    # directed walks, either way, and one of at least two hops; groups under a sort over them all
    ("MATCH (x:Company)-[:SUPPLIES*1..3]->(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN toString(c.id) AS c, count(*) AS n, count(p.age) AS a ORDER BY c, n, a", True),
    ("MATCH (x:Company)<-[:SUPPLIES*2..3]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN toString(p.nick) AS k, count(*) AS n ORDER BY k, n", True),
    # the head of a statement whose WITH passes the rows on, the middle node read by nothing
    ("MATCH (n0:Company)-[:SUPPLIES*1..3]-(n1:Company)-[:WORKS_AT]-(n2:Person)<-[:KNOWS*0..2]-(n3:Person) "
     "WHERE n3.id < n1.id WITH n1, n3 RETURN count(DISTINCT n3.age) AS c0, count(*) AS c1 "
     "ORDER BY c0, c1 DESC LIMIT 9", True),
    # repeated bindings: many rows meet the head at the same company
    ("MATCH (x:Company)-[:SUPPLIES*1..2]-(c:Company)<-[:WORKS_AT]-(p:Person)-[:BOUGHT]->(q:Product) "
     "RETURN toString(q.id) AS q, count(*) AS n ORDER BY q, n", True),
    # only whether some walk exists where repeats do not count (which the DISTINCT answers
    # inside the match)
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) RETURN DISTINCT p.id AS p", False),
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person)-[:LIVES_IN]->(t:City) "
     "RETURN DISTINCT toString(p.nick) AS k, toString(t.id) AS t ORDER BY k, t", True),
    # the walk's type is that of a relationship the rest binds: a walk may not use that one
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)-[:SUPPLIES]->(d:Company) "
     "RETURN toString(d.id) AS d, count(*) AS n ORDER BY d, n", False),
    ("MATCH (x:Company)-[:SUPPLIES*1..2]-(c:Company)<-[:WORKS_AT]-(p:Person), (c)-[:SUPPLIES]->(d:Company) "
     "RETURN toString(d.id) AS d, toString(p.id) AS p, count(*) AS n ORDER BY d, p, n", False),
    # a walk of one hop at most, one that filters, one whose relationships are read after
    ("MATCH (x:Company)-[:SUPPLIES*1..1]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN toString(p.id) AS p, count(*) AS n ORDER BY p, n", False),
    ("MATCH (x:Company {rank: 1})-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN toString(p.id) AS p, count(*) AS n ORDER BY p, n", False),
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) WHERE x.rank <> 2 "
     "RETURN toString(p.id) AS p, count(*) AS n ORDER BY p, n", False),
    ("MATCH (x:Company)-[r:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN size(r) AS s, toString(p.id) AS p, count(*) AS n ORDER BY s, p, n", False),
    # a long walk at the end of a match is counted where the rows repeat the node it starts
    # from (two hops or more bound before it) or where a match follows it
    ("MATCH (p:Person)-[:WORKS_AT]->(c:Company)<-[:WORKS_AT]-(q:Person) MATCH (c)-[:SUPPLIES*1..3]-(x:Company) "
     "RETURN toString(p.id) AS p, count(*) AS n ORDER BY p, n", True),
    ("MATCH (p:Person)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(q:Person)-[:WORKS_AT]->(c:Company)"
     "-[:SUPPLIES*1..3]-(x:Company) RETURN toString(p.id) AS p, count(*) AS n, count(q.nick) AS k", True),
    ("MATCH (p:Person)-[:WORKS_AT]->(c:Company)-[:SUPPLIES*1..3]-(x:Company) MATCH (p)-[:LIVES_IN]->(t:City) "
     "RETURN t.id AS t, count(*) AS n", True),
    ("MATCH (c:Company) MATCH (c)-[:SUPPLIES*1..3]-(x:Company) RETURN c.id AS c, count(*) AS n", False),
    ("MATCH (p:Person)-[:WORKS_AT]->(c:Company)-[:SUPPLIES*1..3]-(x:Company) "
     "RETURN p.id AS p, count(*) AS n", False),
    # groups of a number whose first form would show, and groups in the order rows come
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN p.score AS s, count(*) AS n ORDER BY s, n", False),
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN p.id AS p, count(*) AS n", False),
]


@pytest.mark.parametrize("query,counted", CASES)
def test_a_counted_head_walk_gives_the_plain_rows(g, query, counted):
    assert_rows_of_the_plain_roads(g, query)
    assert exact_rows(g.cypher(query, disabled_passes=[PASS])) == exact_rows(
        g.cypher(query, disable_optimizer=True))
    assert explain_names(g, query, PASS) == counted


def test_rows_that_come_in_match_order_keep_it(g):
    query = ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) "
             "RETURN p.id AS p, count(*) AS n")
    assert exact_rows(g.cypher(query), ordered=True) == exact_rows(
        g.cypher(query, disable_optimizer=True), ordered=True)


def test_the_counts_are_those_of_the_walks(g):
    # Company 1 is reached by trails from 2 (twice over the parallel pair, and around the
    # cycle), from 3, from itself (1 -> 2 -> 3 -> 1 and back the other way) and from 4.
    query = ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company {id: 1})<-[:WORKS_AT]-(p:Person {id: 1}) "
             "RETURN count(*) AS n")
    walks = g.cypher("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company {id: 1}) RETURN count(*) AS n",
                     disable_optimizer=True).to_list()[0]["n"]
    assert g.cypher(query).to_list() == [{"n": walks}]
    assert walks > 6


# Rows returned one by one under a sort over every column: each row comes as many times as its
# weight, no more than SKIP + LIMIT times; a row of weight 0 not at all. (query, counted)
RETURNED = [
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN toString(p.id) AS p ORDER BY p LIMIT 4", True),
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN id(p) AS p, toString(c.id) AS c ORDER BY p DESC, c SKIP 3 LIMIT 5", True),
    ("MATCH (x:Company)-[:SUPPLIES*0..2]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN toString(p.nick) AS k, toLower(c.name) AS c ORDER BY k, c", True),
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person)-[:LIVES_IN]->(t:City) "
     "WHERE p.id < c.id RETURN c.id AS c ORDER BY c DESC LIMIT 3", True),
    # ... but a condition that may fail keeps it (the rest's rows would come in another order,
    # and with them the first failure): the tail is counted instead, the condition with it
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person)-[:LIVES_IN]->(t:City) "
     "WHERE p.id < c.id + 3 RETURN c.id AS c ORDER BY c DESC LIMIT 3", True),
    # most rows of the rest have no product 2 bought: weight 0
    ("MATCH (x:Company)-[:SUPPLIES*1..2]-(c:Company)<-[:WORKS_AT]-(p:Person)-[:BOUGHT]->(q:Product {id: 2}) "
     "RETURN toString(p.id) AS p ORDER BY p", True),
    ("MATCH (x:Company)-[:SUPPLIES*1..2]->(c:Company)<-[:WORKS_AT]-(p:Person) "
     "OPTIONAL MATCH (p)-[:BOUGHT]->(q:Product {id: 2})<-[:BOUGHT]-(o:Person) "
     "RETURN c.id AS c, p.id AS p ORDER BY c, p LIMIT 20", True),
    # a part of one hop spares too little there
    ("MATCH (x:Company)-[:SUPPLIES*1..2]->(c:Company)<-[:WORKS_AT]-(p:Person) "
     "OPTIONAL MATCH (p)-[:BOUGHT]->(q:Product {id: 2}) RETURN c.id AS c, p.id AS p ORDER BY c, p LIMIT 20", False),
    ("MATCH (q:Product)<-[:BOUGHT]-(p:Person)<-[:KNOWS*2..2]-(o:Person) "
     "RETURN o.id AS o, p.id AS p ORDER BY o, p LIMIT 8", False),
    # nor without a walk: the sort drops those rows as they come, cheaper than a count for each
    ("MATCH (c:Company)<-[:WORKS_AT]-(p:Person) OPTIONAL MATCH (p)-[:BOUGHT]->(q:Product {id: 2}) "
     "RETURN c.id AS c, p.id AS p ORDER BY c, p LIMIT 20", False),
    # a sort that ties 0.0 and -0.0 keeps the head, whose walks decide which comes first;
    # the tail beyond the last node read keeps the order of the rows and is counted
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN p.score AS s ORDER BY s LIMIT 5", False),
    ("MATCH (x:Person)-[:KNOWS*1..3]-(c:Person)-[:WORKS_AT]->(p:Company)-[:SUPPLIES]->(d:Company) "
     "RETURN c.score AS s ORDER BY s LIMIT 7", True),
    # a sort that leaves a column out, or a value that changes from one copy to the next
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN p.id AS p, c.id AS c ORDER BY p LIMIT 30", False),
    ("MATCH (x:Company)-[:SUPPLIES*1..3]-(c:Company)<-[:WORKS_AT]-(p:Person) "
     "RETURN p.id AS p, rand() < 2 AS r ORDER BY p, r", False),
]


@pytest.mark.parametrize("query,counted", RETURNED)
def test_returned_rows_come_as_often_as_their_walks(g, query, counted):
    assert_rows_of_the_plain_roads(g, query, plain_order=True)
    assert explain_names(g, query, PASS) == counted


def build_shelves(g):
    """build_people with many products nobody bought, so that a match of bought products starts
    at the far end of a walk from their buyers when it filters that end."""
    build_people(g)
    g.cypher("UNWIND range(5, 80) AS i CREATE (:Product {id: i})")
    return g


shelves = graphs_on_every_storage(build_shelves, name="shelves")


def walked_nodes(g, query, **options):
    """How many nodes the matching steps of the plan walk to (the labels they name)."""
    steps = [str(r.get("operation")) for r in g.cypher("EXPLAIN " + query, **options).to_list()]
    return sum(len(re.findall(r"\(:|, :|^(?:Optional)?Match :", s)) for s in steps
               if s.startswith(("Match", "OptionalMatch", "Expand")))


# A walk whose far node filters was made the head of its match (the match starts at that node);
# walked back the way it was written, it is counted per buyer with its filter, the rows coming
# in the written order. (query, whether the walk is counted)
WRITTEN_WAY = [
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS*1..3]-(x:Person) WHERE x.nick STARTS WITH 'al' "
     "WITH p, a MATCH (a)-[:LIVES_IN]->(c:City) "
     "RETURN toString(p.id) AS p, count(*) AS n, max(a.score) AS s ORDER BY p DESC, n, s", True),
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS*1..3]-(x:Person) WHERE x.nick STARTS WITH 'al' "
     "RETURN a.score AS s, count(*) AS n ORDER BY s, n", True),
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS*1..3]-(x:Person) WHERE x.nick STARTS WITH 'al' "
     "RETURN DISTINCT a.score AS s ORDER BY s", True),
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS*0..2]-(x:Person) WHERE x.nick STARTS WITH 'al' "
     "RETURN p.id AS p, count(*) AS n ORDER BY p, n", True),
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS]->(y:Person)-[:KNOWS]->(x:Person) "
     "WHERE x.nick STARTS WITH 'al' RETURN p.id AS p, count(*) AS n ORDER BY p, n", True),
    # a condition that reads the rest as well goes with the walk
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS*1..3]-(x:Person) WHERE x.nick STARTS WITH 'al' "
     "AND x.id > a.id RETURN p.id AS p, count(*) AS n ORDER BY p, n", True),
    # a far node found from a value keeps the start there; a head of one hop spares too little
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS*1..3]-(x:Person {id: 4}) "
     "RETURN p.id AS p, count(*) AS n ORDER BY p, n", False),
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS]->(x:Person) WHERE x.nick STARTS WITH 'al' "
     "RETURN p.id AS p, count(*) AS n ORDER BY p, n", False),
    # a condition that may fail stays, and fails as it did
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS*1..3]-(x:Person) WHERE x.nick STARTS WITH 'al' "
     "AND 1 / (x.id - 3) > 0 RETURN p.id AS p, count(*) AS n ORDER BY p, n", False),
]


@pytest.mark.parametrize("query,counted", WRITTEN_WAY)
def test_a_walk_made_the_head_is_counted_the_written_way(shelves, query, counted):
    try:
        plain = exact_rows(shelves.cypher(query, disable_optimizer=True), ordered=True)
    except tovlex.CypherExecutionError as failure:
        with pytest.raises(tovlex.CypherExecutionError) as got:
            shelves.cypher(query).to_list()
        assert str(got.value) == str(failure)
    else:
        assert_rows_of_the_plain_roads(shelves, query)
        assert exact_rows(shelves.cypher(query), ordered=True) == plain
    assert (walked_nodes(shelves, query) < walked_nodes(shelves, query, disabled_passes=[PASS])) == counted
