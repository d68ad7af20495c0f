"""Grouping keys and aggregate arguments whose parts are functions of one node (a function of its
properties, a COUNT { } from it, the weight an OPTIONAL MATCH counted per row gives), evaluated
once per node and kept across the groups a thread computes. The answers are those of a plain
Python evaluation over the model the graph is built from, with rows enough for the groups to be
computed in parallel, a node met in many groups, names missing on some persons, relationships
without a weight, a person living nowhere and a name bound as a node on some rows and as null on
others; a failure on one node's part fails the statement whichever road it takes."""

import random
from collections import defaultdict

import pytest

import tovlex
from exact_rows import graphs_on_every_storage

rng = random.Random(232)
N = 90
NAMES = ["al", "bea", "cyd", "dora", "elena", None]
# Persons: id -> (name, active, city or None)
PERSONS = {i: (NAMES[i % len(NAMES)], [True, False, None][i % 3], None if i % 11 == 0 else i % 5)
           for i in range(N)}
CITIES = range(5)
# Directed KNOWS (a, b, w) without self-loops; w None is a missing weight.
KNOWS = []
while len(KNOWS) < 2800:
    a, b = rng.randrange(N), rng.randrange(N)
    if a != b:
        KNOWS.append((a, b, rng.choice([0, 1, 2, 3, None])))


def build(g):
    persons = []
    for i, (name, active, _) in PERSONS.items():
        props = {}
        if name is not None:
            props["nick"] = name
        if active is not None:
            props["active"] = active
        persons.append([i, props])
    g.cypher("UNWIND $ps AS p CREATE (x:P {id: p[0]}) SET x += p[1]", params={"ps": persons})
    g.cypher("UNWIND $cs AS c CREATE (:City {id: c})", params={"cs": list(CITIES)})
    g.cypher("UNWIND $ls AS l MATCH (p:P {id: l[0]}), (c:City {id: l[1]}) CREATE (p)-[:LIVES_IN]->(c)",
             params={"ls": [[i, c] for i, (_, _, c) in PERSONS.items() if c is not None]})
    g.cypher("UNWIND $ks AS k MATCH (a:P {id: k[0]}), (b:P {id: k[1]}) "
             "CREATE (a)-[r:KNOWS]->(b) SET r.w = k[2]",
             params={"ks": [[a, b, w] for a, b, w in KNOWS]})
    return g


g = graphs_on_every_storage(build)


def size(x):
    return None if x is None else len(x)


def add(x, y):
    return None if x is None or y is None else x + y


def residents(city):
    return [i for i, (_, _, c) in PERSONS.items() if c == city]


def knows_rows(directed):
    for a, b, w in KNOWS:
        yield a, b, w
        if not directed:
            yield b, a, w


def grouped(rows, key, aggregates):
    """{key: [aggregate values]} over `rows` of (key, [argument per aggregate]); each aggregate is
    'count', 'sum' or 'max' over non-null arguments (count(*) takes the argument 1)."""
    groups = defaultdict(list)
    for k, args in rows:
        groups[k].append(args)
    out = []
    for k, members in groups.items():
        values = []
        for j, kind in enumerate(aggregates):
            xs = [m[j] for m in members if m[j] is not None]
            values.append({"count": len(xs), "sum": sum(xs), "max": max(xs) if xs else None}[kind])
        out.append(list(k) + values)
    return sorted(out, key=repr)


def the_far_shape():
    # OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(d:P) WHERE NOT d.active AND c.id >= 1
    rows = []
    for a, b, w in knows_rows(directed=False):
        city = PERSONS[b][2]
        far = [d for d in residents(city) if d != b and PERSONS[d][1] is False and city >= 1] if city is not None else []
        for d in far or [None]:
            rows.append(((size(PERSONS[b][0]), w), [add(w, 1), 1, d]))
    return grouped(rows, None, ["sum", "count", "count"])


def counts_from_the_far_node():
    out_degree = defaultdict(int)
    for a, b, _ in KNOWS:
        out_degree[a] += 1
    rows = []
    for a, b, w in knows_rows(directed=True):
        lives = 0 if PERSONS[b][2] is None else 1
        rows.append(((w,), [out_degree[b] * 2, add(size(PERSONS[b][0]), lives)]))
    return grouped(rows, None, ["sum", "max"])


def a_name_sometimes_null():
    # OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City) WHERE c.id > 1
    rows = []
    for a, b, w in knows_rows(directed=True):
        city = PERSONS[b][2]
        c = city if city is not None and city > 1 else None
        key = (None if c is None else len(str(c)), w)
        rows.append((key, [1, add(None if c is None else c * 2, size(PERSONS[b][0]))]))
    return grouped(rows, None, ["count", "sum"])


def keys_of_one_node():
    rows = [((size(PERSONS[b][0]), w), [1, add(w, 1)]) for a, b, w in knows_rows(directed=False)]
    return grouped(rows, None, ["count", "sum"])


CASES = [
    ("MATCH (a:P)-[r:KNOWS]-(b:P) RETURN size(b.nick) AS k, r.w AS w, count(*) AS n, sum(r.w + 1) AS s",
     keys_of_one_node),
    ("MATCH (a:P)-[r:KNOWS]-(b:P) "
     "OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(d:P) WHERE (NOT d.active AND c.id >= 1) "
     "RETURN size(b.nick) AS k, r.w AS w, sum(r.w + 1) AS s, count(*) AS n, count(d) AS nd",
     the_far_shape),
    ("MATCH (a:P)-[r:KNOWS]->(b:P) RETURN r.w AS w, sum(COUNT { (b)-[:KNOWS]->(:P) } * 2) AS s, "
     "max(size(b.nick) + COUNT { (b)-[:LIVES_IN]->(:City) }) AS m",
     counts_from_the_far_node),
    ("MATCH (a:P)-[r:KNOWS]->(b:P) OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City) WHERE c.id > 1 "
     "RETURN size(toString(c.id)) AS k, r.w AS w, count(*) AS n, sum(c.id * 2 + size(b.nick)) AS s",
     a_name_sometimes_null),
]


def rows_of(g, q, **options):
    return sorted((list(r.values()) for r in g.cypher(q, **options).to_list()), key=repr)


@pytest.mark.parametrize("query,reference", CASES, ids=[c[1].__name__ for c in CASES])
def test_parts_of_one_node_give_the_reference_groups(g, query, reference):
    want = reference()
    assert rows_of(g, query) == want
    assert rows_of(g, query, parallel=True) == want
    assert rows_of(g, query, streaming=False) == want


def test_a_part_failing_on_one_node_fails_the_statement(g):
    # abs(10 / (b.id - 7)) divides by zero on person 7 alone, who is met on many rows and groups
    for options in ({}, {"parallel": True}, {"streaming": False}):
        for q in ["MATCH (a:P)-[r:KNOWS]-(b:P) RETURN r.w AS w, sum(abs(10 / (b.id - 7))) AS s",
                  "MATCH (a:P)-[r:KNOWS]-(b:P) RETURN abs(10 / (b.id - 7)) AS k, r.w AS w, count(*) AS n"]:
            with pytest.raises(tovlex.CypherError, match="division by zero"):
                g.cypher(q, **options)
            assert g.cypher(q.replace("RETURN", "WHERE b.id <> 7 RETURN"), **options).to_list()
