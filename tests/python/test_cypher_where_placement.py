"""A WHERE conjunct is checked as soon as the patterns of its MATCH bind what it reads.

Every query is compared with the plain plan (disable_optimizer=True): the same rows, or the
same error. The fixture holds what an early check can get wrong: missing values (three-valued
logic), a level of 0 for some persons (10 / level fails there) and a name that is no number, a
person who knows no one (rows a later pattern drops), a product bought by most persons
(repeated bindings), a person who lives nowhere (OPTIONAL MATCH misses) and a KNOWS cycle.
Each query runs on memory, mapped and disk graphs.
"""

import math

import pytest

import tovlex
from exact_rows import assert_rows_of_the_plain_roads, graphs_on_every_storage


def build(g):
    # level: 0 for persons 3, 6 and 9 (10 / level fails), null for 5; age null for 4 and 8.
    g.cypher("UNWIND range(1, 9) AS i CREATE (:Person {id: i, name: CASE WHEN i = 2 THEN '7' "
             "ELSE 'p' + toString(i) END, "
             "age: CASE WHEN i % 4 = 0 THEN null ELSE 20 + i END, "
             "level: CASE WHEN i = 5 THEN null ELSE i % 3 END, "
             "nick: CASE i % 3 WHEN 0 THEN 'alpha' WHEN 1 THEN 'beta' ELSE null END})")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Product {id: i, "
             "category: CASE WHEN i <= 2 THEN 'Books' WHEN i = 4 THEN null ELSE 'Games' END})")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:City {id: i, "
             "population: CASE WHEN i = 2 THEN null ELSE 1000 * i END})")
    # KNOWS: 1 -> 2 -> ... -> 5 -> 1 (a cycle), 7 -> 8 -> 6, 9 -> 3; 6 knows no one.
    g.cypher("UNWIND [[1, 2], [2, 3], [3, 4], [4, 5], [5, 1], [7, 8], [8, 6], [9, 3]] AS e "
             "MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:KNOWS {w: e[0]}]->(b)")
    # BOUGHT: product 1 by everyone but 9, and product i % 4 + 1 by each person.
    g.cypher("UNWIND range(1, 8) AS i MATCH (a:Person {id: i}), (p:Product {id: 1}) "
             "CREATE (a)-[:BOUGHT {w: i % 3}]->(p)")
    g.cypher("UNWIND range(1, 9) AS i MATCH (a:Person {id: i}), (p:Product {id: i % 4 + 1}) "
             "WHERE i % 4 <> 0 CREATE (a)-[:BOUGHT {w: i}]->(p)")
    # LIVES_IN: person 6 lives nowhere, city 3 has one person.
    g.cypher("UNWIND range(1, 9) AS i MATCH (a:Person {id: i}), (c:City {id: CASE WHEN i = 9 "
             "THEN 3 ELSE i % 2 + 1 END}) WHERE i <> 6 CREATE (a)-[:LIVES_IN]->(c)")
    return g


g = graphs_on_every_storage(build)


def answer(g, query, **options):
    """The sorted rows of a query, or the class and text of its error."""
    def cell(v):
        if isinstance(v, float):
            return ("float", "nan" if math.isnan(v) else v.hex())
        if isinstance(v, list):
            return tuple(cell(x) for x in v)
        return v
    try:
        result = g.cypher(query, **options)
    except tovlex.KgError as e:
        return ("error", type(e).__name__, str(e))
    return sorted((tuple((k, cell(v)) for k, v in r.items()) for r in result.to_list()), key=repr)


BUYS = "MATCH (n0:Product)<-[:BOUGHT]-(n1:Person)"
TURN = "MATCH (n0:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS]-(b:Person)<-[:KNOWS]-(c:Person) "
TURN_COUNTS = " RETURN count(*) AS n, max(n0.id) AS c0, max(a.id) AS c1, min(b.id) AS c2, min(c.id) AS c3"

