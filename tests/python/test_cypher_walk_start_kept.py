"""A rewrite that reshapes a MATCH for DISTINCT, grouping or an early check keeps the start the
pattern's conditions chose: from one person pinned by its id, the rewritten plan reads no more
rows (start candidates and the results of each hop, as tovlex.tovlex._match_reads counts them)
than the plan without the rewrite, and gives what a plain evaluation in Python of the same graph
gives. The graph has self loops and doubled KNOWS relationships (a walk of two hops may come back
to its start through two relationships, never through one twice), persons who live nowhere and
persons without an age. Each shape runs on memory, mapped and disk graphs, from several starts.
"""

import random
from collections import Counter

import pytest

from exact_rows import graphs_on_every_storage
from tovlex import tovlex as native

PERSONS = 300
CITIES = 10
random_source = random.Random(2471)
KNOWS = [(random_source.randrange(PERSONS), random_source.randrange(PERSONS)) for _ in range(1200)]
KNOWS += [(7, 7), (11, 11), (3, 4), (3, 4)]
LIVES_IN = [(p, p % CITIES) for p in range(PERSONS) if p % 13 != 0]
AGES = {p: 18 + p % 40 for p in range(PERSONS) if p % 17 != 0}
STARTS = [3, 7, 42, 250]


def build(g):
    g.cypher("UNWIND $ps AS p CREATE (:Person {id: p[0], age: p[1]})",
             params={"ps": [[p, AGES.get(p)] for p in range(PERSONS)]})
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:City {id: i})", params={"n": CITIES})
    g.cypher("UNWIND $ps AS p MATCH (a:Person {id: p[0]}), (b:Person {id: p[1]}) CREATE (a)-[:KNOWS]->(b)",
             params={"ps": [list(k) for k in KNOWS]})
    g.cypher("UNWIND $ps AS p MATCH (a:Person {id: p[0]}), (c:City {id: p[1]}) CREATE (a)-[:LIVES_IN]->(c)",
             params={"ps": [list(x) for x in LIVES_IN]})
    return g


g = graphs_on_every_storage(build)


# ---- the plain evaluation -------------------------------------------------------------------

def hops_from(node):
    """(relationship number, node at the other end) for each KNOWS of `node`, either way; a self
    loop once."""
    out = []
    for k, (a, b) in enumerate(KNOWS):
        if a == node:
            out.append((k, b))
        elif b == node:
            out.append((k, a))
    return out


def trails(start, length):
    """The end nodes of the walks of `length` KNOWS hops from `start`, no relationship twice."""
    walks = [((), start)]
    for _ in range(length):
        walks = [(used + (k,), t) for used, node in walks for k, t in hops_from(node) if k not in used]
    return [end for _, end in walks]


def lives_in(person):
    return [c for p, c in LIVES_IN if p == person]


def older_than_29(person):
    return person in AGES and AGES[person] + 1 > 30


EXPECTED = {
    "one hop": lambda s: [{"c": len(set(trails(s, 1)))}],
    "one or two hops": lambda s: [{"c": len(set(trails(s, 1)) | set(trails(s, 2)))}],
    "two hops": lambda s: [{"c": len(set(trails(s, 2)))}],
    "a key before a further hop": lambda s: [{"c": len({f for f in trails(s, 1) if lives_in(f)})}],
    "a later match": lambda s: sorted(
        ({"city": c, "n": n} for c, n in Counter(c for f in set(trails(s, 1)) for c in lives_in(f)).items()),
        key=lambda r: r["city"]),
    "a later match after two hops": lambda s: [{"n": sum(
        len(lives_in(f)) for f in set(trails(s, 1)) | set(trails(s, 2)))}],
    "a grouping nothing reads": lambda s: [{"c": len(set(trails(s, 1)))}],
    "a grouping returned": lambda s: sorted(
        ({"f": f, "n": n} for f, n in Counter(trails(s, 1)).items()), key=lambda r: r["f"]),
    "a check on the far end": lambda s: [{"c": sum(older_than_29(f) for f in trails(s, 2))}],
}

QUERIES = {
    "one hop": "MATCH (p:Person {id: $s})-[:KNOWS]-(f:Person) WITH DISTINCT f RETURN count(f) AS c",
    "one or two hops": "MATCH (p:Person {id: $s})-[:KNOWS*1..2]-(f:Person) WITH DISTINCT f RETURN count(f) AS c",
    "two hops": "MATCH (p:Person {id: $s})-[:KNOWS]-(x:Person)-[:KNOWS]-(f:Person) "
                "WITH DISTINCT f RETURN count(f) AS c",
    "a key before a further hop": "MATCH (p:Person {id: $s})-[:KNOWS]-(f:Person)-[:LIVES_IN]->(c:City) "
                                  "WITH DISTINCT f RETURN count(f) AS c",
    "a later match": "MATCH (p:Person {id: $s})-[:KNOWS]-(f:Person) WITH DISTINCT f "
                     "MATCH (f)-[:LIVES_IN]->(c:City) RETURN c.id AS city, count(*) AS n ORDER BY city",
    "a later match after two hops": "MATCH (p:Person {id: $s})-[:KNOWS*1..2]-(f:Person) WITH DISTINCT f "
                                    "MATCH (f)-[:LIVES_IN]->(c:City) RETURN count(*) AS n",
    "a grouping nothing reads": "MATCH (p:Person {id: $s})-[:KNOWS]-(f:Person) WITH f, count(*) AS w "
                                "RETURN count(f) AS c",
    "a grouping returned": "MATCH (p:Person {id: $s})-[:KNOWS]-(f:Person) RETURN f.id AS f, count(*) AS n "
                           "ORDER BY f",
    # a condition the pattern cannot hold on its far end: checked early, from the pinned start
    "a check on the far end": "MATCH (p:Person {id: $s})-[:KNOWS]-(x:Person)-[:KNOWS]-(f:Person) "
                              "WHERE f.age + 1 > 30 RETURN count(*) AS c",
}

# The rewrites that reshape such a MATCH; each shape is compared without each of them.
REWRITES = ["keep_first_match_per_key", "check_where_conjuncts_early", "fuse_match_with_aggregate",
            "fuse_match_return_aggregate", "weigh_count_only_parts"]


def rows_read(graph, query, **options):
    before = native._match_reads()
    rows = graph.cypher(query, **options).to_list()
    return native._match_reads() - before, rows


@pytest.mark.parametrize("shape", sorted(QUERIES))
def test_a_rewrite_reads_no_more_than_the_plan_without_it(g, shape):
    query = QUERIES[shape]
    for start in STARTS:
        params = {"s": start}
        read, rows = rows_read(g, query, params=params)
        assert rows == EXPECTED[shape](start), (shape, start)
        # Read from the pinned person: far below the persons of the graph.
        assert read < PERSONS, (shape, start, read)
        for rewrite in REWRITES:
            read_without, rows_without = rows_read(g, query, params=params, disabled_passes=[rewrite])
            assert rows_without == rows, (shape, start, rewrite)
            assert read <= read_without, (shape, start, rewrite, read, read_without)


def test_the_counter_sees_a_walk_from_every_person(g):
    # A start that no condition narrows reads every person: what the rewrites above must not
    # fall back to.
    read, rows = rows_read(g, "MATCH (p:Person)-[:KNOWS]-(f:Person) WITH DISTINCT f RETURN count(f) AS c")
    assert read >= PERSONS
    assert rows == [{"c": len({x for k in KNOWS for x in k})}]
