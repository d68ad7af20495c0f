"""Counting relationships grouped by a property of the node at their far end, for each type,
direction and pair of labels, on memory, mapped and disk graphs, against counts worked out here
from the fixture's own lists and against the unoptimised plan."""

import collections
import subprocess
import sys
import textwrap

import pytest

import tovlex
from address_space import child_env

# id -> (label, name); None is a node without a tag.
NODES = {
    "p1": ("Person", "ann"), "p2": ("Person", "bob"), "p3": ("Person", "cy"),
    "p4": ("Person", "dee"), "p5": ("Person", None), "b1": ("Bot", "zed"),
    "c1": ("City", "oslo"), "c2": ("City", "rome"), "c3": ("City", None), "c4": ("City", "oslo"),
    "t1": ("Town", "hove"),
}
# LIVES_IN ends at cities only; VISITS also at a town and from a bot; LIKES starts at persons
# only; FOLLOWS has a self loop and a parallel pair.
RELS = [
    ("p1", "LIVES_IN", "c1"), ("p2", "LIVES_IN", "c1"), ("p3", "LIVES_IN", "c2"),
    ("p4", "LIVES_IN", "c3"), ("p5", "LIVES_IN", "c4"), ("b1", "LIVES_IN", "c2"),
    ("p1", "VISITS", "c1"), ("p1", "VISITS", "t1"), ("p2", "VISITS", "t1"), ("b1", "VISITS", "c2"),
    ("p1", "LIKES", "c1"), ("p2", "LIKES", "c1"), ("p2", "LIKES", "t1"), ("p3", "LIKES", "c2"),
    ("p1", "FOLLOWS", "p2"), ("p1", "FOLLOWS", "p2"), ("p2", "FOLLOWS", "p2"),
    ("p3", "FOLLOWS", "p1"), ("p4", "FOLLOWS", "p1"), ("b1", "FOLLOWS", "p1"),
]
# Writes after a save: a relationship and a node (with its relationships) go, one comes.
WRITES = [
    ("MATCH (:Person {id: 'p3'})-[r:LIVES_IN]->() DELETE r", lambda rels: rels.remove(
        ("p3", "LIVES_IN", "c2"))),
    ("MATCH (n {id: 'p4'}) DETACH DELETE n", None),
    ("MATCH (a {id: 'p5'}), (b {id: 't1'}) CREATE (a)-[:LIVES_IN]->(b)",
     lambda rels: rels.append(("p5", "LIVES_IN", "t1"))),
]


def create_text():
    parts = []
    for node, (label, name) in NODES.items():
        props = f"id: '{node}'" + (f", tag: '{name}'" if name is not None else "")
        parts.append(f"({node}:{label} {{{props}}})")
    parts += [f"({a})-[:{t}]->({b})" for a, t, b in RELS]
    return "CREATE " + ", ".join(parts)


def build(kind, tmp_path):
    """The graph, and the nodes and relationships it holds."""
    nodes, rels = dict(NODES), list(RELS)
    if kind != "disk":
        g = tovlex.KnowledgeGraph(storage=kind)
        g.cypher(create_text())
        return g, nodes, rels
    path = str(tmp_path / "graph")
    g = tovlex.KnowledgeGraph(storage="disk", path=path)
    g.cypher(create_text())
    g.save(path)
    g.close()
    g = tovlex.open(path, storage="disk")
    for statement, change in WRITES:
        g.cypher(statement)
        if change:
            change(rels)
    del nodes["p4"]
    rels = [r for r in rels if "p4" not in (r[0], r[2])]
    return g, nodes, rels