CASES = [
    # arithmetic, functions and OR trees over the first part only
    (BUYS + ", (n1)<-[:KNOWS*0..2]-(n2:Person) WHERE (n1.level + n1.age) = 23 "
     "MATCH (n0)<-[:BOUGHT]-(n3:Person) RETURN n0.category AS c0, count(*) AS c1, "
     "count(DISTINCT abs(n1.age)) AS c2"),
    (BUYS + ", (n1)-[:KNOWS*1..2]->(n2:Person) WHERE abs(n1.age - 24) < 2 RETURN n0.id, n1.id, n2.id"),
    (BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE (n1.age > 23 OR n1.nick = 'alpha') AND n0.id < 3 "
     "RETURN n0.id, n1.id, n2.id"),
    (BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE toInteger(n1.name) IS NULL RETURN n1.id, n2.id"),
    (BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE toInteger(n1.name) = 7 RETURN n1.id, n2.id"),
    # nulls: a null conjunct with another that decides, NOT over null, XOR
    (BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE n1.age + 0 > 21 AND n2.age + 0 > 21 "
     "RETURN n1.id, n2.id"),
    (BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE NOT (n1.age + 0 > 23) RETURN n1.id, n2.id"),
    (BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE (n1.age > 22) XOR (n0.category = 'Books') "
     "RETURN n0.id, n1.id, n2.id"),
    (BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE n1.age IS NULL OR n2.age IS NULL RETURN n1.id, n2.id"),
    # a conjunct over both parts stays for the WHERE; the one over the first part moves
    (BUYS + ", (n1)-[:KNOWS*0..2]-(n2:Person) WHERE n1.level * 2 = 2 AND n2.age + n1.age > 45 "
     "RETURN n1.id, n2.id"),
    # a relationship of the first part, a var-length part of length 0
    ("MATCH (n0:Product)<-[r:BOUGHT]-(n1:Person), (n1)-[:KNOWS*0..1]->(n2:Person) "
     "WHERE r.w + 1 > 2 RETURN n0.id, n1.id, n2.id, r.w"),
    ("MATCH (a:Person)-[k:KNOWS*0..2]->(b:Person), (b)-[:LIVES_IN]->(c:City) "
     "WHERE size(k) + 0 = 0 AND b.id % 2 = 1 RETURN a.id, b.id, c.id"),
    # three parts, and a part tied to the others by nothing
    ("MATCH (a:Person), (a)-[:LIVES_IN]->(c:City), (c)<-[:LIVES_IN]-(b:Person) "
     "WHERE a.age % 3 = 0 AND c.population + 0 > 1500 AND b.id <> a.id RETURN a.id, c.id, b.id"),
    ("MATCH (a:Person), (c:City) WHERE a.age - 20 = c.id + 0 AND a.level + 0 = 1 RETURN a.id, c.id"),
    # subqueries that read the first part only
    (BUYS + ", (n1)-[:KNOWS*1..2]->(n2:Person) WHERE EXISTS { MATCH (n1)-[:LIVES_IN]->(:City {id: 2}) } "
     "RETURN n0.id, n1.id, n2.id"),
    (BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE COUNT { MATCH (n1)-[:BOUGHT]->(x) WHERE x.id > 1 } > 0 "
     "AND n2.id > 1 RETURN n0.id, n1.id, n2.id"),
    # a later MATCH joined to incoming rows, and one whose rows are only counted
    ("MATCH (s:City {id: 2}) MATCH (s)<-[:LIVES_IN]-(a:Person), (a)-[:KNOWS*1..3]->(b:Person) "
     "WHERE a.age * 1 > 20 RETURN a.id, b.id"),
    ("MATCH (s:City) MATCH (s)<-[:LIVES_IN]-(a:Person), (a)-[:KNOWS]->(b:Person) "
     "WHERE a.level + 0 = 1 RETURN s.id, count(*) AS n"),
    (BUYS + ", (n1)-[:KNOWS*0..2]-(n2:Person) WHERE n1.age % 2 = 1 RETURN count(*) AS n"),
    # a pattern split at the ready node still uses each relationship once
    ("MATCH (s:City) MATCH (s)<-[:LIVES_IN]-(a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person) "
     "WHERE b.age + 0 > 0 RETURN s.id, a.id, b.id, c.id"),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person)-[:KNOWS]-(d:Person) "
     "WHERE b.age + 0 > 0 RETURN a.id, b.id, c.id, d.id"),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS*1..3]-(c:Person) WHERE b.age + 0 > 0 "
     "RETURN count(*) AS n, count(DISTINCT c) AS d"),
    # a named path read by the WHERE stays for it
    ("MATCH p = (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person) "
     "WHERE length(p) = 1 AND a.age + 0 > 21 RETURN a.id, b.id, c.id"),
    # repeated bindings: many rows share n0
    ("MATCH (n0:Product {id: 1})<-[:BOUGHT]-(n1:Person), (n0)<-[:BOUGHT]-(n3:Person) "
     "WHERE n0.id * 1 = 1 AND n1.age + 0 < 25 RETURN n1.id, n3.id"),
    # a pattern answered at its last node, walked from there
    ("MATCH (n0:Person)-[:BOUGHT]-(n1:Product)<-[:BOUGHT]-(n3:Person) WHERE (n3.level + n3.age) = 23 "
     "RETURN n1.id AS c0, count(*) AS c1 ORDER BY c0"),
    ("MATCH (a:Person)-[:KNOWS*0..2]->(b:Person) WHERE b.age % 2 = 1 RETURN count(*) AS n"),
    # ... also where another conjunct is answered inside it, which the turned walk meets sooner
    (TURN + "WHERE b.age > 21 AND c.level * 1 = 1" + TURN_COUNTS),
    (TURN + "WHERE b.nick IS NOT NULL AND c.age * 1 > 22 AND a.level = 1" + TURN_COUNTS),
    (TURN + "WHERE c.age + 0 > 22 AND 10 / b.level > 2" + TURN_COUNTS),
    (TURN + "WHERE c.nick IS NULL AND (b.age > 22 OR n0.category = 'Books')" + TURN_COUNTS),
    # OPTIONAL MATCH: its WHERE filters inside the optional part; misses give the null row
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[:LIVES_IN]->(c:City), (c)<-[:LIVES_IN]-(b:Person) "
     "WHERE c.population + 0 > 1500 RETURN a.id, c.id, b.id"),
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(x:Person), (x)-[:KNOWS*0..2]->(y:Person) "
     "WHERE x.age + a.age > 45 OR a.nick = 'beta' RETURN a.id, x.id, y.id"),
    ("OPTIONAL MATCH (a:Person)-[:KNOWS]->(x:Person), (x)-[:LIVES_IN]->(c:City) "
     "WHERE a.level + 0 = 7 RETURN a.id, x.id, c.id"),
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product), (p)<-[:BOUGHT]-(b:Person) "
     "WHERE 10 / a.level > 2 RETURN a.id, p.id, b.id"),
    # errors: a failing conjunct on rows a later part drops, on rows it keeps, and after a
    # conjunct that decides first
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person {id: 4}) WHERE 10 / a.level > 0 RETURN a.id, b.id"),
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE 10 / a.level > 0 RETURN a.id, b.id"),
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE a.id <> 3 AND 10 / a.level > 0 "
     "RETURN a.id, b.id"),
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE b.id = 4 AND 10 / a.level > 0 RETURN a.id"),
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE 10 / a.level > 0 AND b.id = 4 RETURN a.id"),
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE 10 / b.level > 0 AND a.age + 0 > 22 "
     "RETURN a.id, b.id"),
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE a.age + 0 > 24 AND 10 / b.level > 0 "
     "RETURN a.id, b.id"),
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE a.age > 100 AND 10 / b.level > 0 "
     "RETURN a.id, b.id"),
    # ... where only the rows a conjunct before it or a later part drops fail
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE b.id <> 4 AND a.id <> 9 AND 10 / a.level > 0 "
     "RETURN a.id"),
    ("MATCH (a:Person), (a)-[:LIVES_IN]->(c:City) WHERE a.id <> 3 AND a.id <> 9 AND 10 / a.level > 0 "
     "RETURN a.id"),
    # a null conjunct lets the WHERE go on to one that fails (person 8 has no age, 6 level 0)
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE a.age + 0 > 30 AND 10 / b.level > 0 "
     "RETURN a.id, b.id"),
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE a.age + 0 > 30 AND a.id <> 8 AND 10 / b.level > 0 "
     "RETURN a.id, b.id"),
    ("MATCH (a:Person), (b:Person {id: 9}) WHERE toInteger(a.name) + 1 > 5 RETURN a.id"),
    ("MATCH (a:Person), (a)-[:KNOWS]->(b:Person) WHERE a.name + 1 = 'p11' RETURN a.id"),
    # a conjunct behind one that may fail is checked with it, in the WHERE's order; 10 / (level
    # + id - 6) fails for person 6 alone, who bought products 1 and 3, knows no one and lives
    # nowhere. The part that binds what they read is matched first where the order cannot show.
    ("MATCH (a:Person)-[:KNOWS*0..2]-(b:Person), (a)-[:LIVES_IN]->(c:City) "
     "WHERE 10 / (a.level + a.id - 6) > 0 AND c.population + 0 > 1500 "
     "RETURN max(b.id) AS m, min(c.id) AS n"),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product), (a)-[:KNOWS*0..2]-(b:Person) "
     "WHERE 10 / (a.level + a.id - 6) > 0 AND a.nick = 'beta' RETURN a.id, p.id, b.id"),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product), (a)-[:KNOWS*0..2]-(b:Person) "
     "WHERE a.nick = 'beta' AND 10 / (a.level + a.id - 6) > 0 RETURN a.id, p.id, b.id"),
    ("MATCH (a:Person)-[:KNOWS*0..2]-(b:Person), (a)-[:BOUGHT]->(p:Product) "
     "WHERE (10 / (a.level + a.id - 6) > 0 OR p.id = 3) AND p.category = 'Games' "
     "RETURN max(b.id) AS m, count(p) AS n"),
    # ... a null from the one that may fail lets the WHERE go on (age or level missing)
    ("MATCH (p:Product)-[:BOUGHT*1..2]-(x:Person), (p)<-[:BOUGHT]-(a:Person)<-[:KNOWS]-(b:Person) "
     "WHERE (a.age - a.level > 20 OR b.age * b.level <> 30) AND a.level = 1 "
     "RETURN x.id AS c0, a.id AS c1, b.id AS c2 ORDER BY c0 DESC, c1, c2 LIMIT 6"),
    ("MATCH (p:Product)-[:BOUGHT*1..2]-(x:Person), (p)<-[:BOUGHT]-(a:Person)<-[:KNOWS]-(b:Person) "
     "WHERE (a.age - a.level > 20 OR b.age * b.level <> 30) AND a.level = 1 AND 10 / x.level > 1 "
     "RETURN x.id AS c0, a.id AS c1, b.id AS c2 ORDER BY c0 DESC, c1, c2 LIMIT 6"),
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS*1..2]->(b:Person), (b)-[:LIVES_IN]->(c:City) "
     "WHERE 10 / (b.level + 1) > 5 AND c.id = 1 RETURN a.id, b.id, c.id"),
    # a later part moved forward for its check, where the order of the rows cannot show, and
    # left in place where it can
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product), (p)<-[:BOUGHT]-(b:Person)-[:KNOWS*1..2]->(c:Person), "
     "(a)-[:LIVES_IN]->(t:City) WHERE t.population + 0 > 1500 RETURN max(c.id) AS m, count(b) AS n"),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product), (p)<-[:BOUGHT]-(b:Person)-[:KNOWS*1..2]->(c:Person), "
     "(a)-[:LIVES_IN]->(t:City) WHERE t.population + 0 > 1500 RETURN a.id, c.id, b.id"),
]

