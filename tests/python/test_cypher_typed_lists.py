"""Hops of one relationship type from many start nodes, and the hops of a later MATCH from the
nodes a row binds, read the graph's table of that type's relationships instead of each node's
list of every relationship, once the table is built. The
rows must be those of an enumeration in Python over the same relationships, and in the order the
nodes' own lists give them: a query from a few start nodes (which walks the lists) gives the same
rows in the same order before and after a query from every node built the table. Relationships
of other types share the lists, there are self-loops, parallel and two-way pairs; writes between
the queries (appended relationships, deleted ones whose slots are then reused) must be seen, on
memory, mapped and disk storage, serial and parallel."""

import random
from collections import Counter

import pytest

import tovlex

N = 1300  # more start nodes than a pass walks before it reads the table
FEW = 200  # start nodes of the queries that walk the lists
rng = random.Random(5)
KNOWS = [(rng.randrange(N), rng.randrange(N), rng.randrange(4)) for _ in range(3000)]
KNOWS += [(3, 3, 1), (3, 3, 2), (7, 8, 0), (8, 7, 1), (10, 11, 2), (10, 11, 2)]
LIKES = [(rng.randrange(N), rng.randrange(N)) for _ in range(1500)]
VIP = set(range(0, N, 4))


def build(g):
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:P {id: i})", params={"n": N})
    g.cypher("MATCH (p:P) WHERE p.id < $few SET p:Few", params={"few": FEW})
    g.cypher("MATCH (p:P) WHERE p.id IN $ids SET p:Vip", params={"ids": sorted(VIP)})
    # The two types interleaved, so each node's list mixes them.
    for start in range(0, max(len(KNOWS), len(LIKES)), 500):
        g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (b:P {id: p[1]}) "
                 "CREATE (a)-[:KNOWS {since: p[2]}]->(b)",
                 params={"pairs": [list(p) for p in KNOWS[start:start + 500]]})
        g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (b:P {id: p[1]}) "
                 "CREATE (a)-[:LIKES]->(b)", params={"pairs": [list(p) for p in LIKES[start:start + 500]]})
    return g


def make(kind, tmp_path_factory):
    if kind == "disk":
        path = tmp_path_factory.mktemp("typed_lists") / "graph"
        return build(tovlex.KnowledgeGraph(storage="disk", path=str(path)))
    return build(tovlex.KnowledgeGraph(storage=kind))


STORAGES = ["memory", "mapped", "disk"]


class Hops:
    """The KNOWS relationships at each node, in both directions, with their `since`."""

    def __init__(self, knows):
        self.out = {}
        self.into = {}
        for i, (a, b, s) in enumerate(knows):
            self.out.setdefault(a, []).append((i, b, s))
            self.into.setdefault(b, []).append((i, a, s))

    def out_of(self, x):
        return [(b, s) for _, b, s in self.out.get(x, [])]

    def into_of(self, x):
        return [(a, s) for _, a, s in self.into.get(x, [])]

    def both(self, x):
        # A self-loop is met once, as an outgoing relationship.
        return self.out_of(x) + [(a, s) for _, a, s in self.into.get(x, []) if a != x]

    def closing(self, x):
        # (x)-(b), then x -> c <- b over two different relationships (one when b is x).
        return [(x, c) for b, _ in self.both(x) for i, c, _ in self.out.get(x, [])
                for j, y, _ in self.into.get(c, []) if y == b and i != j]

    def two(self, x):
        # Two different relationships: a -> b -> c never crosses one self-loop twice.
        return [(x, c) for i, b, _ in self.out.get(x, []) for j, c, _ in self.out.get(b, [])
                if i != j]