def expected(nodes, rels, rel_type, direction, anchor_label, far_label):
    """Rows of `n` per far-end tag, for a directed pattern written from the far end's side."""
    counts = collections.Counter()
    for a, t, b in rels:
        if t != rel_type:
            continue
        # '->': the group node is the target; '<-': the source.
        far, near = (b, a) if direction == "->" else (a, b)
        if far_label and nodes[far][0] != far_label:
            continue
        if anchor_label and nodes[near][0] != anchor_label:
            continue
        counts[nodes[far][1]] += 1
    rows = [{"k": k, "n": n} for k, n in counts.items()]
    return sorted(rows, key=lambda r: (-r["n"], r["k"] is None, r["k"] or ""))


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def graph(request, tmp_path_factory):
    g, nodes, rels = build(request.param, tmp_path_factory.mktemp("end_counts"))
    yield g, nodes, rels
    if request.param == "disk":
        g.close()


CASES = [
    # type, direction, label of the other end, label of the grouped end
    ("LIVES_IN", "->", "Person", "City"),
    ("LIVES_IN", "->", "", "City"),
    ("LIVES_IN", "->", "Person", ""),
    ("LIVES_IN", "->", "Bot", "City"),
    ("LIVES_IN", "->", "Person", "Town"),
    ("LIVES_IN", "<-", "City", "Person"),
    ("LIVES_IN", "<-", "", "Bot"),
    ("VISITS", "->", "Person", "City"),
    ("VISITS", "->", "Person", "Town"),
    ("VISITS", "->", "", ""),
    ("LIKES", "->", "Person", "City"),
    ("LIKES", "->", "Bot", "City"),
    ("LIKES", "<-", "City", "Person"),
    ("FOLLOWS", "->", "Person", "Person"),
    ("FOLLOWS", "<-", "Person", "Person"),
    ("FOLLOWS", "->", "Bot", "Person"),
    ("FOLLOWS", "<-", "", "Bot"),
]


def pattern(rel_type, direction, anchor_label, far_label):
    a = f"(a:{anchor_label})" if anchor_label else "(a)"
    b = f"(b:{far_label})" if far_label else "(b)"
    arrow = f"-[:{rel_type}]->" if direction == "->" else f"<-[:{rel_type}]-"
    return f"MATCH {a}{arrow}{b} RETURN b.tag AS k, count(*) AS n ORDER BY n DESC, k"


@pytest.mark.parametrize("case", CASES, ids=["{}{}{}:{}".format(*c) for c in CASES])
def test_counts_per_far_end_name(graph, case):
    g, nodes, rels = graph
    query = pattern(*case)
    want = expected(nodes, rels, *case)
    # Twice: the second run reads the tables the first one left with the graph.
    for _ in range(2):
        assert g.cypher(query).to_list() == want, query
    assert g.cypher(query, parallel=True).to_list() == want, query


@pytest.mark.parametrize("rel_type,far_label", [("FOLLOWS", "Person"), ("VISITS", "City"),
                                                ("LIVES_IN", "")])
def test_undirected_counts_match_the_unoptimised_plan(graph, rel_type, far_label):
    g, _, _ = graph
    b = f"(b:{far_label})" if far_label else "(b)"
    query = f"MATCH (a)-[:{rel_type}]-{b} RETURN b.tag AS k, count(*) AS n ORDER BY n DESC, k"
    assert g.cypher(query).to_list() == g.cypher(query, disable_optimizer=True).to_list()


def test_the_far_end_label_follows_writes():
    """Once every far end of a type was seen to carry the label, a relationship from a node of
    another label, and a removed node, change the counts."""
    g = tovlex.KnowledgeGraph()
    g.cypher(create_text())
    query = pattern("LIKES", "->", "Person", "City")
    nodes, rels = dict(NODES), list(RELS)
    assert g.cypher(query).to_list() == expected(nodes, rels, "LIKES", "->", "Person", "City")
    g.cypher("MATCH (a {id: 'b1'}), (b {id: 'c1'}) CREATE (a)-[:LIKES]->(b)")
    rels.append(("b1", "LIKES", "c1"))
    assert g.cypher(query).to_list() == expected(nodes, rels, "LIKES", "->", "Person", "City")
    g.cypher("MATCH (n {id: 'p2'}) DETACH DELETE n")
    del nodes["p2"]
    rels = [r for r in rels if "p2" not in (r[0], r[2])]
    assert g.cypher(query).to_list() == expected(nodes, rels, "LIKES", "->", "Person", "City")


