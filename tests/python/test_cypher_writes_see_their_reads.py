"""A write stores what the same statement's reading returns.

The optimizer counts or weighs the parts of a match that only multiply the rows of an
aggregation, stops a match after the rows a LIMIT keeps and keeps one match per key of a DISTINCT
projection. A write after such a projection must store the values the same statement ending in
RETURN shows, and change the rows that RETURN would list. Every write below is compared with its
reading and with the answer of a brute-force enumeration in plain Python over the graph the
fixture builds, on memory, mapped and disk graphs, under the default plan, parallel=True and
disable_optimizer=True; one case each runs through `tovlex write` and the MCP server's
`cypher_query`.
"""
import itertools
import subprocess

import pytest

import tovlex
from console_scripts import installed_console_script
from mcp_calls import call_tools
from storage_plans import PLANS, graph_maker, plan, storage  # noqa: F401 (fixtures)



# ---- the graphs, as statements and as plain Python ------------------------------------------

class Model:
    """Nodes (id -> properties) and relationships (id, type, start, end, properties) of a graph
    whose nodes are all labelled U and keyed by `id`."""

    def __init__(self, nodes, rels):
        self.nodes = nodes
        self.rels = [(i, t, a, b, p) for i, (t, a, b, p) in enumerate(rels)]

    def statements(self):
        ids = sorted(self.nodes)
        props = ", ".join(f"{{id: {i}, v: {cypher_value(self.nodes[i].get('v'))}}}" for i in ids)
        out = [f"UNWIND [{props}] AS p CREATE (:U {{id: p.id, v: p.v}})"]
        for _, t, a, b, p in self.rels:
            w = cypher_value(p.get("w"))
            out.append(f"MATCH (a:U {{id: {a}}}), (b:U {{id: {b}}}) CREATE (a)-[:{t} {{w: {w}}}]->(b)")
        return out

    def out(self, node, rel_type):
        return [r for r in self.rels if r[1] == rel_type and r[2] == node]


def cypher_value(v):
    return "null" if v is None else repr(v)


# The graph of the report: two paths of two hops start at 1 and at 3, one at 2.
ISSUE = Model({1: {}, 2: {}, 3: {}},
              [("F", 1, 2, {}), ("F", 1, 3, {}), ("F", 2, 3, {}), ("F", 3, 1, {})])
# A self loop (3 -> 3), two parallel relationships (2 -> 3), a node nothing leaves (6), values
# missing on some nodes, and G relationships to join beside the F ones.
LOOPS = Model({1: {"v": 1}, 2: {"v": 2}, 3: {}, 4: {"v": 4}, 5: {"v": 5}, 6: {}},
              [("F", 1, 2, {}), ("F", 1, 3, {}), ("F", 2, 3, {}), ("F", 2, 3, {}), ("F", 3, 3, {}),
               ("F", 3, 1, {}), ("F", 4, 5, {}), ("F", 5, 4, {}),
               ("G", 1, 5, {}), ("G", 1, 6, {}), ("G", 3, 6, {}), ("G", 4, 4, {})])
MODELS = {"issue": ISSUE, "loops": LOOPS}


@pytest.fixture
def new_graph(storage, tmp_path):
    """new_graph(model) builds a fresh graph of the fixture's storage from `model`."""
    make = graph_maker(storage, tmp_path)
    return lambda model: make(*model.statements())


# ---- the rows of each match, by brute force ------------------------------------------------

def walks(model, start, hops):
    """The walks of `hops` F relationships from `start`, no relationship twice: their nodes."""
    found = []

    def step(node, used, nodes):
        if len(used) == hops:
            found.append(nodes)
            return
        for r in model.out(node, "F"):
            if r[0] not in used:
                step(r[3], used + [r[0]], nodes + [r[3]])

    step(start, [], [start])
    return found


def chain_rows(model):
    return [dict(x=w[0], y=w[1], z=w[2]) for x in model.nodes for w in walks(model, x, 2)]


def joined_rows(model):
    return [dict(x=x, y=f[3], z=g[3]) for x in model.nodes for f in model.out(x, "F") for g in model.out(x, "G")]


def two_match_rows(model):
    # Two MATCH clauses: the second may walk the relationship the first bound.
    return [dict(x=x, y=f[3], z=s[3]) for x in model.nodes for f in model.out(x, "F") for s in model.out(f[3], "F")]


def optional_rows(model):
    rows = []
    for x in model.nodes:
        found = walks(model, x, 2)
        rows += [dict(x=x, y=w[1], z=w[2]) for w in found] or [dict(x=x, y=None, z=None)]
    return rows


