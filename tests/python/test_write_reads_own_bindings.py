"""A write reads what the same clause bound, and a value's field reads the same however it is bound.

- MERGE of a relationship: its ON MATCH SET and ON CREATE SET read the relationship the MERGE
  found or made (its properties, its type, its map), inside FOREACH too, and the counting idiom
  `ON CREATE SET w.s = 1 ON MATCH SET w.s = w.s + 1` counts.
- CREATE: a later pattern of the clause, and a SET or DELETE after it inside FOREACH, read the
  relationship an earlier pattern made.
- CREATE (and MERGE) of a pattern whose node variable the row holds as null (an OPTIONAL MATCH that
  found nothing, WITH null AS b) or as a value that is no node is refused, naming the variable,
  with nothing of the statement written; SET and REMOVE on such a variable stay no-ops.
- A field of a value bound by WITH or UNWIND reads as the field of the same value computed in
  place: an integer or a list gives null, a date or a date-time its fields, a map its entry.

Each on memory, mapped and disk graphs under the default plan, parallel=True and
disable_optimizer=True; the counting idiom and the refusal also through `tovlex write --save` and
the MCP server's `cypher_query`.
"""
import datetime
import subprocess

import pytest

import tovlex
from console_scripts import installed_console_script
from mcp_calls import call_tools
from storage_plans import PLANS, new_graph, plan, storage  # noqa: F401 (fixtures)




def rows(g, query, **options):
    return g.cypher(query, **options).to_list()


# ---- MERGE reads the relationship it found or made ----------------------------------------------

MERGE_GRAPH = "CREATE (a:P {id: 1, c: 1}), (b:P {id: 2}), (a)-[:L {n: 5, keep: 'x'}]->(b)"
AB = "MATCH (a:P {id: 1}), (b:P {id: 2}) "
L_PROPS = "MATCH (:P {id: 1})-[r:L]->(:P {id: 2}) RETURN properties(r) AS p"


def props(rel_type, **stored):
    """What properties() gives for a relationship: its stored properties and its type."""
    return {**stored, "type": rel_type}