# The grouped end left without a label: every form that counts per node, with and without an
# order.
ANY_END_QUERIES = [
    "MATCH (a:Person)-[:LIVES_IN]->(b) RETURN b.tag AS k, count(*) AS n",
    "MATCH (a)-[:VISITS]->(b) RETURN b.tag AS k, count(*) AS n",
    "MATCH (b)<-[:FOLLOWS]-(a:Person) RETURN b.id AS k, count(*) AS n",
    "MATCH (a:Person)-[:LIKES]->(b) WITH b, count(*) AS n RETURN b.id AS k, n",
    "MATCH (a:Person)-[:LIVES_IN]->(b) RETURN count(*) AS n",
    "MATCH (a:Person)-[:LIVES_IN]->(b) RETURN b.tag AS k, count(*) AS n ORDER BY n DESC, k LIMIT 2",
]


@pytest.mark.parametrize("query", ANY_END_QUERIES)
def test_any_end_counts_keep_the_plain_rows(graph, query):
    g, _, _ = graph

    def rows(**options):
        got = g.cypher(query, **options).to_list()
        return got if "ORDER BY" in query else sorted(got, key=repr)

    want = rows(disable_optimizer=True)
    assert want
    assert rows() == want
    assert rows(parallel=True) == want


def test_any_end_counts_read_no_row_per_node(tmp_path):
    """Counting per far end without a label reads the nodes the relationships reach, not every
    node of the graph: with a million nodes and a handful of relationships it fits in a few MiB
    more than the graph."""
    code = textwrap.dedent("""
        import pandas as pd
        import tovlex
        from address_space import address_space_left
        g = tovlex.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": range(1_000_000)}), "Thing", "id")
        g.add_nodes(pd.DataFrame({"id": range(3), "name": ["a", "b", "c"]}), "Person", "id")
        g.add_relationships(pd.DataFrame({"src": [0, 1, 2, 2], "dst": [7, 7, 9, 999_999]}),
                            "LIKES", "Person", "src", "Thing", "dst")
        query = "MATCH (p:Person)-[:LIKES]->(t) RETURN t.id AS t, count(*) AS n ORDER BY n DESC, t"
        want = [{"t": 7, "n": 2}, {"t": 9, "n": 1}, {"t": 999999, "n": 1}]
        assert g.cypher(query).to_list() == want
        with address_space_left(24 << 20):
            rows = g.cypher(query).to_list()
        assert rows == want, rows
        print("ok")
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                         env=child_env(), cwd=tmp_path)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr[-2000:]


@pytest.mark.parametrize("kind", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("start, want", [("Person", [{"k": "x", "n": 2}]), ("Bot", []),
                                         ("", [{"k": "x", "n": 2}])])
def test_far_end_label_after_the_other_label_left(kind, start, want, tmp_path):
    """A bot's relationship of the type is gone: every start of the type is a person again, and
    each storage kind answers from the persons alone (the disk graph after it was saved)."""
    path = str(tmp_path / "graph")
    g = tovlex.KnowledgeGraph(storage="disk", path=path) if kind == "disk" else tovlex.KnowledgeGraph(
        storage=kind)
    g.cypher("CREATE (a:Person {id: 1}), (d:Person {id: 4}), (b:Bot {id: 2}), (c:City {id: 3, tag: 'x'}), "
             "(a)-[:LIKES]->(c), (d)-[:LIKES]->(c), (b)-[:LIKES]->(c)")
    g.cypher("MATCH (:Bot)-[r:LIKES]->() DELETE r")
    if kind == "disk":
        g.save(path)
        g.close()
        g = tovlex.open(path, storage="disk")
    a = f"(a:{start})" if start else "(a)"
    query = f"MATCH {a}-[:LIKES]->(b:City) RETURN b.tag AS k, count(*) AS n"
    for _ in range(2):
        assert g.cypher(query).to_list() == want
    if kind == "disk":
        g.close()
