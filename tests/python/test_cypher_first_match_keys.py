"""A first MATCH whose rows only feed WITH DISTINCT of some of its nodes keeps one match per
distinct binding of them, stopping its walk at the first.

Every query gives the rows of the plain plan (disable_optimizer=True), of the rows built whole
(streaming=False) and, in the same order, of the plan without this step. The fixture has what
the walk must get right: properties missing on some nodes (a WHERE that turns the first match
down), a person who knows no one, a self loop and a doubled KNOWS relationship (relationship
uniqueness within a match, a node reached twice), a city nobody lives in and persons who live
nowhere (OPTIONAL MATCH misses). Each query runs on memory, mapped and disk graphs.
"""

import pytest

import tovlex
from exact_rows import (assert_rows_of_the_plain_roads, build_people, exact_rows, explain_names, graph_on,
                        graphs_on_every_storage)

PASS = "keep_first_match_per_key"


def build(g):
    build_people(g)
    # 3 lives in city 2 twice: two of its LIVES_IN relationships join it to itself there.
    g.cypher("MATCH (a:Person {id: 3}), (c:City {id: 2}) CREATE (a)-[:LIVES_IN {w: 2}]->(c)")
    return g


g = graphs_on_every_storage(build)


# (query, whether the step keeps the first match per key)
CASES = [
    # a key in the middle of the chain: the hops beyond it are walked until one match holds
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WITH DISTINCT b RETURN b.id AS id",
     True),
    # a key at the start, with a later OPTIONAL MATCH of it (misses give nulls)
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) WITH DISTINCT a "
     "OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product) RETURN a.id AS a, p.id AS p", True),
    # the match of 2 exists only through the doubled relationship to 3, each crossed once
    ("MATCH (a:Person)-[r:KNOWS]->(b:Person)<-[s:KNOWS]-(c:Person) WITH DISTINCT a RETURN a.id AS id",
     True),
    # back to the start: the self loop of 4 cannot be crossed twice
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(a) WITH DISTINCT a RETURN a.id AS id", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) "
     "WITH DISTINCT c RETURN c.id AS id", True),
    # a WHERE on both sides of the key turns down some first matches (null ages too)
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.age > a.age "
     "WITH DISTINCT b RETURN b.id AS id", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.age > 23 AND a.id <> 2 "
     "WITH DISTINCT b RETURN b.id AS id", True),
    # (the hops after b read a, which the rest binds: counted apart, each row of the rest would
    # be a check of its own; the walk stops at the first match instead)
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(c:Person) "
     "WHERE p.category = 'c1' OR (a.nick < 'b' AND c.id <> a.id) WITH DISTINCT b RETURN b.id AS id",
     True),
    # one key at the end of the chain: every match is walked anyway, the matcher keeps its road
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:BOUGHT]->(p:Product) "
     "WHERE p.category = 'c1' OR (a.nick < 'b' AND b.id <> 3) WITH DISTINCT p RETURN p.id AS id",
     False),
    # the key at the start of the chain: the counted parts take the hops after it
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.age > 23 "
     "WITH DISTINCT a RETURN a.id AS id", False),
    # two keys, the second at the end; the pair repeats through both cities' residents
    ("MATCH (a:Person)-[r:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) WHERE r.w IS NULL OR b.id > 5 "
     "WITH DISTINCT c, b RETURN c.id AS c, b.id AS b", True),
    # the last two nodes: once every node the last hop reaches from a city (a person) is kept
    # with it, later walks through that city stop there; the doubled relationship and the
    # self loop reach a node twice, a person reached back only by the relationship the walk
    # came by is no match
    ("MATCH (a:Person)-[r:LIVES_IN]-(c:City)-[:LIVES_IN]-(b:Person) "
     "WHERE a.age > 22 OR b.nick = 'alpha' WITH DISTINCT c, b RETURN c.id AS c, b.id AS b", True),
    # a WHERE on what is bound before the last hop is judged once there (a person without
    # an age, a null nick, a relationship read by its place)
    ("MATCH (a:Person)-[r:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person) "
     "WHERE a.age > 22 AND c.id <> 3 WITH DISTINCT c, b RETURN c.id AS c, b.id AS b", True),
    ("MATCH (a:Person)-[r:KNOWS]-(b:Person)-[:KNOWS]-(c:Person) "
     "WHERE a.nick IS NULL OR (r.w IS NULL AND b.id > a.id) WITH DISTINCT b, c "
     "RETURN b.id AS b, c.id AS c", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:LIVES_IN]->(x:City) "
     "WHERE b.age < 26 OR a.nick = 'beta' WITH DISTINCT b RETURN b.id AS b", True),
    # ... but one that may fail keeps the plain road (size() of what may be no list)
    ("MATCH (a:Person)-[p:KNOWS*1..2]-(b:Person)-[:KNOWS]-(c:Person) "
     "WHERE size(p) = 1 WITH DISTINCT b, c RETURN b.id AS b, c.id AS c", False),
    # each conjunct judged where what it reads is bound: on the start node, on the key, on a
    # relationship, on the node before the last hop, nulls turning matches down; one that
    # reads a walk of several hops is judged on the whole match
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[r:KNOWS]->(c:Person)-[:LIVES_IN]->(x:City) "
     "WHERE a.age > 22 AND b.id <> a.id AND r.w IS NULL AND c.nick IS NOT NULL "
     "WITH DISTINCT b RETURN b.id AS b", True),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person)-[:BOUGHT]->(p:Product) "
     "WHERE (a.nick < 'c' OR a.age IS NULL) AND c.age >= 22 AND a.id <> c.id "
     "WITH DISTINCT b, c RETURN b.id AS b, c.id AS c", True),
    ("MATCH (a:Person)-[k:KNOWS*0..2]-(b:Person)-[:KNOWS]-(c:Person)-[:LIVES_IN]->(x:City) "
     "WHERE a.id > 1 AND k IS NOT NULL AND b.age > 21 WITH DISTINCT b RETURN b.id AS b", True),
    # ... across the patterns of a chain, the later one's conjuncts below where it begins
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]->(f:Person), "
     "(c)<-[s:LIVES_IN]-(b:Person)-[:KNOWS]-(x:Person) "
     "WHERE a.age > 22 AND x.nick IS NOT NULL AND b.id <> x.id AND f.id <> b.id "
     "RETURN f.id AS f, b.id AS b, min(x.age) AS lo", True),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person) WHERE a.id <> 4 "
     "WITH DISTINCT b, c RETURN b.id AS b, c.id AS c", True),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person) WITH DISTINCT c, b "
     "RETURN b.id AS b, c.id AS c", True),
    # keys at both ends, apart: as above
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WITH DISTINCT c, a "
     "RETURN a.id AS a, c.id AS c", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:LIVES_IN]->(x:City) "
     "WHERE x.id + b.id > 3 WITH DISTINCT c, a RETURN a.id AS a, c.id AS c", False),
    # a variable-length hop below the key
    ("MATCH (a:Person)-[:KNOWS*1..2]->(b:Person)-[:BOUGHT]->(p:Product) WITH DISTINCT a "
     "RETURN a.id AS id", True),
    ("MATCH (a:Person)-[:KNOWS*0..2]->(b:Person)-[:LIVES_IN]->(c:City) WITH DISTINCT b "
     "RETURN b.id AS id", True),
    # the first match per key, then a walk from it and a DISTINCT of what that finds
    ("MATCH (p:Product)<-[:BOUGHT]-(n1:Person)-[:KNOWS]->(n2:Person)<-[r0:KNOWS]-(n3:Person) "
     "OPTIONAL MATCH (n2)-[:LIVES_IN]-(c:City) WITH n1 "
     "OPTIONAL MATCH (n1)<-[:KNOWS]-(n5:Person {nick: 'beta'}) RETURN DISTINCT n5.id AS c0", False),
    ("MATCH (n0:Person)-[r0:LIVES_IN]-(n1:City)-[:LIVES_IN]-(n2:Person) "
     "WHERE (n0.age <= 22 OR (n2.nick < 'c' AND n0.nick <> 'beta')) "
     "OPTIONAL MATCH (n1)<-[:LIVES_IN]-(x:Person {nick: 'alpha'}) "
     "RETURN min(n2.nick) AS lo, max(x.age) AS hi, n1.id AS city ORDER BY city", True),
    # a grouping whose count nothing reads keeps one row per key, as the DISTINCT of its keys
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.age > a.age "
     "WITH b, count(*) AS w RETURN b.id AS id", True),
    ("MATCH (a:Person)-[r:LIVES_IN]-(c:City)-[:LIVES_IN]-(b:Person) WHERE a.nick IS NOT NULL "
     "WITH c, b, count(*) AS w, min(a.age) AS m MATCH (b)-[:BOUGHT]->(p:Product) "
     "RETURN c.id AS c, b.id AS b, p.id AS p", True),
    # ... but not where the count is read, or might be
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.age > a.age "
     "WITH b, count(*) AS w RETURN b.id AS id, w", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.age > a.age "
     "WITH b, count(*) AS w WHERE w > 1 RETURN b.id AS id", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.age > a.age "
     "WITH b, count(*) AS w RETURN *", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.age > a.age "
     "WITH b, count(*) AS w RETURN b.id AS id, EXISTS { MATCH (b)-[:KNOWS]->(x:Person) "
     "WHERE x.id > w } AS e", False),
    # an OPTIONAL MATCH before a DISTINCT of the node it ends at: later persons of a city add
    # no row (and no null row: their matches exist), 8 lives nowhere (a null row), and within
    # a match the relationship the walk came by is not crossed back
    ("MATCH (b:Person) WHERE b.id <= 7 WITH DISTINCT b "
     "OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(x:Person) WITH DISTINCT x "
     "RETURN x.id AS id", True),
    ("MATCH (a:Person)<-[:KNOWS]-(b:Person) WITH DISTINCT b "
     "OPTIONAL MATCH (b)-[r:LIVES_IN]->(c:City)<-[:LIVES_IN]-(x:Person) WITH DISTINCT x "
     "RETURN x.id AS id", True),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person) WITH DISTINCT b "
     "OPTIONAL MATCH (b)-[r:KNOWS]->(c:Person)<-[:KNOWS]-(x:Person) WITH DISTINCT x "
     "RETURN x.id AS id", True),
    # rows that may share their start node keep the matches remembered per start node
    ("MATCH (b:Person) WHERE b.id <= 7 "
     "OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(x:Person) WITH DISTINCT x "
     "RETURN x.id AS id", False),
    ("MATCH (p:Product)<-[:BOUGHT]-(n1:Person)-[:KNOWS]-(n2:Person) "
     "OPTIONAL MATCH (n2)-[r0:LIVES_IN]-(n3:City)<-[:LIVES_IN]-(n4:Person) "
     "WITH n4, count(*) AS w0 RETURN DISTINCT n4.nick AS c0 ORDER BY c0 LIMIT 25", True),
    ("MATCH (p:Product)<-[:BOUGHT]-(n1:Person)-[:KNOWS]-(n2:Person) "
     "OPTIONAL MATCH (n2)-[r0:LIVES_IN]-(n3:City)<-[:LIVES_IN]-(n4:Person) "
     "WITH n4, count(*) AS w0 RETURN DISTINCT n4.id AS c0", True),
    # its own WHERE decides the null rows: every row counts
    ("MATCH (b:Person) OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(x:Person) "
     "WHERE x.age > 24 WITH DISTINCT x RETURN x.id AS id", False),
    # a DISTINCT of what is read from the match's nodes: one match per binding of them
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WITH DISTINCT b.id AS id RETURN id",
     True),
    # not of its nodes alone: every row still counts
    ("MATCH (a:Person)-[r:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WITH DISTINCT r RETURN count(*) AS n",
     False),
    # a later MATCH: a DISTINCT of the first one's end before it
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:KNOWS]->(c:Person) WITH DISTINCT b "
     "RETURN b.id AS id", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:KNOWS]->(c:Person) WITH DISTINCT c "
     "RETURN c.id AS id", False),
    # two patterns that do not go on one from the other
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (c:Person)-[:KNOWS]->(b) WITH DISTINCT b "
     "RETURN b.id AS id", False),
    # a pattern that goes on from the node the one before ends at: one chain, whose matches
    # never repeat a relationship across the two (3 lives in city 2 twice, 2 knows 3 twice)
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City), (c)<-[:LIVES_IN]-(b:Person)-[:KNOWS]->(x:Person) "
     "WITH DISTINCT c, b RETURN c.id AS c, b.id AS b", True),
    ("MATCH (a:Person)-[r:LIVES_IN]->(c:City), (c)<-[s:LIVES_IN]-(b:Person)-[:BOUGHT]->(p:Product) "
     "WHERE a.id = b.id WITH DISTINCT c, b RETURN c.id AS c, b.id AS b", True),
    ("MATCH (a:Person)-[r:KNOWS]->(b:Person), (b)<-[s:KNOWS]-(c:Person)-[:LIVES_IN]->(x:City) "
     "WITH DISTINCT a, b RETURN a.id AS a, b.id AS b", True),
    ("MATCH (a:Person)-[r:KNOWS]-(b:Person), (b)-[:KNOWS]-(c:Person)-[:BOUGHT]-(p:Product) "
     "WHERE a.id < p.id WITH c, p, count(*) AS w RETURN c.id AS c, p.id AS p", True),
    # the labels of the node they meet at may stand on either side, or on both alike
    ("MATCH (a:Person)-[:KNOWS]->(b), (b:Person)-[:KNOWS]->(c:Person) WITH DISTINCT b "
     "RETURN b.id AS id", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (b:Person)-[:KNOWS]->(c:Person) WITH DISTINCT b "
     "RETURN b.id AS id", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (b:City)-[:KNOWS]->(c:Person) WITH DISTINCT b "
     "RETURN b.id AS id", False),
    # a pattern that goes on from a node inside the chain: walked from that node once the
    # patterns before it have a match (3 twice in city 2; a WHERE across the patterns)
    ("MATCH (a:Person)-[r:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person), (c)<-[s:LIVES_IN]-(x:Person) "
     "WITH DISTINCT c, b RETURN c.id AS c, b.id AS b", True),
    ("MATCH (a:Person)-[r:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person), (a)-[:BOUGHT]->(p:Product) "
     "WHERE p.id > b.id WITH DISTINCT a, c RETURN a.id AS a, c.id AS c", True),
    ("MATCH (a:Person)-[r:LIVES_IN]->(c:City), (c)<-[s:LIVES_IN]-(b:Person)-[:KNOWS]-(x:Person), "
     "(a)-[:KNOWS]->(y:Person) WHERE a.id = b.id OR x.id = y.id WITH DISTINCT a, c "
     "RETURN a.id AS a, c.id AS c", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[k:KNOWS]->(d:Person) "
     "WITH DISTINCT a, b RETURN a.id AS a, b.id AS b", True),
    # ... but not one that meets the chain again further on, nor under a WHERE that may fail
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) "
     "WITH DISTINCT a, b RETURN a.id AS a, b.id AS b", False),
    ("MATCH (a:Person)-[r:LIVES_IN]->(c:City), (c)<-[s:LIVES_IN]-(b:Person)-[:BOUGHT]->(p:Product) "
     "WHERE a.age * b.age > 500 WITH DISTINCT c, b RETURN c.id AS c, b.id AS b", False),
    # a RETURN that groups with min, max and DISTINCT aggregates, or returns DISTINCT values of
    # the nodes: the later pattern is walked once per binding of the prefix's keys and of the
    # node it starts from, twice where the prefix's one LIVES_IN may be the one it crosses
    # (3 lives in city 2 twice); scores 0.0 and -0.0 keep their first form
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]->(f:Person), "
     "(c)<-[s:LIVES_IN]-(b:Person)-[:KNOWS]-(x:Person) "
     "RETURN f.id AS f, b.id AS b, min(x.age) AS lo, max(x.score) AS hi", True),
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*0..1]-(g:Person)-[:BOUGHT]->(p:Product), "
     "(c)<-[s:LIVES_IN]-(b:Person) "
     "WHERE b.nick IS NOT NULL RETURN p.id AS p, count(DISTINCT b.score) AS n, "
     "collect(DISTINCT b.score) AS scores, COUNT { MATCH (c)<-[:LIVES_IN]-(y:Person) } AS people", True),
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]->(f:Person), (c)<-[s:LIVES_IN]-(b:Person) "
     "RETURN DISTINCT f.nick AS fn, b.nick AS bn", True),
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS]->(f:Person), (c)<-[s:LIVES_IN]-(b:Person) "
     "RETURN DISTINCT f.score AS fs, b.score AS bs", False),
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]->(f:Person), (c)<-[s:LIVES_IN]-(b:Person) "
     "WHERE a.age > b.age RETURN DISTINCT f.id AS f, b.id AS b", True),
    ("MATCH (c:City)<-[r:LIVES_IN]-(a:Person)-[:KNOWS*1..2]->(f:Person), (c)<-[s:LIVES_IN]-(b:Person) "
     "WHERE r.w IS NULL RETURN DISTINCT f.id AS f, b.id AS b", True),
    # ... but not with a count read, a value that changes from call to call, or a relationship
    # returned
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]->(f:Person), (c)<-[s:LIVES_IN]-(b:Person) "
     "RETURN f.id AS f, count(*) AS n", False),
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]->(f:Person), (c)<-[s:LIVES_IN]-(b:Person) "
     "RETURN DISTINCT f.id AS f, rand() < 2.0 AS r", False),
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]->(f:Person), (c)<-[s:LIVES_IN]-(b:Person) "
     "RETURN DISTINCT f.id AS f, s.w AS w", False),
    # ... where the patterns before bind those alike many times only
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS]->(f:Person), (c)<-[s:LIVES_IN]-(b:Person) "
     "RETURN DISTINCT f.id AS f, b.id AS b", False),
    # three, four and five keys read through the grouping (a key's node reached through
    # several cities and friends); a WHERE on a node of the later pattern judged where that
    # node is bound, once per node however often the walk reaches it; one on its relationship
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]-(f:Person), "
     "(c)<-[s:LIVES_IN]-(b:Person)-[:KNOWS]-(x:Person) WHERE b.age IS NULL OR b.age > 22 "
     "RETURN f.nick AS f, b.id AS b, c.id AS c, min(x.age) AS lo", True),
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]-(f:Person), "
     "(c)<-[s:LIVES_IN]-(b:Person)-[:KNOWS]-(x:Person) WHERE b.nick IS NULL "
     "RETURN f.id AS f, c.id AS c, max(x.score) AS hi", True),
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]-(f:Person), "
     "(c)<-[s:LIVES_IN]-(b:Person)-[:KNOWS]-(x:Person) WHERE s.w IS NULL "
     "RETURN DISTINCT f.id AS f, b.id AS b, c.id AS c, x.id AS x", True),
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]-(f:Person)-[:BOUGHT]->(p:Product), "
     "(c)<-[s:LIVES_IN]-(b:Person)-[:KNOWS]-(x:Person) WHERE b.id <> x.id "
     "RETURN DISTINCT f.id AS f, p.id AS p, b.id AS b, c.id AS c, x.nick AS x", True),
    # a WHERE that reads a node and what comes after it is judged on whole matches, the
    # nodes that are no keys among them
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]-(f:Person), "
     "(c)<-[s:LIVES_IN]-(b:Person)-[:KNOWS]-(x:Person) WHERE a.id < x.id "
     "RETURN f.id AS f, b.id AS b, c.id AS c, min(x.age) AS lo", True),
    # keys only at the end of the pattern as written: walked from its other end where the
    # order of its matches cannot show, else not at all
    ("MATCH (d:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person)-[:KNOWS*1..2]->(a:Person) "
     "WHERE d.age > a.age RETURN c.id AS c, min(a.score) AS lo ORDER BY c DESC, lo", True),
    ("MATCH (d:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person)-[:KNOWS*1..2]->(a:Person) "
     "WHERE d.age > a.age RETURN DISTINCT c.id AS c, a.id AS a", False),
    # a chain of one line written as several patterns, started at its key by the start node
    # chosen for it, keeps the first match per key
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE a.age > b.age WITH DISTINCT b "
     "RETURN b.id AS id ORDER BY id", True),
    ("MATCH (a:Person)-[:KNOWS*0..1]-(b:Person), (b)-[:BOUGHT]->(p:Product) WITH DISTINCT p "
     "RETURN p.id AS id ORDER BY id", True),
    # ... one with its key at the end (a pattern that goes on from the end, the counted part
    # of a first pattern leaving the node it meets the second at) keeps its road: turned
    # round, it would hand the keys on in another order, and a later DISTINCT, grouping or
    # sort under a LIMIT could then show the other of two numbers that tie (0.0 and -0.0);
    # the doubled relationship and the self loop are crossed once per match across the patterns
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person) WITH DISTINCT c "
     "RETURN c.id AS id ORDER BY id", False),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City), (a)-[:KNOWS]-(b:Person) WHERE b.id > c.id "
     "WITH b, count(*) AS w RETURN b.id AS id ORDER BY id", False),
    # ... but a first pattern of two hops whose WHERE reads the key with them stays whole (counted
    # apart, it would be a check for each row of the rest): the chain as written, its second
    # pattern walked once per binding of a and the keys, hands the keys on in the plain order
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(x:Person), (a)-[:KNOWS]-(b:Person) "
     "WHERE b.id > x.id AND EXISTS { MATCH (x)-[:BOUGHT]->(p:Product) WHERE p.category < 'c1' "
     "OR p.category IS NULL } WITH b, count(*) AS w OPTIONAL MATCH (b)-[:KNOWS]-(y:Person) "
     "RETURN DISTINCT y.nick AS c0 ORDER BY c0 DESC", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(x:Person), (a)-[:KNOWS]-(b:Person) "
     "WHERE b.id > x.id WITH b, count(*) AS w OPTIONAL MATCH (b)-[:KNOWS]-(y:Person) "
     "RETURN DISTINCT y.id AS c0 ORDER BY c0 DESC", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(x:Person), (a)-[:KNOWS]-(b:Person) "
     "WHERE b.id > x.id WITH b, count(*) AS w RETURN b.score AS s, b.id AS id", True),
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(x:Person), (a)-[:KNOWS]-(b:Person) "
     "WHERE b.id > x.id WITH DISTINCT b RETURN DISTINCT b.score AS s", True),
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WITH DISTINCT b RETURN b.score AS s ORDER BY s LIMIT 1",
     False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person) WITH DISTINCT c "
     "RETURN DISTINCT c.score AS s ORDER BY s", False),
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WITH DISTINCT b RETURN min(b.score) AS s", False),
    # one pattern, hops beyond the last key: a binding of the keys whose walk beyond found no
    # match is not walked again for a later prefix that binds it alike (many walks of several
    # hops reach one person and city; null ages and nicks turn every match of some down; the
    # LIVES_IN beyond may be the one the prefix crossed, 3 living in city 2 twice)
    # (the nicks below 'c' are not few enough among the persons to move the start to d)
    ("MATCH (a:Person)<-[:KNOWS*1..3]-(b:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(d:Person) "
     "WHERE d.id > a.id AND d.nick < 'c' RETURN c.id AS c, min(a.age) AS lo ORDER BY c DESC, lo DESC",
     True),
    ("MATCH (a:Person)<-[:KNOWS*1..3]-(b:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(d:Person) "
     "WHERE d.age > a.age AND d.id <> 3 RETURN c.id AS c, min(a.age) AS lo, max(a.nick) AS hi", True),
    # ... the one person beyond that passes (5) is met first through its own LIVES_IN, which
    # the walk beyond may not cross again: a later prefix through another relationship finds it
    ("MATCH (a:Person)<-[:KNOWS*1..3]-(b:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(d:Person) "
     "WHERE d.nick IS NULL AND d.age > 24 RETURN c.id AS c, max(a.id) AS hi, min(a.age) AS lo", True),
    # ... the WHERE beyond reads a node of the prefix that is no key, or a relationship of
    # either side; a walk of length 0
    ("MATCH (a:Person)-[:KNOWS*0..2]->(b:Person)-[r:LIVES_IN]->(c:City)<-[:LIVES_IN]-(d:Person) "
     "WHERE d.age > b.age RETURN c.id AS c, min(a.id) AS lo", True),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(b:Person)-[s:LIVES_IN]->(c:City)"
     "<-[r:LIVES_IN]-(d:Person) WHERE (r.w = 2 AND d.id = 3) OR d.age > 26 "
     "WITH DISTINCT p, b RETURN p.id AS p, b.id AS b", True),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(b:Person)-[s:LIVES_IN]->(c:City)"
     "<-[:LIVES_IN]-(d:Person) WHERE s.w IS NULL AND d.age > a.age "
     "WITH DISTINCT p, b RETURN p.id AS p, b.id AS b", True),
    # ... the walk beyond returns to a node of the prefix that is no key: each buyer of a
    # product found again from every other buyer, only some living in the same city
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(b:Person)-[:LIVES_IN]->(c:City)"
     "<-[:LIVES_IN]-(a) WITH DISTINCT p, b RETURN p.id AS p, b.id AS b", True),
    # an EXISTS of a node of the walk is judged where that node is bound, its own pattern's
    # names being none of the walk's, and so is a COUNT that cannot fail beside another
    # condition; one that reads a later node, or a COUNT whose WHERE may fail beside another
    # condition, as the plain road would
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:BOUGHT]->(p:Product) WHERE EXISTS { MATCH (a)-[:LIVES_IN]->"
     "(c:City) WHERE c.id > 1 } WITH DISTINCT p RETURN p.id AS id ORDER BY id", True),
    # (most persons are older than 20: the condition on a's age does not narrow them below the
    # products, and the walk starts at the key)
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:BOUGHT]->(p:Product) WHERE COUNT { MATCH (b)-[:KNOWS]->"
     "(x:Person) WHERE EXISTS { MATCH (x)-[:BOUGHT]->(:Product) } } > 0 AND a.age > 20 "
     "WITH DISTINCT p RETURN p.id AS id ORDER BY id", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:BOUGHT]->(p:Product) WHERE COUNT { MATCH (b)-[:KNOWS]->"
     "(x:Person) WHERE x.name =~ x.name } > 0 AND a.age > 20 "
     "WITH DISTINCT p RETURN p.id AS id ORDER BY id", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:BOUGHT]->(p:Product) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b) } "
     "WITH DISTINCT a RETURN a.id AS id ORDER BY id", False),
    # a third pattern that only names a node of the chain adds its label to it
    ("MATCH (a)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person)-[:LIVES_IN]->(x:City), (a:Person) "
     "WITH DISTINCT b RETURN b.id AS id", True),
    ("MATCH (a)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person)-[:LIVES_IN]->(x:City), (a:City) "
     "WITH DISTINCT b RETURN b.id AS id", True),
]