# (statement after AB, rows it returns, a reading of what it stored, that reading's rows)
MERGE_CASES = [
    ("MERGE (a)-[r:L]->(b) ON MATCH SET r.n = r.n + 1 RETURN r.n AS n",
     [{"n": 6}], L_PROPS, [{"p": props("L", n=6, keep="x")}]),
    ("MERGE (a)-[r:L]->(b) ON MATCH SET r.n = coalesce(r.n, 0) + 1 RETURN r.n AS n",
     [{"n": 6}], L_PROPS, [{"p": props("L", n=6, keep="x")}]),
    ("MERGE (a)-[r:L]->(b) ON MATCH SET r += {n: r.n + 1} RETURN r.n AS n",
     [{"n": 6}], L_PROPS, [{"p": props("L", n=6, keep="x")}]),
    ("MERGE (a)-[r:L]->(b) ON MATCH SET a.c = r.n RETURN a.c AS c",
     [{"c": 5}], "MATCH (a:P {id: 1}) RETURN a.c AS c", [{"c": 5}]),
    ("MERGE (a)-[r:L]->(b) ON MATCH SET r.t = type(r) RETURN r.t AS t",
     [{"t": "L"}], L_PROPS, [{"p": props("L", n=5, keep="x", t="L")}]),
    ("MERGE (a)-[r:L]->(b) ON MATCH SET r.cp = properties(r) RETURN r.cp AS cp",
     [{"cp": props("L", n=5, keep="x")}], L_PROPS,
     [{"p": props("L", n=5, keep="x", cp=props("L", n=5, keep="x"))}]),
    ("MERGE (a)-[r:L]->(b) ON MATCH SET r.s = startNode(r).id + endNode(r).id RETURN r.s AS s",
     [{"s": 3}], L_PROPS, [{"p": props("L", n=5, keep="x", s=3)}]),
    # The property map of the MERGE is matched, and the found relationship read.
    ("MERGE (a)-[r:L {keep: 'x'}]->(b) ON MATCH SET r.n = r.n * 10 RETURN r.n AS n",
     [{"n": 50}], L_PROPS, [{"p": props("L", n=50, keep="x")}]),
    # A relationship the MERGE made: ON CREATE SET reads its pattern's map.
    ("MERGE (a)-[r:L2 {k: 1}]->(b) ON CREATE SET r.k2 = r.k + 1 RETURN r.k2 AS k2",
     [{"k2": 2}], "MATCH ()-[r:L2]->() RETURN properties(r) AS p", [{"p": props("L2", k=1, k2=2)}]),
    ("MERGE (b)-[r:L2]->(a) ON CREATE SET r.t = type(r), r.e = endNode(r).id RETURN r.t AS t",
     [{"t": "L2"}], "MATCH ()-[r:L2]->() RETURN properties(r) AS p", [{"p": props("L2", t="L2", e=1)}]),
    # Inside FOREACH, each element's MERGE reads what the one before stored.
    ("FOREACH (i IN [1, 2, 3] | MERGE (a)-[r:L]->(b) ON MATCH SET r.n = r.n + i)",
     [], L_PROPS, [{"p": props("L", n=11, keep="x")}]),
    ("FOREACH (i IN [1, 2] | MERGE (a)-[r:L3]->(b) "
     "ON CREATE SET r.k = 10 ON MATCH SET r.k = r.k + i)",
     [], "MATCH ()-[r:L3]->() RETURN properties(r) AS p", [{"p": props("L3", k=12)}]),
    # A DELETE after the MERGE inside FOREACH deletes the relationship it found.
    ("FOREACH (i IN [1] | MERGE (a)-[r:L]->(b) DELETE r)", [], L_PROPS, []),
    ("MERGE (a)-[r:L]->(b) DELETE r", [], L_PROPS, []),
    # Rows of one statement: the first makes the relationship, the others find it.
    ("UNWIND [1, 2, 3] AS i MERGE (a)-[w:W]->(b) ON CREATE SET w.s = i ON MATCH SET w.s = w.s + i",
     [], "MATCH ()-[w:W]->() RETURN w.s AS s", [{"s": 6}]),
    # The node form, which read its node already, and a plain SET after the MERGE.
    ("MERGE (x:P {id: 1}) ON MATCH SET x.c = x.c + 1 RETURN x.c AS c",
     [{"c": 2}], "MATCH (a:P {id: 1}) RETURN a.c AS c", [{"c": 2}]),
    ("MERGE (a)-[r:L]->(b) SET r.n = r.n * 10 RETURN r.n AS n",
     [{"n": 50}], L_PROPS, [{"p": props("L", n=50, keep="x")}]),
]


@pytest.mark.parametrize("statement,returned,reading,stored", MERGE_CASES)
def test_merge_sets_read_the_merged_relationship(new_graph, plan, statement, returned, reading, stored):
    g = new_graph(MERGE_GRAPH)
    assert rows(g, AB + statement, **plan) == returned
    assert rows(g, reading) == stored
    assert rows(g, "MATCH (n) RETURN count(n) AS n") == [{"n": 2}]


COUNTING = ("MATCH (p:P {id: 1}), (t:P {id: 2}) MERGE (p)-[w:WORKED_ON]->(t) "
            "ON CREATE SET w.sessions = 1 ON MATCH SET w.sessions = w.sessions + 1")
SESSIONS = "MATCH ()-[w:WORKED_ON]->() RETURN w.sessions AS s"


def test_the_counting_idiom_counts_each_run(new_graph, plan):
    g = new_graph(MERGE_GRAPH)
    for run in (1, 2, 3):
        g.cypher(COUNTING, **plan)
        assert rows(g, SESSIONS) == [{"s": run}]


# ---- CREATE reads what its earlier patterns made ------------------------------------------------

CREATE_GRAPH = "CREATE (:P {id: 1}), (:P {id: 2})"

