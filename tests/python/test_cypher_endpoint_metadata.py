"""What a graph records of its relationship types (the node types at their two ends, the count of
each type, which labels are carried as secondary labels) lets the planner skip a label test,
count from the type counts or fuse a scan. None of it speaks for a node a hop reaches in no
step, nor for what the same statement wrote before the clause that would trust it.

The graph is an ordinary schema: every REPORTS_TO runs from an Employee to a Manager. Every case
runs on memory, mapped and disk graphs, under the default plan, parallel=True and
disable_optimizer=True; the delete through a hop of no step also through `tovlex write --save`
and the MCP server's `cypher_query`.
"""
import subprocess

import pytest

import tovlex
from console_scripts import installed_console_script
from mcp_calls import call_tools
from storage_plans import PLANS, new_graph, plan, storage  # noqa: F401 (fixtures)

BUILD = ("CREATE (e1:Employee {id: 1}), (m2:Manager {id: 2}), (e3:Employee {id: 3}), "
         "(e1)-[:REPORTS_TO]->(m2)")

IDS = "MATCH (n) RETURN n.id AS id ORDER BY id"


@pytest.fixture
def built_graph(new_graph):
    """built_graph() builds a fresh graph of the fixture's storage from BUILD."""
    return lambda: new_graph(BUILD)


# A hop that may take no step ends where it starts: that node is the far node only when it passes
# the far node's own label test.
ZERO_STEP_READS = [
    ("MATCH (e:Employee)-[:REPORTS_TO*0..2]->(m:Manager) RETURN e.id AS e, m.id AS m ORDER BY e, m",
     [{"e": 1, "m": 2}]),
    ("MATCH (e:Employee)-[r:REPORTS_TO*0..2]->(m:Manager) RETURN e.id AS e, size(r) AS n",
     [{"e": 1, "n": 1}]),
    ("MATCH (m:Manager)<-[:REPORTS_TO*0..1]-(e:Employee) RETURN m.id AS m, e.id AS e",
     [{"m": 2, "e": 1}]),
    ("MATCH (x:Employee) OPTIONAL MATCH (x)-[:REPORTS_TO*0..1]->(y:Manager) "
     "RETURN x.id AS x, y.id AS y ORDER BY x", [{"x": 1, "y": 2}, {"x": 3, "y": None}]),
    ("MATCH p = (x:Employee)-[:REPORTS_TO*0..1]->(y:Manager) RETURN x.id AS x, length(p) AS n",
     [{"x": 1, "n": 1}]),
    ("MATCH (e:Employee)-[:REPORTS_TO*0..2]->(m:Manager) RETURN count(*) AS c", [{"c": 1}]),
    ("MATCH (e:Employee)-[:REPORTS_TO*0..2]->(m:Manager) RETURN DISTINCT m.id AS m", [{"m": 2}]),
]


@pytest.mark.parametrize("query, rows", ZERO_STEP_READS)
def test_a_hop_of_no_step_keeps_the_far_label_test(built_graph, plan, query, rows):
    assert built_graph().cypher(query, **plan).to_list() == rows


# (write through a hop that may take no step, what the graph then answers, its rows)
ZERO_STEP_WRITES = [
    ("MATCH (e:Employee {id: 3})-[:REPORTS_TO*0..1]->(m:Manager) DETACH DELETE m", IDS,
     [{"id": 1}, {"id": 2}, {"id": 3}]),
    ("MATCH (e:Employee {id: 3})-[:REPORTS_TO*0..1]->(m:Manager) DELETE m", IDS,
     [{"id": 1}, {"id": 2}, {"id": 3}]),
    ("MATCH (x:Employee)-[:REPORTS_TO*0..1]->(y:Manager) SET y:Boss",
     "MATCH (b:Boss) RETURN b.id AS id ORDER BY id", [{"id": 2}]),
    ("MATCH (x:Employee)-[:REPORTS_TO*0..1]->(y:Manager) SET y.seen = true",
     "MATCH (n) WHERE n.seen RETURN n.id AS id ORDER BY id", [{"id": 2}]),
    ("MATCH (x:Employee)-[:REPORTS_TO*0..1]->(y:Manager) SET y.seen = 1 REMOVE y.seen SET y.left = true",
     "MATCH (n) WHERE n.left RETURN n.id AS id ORDER BY id", [{"id": 2}]),
]


