"""A CREATE path is written in path order, and each of its elements reads what the path wrote
before it: a node reads the relationship that leads to it (its type and properties) and every
element before that. A read of an element not yet written is refused naming it, as a pattern
that reads a later pattern of the clause is; nothing is stored then, and never a silent null.

Every case runs on memory, mapped and disk graphs, under the default plan, parallel=True and
disable_optimizer=True; one of each kind also through `tovlex write --save` and the MCP
server's `cypher_query`.
"""
import subprocess

import pytest

import tovlex
from console_scripts import installed_console_script
from mcp_calls import call_tools
from storage_plans import PLANS, new_graph, plan, storage  # noqa: F401 (fixtures)

STORED = "MATCH (n:Q) RETURN n.id AS id, n.v AS v ORDER BY id"

# (statement, its rows, what the graph then holds)
READS = [
    pytest.param("CREATE (x:Q {id: 7, v: 3})-[r:T {w: x.v}]->(y:Q {id: 8, v: r.w + 1}) RETURN y.v AS v",
                 [{"v": 4}], [{"id": 7, "v": 3}, {"id": 8, "v": 4}], id="node-reads-relationship"),
    pytest.param("CREATE (x:Q {id: 1})<-[r:T {w: 5}]-(y:Q {id: 2, v: r.w}) RETURN y.v AS v",
                 [{"v": 5}], [{"id": 1, "v": None}, {"id": 2, "v": 5}], id="incoming"),
    pytest.param("CREATE (x:Q {id: 17})-[r:T {w: 2}]->(y:Q {id: 18, v: type(r)}) RETURN y.v AS v",
                 [{"v": "T"}], [{"id": 17, "v": None}, {"id": 18, "v": "T"}], id="type"),
    # properties(r) holds the type beside the stored properties, as it does for a stored one.
    pytest.param("CREATE (x:Q {id: 1})-[r:T {w: 2, u: 3}]->(y:Q {id: 2, v: keys(properties(r))}) "
                 "RETURN y.v AS v", [{"v": ["type", "u", "w"]}],
                 [{"id": 1, "v": None}, {"id": 2, "v": ["type", "u", "w"]}], id="properties"),
    pytest.param("CREATE (a:Q {id: 1})-[r:T {w: 2}]->(b:Q {id: 2, v: r.w})-[s:T {w: r.w * 10}]->"
                 "(c:Q {id: 3, v: s.w + r.w + b.v}) RETURN c.v AS v", [{"v": 24}],
                 [{"id": 1, "v": None}, {"id": 2, "v": 2}, {"id": 3, "v": 24}], id="two-hops"),
    pytest.param("UNWIND [1, 2] AS i CREATE (x:Q {id: i})-[r:T {w: i * 10}]->(y:Q {id: 100 + i, v: r.w}) "
                 "RETURN y.v AS v ORDER BY v", [{"v": 10}, {"v": 20}],
                 [{"id": 1, "v": None}, {"id": 2, "v": None}, {"id": 101, "v": 10}, {"id": 102, "v": 20}],
                 id="per-row"),
    pytest.param("CREATE (x:Q {id: 1, v: 6}) WITH x CREATE (x)-[r:T {w: x.v}]->(y:Q {id: 2, v: r.w}) "
                 "RETURN y.v AS v", [{"v": 6}], [{"id": 1, "v": 6}, {"id": 2, "v": 6}], id="bound-start"),
]


@pytest.mark.parametrize("statement, rows, stored", READS)
def test_a_create_path_reads_its_earlier_elements(new_graph, plan, statement, rows, stored):
    g = new_graph()
    assert g.cypher(statement, **plan).to_list() == rows
    assert g.cypher(STORED).to_list() == stored


def test_the_relationship_a_node_read_is_stored_with_what_the_node_read(new_graph, plan):
    g = new_graph()
    g.cypher("CREATE (x:Q {id: 1})-[r:T {w: 4}]->(y:Q {id: 2, v: r.w})", **plan)
    assert g.cypher("MATCH (:Q {id: 1})-[r:T]->(y:Q) RETURN r.w AS w, y.v AS v, type(r) AS t").to_list() == [
        {"w": 4, "v": 4, "t": "T"}]