CREATE_CASES = [
    ("CREATE (a)-[r:T {w: 1}]->(b), (b)-[q:T {w: r.w + 1}]->(a) RETURN q.w AS w",
     [{"w": 2}], "MATCH (:P {id: 2})-[q:T]->(:P {id: 1}) RETURN q.w AS w", [{"w": 2}]),
    # One pattern: its second relationship reads its first.
    ("CREATE (a)-[r:T {w: 1}]->(b)-[q:T {w: r.w + 1}]->(c:P {id: 3}) RETURN q.w AS w",
     [{"w": 2}], "MATCH (:P {id: 2})-[q:T]->(:P {id: 3}) RETURN q.w AS w", [{"w": 2}]),
    ("CREATE (a)-[r:T {w: 4}]->(b), (b)-[q:T {f: type(r), s: startNode(r).id, m: properties(r)}]->(a) "
     "RETURN q.f AS f, q.s AS s, q.m AS m",
     [{"f": "T", "s": 1, "m": props("T", w=4)}],
     "MATCH (:P {id: 2})-[q:T]->(:P {id: 1}) RETURN properties(q) AS p",
     [{"p": props("T", f="T", s=1, m=props("T", w=4))}]),
    # A node of a later pattern reads the relationship and a node made before it.
    ("CREATE (a)-[r:T {w: 4}]->(b), (x:Q {id: 9, v: r.w}), (:Q {id: 10, v: x.v + r.w})",
     [], "MATCH (x:Q) RETURN x.id AS id, x.v AS v ORDER BY id", [{"id": 9, "v": 4}, {"id": 10, "v": 8}]),
    ("FOREACH (i IN [1, 2] | CREATE (a)-[r:T {w: i}]->(b), (b)-[q:U {w: r.w + 10}]->(a))",
     [], "MATCH ()-[q:U]->() RETURN q.w AS w ORDER BY w", [{"w": 11}, {"w": 12}]),
    # A SET after the CREATE inside FOREACH reads the new relationship.
    ("FOREACH (i IN [5] | CREATE (a)-[r:T {w: i}]->(b) SET r.v = r.w + 1)",
     [], "MATCH ()-[r:T]->() RETURN properties(r) AS p", [{"p": props("T", w=5, v=6)}]),
    ("FOREACH (i IN [1, 2] | CREATE (a)-[r:T {w: i}]->(b) DELETE r CREATE (a)-[q:U]->(b) SET q.w = i)",
     [], "MATCH ()-[r]->() RETURN type(r) AS t, r.w AS w ORDER BY t, w", [{"t": "U", "w": 1}, {"t": "U", "w": 2}]),
    ("CREATE (a)-[r:T {w: 1}]->(b) SET r.v = r.w + 1 RETURN r.v AS v",
     [{"v": 2}], "MATCH ()-[r:T]->() RETURN properties(r) AS p", [{"p": props("T", w=1, v=2)}]),
]


@pytest.mark.parametrize("statement,returned,reading,stored", CREATE_CASES)
def test_create_patterns_read_what_earlier_patterns_made(new_graph, plan, statement, returned, reading, stored):
    g = new_graph(CREATE_GRAPH)
    assert rows(g, AB + statement, **plan) == returned
    assert rows(g, reading) == stored


# ---- no node is made up for a variable that holds null ------------------------------------------

OPTIONAL_GRAPH = "CREATE (a:A {id: 1}), (b:A {id: 2}), (c:B {id: 3}), (a)-[:R]->(c)"
NO_B = "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:B) "


def null_text(clause, variable):
    return (f"{clause} cannot use null for node '{variable}' (keep only the rows where it is bound: "
            f"WHERE {variable} IS NOT NULL)")