@pytest.mark.parametrize("write, check, rows", ZERO_STEP_WRITES)
def test_a_write_through_a_hop_of_no_step_reaches_only_nodes_of_the_far_label(built_graph, plan, write,
                                                                              check, rows):
    g = built_graph()
    g.cypher(write, **plan)
    assert g.cypher(check).to_list() == rows


# A clause after a write of the same statement reads the graph as that write left it: the
# recorded endpoint types, type counts and secondary labels of the planning time no longer hold.
AFTER_A_WRITE = [
    # A relationship to an Employee created before the hop.
    ("MATCH (a:Employee {id: 3}), (b:Employee {id: 1}) CREATE (a)-[:REPORTS_TO]->(b) "
     "WITH a MATCH (a)-[:REPORTS_TO]->(m:Manager) RETURN m.id AS m", []),
    ("CREATE (a:Employee {id: 9})-[:REPORTS_TO]->(:Employee {id: 10}) "
     "WITH a MATCH (a)-[:REPORTS_TO*1..2]->(m:Manager) RETURN m.id AS m", []),
    ("MATCH (a:Employee {id: 3}), (b:Employee {id: 1}) MERGE (a)-[:REPORTS_TO]->(b) "
     "WITH a MATCH (a)-[:REPORTS_TO]->(m:Manager) RETURN m.id AS m", []),
    # A count a body would take from the type counts.
    ("MATCH (a:Employee {id: 3}), (b:Employee {id: 1}) CREATE (a)-[:REPORTS_TO]->(b) "
     "WITH count(*) AS k CALL { MATCH (:Employee)-[:REPORTS_TO]->(:Manager) RETURN count(*) AS c } "
     "RETURN c", [{"c": 1}]),
    # A label set before a count a body would take from the type index.
    ("MATCH (n:Employee {id: 3}) SET n:Manager WITH count(*) AS k "
     "CALL { MATCH (m:Manager) RETURN count(m) AS c } RETURN c", [{"c": 2}]),
    ("MATCH (n:Employee {id: 3}) SET n:Manager RETURN 0 AS c "
     "UNION ALL MATCH (m:Manager) RETURN count(m) AS c", [{"c": 0}, {"c": 2}]),
    ("CREATE (:Employee:Manager {id: 4}) RETURN 0 AS c "
     "UNION ALL MATCH (m:Manager) RETURN count(m) AS c", [{"c": 0}, {"c": 2}]),
]


@pytest.mark.parametrize("query, rows", AFTER_A_WRITE)
def test_a_clause_after_a_write_does_not_trust_what_was_recorded_before_it(built_graph, plan, query, rows):
    assert built_graph().cypher(query, **plan).to_list() == rows


# The spatial join scans the type indexes alone: a point created, or a label set, earlier in the
# statement is read as the plain plan reads it. Points: 1 inside zone 1, 2 outside every zone.
SPATIAL_BUILD = ("CREATE (:S {id: 1, lat: 0.5, lon: 0.5}), (:S {id: 2, lat: 9.0, lon: 9.0}), "
                 "(:D {id: 10, wkt: 'POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'}), (:Q {id: 3, lat: 1.5, lon: 1.5})")