# A later part split at the node its check reads, with a conjunct that may fail ready earlier.
# Person 3's level is 0 and she bought product 4, whose category is missing: the plain plan
# fails there only because the category test is null, not false. 10 / (level + id - 6) fails
# for person 6 alone, who knows no one and bought products 1 (Books) and 3 (Games).
BOUGHT_WITH = ("MATCH (a:Person)-[:KNOWS*0..2]->(b:Person), "
               "(b)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(c:Person) ")
BOUGHT_ROWS = " RETURN a.id, b.id, p.id, c.id"

FAILING_CASES = [
    # the conjunct that may fail last, first and in the middle
    BOUGHT_WITH + "WHERE c.age IS NOT NULL AND p.category IN ['Games'] AND 10 / a.level > 0" + BOUGHT_ROWS,
    BOUGHT_WITH + "WHERE c.age IS NOT NULL AND p.category = 'Games' AND 10 / (a.level + a.id - 6) > 0"
    + BOUGHT_ROWS,
    BOUGHT_WITH + "WHERE 10 / a.level > 0 AND p.category = 'Games' AND c.age IS NOT NULL" + BOUGHT_ROWS,
    BOUGHT_WITH + "WHERE p.category = 'Games' AND 10 / (a.level + a.id - 6) > 0 AND c.age > 22" + BOUGHT_ROWS,
    # it fails only on rows a conjunct before it drops: no error
    BOUGHT_WITH + "WHERE p.category = 'Books' AND p.id > 1 AND 10 / (a.level + a.id - 6) > 0" + BOUGHT_ROWS,
    BOUGHT_WITH + "WHERE p.category IS NULL AND 10 / (a.level + a.id - 6) > 0" + BOUGHT_ROWS,
    # ... or reads the last part, or two may fail
    BOUGHT_WITH + "WHERE p.category = 'Games' AND 10 / c.level > 0" + BOUGHT_ROWS,
    BOUGHT_WITH + "WHERE p.category = 'Books' AND 10 / (c.level - 1) > 0 AND 10 / (a.level + a.id - 6) > 0"
    + BOUGHT_ROWS,
    BOUGHT_WITH + "WHERE 10 / (a.level + 1) > 4 AND p.category = 'Books' AND 10 / (b.level + b.id - 6) > 0"
    + BOUGHT_ROWS,
    # a one-hop pattern split at its middle node, in a later MATCH and in an OPTIONAL MATCH
    ("MATCH (s:City) WITH s MATCH (s)<-[:LIVES_IN]-(a:Person), (a)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(c:Person) "
     "WHERE p.category = 'Games' AND 10 / a.level > 0 RETURN s.id, a.id, c.id"),
    ("MATCH (s:City) WITH s MATCH (s)<-[:LIVES_IN]-(a:Person), (a)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(c:Person) "
     "WHERE p.category = 'Books' AND 10 / (a.level + a.id - 6) > 0 RETURN s.id, a.id, c.id"),
    ("MATCH (x:Person) OPTIONAL MATCH (x)-[:KNOWS*0..1]->(b:Person), (b)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(c:Person) "
     "WHERE p.category = 'Games' AND 10 / (x.level + x.id - 6) > 0 RETURN x.id, b.id, p.id, c.id"),
    ("MATCH (x:Person) OPTIONAL MATCH (x)-[:KNOWS*0..1]->(b:Person), (b)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(c:Person) "
     "WHERE p.category = 'Books' AND p.id = 2 AND 10 / (x.level + x.id - 6) > 0 RETURN x.id, b.id, p.id, c.id"),
]