# (statement, the error's text)
REFUSED = [
    (NO_B + "CREATE (a)-[:X]->(b) RETURN a.id", null_text("CREATE", "b")),
    (NO_B + "CREATE (b)<-[:X]-(a)", null_text("CREATE", "b")),
    (NO_B + "CREATE (a)-[:X]->(b:B)", null_text("CREATE", "b")),
    (NO_B + "CREATE (b)", null_text("CREATE", "b")),
    (NO_B + "WITH a, b CREATE (:N {id: 7})-[:X]->(b)", null_text("CREATE", "b")),
    (NO_B + "FOREACH (i IN [1] | CREATE (a)-[:X]->(b))", null_text("CREATE", "b")),
    ("MATCH (a:A) WITH a, null AS b CREATE (a)-[:X]->(b)", null_text("CREATE", "b")),
    ("MATCH (a:A) UNWIND [null] AS b CREATE (a)-[:X]->(b)", null_text("CREATE", "b")),
    ("MATCH (a:A) WITH a, null AS b CREATE (a)-[:X]->(:N {id: 8})-[:X]->(b)", null_text("CREATE", "b")),
    ("MATCH (a:A) WITH a, 5 AS b CREATE (a)-[:X]->(b)", "Variable 'b' holds a value of type Int64, not a node"),
    ("MATCH (a:A) WITH a, {id: 3} AS b CREATE (a)-[:X]->(b)", "Variable 'b' holds a value of type Map, not a node"),
    (NO_B + "MERGE (a)-[:X]->(b)", null_text("MERGE", "b")),
    (NO_B + "MERGE (b)-[:X]->(a)", null_text("MERGE", "b")),
    ("MATCH (a:A) WITH a, null AS b MERGE (b:B {id: 3})", null_text("MERGE", "b")),
]


def graph_state(g):
    return (rows(g, "MATCH (n) RETURN labels(n) AS l, n.id AS id ORDER BY id"),
            rows(g, "MATCH (x)-[r]->(y) RETURN x.id AS x, type(r) AS t, y.id AS y ORDER BY x, t, y"))


@pytest.mark.parametrize("statement,text", REFUSED)
def test_a_pattern_over_a_null_variable_is_refused_with_nothing_written(new_graph, plan, statement, text):
    g = new_graph(OPTIONAL_GRAPH)
    before = graph_state(g)
    with pytest.raises(tovlex.CypherError) as failure:
        g.cypher(statement, **plan).to_list()
    assert text in str(failure.value)
    assert graph_state(g) == before
    assert before[0] == [{"l": ["A"], "id": 1}, {"l": ["A"], "id": 2}, {"l": ["B"], "id": 3}]


# (statement, rows, graph after: the relationships and the k of node 3)
KEPT = [
    # SET and REMOVE of a null variable do nothing, the rows that bound it are written.
    (NO_B + "SET b.k = a.id RETURN a.id AS a ORDER BY a", [{"a": 1}, {"a": 2}],
     [{"x": 1, "t": "R", "y": 3}], 1),
    (NO_B + "REMOVE b.k RETURN a.id AS a ORDER BY a", [{"a": 1}, {"a": 2}],
     [{"x": 1, "t": "R", "y": 3}], None),
    # The rows where it is bound create the relationship.
    (NO_B + "WITH a, b WHERE b IS NOT NULL CREATE (a)-[:X]->(b) RETURN a.id AS a", [{"a": 1}],
     [{"x": 1, "t": "R", "y": 3}, {"x": 1, "t": "X", "y": 3}], None),
    # A pattern naming no variable of the row makes its own node.
    (NO_B + "CREATE (a)-[:X]->(:N {id: 9}) RETURN a.id AS a ORDER BY a", [{"a": 1}, {"a": 2}],
     [{"x": 1, "t": "R", "y": 3}, {"x": 1, "t": "X", "y": 9}, {"x": 2, "t": "X", "y": 9}], None),
]


@pytest.mark.parametrize("statement,returned,relationships,k", KEPT)
def test_writes_beside_a_null_variable_keep_their_meaning(new_graph, plan, statement, returned, relationships, k):
    g = new_graph(OPTIONAL_GRAPH)
    assert rows(g, statement, **plan) == returned
    assert graph_state(g)[1] == relationships
    assert rows(g, "MATCH (c:B) RETURN c.k AS k") == [{"k": k}]


