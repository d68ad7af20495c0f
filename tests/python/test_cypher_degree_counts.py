"""Per-node counts of one relationship type: the count-per-endpoint and COUNT { } forms.

Each query runs with the optimizer, with disable_optimizer=True and against a plain evaluation
of the same relationships in Python, over a graph made to trip the degree tables: FOLLOWS from
a Bot (so `(a:Person)` on the far end is a real condition) and into a City, a self-loop, Persons
with no FOLLOWS at all, ties at the k-th count and deleted relationships. The same graph with an
id held by two Persons and with text ids groups by the id's value, not by the node.
"""

import random

import pytest

import tovlex

PERSONS = 30


def make_graph(g, ids):
    """Persons with `ids`, two Bots, a City; seeded FOLLOWS and LIKES. Returns the live edges."""
    rng = random.Random(7)
    nodes = [("Person", i) for i in ids] + [("Bot", 900), ("Bot", 901), ("City", 950)]
    g.cypher("UNWIND $rows AS r CREATE (:Person {id: r.id, h: r.h})",
             params={"rows": [{"id": i, "h": h} for h, (label, i) in enumerate(nodes) if label == "Person"]})
    for label in ("Bot", "City"):
        g.cypher(f"UNWIND $rows AS r CREATE (:{label} {{id: r.id, h: r.h}})",
                 params={"rows": [{"id": i, "h": h} for h, (lab, i) in enumerate(nodes) if lab == label]})
    edges = []
    # The first persons are followed most; persons 25.. follow and are followed by nobody.
    for s in range(len(nodes)):
        if nodes[s][0] == "Person" and nodes[s][1] in ids[25:]:
            continue
        for _ in range(rng.randrange(1, 6)):
            t = min(int(rng.paretovariate(1.2)) - 1, 24)
            if rng.random() < 0.1:
                t = len(nodes) - 1  # the City
            edges.append(("FOLLOWS", s, t))
        edges.append(("LIKES", s, rng.randrange(25)))
    edges.append(("FOLLOWS", 3, 3))
    for rel in ("FOLLOWS", "LIKES"):
        g.cypher(f"UNWIND $e AS e MATCH (a {{h: e.s}}), (b {{h: e.t}}) CREATE (a)-[:{rel} {{k: e.k}}]->(b)",
                 params={"e": [{"s": s, "t": d, "k": k} for k, (t, s, d) in enumerate(edges) if t == rel]})
    gone = list(range(0, len(edges), 5))
    g.cypher("MATCH ()-[r]->() WHERE r.k IN $gone DELETE r", params={"gone": gone})
    live = [e for k, e in enumerate(edges) if k % 5 != 0]
    return nodes, live


def build(storage, ids, tmp_path):
    if storage == "disk":
        path = str(tmp_path / "d")
        g = tovlex.open(path, storage="disk")
        nodes, live = make_graph(g, ids)
        g.save()
        g.close()
        return tovlex.open(path, storage="disk"), nodes, live
    g = tovlex.KnowledgeGraph(storage=storage)
    nodes, live = make_graph(g, ids)
    return g, nodes, live


UNIQUE = list(range(PERSONS))
REPEATED = [0, 1, 2, 3, 2] + list(range(5, PERSONS))
TEXT = [f"p{i:02d}" for i in range(PERSONS)]


@pytest.fixture(params=[("memory", "unique"), ("mapped", "unique"), ("disk", "unique"),
                        ("memory", "repeated"), ("memory", "text"), ("disk", "repeated")],
                ids=lambda p: "-".join(p))
def graph(request, tmp_path):
    storage, kind = request.param
    ids = {"unique": UNIQUE, "repeated": REPEATED, "text": TEXT}[kind]
    return build(storage, ids, tmp_path)


def degrees(nodes, live, types, into, far_label=None):
    """Per Person node: its relationships of `types` on one side, the far end of `far_label`."""
    out = {}
    for h, (label, _) in enumerate(nodes):
        if label == "Person":
            out[h] = 0
    for t, s, d in live:
        if t not in types:
            continue
        at, far = (d, s) if into else (s, d)
        if at in out and (far_label is None or nodes[far][0] == far_label):
            out[at] += 1
    return out


def ranked(rows, descending, k, id_descending=False):
    """ORDER BY c (DESC), id (DESC) LIMIT k."""
    rows = sorted(rows, key=lambda r: r[0], reverse=id_descending)
    rows.sort(key=lambda r: r[1], reverse=descending)
    return [{"id": i, "c": c} for i, c in rows[:k]]


def grouped_rows(nodes, per_node):
    """count(*) grouped by the id value: zero counts make no group, equal ids one group."""
    sums = {}
    for h, c in per_node.items():
        if c:
            sums[nodes[h][1]] = sums.get(nodes[h][1], 0) + c
    return list(sums.items())


def node_rows(nodes, per_node):
    return [(nodes[h][1], c) for h, c in per_node.items()]