# A first pattern walked from the node its check reads, where only counts come out. Person 6
# (the only one 10 / (level + id - 6) fails for) bought product 3 but lives nowhere; person 3
# (level 0) bought product 4 (no category) and lives in city 2.
MIDDLE = "MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(b:Person)-[:LIVES_IN]->(c:City) "
MIDDLE_COUNTS = " RETURN count(*) AS n, max(a.id) AS m, min(c.id) AS k"

MIDDLE_CASES = [
    MIDDLE + "WHERE 10 / b.level > 0 AND p.category = 'Books'" + MIDDLE_COUNTS,
    MIDDLE + "WHERE p.category IN ['Games'] AND 10 / b.level > 0" + MIDDLE_COUNTS,
    MIDDLE + "WHERE p.category = 'Games' AND 10 / (b.level + b.id - 6) > 0" + MIDDLE_COUNTS,
    MIDDLE + "WHERE 10 / (b.level + b.id - 6) > 0 AND p.category IS NOT NULL AND a.age > 22" + MIDDLE_COUNTS,
    MIDDLE + "WHERE b.age * p.id > 40 AND c.population + 0 > 1500" + MIDDLE_COUNTS,
    MIDDLE + "WHERE p.category = 'Games' AND 10 / b.level > 0 RETURN a.id, b.id, c.id",
    ("MATCH (a:Person)-[:KNOWS*0..2]->(b:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(x:Person) "
     "WHERE b.age * 2 > 50 AND 10 / (p.id - 4) < 0 RETURN count(*) AS n"),
    ("MATCH (a:Person)-[:KNOWS*0..2]->(b:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(x:Person) "
     "WHERE b.age * 2 > 60 AND 10 / (p.id - 4) < 0 RETURN count(*) AS n"),
    ("MATCH (a:Person)-[:KNOWS*0..2]->(b:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(x:Person) "
     "WHERE b.age * 1 > 20 RETURN count(DISTINCT a) AS n, count(*) AS m"),
]