# (statement, the text the refusal holds)
REFUSED = [
    pytest.param("CREATE (x:Q {id: 27, v: y.v})-[:T]->(y:Q {id: 28, v: 5})", "Undefined variable 'y'",
                 id="node-reads-later-node"),
    pytest.param("CREATE (x:Q {id: 1})-[r:T {w: y.v}]->(y:Q {id: 2, v: 5})", "Undefined variable 'y'",
                 id="relationship-reads-its-end"),
    pytest.param("CREATE (x:Q {id: 1})-[r:T {w: s.w}]->(y:Q {id: 2})-[s:T {w: 1}]->(z:Q {id: 3})",
                 "Undefined variable 's'", id="relationship-reads-later-relationship"),
    pytest.param("CREATE (x:Q {id: 1, v: r.w})-[r:T {w: 1}]->(y:Q {id: 2})", "Undefined variable 'r'",
                 id="node-reads-later-relationship"),
    pytest.param("CREATE (x:Q {id: 1, v: x.id})", "Undefined variable 'x'", id="node-reads-itself"),
    pytest.param("CREATE (a:Q {id: 1, v: b.v}), (b:Q {id: 2, v: 5})", "Undefined variable 'b'",
                 id="comma-form"),
    pytest.param("CREATE (x:Q {id: 1})-[r:T]->(y:Q {id: 2, v: id(r)})", "relationship 'r'",
                 id="identity-before-stored"),
    pytest.param("CREATE (x:Q {id: 1})-[r:T]->(y:Q {id: 2, v: endNode(r).id})", "relationship 'r'",
                 id="end-before-stored"),
    # A pattern inside COUNT { } or EXISTS { } that names the relationship matches it by
    # identity, which it has not got yet.
    pytest.param("CREATE (x:Q {id: 1})-[r:T]->(y:Q {id: 2, v: COUNT { MATCH ()-[r]->() }})",
                 "relationship 'r'", id="count-pattern-before-stored"),
    pytest.param("CREATE (x:Q {id: 1})-[r:T]->(y:Q {id: 2, v: EXISTS { MATCH (a)-[r]->(b) }})",
                 "relationship 'r'", id="exists-pattern-before-stored"),
    pytest.param("CREATE (x:Q {id: 1})-[r:T]->(y:Q {id: 2, v: COUNT { MATCH (a {v: id(r)}) }})",
                 "relationship 'r'", id="pattern-property-before-stored"),
]


@pytest.mark.parametrize("statement, message", REFUSED)
def test_a_create_path_refuses_a_read_of_what_it_has_not_written(new_graph, plan, statement, message):
    g = new_graph()
    with pytest.raises(tovlex.SchemaError, match=message.replace("(", r"\(").replace(")", r"\)")):
        g.cypher(statement, **plan)
    assert g.cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 0}]


def empty_saved_graph(tmp_path):
    path = tmp_path / "g.tvx"
    tovlex.KnowledgeGraph().save(str(path))
    return path


def test_tovlex_write_saves_what_a_create_path_read_and_refuses_a_later_read(tmp_path):
    path = empty_saved_graph(tmp_path)
    tovlex_command = installed_console_script("tovlex")
    saved = subprocess.run([tovlex_command, "write", str(path), READS[0].values[0], "--save"],
                           capture_output=True, text=True, timeout=120)
    assert saved.returncode == 0, saved.stderr
    refused = subprocess.run([tovlex_command, "write", str(path), REFUSED[0].values[0], "--save"],
                             capture_output=True, text=True, timeout=120)
    assert refused.returncode != 0
    assert "Undefined variable 'y'" in refused.stdout + refused.stderr
    assert tovlex.load(str(path)).cypher(STORED).to_list() == [{"id": 7, "v": 3}, {"id": 8, "v": 4}]


def test_the_mcp_cypher_query_stores_what_a_create_path_read_and_refuses_a_later_read(tmp_path):
    path = empty_saved_graph(tmp_path)
    answers = call_tools(tmp_path, ["--graph", str(path), "--writable"], [
        ("cypher_query", {"query": READS[0].values[0]}),
        ("cypher_query", {"query": REFUSED[0].values[0]}),
        ("cypher_query", {"query": STORED}),
    ])
    assert answers[0][1] is False and answers[2][1] is False, answers
    assert "Undefined variable 'y'" in answers[1][0], answers
    assert answers[2][0].startswith("2 row(s):\nid\tv\n7\t3\n8\t4\n"), answers[2][0]