JOIN = "MATCH (d:D), (s:S) WHERE contains(d, s) RETURN d.id AS d, s.id AS s"
SPATIAL_AFTER_A_WRITE = [
    "CREATE (:S {id: 4, lat: 1.0, lon: 1.0}) WITH count(*) AS k " + JOIN,
    "MATCH (q:Q) SET q:S WITH count(*) AS k " + JOIN,
    "CREATE (:S {id: 4, lat: 1.0, lon: 1.0}) RETURN 0 AS d, 0 AS s UNION ALL " + JOIN,
    "MATCH (q:Q) SET q:S RETURN 0 AS d, 0 AS s UNION ALL " + JOIN,
    "CREATE (:S {id: 4, lat: 1.0, lon: 1.0}) WITH count(*) AS k CALL { " + JOIN + " } RETURN d, s",
    "MATCH (s:S {id: 2}) SET s.lat = 1.0, s.lon = 1.0 WITH count(*) AS k " + JOIN,
]


@pytest.mark.parametrize("query", SPATIAL_AFTER_A_WRITE)
def test_a_spatial_join_after_a_write_reads_what_the_write_left(new_graph, plan, query):
    def spatial_graph():
        g = new_graph(SPATIAL_BUILD)
        g.set_spatial("S", location=("lat", "lon"))
        g.set_spatial("Q", location=("lat", "lon"))
        g.set_spatial("D", geometry="wkt")
        return g

    def pairs(rows):
        return sorted((r["d"], r["s"]) for r in rows)

    plain = pairs(spatial_graph().cypher(query, disable_optimizer=True).to_list())
    assert pairs(spatial_graph().cypher(query, **plan).to_list()) == plain
    assert (10, 1) in plain
    # The join alone, with no write before it, is fused on this graph.
    steps = [r["operation"] for r in spatial_graph().cypher("EXPLAIN " + JOIN).to_list()]
    assert any(op.startswith("SpatialJoin") for op in steps), steps


def test_a_transaction_reads_the_relationships_its_earlier_statements_created(built_graph):
    g = built_graph()
    with g.begin() as tx:
        tx.cypher("MATCH (a:Employee {id: 3}), (b:Employee {id: 1}) CREATE (a)-[:REPORTS_TO]->(b)")
        assert tx.cypher("MATCH (a:Employee {id: 3})-[:REPORTS_TO]->(m:Manager) RETURN m.id AS m").to_list() == []
        assert tx.cypher("MATCH (:Employee)-[:REPORTS_TO]->(:Manager) RETURN count(*) AS c").to_list() == [{"c": 1}]
        tx.cypher("MATCH (n:Employee {id: 3}) SET n:Manager")
        assert tx.cypher("MATCH (m:Manager) RETURN count(m) AS c").to_list() == [{"c": 2}]


DELETE_THROUGH_NO_STEP = "MATCH (e:Employee {id: 3})-[:REPORTS_TO*0..1]->(m:Manager) DETACH DELETE m"