# Two patterns that meet at a node checked on its own, the second checked at its far end as
# well: the first is walked from the shared node and split there, and the second comes before
# the rest of the first where the order of the rows cannot show. 10 / (id - 3) fails for
# product 3, which only persons 3 and 7 bought; person 4 (no age) knows person 5, person 2
# knows 3, and product 4 has no category.
MEET = ("MATCH (n0:Product)<-[:BOUGHT]-(n1:Person)-[:KNOWS]->(n2:Person), "
        "(n2)<-[:KNOWS]-(n3:Person)-[:BOUGHT]->(n4:Product) ")
MEET_GROUPED = " WITH n2, count(*) AS w RETURN n2.nick AS c0, count(DISTINCT n2.age) AS c1 ORDER BY c0, c1"

MEET_CASES = [
    MEET + "WHERE (n2.age + 0 > 22 OR n2.nick = 'beta') AND n4.id * 2 = 4" + MEET_GROUPED,
    # the conjunct that may fail: on rows the check of n2 keeps, on none of them, after a null
    MEET + "WHERE n2.age + 0 > 22 AND 10 / (n4.id - 3) > 0" + MEET_GROUPED,
    MEET + "WHERE n2.age + 0 > 23 AND 10 / (n4.id - 3) > 0" + MEET_GROUPED,
    MEET + "WHERE n2.nick = 'beta' AND 10 / (n4.id - 3) > 0" + MEET_GROUPED,
    MEET + "WHERE n2.nick = 'alpha' AND n4.category + '' = 'Books' AND 10 / (n4.id - 3) > 0" + MEET_GROUPED,
    # ... reading both nodes of the second pattern
    MEET + "WHERE n2.nick = 'beta' AND 10 / (n4.id - 3) > n3.id" + MEET_GROUPED,
    MEET + "WHERE n2.nick = 'alpha' AND 10 / (n4.id - 3) > n3.id - 5" + MEET_GROUPED,
    MEET + "WHERE n2.age > 22 AND EXISTS { MATCH (n4)<-[:BOUGHT]-(x:Person) WHERE x.age * 1 > 27 }"
    + MEET_GROUPED,
    # every row out, ordered by all of it, with a variable-length first part; both ways round,
    # where each relationship is used once across the parts
    ("MATCH (n0:Product)<-[:BOUGHT]-(n1:Person)-[:KNOWS*1..2]->(n2:Person), "
     "(n2)<-[:KNOWS]-(n3:Person)-[:BOUGHT]->(n4:Product) WHERE n2.age + 0 > 22 AND n4.id * 1 < 3 "
     "RETURN n0.id AS c0, n1.id AS c1, n2.id AS c2, n3.id AS c3, n4.id AS c4 ORDER BY c0, c1, c2, c3, c4"),
    ("MATCH (n0:Product)<-[:BOUGHT]-(n1:Person)-[:KNOWS]-(n2:Person), (n2)-[:KNOWS]-(n3:Person)-[:BOUGHT]->(n4:Product) "
     "WHERE n2.age + 0 > 22 AND n4.id * 1 < 3 RETURN n2.id AS c0, count(*) AS c1 ORDER BY c0"),
    ("MATCH (n0:Product)<-[:BOUGHT]-(n1:Person)-[:KNOWS]-(n2:Person), (n2)-[:KNOWS]-(n3:Person)-[:LIVES_IN]->(c:City) "
     "WHERE n2.level + 0 = 1 AND c.population * 1 > 1500 WITH DISTINCT n2, n1 "
     "RETURN n2.id AS c0, n1.id AS c1 ORDER BY c0, c1"),
]