def three_hop_rows(model):
    return [dict(x=x, y=w[1], z=w[3]) for x in model.nodes for w in walks(model, x, 3)]


MATCHES = [
    ("MATCH (x:U)-[:F]->(y)-[:F]->(z)", chain_rows),
    ("MATCH (x:U)-[:F]->(y), (x)-[:G]->(z)", joined_rows),
    ("MATCH (x:U)-[:F]->(y) MATCH (y)-[:F]->(z)", two_match_rows),
    ("MATCH (x:U) OPTIONAL MATCH (x)-[:F]->(y)-[:F]->(z)", optional_rows),
    ("MATCH (x:U)-[:F]->(y)-[:F]->()-[:F]->(z)", three_hop_rows),
]


def present(values):
    return [v for v in values if v is not None]


def mean(values):
    return sum(values) / len(values) if values else None


# (aggregate, its value over the rows of a group, each row's variables mapped to node ids)
AGGREGATES = [
    ("count(*)", len),
    ("count(z)", lambda rows: len(present(r["z"] for r in rows))),
    ("count(DISTINCT z)", lambda rows: len(set(present(r["z"] for r in rows)))),
    ("sum(1)", len),
    ("collect(z.id)", lambda rows: sorted(present(r["z"] for r in rows))),
    ("sum(z.id)", lambda rows: sum(present(r["z"] for r in rows))),
    ("max(y.id)", lambda rows: max(present(r["y"] for r in rows), default=None)),
    ("avg(y.id)", lambda rows: mean(present(r["y"] for r in rows))),
]


def comparable(v):
    return sorted(v) if isinstance(v, list) else v


def one_group(rows, agg):
    return agg(rows)


def by_x(model, rows, agg):
    groups = {}
    for r in rows:
        groups.setdefault(r["x"], []).append(r)
    return {x: agg(g) for x, g in groups.items()}


# (write ending the statement, its reading, how the stored values are read back, grouped by x)
ONE_GROUP_WRITES = [
    ("WITH {a} AS n CREATE (:M {{id: 9, n: n}})", "WITH {a} AS n RETURN n"),
    ("WITH {a} AS n MERGE (m:M {{id: 10}}) SET m.n = n", "WITH {a} AS n RETURN n"),
    ("WITH {a} AS n FOREACH (i IN [1] | CREATE (:M {{id: 11, n: n}}))", "WITH {a} AS n RETURN n"),
]
GROUPED_WRITES = [
    ("WITH x, {a} AS n SET x.n = n", "U"),
    ("WITH x, {a} AS n CREATE (:M {{id: x.id, n: n}})", "M"),
    ("WITH x.id AS id, {a} AS n MERGE (m:M {{id: id}}) ON CREATE SET m.n = n", "M"),
    ("WITH x, {a} AS n FOREACH (i IN [1] | SET x.n = n)", "U"),
]


def stored(g, label):
    return {r["id"]: comparable(r["n"]) for r in
            g.cypher(f"MATCH (m:{label}) RETURN m.id AS id, m.n AS n").to_list()}


@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("write,reading", ONE_GROUP_WRITES)
def test_a_write_after_one_group_stores_the_value_its_reading_returns(new_graph, plan, model, write, reading):
    failures = []
    for (match, rows_of), (text, agg) in itertools.product(MATCHES, AGGREGATES):
        m = MODELS[model]
        expected = comparable(one_group(rows_of(m), agg))
        g = new_graph(m)
        read = [comparable(r["n"]) for r in g.cypher(f"{match} {reading.format(a=text)}", **plan).to_list()]
        statement = f"{match} {write.format(a=text)}"
        g.cypher(statement, **plan)
        got = list(stored(g, "M").values())
        if read != [expected] or got != [expected]:
            failures.append(f"{statement}: stored {got}, read {read}, expected {expected}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("write,label", GROUPED_WRITES)
def test_a_write_after_a_grouping_stores_the_values_its_reading_returns(new_graph, plan, model, write, label):
    failures = []
    for (match, rows_of), (text, agg) in itertools.product(MATCHES, AGGREGATES):
        m = MODELS[model]
        expected = {x: comparable(v) for x, v in by_x(m, rows_of(m), agg).items()}
        g = new_graph(m)
        read = {r["id"]: comparable(r["n"]) for r in
                g.cypher(f"{match} RETURN x.id AS id, {text} AS n", **plan).to_list()}
        statement = f"{match} {write.format(a=text)}"
        g.cypher(statement, **plan)
        got = stored(g, label)
        # SET of a null stores nothing; nodes outside the groups keep no value either.
        if label == "U":
            want = {x: expected.get(x) for x in m.nodes}
        else:
            want = expected
        if read != expected or got != want:
            failures.append(f"{statement}: stored {got}, read {read}, expected {want}")
    assert not failures, "\n".join(failures)


def test_collected_values_reach_the_set_after_the_grouping(new_graph, plan):
    g = new_graph(ISSUE)
    g.cypher("MATCH (m:U)-[:F]->(d) WITH m, collect(d.id) AS ds SET m.ds = ds", **plan)
    got = {r["id"]: sorted(r["ds"]) for r in g.cypher("MATCH (m:U) RETURN m.id AS id, m.ds AS ds").to_list()}
    assert got == {1: [2, 3], 2: [3], 3: [1]}


# ---- a write after WHERE ... WITH ... LIMIT changes the rows the reading lists --------------

def limited_graph(new_graph):
    """Five P nodes, v missing on 4; three parallel R relationships 1 -> 2 (w 2, 3, none) and one
    2 -> 3 (w 3)."""
    g = new_graph(Model({}, []))
    g.cypher("UNWIND range(1, 5) AS i CREATE (:P {id: i, v: CASE WHEN i = 4 THEN null ELSE i END})")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}), (c:P {id: 3}) "
             "CREATE (a)-[:R {w: 2}]->(b), (a)-[:R {w: 3}]->(b), (a)-[:R]->(b), (b)-[:R {w: 3}]->(c)")
    return g