# (query, expected rows from the nodes and live relationships)
CASES = [
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 5",
     lambda n, e: ranked(grouped_rows(n, degrees(n, e, {"FOLLOWS"}, True, "Person")), True, 5)),
    ("MATCH (b:Person)<-[:FOLLOWS]-(a:Person) RETURN b.id AS id, count(a) AS c ORDER BY c DESC, id LIMIT 3",
     lambda n, e: ranked(grouped_rows(n, degrees(n, e, {"FOLLOWS"}, True, "Person")), True, 3)),
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN a.id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 5",
     lambda n, e: ranked(grouped_rows(n, degrees(n, e, {"FOLLOWS"}, False, "Person")), True, 5)),
    ("MATCH (a:Person)-[:FOLLOWS]->(b) RETURN a.id AS id, count(*) AS c ORDER BY c, id LIMIT 4",
     lambda n, e: ranked(grouped_rows(n, degrees(n, e, {"FOLLOWS"}, False)), False, 4)),
    # Ties at the k-th count broken by the id the other way, and by a key that is not the id.
    ("MATCH (a:Person)-[:FOLLOWS]->(b) RETURN a.id AS id, count(*) AS c ORDER BY c DESC, id DESC LIMIT 4",
     lambda n, e: ranked(grouped_rows(n, degrees(n, e, {"FOLLOWS"}, False)), True, 4, True)),
    ("MATCH (a:Person)-[:FOLLOWS]->(b) RETURN a.id AS id, count(*) AS c, a.h AS h "
     "ORDER BY c DESC, h DESC LIMIT 4",
     lambda n, e: [{"id": n[h][1], "c": c, "h": h} for h, c in sorted(
         ((h, c) for h, c in degrees(n, e, {"FOLLOWS"}, False).items() if c),
         key=lambda hc: (hc[1], hc[0]), reverse=True)[:4]]),
    ("MATCH ()-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 40",
     lambda n, e: ranked(grouped_rows(n, degrees(n, e, {"FOLLOWS"}, True)), True, 40)),
    ("MATCH (b:Person) RETURN b.id AS id, COUNT { (b)<-[:FOLLOWS]-() } AS c ORDER BY c DESC, id LIMIT 5",
     lambda n, e: ranked(node_rows(n, degrees(n, e, {"FOLLOWS"}, True)), True, 5)),
    ("MATCH (b:Person) RETURN b.id AS id, COUNT { MATCH ()-[:FOLLOWS]->(b) } AS c ORDER BY c DESC, id LIMIT 5",
     lambda n, e: ranked(node_rows(n, degrees(n, e, {"FOLLOWS"}, True)), True, 5)),
    ("MATCH (b:Person) RETURN b.id AS id, COUNT { (b)-[:FOLLOWS]->() } AS c ORDER BY c DESC, id LIMIT 5",
     lambda n, e: ranked(node_rows(n, degrees(n, e, {"FOLLOWS"}, False)), True, 5)),
    # Ascending: the persons without any FOLLOWS come first, with count 0.
    ("MATCH (b:Person) RETURN b.id AS id, COUNT { (b)<-[:FOLLOWS]-() } AS c ORDER BY c, id LIMIT 7",
     lambda n, e: ranked(node_rows(n, degrees(n, e, {"FOLLOWS"}, True)), False, 7)),
    ("MATCH (b:Person) RETURN b.id AS id, COUNT { (b)<-[:FOLLOWS|LIKES]-() } AS c ORDER BY c DESC, id LIMIT 6",
     lambda n, e: ranked(node_rows(n, degrees(n, e, {"FOLLOWS", "LIKES"}, True)), True, 6)),
    ("MATCH (b:Person) WHERE b.h > 1 RETURN b.id AS id, COUNT { (b)<-[:FOLLOWS]-() } AS c "
     "ORDER BY c DESC, id LIMIT 3",
     lambda n, e: ranked([(n[h][1], c) for h, c in degrees(n, e, {"FOLLOWS"}, True).items() if h > 1],
                         True, 3)),
    # The far end's label is a condition: no table answers it alone.
    ("MATCH (b:Person) RETURN b.id AS id, COUNT { (b)<-[:FOLLOWS]-(:Person) } AS c ORDER BY c DESC, id LIMIT 5",
     lambda n, e: ranked(node_rows(n, degrees(n, e, {"FOLLOWS"}, True, "Person")), True, 5)),
]


@pytest.mark.parametrize("query, expected", CASES, ids=range(len(CASES)))
def test_per_node_counts_agree_with_plain_plan_and_python(graph, query, expected):
    g, nodes, live = graph
    want = expected(nodes, live)
    assert g.cypher(query, disable_optimizer=True).to_list() == want
    assert g.cypher(query).to_list() == want
    assert g.cypher(query, parallel=True).to_list() == want