# (query from the start nodes of `label`, expected rows for one start node a over `knows`).
CASES = [
    ("MATCH (a:{label})-[:KNOWS]->(b:P) RETURN a.id AS a, b.id AS b",
     lambda h, a: [(a, b) for b, _ in h.out_of(a)]),
    ("MATCH (a:{label})<-[:KNOWS]-(b:P) RETURN a.id AS a, b.id AS b",
     lambda h, a: [(a, b) for b, _ in h.into_of(a)]),
    ("MATCH (a:{label})-[:KNOWS]-(b:P) RETURN a.id AS a, b.id AS b",
     lambda h, a: [(a, b) for b, _ in h.both(a)]),
    ("MATCH (a:{label})-[r:KNOWS]->(b:P) RETURN a.id AS a, r.since AS s, b.id AS b",
     lambda h, a: [(a, s, b) for b, s in h.out_of(a)]),
    ("MATCH (a:{label})-[:KNOWS {since: 2}]-(b:P) RETURN a.id AS a, b.id AS b",
     lambda h, a: [(a, b) for b, s in h.both(a) if s == 2]),
    ("MATCH (a:{label})-[:KNOWS]->(b:Vip) RETURN a.id AS a, b.id AS b",
     lambda h, a: [(a, b) for b, _ in h.out_of(a) if b in VIP]),
    ("MATCH (a:{label})-[r:KNOWS]->(b:P) WHERE r.since > 1 RETURN a.id AS a, b.id AS b",
     lambda h, a: [(a, b) for b, s in h.out_of(a) if s > 1]),
    ("MATCH (a:{label})-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) RETURN a.id AS a, c.id AS c",
     lambda h, a: h.two(a)),
    # A later MATCH closing on both ends, and one walking from a bound start to a free end.
    ("MATCH (a:{label})-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(a) RETURN a.id AS a, b.id AS b",
     lambda h, a: [(a, b) for b, _ in h.out_of(a) for c, _ in h.out_of(b) if c == a]),
    ("MATCH (a:{label})-[:KNOWS]->(b:P) MATCH (b)<-[:KNOWS]-(c:P) RETURN a.id AS a, c.id AS c",
     lambda h, a: [(a, c) for b, _ in h.out_of(a) for c, _ in h.into_of(b)]),
    ("MATCH (a:{label})-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P) RETURN a.id AS a, b.id AS b, "
     "c.id AS c",
     lambda h, a: [(a, b, c) for b, _ in h.out_of(a) for c, _ in h.both(b)]),
    ("MATCH (a:{label})-[:KNOWS]-(b:P) MATCH (a)-[:KNOWS]->(c:P)<-[:KNOWS]-(b) "
     "RETURN a.id AS a, c.id AS c",
     lambda h, a: h.closing(a)),
]


def expected(knows, case, starts):
    hops = Hops(knows)
    return Counter(row for a in starts for row in case[1](hops, a))


def rows(g, query, **options):
    return [tuple(r.values()) for r in g.cypher(query, **options).to_list()]


@pytest.mark.parametrize("kind", STORAGES)
def test_rows_and_their_order_stay_once_the_table_is_read(kind, tmp_path_factory):
    g = make(kind, tmp_path_factory)
    few = range(FEW)
    cold = {}
    for case in CASES:
        q = case[0].replace("{label}", "Few")
        cold[q] = rows(g, q)
        assert Counter(cold[q]) == expected(KNOWS, case, few), q
    for case in CASES:
        q = case[0].replace("{label}", "P")
        for parallel in (False, True):
            assert Counter(rows(g, q, parallel=parallel)) == expected(KNOWS, case, range(N)), q
    for case in CASES:
        q = case[0].replace("{label}", "Few")
        assert rows(g, q) == cold[q], q


@pytest.mark.parametrize("kind", STORAGES)
def test_writes_between_queries_are_seen(kind, tmp_path_factory):
    g = make(kind, tmp_path_factory)
    knows = list(KNOWS)
    everyone = range(N)

    def check(step):
        # A write empties the table: the few start nodes walk their lists first, then again
        # after the queries from every node built the table, in the same order.
        cold = {}
        for case in CASES:
            few = case[0].replace("{label}", "Few")
            cold[few] = rows(g, few)
            assert Counter(cold[few]) == expected(knows, case, range(FEW)), (step, few)
        for case in CASES:
            q = case[0].replace("{label}", "P")
            for parallel in (False, True):
                got = Counter(rows(g, q, parallel=parallel))
                assert got == expected(knows, case, everyone), (step, q, parallel)
        for few, want in cold.items():
            assert rows(g, few) == want, (step, few)

    check("loaded")
    # Appended relationships: new slots at the end.
    added = [(i, (i * 7 + 1) % N, 3) for i in range(0, N, 5)]
    g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (b:P {id: p[1]}) "
             "CREATE (a)-[:KNOWS {since: p[2]}]->(b)", params={"pairs": [list(p) for p in added]})
    knows += added
    check("appended")
    # Deleted relationships, then new ones on their slots.
    g.cypher("MATCH (a:P)-[r:KNOWS]->(b:P) WHERE a.id % 9 = 0 DELETE r")
    knows = [(a, b, s) for a, b, s in knows if a % 9 != 0]
    check("deleted")
    reused = [((i * 13) % N, i, 0) for i in range(0, N, 3)]
    g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (b:P {id: p[1]}) "
             "CREATE (a)-[:KNOWS {since: p[2]}]->(b)", params={"pairs": [list(p) for p in reused]})
    knows += reused
    check("reused")
    # A node deleted with its relationships.
    g.cypher("MATCH (p:P {id: 7}) DETACH DELETE p")
    knows = [(a, b, s) for a, b, s in knows if 7 not in (a, b)]
    check("node deleted")