P_NODES = {i: (None if i == 4 else i) for i in range(1, 6)}
R_RELS = [(1, 2, 2), (1, 2, 3), (1, 2, None), (2, 3, 3)]

# (condition on n, the ids of the P nodes it passes)
NODE_CONDITIONS = [
    ("n.v IS NULL", lambda i, v: v is None),
    ("n.v > 2", lambda i, v: v is not None and v > 2),
    ("n.v IS NULL OR n.v = 5", lambda i, v: v is None or v == 5),
    ("n.id IN [2, 4]", lambda i, v: i in (2, 4)),
]
# (write after the LIMIT, the ids it changed, read back)
NODE_WRITES = [
    ("SET n.k = 1", "MATCH (n:P) WHERE n.k = 1 RETURN n.id AS id"),
    ("SET n:Seen", "MATCH (n:Seen) RETURN n.id AS id"),
    ("CREATE (:Mark {id: n.id})", "MATCH (n:Mark) RETURN n.id AS id"),
    ("MERGE (:Mark {id: n.id})", "MATCH (n:Mark) RETURN n.id AS id"),
    ("SET n:Seen REMOVE n:Seen SET n.k = 1", "MATCH (n:P) WHERE n.k = 1 RETURN n.id AS id"),
]
# (projection and limit before the write, how many of the passing rows reach it)
LIMITS = [
    ("WITH n LIMIT 1", lambda ids: ids[:1]),
    ("WITH n LIMIT 2", lambda ids: ids[:2]),
    ("WITH DISTINCT n LIMIT 1", lambda ids: ids[:1]),
    ("WITH n SKIP 1 LIMIT 1", lambda ids: ids[1:2]),
]