@pytest.mark.parametrize("query", [
    "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS c ORDER BY c DESC LIMIT 4",
    "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN a.id AS id, count(*) AS c ORDER BY c LIMIT 4",
])
def test_top_k_by_count_alone_keeps_the_best_counts(graph, query):
    # Ties at the k-th count may come out in any order; the counts and each row's count may not.
    g, nodes, live = graph
    into = "b.id" in query
    per_id = dict(grouped_rows(nodes, degrees(nodes, live, {"FOLLOWS"}, into, "Person")))
    rows = g.cypher(query).to_list()
    counts = sorted(per_id.values(), reverse="DESC" in query)[:4]
    assert [r["c"] for r in rows] == counts
    assert all(per_id[r["id"]] == r["c"] for r in rows)


def test_counts_follow_writes_in_the_same_graph():
    g, nodes, live = build("memory", UNIQUE, None)
    query = "MATCH (b:Person) RETURN b.id AS id, COUNT { (b)<-[:FOLLOWS]-() } AS c ORDER BY c DESC, id LIMIT 3"
    match_query = ("MATCH (a)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS c "
                   "ORDER BY c DESC, id LIMIT 3")
    before = g.cypher(query).to_list()
    assert g.cypher(match_query).to_list() == before
    # The leader loses every follower; person 29, followed by nobody, gains 100.
    g.cypher("MATCH (:Person {id: $id})<-[r:FOLLOWS]-() DELETE r", params={"id": before[0]["id"]})
    g.cypher("MATCH (a:Bot {id: 900}), (b:Person {id: 29}) UNWIND range(1, 100) AS i "
             "CREATE (a)-[:FOLLOWS]->(b)")
    after = g.cypher(query).to_list()
    assert after == g.cypher(query, disable_optimizer=True).to_list()
    assert after[0] == {"id": 29, "c": 100}
    assert before[0]["id"] not in [r["id"] for r in after]
    assert g.cypher(match_query).to_list() == after


@pytest.mark.parametrize("query", [
    "MATCH (b:Person) RETURN b.id AS id, COUNT { (b)<-[:FOLLOWS]-() } AS c ORDER BY c DESC, id LIMIT 5",
    "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 5",
])
def test_work_budget_stops_both_plans_alike(query):
    # A budget below the persons scanned stops both plans; a large one lets both answer alike.
    g, _, _ = build("memory", UNIQUE, None)
    for budget in (5, 10_000):
        outcomes = []
        for plain in (False, True):
            try:
                outcomes.append(g.cypher(query, max_work_units=budget, disable_optimizer=plain).to_list())
            except Exception as err:  # noqa: BLE001 - the failure is what is compared
                assert "max_work_units" in str(err)
                outcomes.append("budget")
        assert outcomes[0] == outcomes[1]
        assert (outcomes[0] == "budget") == (budget == 5)


def test_deadline_stops_the_first_count_then_the_counts_come():
    # Each query first meets a fresh graph, whose relationships it would read into the per-type
    # table before counting; a deadline of 1 ms stops it there.
    import pandas as pd

    rng = random.Random(3)
    n = 50_000
    pairs = sorted({(rng.randrange(n), rng.randrange(n) if rng.random() < 0.9 else rng.randrange(9))
                    for _ in range(600_000)})
    per_target = {}
    for _, d in pairs:
        per_target[d] = per_target.get(d, 0) + 1
    want = ranked(list(per_target.items()), True, 5)
    for query in [
        "MATCH (b:Person) RETURN b.id AS id, COUNT { (b)<-[:FOLLOWS]-() } AS c ORDER BY c DESC, id LIMIT 5",
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 5",
    ]:
        g = tovlex.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": range(n)}), "Person", "id")
        g.add_relationships(pd.DataFrame(pairs, columns=["s", "d"]), "FOLLOWS", "Person", "s",
                            "Person", "d")
        with pytest.raises(tovlex.CypherTimeoutError):
            g.cypher(query, timeout_ms=1).to_list()
        assert g.cypher(query).to_list() == want
        assert g.cypher(query, disable_optimizer=True).to_list() == want


@pytest.mark.parametrize("query", [
    "MATCH (b:Person) RETURN b.id AS id, COUNT { (b)<-[:FOLLOWS]-() } AS c, 10 / (b.h - 27) AS x "
    "ORDER BY c DESC, id LIMIT 3",
    "MATCH (b:Person) WHERE 10 / (b.h - 27) > 0 RETURN b.id AS id, COUNT { (b)<-[:FOLLOWS]-() } AS c "
    "ORDER BY c DESC, id LIMIT 3",
])
def test_an_item_or_condition_that_fails_on_a_dropped_person_still_fails(query):
    # Person 27 follows nobody and nobody follows it: the count alone would drop it unread.
    g, _, _ = build("memory", UNIQUE, None)
    for plain in (True, False):
        with pytest.raises(Exception, match="(?i)division by zero|divide by zero"):
            g.cypher(query, disable_optimizer=plain).to_list()