# A check on the far end of the last pattern alone: the clause starts there where the order of
# the rows cannot show, and the first pattern is walked from the node the last one joins it at
# (its end, its start or a node inside it). Product 1 was bought by all but person 9, so the
# parts share BOUGHT relationships that each match must use once; 10 / level fails for
# persons 3, 6 and 9, and person 4 has no age.
HEAD = "MATCH (n0:Product)<-[:BOUGHT]-(n1:Person)-[:BOUGHT]->(n2:Product), (n2)<-[r:BOUGHT]-(n4:Person) "
HEAD_COUNTS = " RETURN max(n0.id) AS c0, count(*) AS c1, count(DISTINCT n1) AS c2"

LEAD_CASES = [
    HEAD + "WHERE n4.level * 2 = 2" + HEAD_COUNTS,
    HEAD + "WHERE 10 / n4.level > 2" + HEAD_COUNTS,
    HEAD + "WHERE n4.age + 0 > 24 AND 10 / n4.level > 2" + HEAD_COUNTS,
    HEAD + "WHERE n4.id + 0 IN [1, 2, 7] AND 10 / n4.level > 2" + HEAD_COUNTS,
    HEAD + "WHERE (n4.age + 0 > 24 OR n4.nick = 'beta') AND n4.id <> 9" + HEAD_COUNTS,
    HEAD + "WHERE n4.level * 1 = 1 AND EXISTS { MATCH (n4)-[:LIVES_IN]->(:City {id: 1}) }" + HEAD_COUNTS,
    HEAD + "WHERE EXISTS { MATCH (n4)-[:LIVES_IN]->(:City {id: 1}) }" + HEAD_COUNTS,
    # an OPTIONAL MATCH that matches, one that misses (its null row), one per incoming row
    "OPTIONAL " + HEAD + "WHERE n4.level * 2 = 2" + HEAD_COUNTS,
    "OPTIONAL " + HEAD + "WHERE n4.level * 2 = 200" + HEAD_COUNTS,
    ("MATCH (c:City) OPTIONAL MATCH (n0:Product)<-[:BOUGHT]-(n1:Person)-[:BOUGHT]->(n2:Product), "
     "(n2)<-[r:BOUGHT]-(n4:Person)-[:LIVES_IN]->(c) WHERE n4.level * 2 = 2 "
     "RETURN c.id AS c0, max(n0.id) AS c1, count(n1) AS c2 ORDER BY c0"),
    ("MATCH (n1:Person)-[:BOUGHT]->(n2:Product)<-[:BOUGHT]-(n0:Person), (n2)<-[:BOUGHT]-(n4:Person)-[:LIVES_IN]->(c:City) "
     "WHERE c.population * 1 > 1500 RETURN n0.id AS c0, n1.id AS c1, n2.id AS c2, n4.id AS c3 ORDER BY c0, c1, c2, c3"),
    ("MATCH (n1:Person)-[:BOUGHT]->(n2:Product)<-[:BOUGHT]-(n0:Person), (n1)-[:KNOWS]->(n3:Person)-[:LIVES_IN]->(c:City) "
     "WHERE c.population * 1 > 500 RETURN n0.id AS c0, n1.id AS c1, n2.id AS c2, n3.id AS c3 ORDER BY c0, c1, c2, c3"),
    ("MATCH (n0:Person)-[:KNOWS]->(n1:Person)-[:KNOWS]->(n2:Person), (n1)<-[:KNOWS*1..2]-(n4:Person) "
     "WHERE n4.age * 1 > 21 RETURN count(*) AS c0, max(n0.id) AS c1, min(n2.id) AS c2"),
]