@pytest.mark.parametrize("condition,passes", NODE_CONDITIONS)
@pytest.mark.parametrize("write,changed", NODE_WRITES)
def test_a_node_write_after_a_limit_changes_the_rows_the_limit_keeps(new_graph, plan, condition, passes, write, changed):
    passing = sorted(i for i, v in P_NODES.items() if passes(i, v))
    failures = []
    for limit, keep in LIMITS:
        g = limited_graph(new_graph)
        statement = f"MATCH (n:P) WHERE {condition} {limit} {write} RETURN n.id AS id"
        returned = sorted(r["id"] for r in g.cypher(statement, **plan).to_list())
        got = sorted(r["id"] for r in g.cypher(changed).to_list())
        # Without an ORDER BY any of the passing rows may be the ones kept: as many as the limit
        # keeps, each one that passes, and the ones the statement returns.
        if len(got) != len(keep(passing)) or not set(got) <= set(passing) or returned != got:
            failures.append(f"{statement}: changed {got}, returned {returned}, passing {passing}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("limit,keep", LIMITS[:2])
def test_a_detach_delete_after_a_limit_deletes_the_rows_the_limit_keeps(new_graph, plan, limit, keep):
    g = limited_graph(new_graph)
    counted = g.cypher(f"MATCH (n:P) WHERE n.v IS NULL OR n.v = 5 {limit} DETACH DELETE n RETURN count(*) AS c",
                       **plan).to_list()
    left = sorted(r["id"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id").to_list())
    gone = sorted(set(P_NODES) - set(left))
    assert counted == [{"c": len(keep([4, 5]))}]
    assert len(gone) == len(keep([4, 5])) and set(gone) <= {4, 5}


# (condition on r, its parameters, the relationships it passes as (start, end, w))
REL_CONDITIONS = [
    ("r.w IS NULL AND $w IS NULL OR r.w = $w", {"w": 3}, lambda a, b, w: w == 3),
    ("r.w IS NULL AND $w IS NULL OR r.w = $w", {"w": None}, lambda a, b, w: w is None),
    ("r.w IS NULL", {}, lambda a, b, w: w is None),
    ("b.v > 2 OR r.w = 2", {}, lambda a, b, w: P_NODES[b] > 2 or w == 2),
]


def relationships(g):
    return sorted(((r["a"], r["b"], r["w"], r["k"]) for r in g.cypher(
        "MATCH (a:P)-[r:R]->(b:P) RETURN a.id AS a, b.id AS b, r.w AS w, r.k AS k").to_list()), key=repr)


@pytest.mark.parametrize("condition,params,passes", REL_CONDITIONS)
@pytest.mark.parametrize("limit,keep", [("WITH r LIMIT 1", lambda rels: rels[:1]),
                                        ("WITH DISTINCT r LIMIT 2", lambda rels: rels[:2])])
def test_a_relationship_write_after_a_limit_changes_the_rows_the_limit_keeps(new_graph, plan, condition, params,
                                                                             passes, limit, keep):
    passing = [r for r in R_RELS if passes(*r)]
    want = len(keep(passing))
    g = limited_graph(new_graph)
    g.cypher(f"MATCH (a:P)-[r:R]->(b:P) WHERE {condition} {limit} SET r.k = 1", params=params, **plan)
    marked = [rel[:3] for rel in relationships(g) if rel[3] == 1]
    assert len(marked) == want and all(passes(*rel) for rel in marked), marked
    g = limited_graph(new_graph)
    g.cypher(f"MATCH (a:P)-[r:R]->(b:P) WHERE {condition} {limit} DELETE r", params=params, **plan)
    left = [rel[:3] for rel in relationships(g)]
    deleted = list(R_RELS)
    for rel in left:
        deleted.remove(rel)
    assert len(deleted) == want and all(passes(*rel) for rel in deleted), deleted


def test_the_written_rows_are_returned_after_the_limit(new_graph, plan):
    g = limited_graph(new_graph)
    assert g.cypher("MATCH (n:P) WHERE n.v IS NULL WITH n LIMIT 1 SET n.k = 1 RETURN n.id AS i",
                    **plan).to_list() == [{"i": 4}]
    assert g.cypher("MATCH (n:P) WHERE n.k = 1 RETURN n.id AS i").to_list() == [{"i": 4}]


# ---- a DISTINCT projection before a write keeps the rows that pass the WHERE ----------------

# (statement marking the x it keeps, the ids of ISSUE it must mark: x with a two-hop walk that
# passes the condition)
DISTINCT_WRITES = [
    ("MATCH (x:U)-[:F]->(y), (y)-[:F]->(z) WHERE z.id = 1 WITH DISTINCT x SET x.k = 1",
     lambda rows: {r["x"] for r in rows if r["z"] == 1}),
    ("MATCH (x:U)-[:F]->(y)-[:F]->(z) WHERE z.id = 1 WITH DISTINCT x SET x.k = 1",
     lambda rows: {r["x"] for r in rows if r["z"] == 1}),
    ("MATCH (x:U)-[:F]->(y)-[:F]->(z) WHERE z.id > 1 WITH DISTINCT x SET x.k = 1",
     lambda rows: {r["x"] for r in rows if r["z"] > 1}),
    ("MATCH (x:U)-[:F]->(y)-[:F]->(z) WHERE y.id <> 3 WITH x, count(*) AS unused SET x.k = 1",
     lambda rows: {r["x"] for r in rows if r["y"] != 3}),
]


@pytest.mark.parametrize("statement,marked", DISTINCT_WRITES)
def test_a_write_after_a_distinct_projection_sees_every_key_that_passes(new_graph, plan, statement, marked):
    g = new_graph(ISSUE)
    g.cypher(statement, **plan)
    got = {r["id"] for r in g.cypher("MATCH (x:U) WHERE x.k = 1 RETURN x.id AS id").to_list()}
    assert got == marked(chain_rows(ISSUE))


# ---- a counted argument is evaluated only on the rows the statement has ---------------------

def failing_graph(new_graph):
    """A 1 -S-> B 2 (v 0), A 4 -S-> B 3 (v 5), A 4 -R-> B 5: only A 4 has both an S and an R."""
    g = new_graph(Model({}, []))
    g.cypher("CREATE (a1:A {id: 1}), (b2:B {id: 2, v: 0}), (b3:B {id: 3, v: 5}), (a4:A {id: 4}), "
             "(b5:B {id: 5}), (a1)-[:S]->(b2), (a4)-[:S]->(b3), (a4)-[:R]->(b5)")
    return g


# (statement, its rows: the division by b.v = 0 belongs to a row the match does not have)
COUNTED_ARGUMENTS = [
    ("MATCH (a:A)-[:S]->(b), (a)-[:R]->(d) RETURN count(10 / b.v) AS x", [{"x": 1}]),
    ("MATCH (a:A)-[:S]->(b) MATCH (a)-[:R]->(d) RETURN count(10 / b.v) AS x", [{"x": 1}]),
    ("MATCH (a:A)-[:S]->(b)-[:Q]-(z) RETURN count(10 / b.v) AS x", [{"x": 0}]),
    ("MATCH (a:A)-[:S]->(b), (a)-[:R]->(d) RETURN count(10 / b.v) AS x, count(*) AS n", [{"x": 1, "n": 1}]),
    ("MATCH (a:A)-[:S]->(b), (a)-[:R]->(d) WITH count(10 / b.v) AS x RETURN x", [{"x": 1}]),
]


@pytest.mark.parametrize("statement,rows", COUNTED_ARGUMENTS)
def test_a_counted_argument_that_may_fail_is_evaluated_only_on_the_rows_of_the_match(new_graph, plan, statement,
                                                                                     rows):
    g = failing_graph(new_graph)
    assert g.cypher(statement, **plan).to_list() == rows


def test_a_counted_argument_that_may_fail_stores_the_count_of_the_rows_of_the_match(new_graph, plan):
    g = failing_graph(new_graph)
    g.cypher("MATCH (a:A)-[:S]->(b), (a)-[:R]->(d) WITH count(10 / b.v) AS x CREATE (:Z {x: x})", **plan)
    assert g.cypher("MATCH (z:Z) RETURN z.x AS x").to_list() == [{"x": 1}]


@pytest.mark.parametrize("statement", [
    # the row of A 1 and B 2 is the match's own: its division fails, on every plan
    "MATCH (a:A)-[:S]->(b) OPTIONAL MATCH (a)-[:R]->(d) RETURN count(10 / b.v) AS x",
    "MATCH (a:A)-[:S]->(b) RETURN count(10 / b.v) AS x",
])
def test_a_counted_argument_still_fails_on_a_row_the_match_has(new_graph, plan, statement):
    g = failing_graph(new_graph)
    with pytest.raises(tovlex.CypherError, match="division by zero"):
        g.cypher(statement, **plan).to_list()


# ---- through the command line and the MCP server --------------------------------------------

CHAIN = "MATCH (x:U)-[:F]->(y)-[:F]->(z)"


def saved_issue_graph(tmp_path):
    g = tovlex.KnowledgeGraph()
    for statement in ISSUE.statements():
        g.cypher(statement)
    path = tmp_path / "g.tvx"
    g.save(str(path))
    return path


def test_tovlex_write_saves_the_count_its_reading_returns(tmp_path):
    path = saved_issue_graph(tmp_path)
    run = subprocess.run([installed_console_script("tovlex"), "write", str(path),
                          CHAIN + " WITH count(*) AS n CREATE (:M {id: 9, n: n})", "--save"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    g = tovlex.load(str(path))
    assert g.cypher("MATCH (m:M) RETURN m.n AS n").to_list() == [{"n": len(chain_rows(ISSUE))}] == [{"n": 5}]


def test_the_mcp_cypher_query_writes_what_its_reading_returns(tmp_path):
    path = saved_issue_graph(tmp_path)
    answers = call_tools(tmp_path, ["--graph", str(path), "--writable"], [
        ("cypher_query", {"query": CHAIN + " WITH x, count(*) AS n SET x.paths = n"}),
        ("cypher_query", {"query": "MATCH (x:U) RETURN x.id AS i, x.paths AS p ORDER BY i"}),
        ("cypher_query", {"query": "MATCH (x:U) WHERE x.id > 1 WITH x LIMIT 1 SET x.k = 1"}),
        ("cypher_query", {"query": "MATCH (x:U) WHERE x.k = 1 RETURN count(*) AS c"}),
    ])
    assert not any(failed for _, failed in answers), answers
    assert answers[1][0].startswith("3 row(s):\ni\tp\n1\t2\n2\t1\n3\t2\n"), answers[1][0]
    assert answers[3][0].startswith("1 row(s):\nc\n1\n"), answers[3][0]