@pytest.mark.parametrize("query,kept", CASES)
def test_rows_and_their_order_stay(g, query, kept):
    assert_rows_of_the_plain_roads(g, query)
    assert exact_rows(g.cypher(query), ordered=True) == exact_rows(
        g.cypher(query, disabled_passes=[PASS]), ordered=True)
    assert explain_names(g, query, PASS) == kept


# Under a work budget the walk gives way to the plain road, which judges the WHERE (reading
# both patterns) on the joined rows.
@pytest.mark.parametrize("query", [
    "MATCH (a:Person)-[r:LIVES_IN]->(c:City), (c)<-[s:LIVES_IN]-(b:Person)-[:BOUGHT]->(p:Product) "
    "WHERE a.id = b.id WITH DISTINCT c, b RETURN c.id AS c, b.id AS b",
    "MATCH (a:Person)-[r:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b:Person), (a)-[:BOUGHT]->(p:Product) "
    "WHERE p.id > b.id WITH DISTINCT a, c RETURN a.id AS a, c.id AS c",
])
def test_several_patterns_under_a_work_budget(g, query):
    assert explain_names(g, query, PASS)
    assert exact_rows(g.cypher(query, max_work_units=100000), ordered=True) == exact_rows(
        g.cypher(query, disabled_passes=[PASS]), ordered=True)