@pytest.mark.parametrize("query", CASES + FAILING_CASES + MIDDLE_CASES + MEET_CASES + LEAD_CASES)
def test_early_checks_keep_the_plain_answer(g, query):
    assert answer(g, query) == answer(g, query, disable_optimizer=True)


def test_error_of_a_conjunct_is_kept_where_the_plain_plan_raises(g):
    # Person 3 (level 0) knows person 4: the plain plan fails on that row, and so must the
    # optimized one, whose early check met the failure first and kept the row for the WHERE.
    query = "MATCH (a:Person), (a)-[:KNOWS]->(b:Person {id: 4}) WHERE 10 / a.level > 0 RETURN a.id"
    for options in ({}, {"disable_optimizer": True}):
        with pytest.raises(tovlex.KgError):
            g.cypher(query, **options)


def explain_operations(g, query):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query).to_list()]


def test_explain_names_where_each_conjunct_is_checked(g):
    ops = explain_operations(
        g, BUYS + ", (n1)<-[:KNOWS*0..2]-(n2:Person) WHERE (n1.level + n1.age) = 1 "
        "AND n2.age + n1.age > 3 RETURN count(*)")
    early = [op for op in ops if op.startswith("Filter after pattern")]
    assert early == ["Filter after pattern 1 of 2 (reads n1): n1.level + n1.age = 1"]
    assert "OptimizerPass check_where_conjuncts_early" in ops


def test_explain_names_a_check_behind_a_conjunct_that_may_fail(g):
    # The part through n3 and n4 comes first; its check evaluates the OR, which may fail (a level
    # is 0), before the equality, as the WHERE does.
    ops = explain_operations(
        g, "MATCH (n0:Product)-[:BOUGHT*1..2]-(n1:Person), (n0)<-[:BOUGHT]-(n3:Person)<-[:KNOWS]-(n4:Person) "
        "WHERE (n4.age / n4.level <> 30 OR n3.age - n3.level <> 97) AND n3.nick = 'beta' "
        "RETURN max(n1.id), max(n4.id)")
    early = [op for op in ops if op.startswith("Filter after pattern")]
    assert early == ["Filter after pattern 1 of 2 (reads n3, n4): "
                     "((n4.age / n4.level <> 30 OR n3.age - n3.level <> 97) AND n3.nick = beta)"]


def test_explain_names_a_check_that_takes_a_later_conjunct_that_may_fail(g):
    ops = explain_operations(g, FAILING_CASES[0])
    early = [op for op in ops if op.startswith("Filter after pattern")]
    assert early == ["Filter after pattern 1 of 4 (reads a): 10 / a.level > 0",
                     "Filter after pattern 3 of 4 (reads a, p): (... IN ... AND 10 / a.level > 0)"]


def test_explain_names_a_walk_started_at_the_checked_node(g):
    ops = explain_operations(g, MIDDLE_CASES[0])
    early = [op for op in ops if op.startswith("Filter after pattern")]
    assert early[0] == "Filter after pattern 1 of 4 (reads b): 10 / b.level > 0"