def saved_graph(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher(BUILD)
    path = tmp_path / "g.tvx"
    g.save(str(path))
    return path


def test_tovlex_write_deletes_no_node_of_another_label_through_a_hop_of_no_step(tmp_path):
    path = saved_graph(tmp_path)
    run = subprocess.run([installed_console_script("tovlex"), "write", str(path), DELETE_THROUGH_NO_STEP,
                          "--save"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert tovlex.load(str(path)).cypher(IDS).to_list() == [{"id": 1}, {"id": 2}, {"id": 3}]


def test_the_mcp_cypher_query_deletes_no_node_of_another_label_through_a_hop_of_no_step(tmp_path):
    path = saved_graph(tmp_path)
    answers = call_tools(tmp_path, ["--graph", str(path), "--writable"], [
        ("cypher_query", {"query": DELETE_THROUGH_NO_STEP}),
        ("cypher_query", {"query": "MATCH (n) RETURN count(n) AS c"}),
    ])
    assert not any(failed for _, failed in answers), answers
    assert answers[1][0].startswith("1 row(s):\nc\n3\n"), answers[1][0]


# A plan that runs again after its own writes: a LOAD CSV statement runs the clauses after it once
# per batch of 1,000 rows, so the batches after the first read what the earlier ones wrote. Row 1
# moves Employee 3 to Employee 4 (a REPORTS_TO that no longer ends at a Manager); the last row,
# in the second batch, moves Employee 3 to Manager 2. In between, a thousand rows that match
# nothing. MOVED: the manager link of the row (none, it ends at an Employee) is replaced.
MOVES = "emp,to\n3,4\n" + "999,2\n" * 1000 + "3,2\n"
REPORTS = "MATCH (a)-[:REPORTS_TO]->(b) RETURN a.id AS a, b.id AS b ORDER BY a, b"
MOVED = [{"a": 1, "b": 2}, {"a": 3, "b": 2}, {"a": 3, "b": 4}]
BATCHED_WRITES = [
    ("OPTIONAL MATCH (a)-[old:REPORTS_TO]->(:Manager) DELETE old", REPORTS, MOVED),
    ("OPTIONAL MATCH (a)-[:REPORTS_TO]->(m:Manager) SET m.reports = coalesce(m.reports, 0) + 1",
     "MATCH (n) WHERE n.reports IS NOT NULL RETURN n.id AS id, n.reports AS reports", []),
    ("OPTIONAL MATCH (a)-[:REPORTS_TO*1..2]->(m:Manager) SET m:Boss",
     "MATCH (b:Boss) RETURN b.id AS id", []),
    ("OPTIONAL MATCH (m:Manager)<-[:REPORTS_TO]-(a) DETACH DELETE m", IDS,
     [{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}]),
]


def moves_statement(csv, read_and_write, link="CREATE"):
    return (f"LOAD CSV WITH HEADERS FROM 'file://{csv}' AS row "
            "MATCH (a:Employee {id: toInteger(row.emp)}) " + read_and_write +
            f" WITH a, row MATCH (b {{id: toInteger(row.to)}}) {link} (a)-[:REPORTS_TO]->(b)")


@pytest.mark.parametrize("link", ["CREATE", "MERGE"])
@pytest.mark.parametrize("read_and_write, check, rows", BATCHED_WRITES)
def test_a_later_batch_does_not_trust_what_an_earlier_batch_changed(new_graph, plan, tmp_path,
                                                                     read_and_write, check, rows, link):
    csv = tmp_path / "moves.csv"
    csv.write_text(MOVES)
    g = new_graph(BUILD + ", (e4:Employee {id: 4})")
    g.cypher(moves_statement(csv, read_and_write, link), **plan)
    assert g.cypher(check).to_list() == rows


def test_a_later_batch_reads_a_relationship_of_a_type_named_by_a_parameter(new_graph, plan, tmp_path):
    csv = tmp_path / "moves.csv"
    csv.write_text(MOVES)
    g = new_graph(BUILD + ", (e4:Employee {id: 4})")
    g.cypher(f"LOAD CSV WITH HEADERS FROM 'file://{csv}' AS row "
             "MATCH (a:Employee {id: toInteger(row.emp)}) "
             "OPTIONAL MATCH (a)-[old:REPORTS_TO]->(:Manager) DELETE old "
             "WITH a, row MATCH (b {id: toInteger(row.to)}) CREATE (a)-[:$t]->(b)",
             params={"t": "REPORTS_TO"}, **plan)
    assert g.cypher(REPORTS).to_list() == MOVED


def test_tovlex_write_saves_every_batch_of_a_load_csv_that_moves_a_relationship(tmp_path):
    csv = tmp_path / "moves.csv"
    csv.write_text(MOVES)
    g = tovlex.KnowledgeGraph()
    g.cypher(BUILD + ", (e4:Employee {id: 4})")
    path = tmp_path / "org.tvx"
    g.save(str(path))
    statement = moves_statement(csv, BATCHED_WRITES[0][0])
    run = subprocess.run([installed_console_script("tovlex"), "write", str(path), statement, "--save"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert tovlex.load(str(path)).cypher(REPORTS).to_list() == MOVED