# A WHERE that may fail, reading one node of the walk: the walk would skip matches the plain
# road judges, so the rows and the first error stay the plain road's on every road. Buyers 2 and 3 have the case's levels (an overflow fails the WHERE):
# 2 bought product 1 after buyer 1, who already makes a row for person 1 there, and 3 bought
# product 2 only.
def build_buyers(level, other):
    def build(g):
        g.cypher(
            "CREATE (a:Person {id: 1}), (b:Person {id: 2}), (p:Product {id: 1}), (q:Product {id: 2}), "
            "(u:Buyer {id: 1, level: 3}), (v:Buyer {id: 2, level: $level}), (w:Buyer {id: 3, level: $other}), "
            "(a)-[:BOUGHT]->(p), (a)-[:BOUGHT]->(q), (b)-[:BOUGHT]->(q), "
            "(u)-[:BOUGHT]->(p), (v)-[:BOUGHT]->(p), (u)-[:BOUGHT]->(q), (w)-[:BOUGHT]->(q)",
            params={"level": level, "other": other})
        return g
    return build


FALLIBLE_ON_ONE_NODE = [
    "MATCH (a:Person)-[:BOUGHT]->(p:Product), (p)<-[r:BOUGHT]-(x:Buyer) "
    "WHERE x.level * 2 > 0 AND p.id > 0 WITH DISTINCT a RETURN a.id AS a",
    "MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(x:Buyer) "
    "WHERE p.id > 0 AND x.level * 2 > 0 WITH DISTINCT a, p RETURN a.id AS a, p.id AS p",
]
HUGE = 2 ** 62


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("query", FALLIBLE_ON_ONE_NODE)
@pytest.mark.parametrize("level,other,fails", [
    (4, 5, False), (-7, None, False), (HUGE, 5, True), (4, HUGE, True), (HUGE, HUGE + 1, True)])
def test_where_that_may_fail_on_one_node(storage, query, level, other, fails, tmp_path_factory):
    g = graph_on(storage, tmp_path_factory, build_buyers(level, other))
    if not fails:
        assert_rows_of_the_plain_roads(g, query)
        return
    errors = []
    for options in ({}, {"streaming": False}, {"disable_optimizer": True}, {"disabled_passes": [PASS]}):
        with pytest.raises(tovlex.CypherError) as failure:
            g.cypher(query, **options).to_list()
        errors.append(str(failure.value))
    assert len(set(errors)) == 1, errors