# ---- a field of a value, however it is bound ------------------------------------------------------

TRIP_GRAPH = ("CREATE (:Trip {id: 1, dep: datetime('2020-01-01T10:00:00Z'), day: date('2021-05-06'), "
              "n: 5, tags: ['a'], m: {k: 1}, txt: '2024-02-29'})")

# (expression, field, the field's value)
FIELDS = [
    ("5", "year", None),
    ("5.5", "x", None),
    ("true", "x", None),
    ("[1, 2]", "x", None),
    ("datetime('2020-01-01T10:00:00Z')", "minute", 0),
    ("datetime('2020-01-01T10:00:00Z')", "year", 2020),
    ("datetime('2020-01-01T10:00:00Z')", "minutes", None),
    ("date('2020-03-04')", "year", 2020),
    ("date('2020-03-04')", "month", 3),
    ("date('2020-03-04')", "day", 4),
    ("date('2020-03-04')", "dayOfWeek", 3),
    ("date('2020-03-04')", "dayOfYear", 64),
    ("date('2020-03-04')", "hour", 0),
    ("date('2020-03-04')", "minutes", None),
    ("{a: 1}", "a", 1),
    ("{a: 1}", "b", None),
    ("'abc'", "x", None),
    ("'2024-02-29'", "year", 2024),
    ("'2024-02-29'", "dayOfYear", None),
    ("'{k: 7}'", "k", 7),
    ("duration({days: 2})", "days", 2),
    ("duration({days: 2})", "hours", 0),
    ("point(1.0, 2.0)", "y", 1.0),
    ("point(1.0, 2.0)", "x", 2.0),
    ("point(1.0, 2.0)", "z", None),
    ("t.dep", "year", 2020),
    ("t.dep", "hour", 10),
    ("t.day", "year", 2021),
    ("t.day", "month", 5),
    ("t.n", "year", None),
    ("t.tags", "year", None),
    ("t.m", "k", 1),
    ("t.txt", "month", 2),
    ("t", "id", 1),
]


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def trip_graph(request, tmp_path_factory):
    """The trip graph, one per storage, shared by the reads below."""
    if request.param == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path_factory.mktemp("trips") / "g"))
    else:
        g = tovlex.KnowledgeGraph(storage=request.param)
    g.cypher(TRIP_GRAPH)
    return g


@pytest.mark.parametrize("expression,field,value", FIELDS)
def test_a_field_reads_alike_however_the_value_is_bound(trip_graph, plan, expression, field, value):
    g = trip_graph
    m = "MATCH (t:Trip) "
    answers = {
        "computed": rows(g, f"{m}RETURN ({expression}).{field} AS v", **plan),
        "with": rows(g, f"{m}WITH {expression} AS d RETURN d.{field} AS v", **plan),
        "with beside": rows(g, f"{m}WITH t, {expression} AS d RETURN d.{field} AS v", **plan),
        "unwind": rows(g, f"{m}UNWIND [{expression}] AS d RETURN d.{field} AS v", **plan),
        "collected": rows(g, f"{m}WITH collect({expression}) AS ds UNWIND ds AS d RETURN d.{field} AS v", **plan),
        "ordered": rows(g, f"{m}WITH {expression} AS d RETURN d.{field} AS v ORDER BY d.{field}", **plan),
    }
    expected = [{"v": value}]
    assert answers == {k: expected for k in answers}
    assert rows(g, f"{m}WITH {expression} AS d WHERE d.{field} IS NULL RETURN count(*) AS c", **plan) == \
        [{"c": 1 if value is None else 0}]
    assert rows(g, f"{m}WITH {expression} AS d RETURN d.{field} AS v, count(*) AS c", **plan) == \
        [{"v": value, "c": 1}]