def test_explain_names_the_far_end_checked_before_the_rest_of_the_walk(g):
    ops = explain_operations(g, MEET + "WHERE n2.nick = 'beta' AND 10 / (n4.id - 3) > n3.id" + MEET_GROUPED)
    early = [op for op in ops if op.startswith("Filter after pattern")]
    assert early == ["Filter after pattern 1 of 3 (reads n2): n2.nick = beta",
                     "Filter after pattern 2 of 3 (reads n3, n4): 10 / n4.id - 3 > n3.id"]


def test_explain_names_a_clause_started_at_the_checked_far_end(g):
    ops = explain_operations(g, LEAD_CASES[1])
    early = [op for op in ops if op.startswith("Filter after pattern")]
    assert early == ["Filter after pattern 1 of 2 (reads n4): 10 / n4.level > 2"]


@pytest.mark.parametrize("where, labels", [
    # the last node's check and the middle one's are both met sooner from the far end
    ("WHERE b.age > 21 AND c.level * 1 = 1", "Match :Person, :Person, :Person, :Product"),
    # the first node's check would be met later: the walk stays as written (the division by a
    # level of 0 may fail, so n0's condition stays in the WHERE rather than in the pattern)
    ("WHERE n0.id > 1 AND 2 / c.level = 2", "Match :Product, :Person, :Person, :Person"),
])
def test_explain_names_the_walk_turned_towards_its_checks(g, where, labels):
    ops = explain_operations(g, TURN + where + TURN_COUNTS)
    assert labels in ops


@pytest.mark.parametrize("query", [
    HEAD + "WHERE n4.level * 2 = 2 RETURN n0.id AS c0, n2.id AS c1, n4.id AS c2",
    MEET + "WHERE n2.age + 0 > 22 AND n4.id * 1 < 3 RETURN n2.id AS c0, n4.id AS c1, n0.id AS c2",
    MEET + "WHERE n2.age + 0 > 22 AND n4.id * 1 < 3 WITH n2, count(*) AS w RETURN n2.id AS c0, w AS c1",
])
def test_rows_whose_order_shows_keep_it(g, query):
    assert_rows_of_the_plain_roads(g, query, plain_order=True)


@pytest.mark.parametrize("query", [
    # one pattern: the matcher already judges each match
    BUYS + " WHERE n1.age + 0 > 3 RETURN n1.id",
    # ... and a walk from the middle would show in the order of the rows
    MIDDLE + "WHERE 10 / b.level > 0 AND p.category = 'Books' RETURN a.id, b.id, c.id",
    # every conjunct reads the last part
    BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE n2.age + 0 > 3 RETURN n1.id",
    # a condition the node pattern holds already (the WHERE stays whole when all of it moved)
    "MATCH (n0:Product)<-[:BOUGHT]-(n1:Person)-[:KNOWS]->(n2:Person)-[:KNOWS]->(n3:Person) "
    "WHERE n0.category STARTS WITH 'B' RETURN n3.id",
    # a conjunct after one that may fail would hide its error
    BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE 10 / n2.level > 0 AND n1.age + 0 > 3 RETURN n1.id",
    # the far end of the last part checked alone, where the order of the rows shows, or the first
    # part holds a condition of its own
    HEAD + "WHERE n4.level * 2 = 2 RETURN n0.id, n2.id, n4.id",
    HEAD.replace("(n0:Product)", "(n0:Product {category: 'Books'})") + "WHERE n4.level * 2 = 2" + HEAD_COUNTS,
    # ... or the check there runs a subquery, which would run for every node the start may bind
    HEAD + "WHERE EXISTS { MATCH (n4)-[:LIVES_IN]->(:City {id: 1}) }" + HEAD_COUNTS,
])
def test_explain_lists_no_early_check_where_none_applies(g, query):
    assert not [op for op in explain_operations(g, query) if op.startswith("Filter after pattern")]


def test_disabling_the_pass_drops_the_early_checks(g):
    query = BUYS + ", (n1)-[:KNOWS]->(n2:Person) WHERE n1.age + 0 > 3 RETURN n1.id"
    assert [op for op in explain_operations(g, query) if op.startswith("Filter after pattern")]
    ops = [r["operation"] for r in g.cypher(
        "EXPLAIN " + query, disabled_passes=["check_where_conjuncts_early"]).to_list()]
    assert not [op for op in ops if op.startswith("Filter after pattern")]