@pytest.mark.parametrize("statement,reading,stored", [
    ("MATCH (t:Trip) WITH t, t.dep AS d SET t.y = d.year, t.h = d.hour",
     "MATCH (t:Trip) RETURN t.y AS y, t.h AS h", [{"y": 2020, "h": 10}]),
    ("MATCH (t:Trip) WITH t, t.day AS d SET t.y = d.year", "MATCH (t:Trip) RETURN t.y AS y", [{"y": 2021}]),
    ("MATCH (t:Trip) WITH t.dep AS d, t.day AS e CREATE (:Y {id: 1, y: d.year, m: e.month, n: d.month + 1})",
     "MATCH (y:Y) RETURN y.y AS y, y.m AS m, y.n AS n", [{"y": 2020, "m": 5, "n": 2}]),
    ("WITH 5 AS t MERGE (y:Y {id: 2}) ON CREATE SET y.v = t.year, y.w = t + 1",
     "MATCH (y:Y) RETURN y.v AS v, y.w AS w", [{"v": None, "w": 6}]),
])
def test_writes_store_the_fields_of_bound_values(new_graph, plan, statement, reading, stored):
    g = new_graph(TRIP_GRAPH)
    g.cypher(statement, **plan)
    assert rows(g, reading) == stored


def test_a_timestamp_is_still_returned_whole(new_graph, plan):
    g = new_graph(TRIP_GRAPH)
    (row,) = rows(g, "MATCH (t:Trip) WITH t.dep AS d RETURN d", **plan)
    assert isinstance(row["d"], datetime.datetime) and row["d"].hour == 10


# ---- through the command line and the MCP server ------------------------------------------------

def saved(tmp_path, statement):
    g = tovlex.KnowledgeGraph()
    g.cypher(statement)
    path = tmp_path / "g.tvx"
    g.save(str(path))
    return path


def tovlex_write(path, statement):
    return subprocess.run([installed_console_script("tovlex"), "write", str(path), statement, "--save"],
                          capture_output=True, text=True, timeout=120)


def test_tovlex_write_counts_and_refuses(tmp_path):
    path = saved(tmp_path, MERGE_GRAPH)
    for _ in range(3):
        run = tovlex_write(path, COUNTING)
        assert run.returncode == 0, run.stderr
    assert rows(tovlex.load(str(path)), SESSIONS) == [{"s": 3}]

    path = saved(tmp_path, OPTIONAL_GRAPH)
    before = graph_state(tovlex.load(str(path)))
    run = tovlex_write(path, NO_B + "CREATE (a)-[:X]->(b)")
    assert run.returncode != 0
    assert null_text("CREATE", "b") in run.stderr + run.stdout
    assert graph_state(tovlex.load(str(path))) == before


def test_mcp_cypher_query_counts_and_refuses(tmp_path):
    path = saved(tmp_path, MERGE_GRAPH)
    g = tovlex.KnowledgeGraph()
    g.cypher(OPTIONAL_GRAPH)
    other = tmp_path / "o.tvx"
    g.save(str(other))
    answers = call_tools(tmp_path, ["--graph", str(path), "--writable"], [
        ("cypher_query", {"query": COUNTING}),
        ("cypher_query", {"query": COUNTING}),
        ("cypher_query", {"query": COUNTING}),
        ("cypher_query", {"query": SESSIONS}),
    ])
    assert not any(failed for _, failed in answers), answers
    assert answers[3][0].startswith("1 row(s):\ns\n3\n"), answers[3][0]

    answers = call_tools(tmp_path, ["--graph", str(other), "--writable"], [
        ("cypher_query", {"query": NO_B + "CREATE (a)-[:X]->(b) RETURN a.id"}),
        ("cypher_query", {"query": "MATCH (n) RETURN count(n) AS n"}),
        ("cypher_query", {"query": "MATCH ()-[r:X]->() RETURN count(r) AS n"}),
    ])
    assert answers[0][1] and null_text("CREATE", "b") in answers[0][0], answers[0]
    assert answers[1] == ("1 row(s):\nn\n3\n", False) or answers[1][0].startswith("1 row(s):\nn\n3\n"), answers[1]
    assert answers[2][0].startswith("1 row(s):\nn\n0\n"), answers[2]
