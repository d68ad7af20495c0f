"""A pattern property map that reads a variable bound by the same pattern ((a)-[:K]->(b {name:
a.name}), a relationship map reading a node, a variable-length part) filters exactly as the
equivalent WHERE, in MATCH, OPTIONAL MATCH, EXISTS and COUNT, on every storage, with the plain plan and in
parallel, through the command line and the MCP server; maps reading earlier clauses or earlier
comma-separated patterns keep answering as before."""
import subprocess
import sys

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex
from exact_rows import exact_rows, graphs_on_every_storage


def build(g):
    g.cypher("UNWIND range(1, 4) AS i CREATE (:P {id: i, name: 'n' + toString(i % 2), v: i})")
    g.cypher("MATCH (x:P), (y:P) WHERE x.id < y.id CREATE (x)-[:K {w: x.id % 2, v: y.id}]->(y)")
    return g


people = graphs_on_every_storage(build, name="people")

# (the map form, the same question asked with WHERE)
PAIRS = [
    ("MATCH (a:P)-[:K]->(b:P {name: a.name}) RETURN a.id AS i, b.id AS j",
     "MATCH (a:P)-[:K]->(b:P) WHERE b.name = a.name RETURN a.id AS i, b.id AS j"),
    ("MATCH (a:P)-[:K]->(b:P {name: a.name}) RETURN count(*) AS c",
     "MATCH (a:P)-[:K]->(b:P) WHERE b.name = a.name RETURN count(*) AS c"),
    ("MATCH (b:P {name: a.name})<-[:K]-(a:P) RETURN a.id AS i, b.id AS j",
     "MATCH (b:P)<-[:K]-(a:P) WHERE b.name = a.name RETURN a.id AS i, b.id AS j"),
    ("MATCH (a:P)-[:K]->(:P {name: a.name}) RETURN a.id AS i",
     "MATCH (a:P)-[:K]->(b:P) WHERE b.name = a.name RETURN a.id AS i"),
    ("MATCH (a:P)-[:K]->(b:P {name: a.name, v: a.v + 2}) RETURN a.id AS i, b.id AS j",
     "MATCH (a:P)-[:K]->(b:P) WHERE b.name = a.name AND b.v = a.v + 2 RETURN a.id AS i, b.id AS j"),
    ("MATCH (a:P)-[r:K {v: a.v + 1}]->(b) RETURN a.id AS i, b.id AS j",
     "MATCH (a:P)-[r:K]->(b) WHERE r.v = a.v + 1 RETURN a.id AS i, b.id AS j"),
    ("MATCH (a:P)-[:K {v: b.v}]->(b:P {name: 'n0'}) RETURN a.id AS i, b.id AS j",
     "MATCH (a:P)-[r:K]->(b:P {name: 'n0'}) WHERE r.v = b.v RETURN a.id AS i, b.id AS j"),
    ("MATCH (a:P)-[:K*1..2]->(b:P {name: a.name}) RETURN a.id AS i, b.id AS j",
     "MATCH (a:P)-[:K*1..2]->(b:P) WHERE b.name = a.name RETURN a.id AS i, b.id AS j"),
    ("MATCH (a:P)-[r:K*1..2 {w: a.v % 2}]->(b) RETURN a.id AS i, b.id AS j, size(r) AS n",
     "MATCH (a:P)-[r:K*1..2]->(b) WHERE all(x IN r WHERE x.w = a.v % 2) "
     "RETURN a.id AS i, b.id AS j, size(r) AS n"),
    ("MATCH (a:P)-[:K*1..2 {w: 1}]->(b {v: a.v + 2}) RETURN a.id AS i, b.id AS j",
     "MATCH (a:P)-[r:K*1..2]->(b) WHERE all(x IN r WHERE x.w = 1) AND b.v = a.v + 2 "
     "RETURN a.id AS i, b.id AS j"),
    ("MATCH p = (a:P)-[:K]->(b:P {name: a.name}) RETURN a.id AS i, length(p) AS l",
     "MATCH p = (a:P)-[:K]->(b:P) WHERE b.name = a.name RETURN a.id AS i, length(p) AS l"),
    ("MATCH (a:P)-[:K]->(b:P {name: a.name}) WHERE a.id > 1 RETURN a.id AS i, b.id AS j",
     "MATCH (a:P)-[:K]->(b:P) WHERE b.name = a.name AND a.id > 1 RETURN a.id AS i, b.id AS j"),
    ("MATCH (a:P)-[:K]->(b:P {name: a.name}) RETURN DISTINCT a.name AS n",
     "MATCH (a:P)-[:K]->(b:P) WHERE b.name = a.name RETURN DISTINCT a.name AS n"),
    ("MATCH (a:P)-[:K]->(b:P {name: a.name}) WITH a, count(b) AS c RETURN a.id AS i, c",
     "MATCH (a:P)-[:K]->(b:P) WHERE b.name = a.name WITH a, count(b) AS c RETURN a.id AS i, c"),
    ("OPTIONAL MATCH (a:P)-[:K]->(b:P {name: a.name}) RETURN a.id AS i, b.id AS j",
     "OPTIONAL MATCH (a:P)-[:K]->(b:P) WHERE b.name = a.name RETURN a.id AS i, b.id AS j"),
    ("MATCH (s:P) OPTIONAL MATCH (c:P {id: s.id})-[:K]->(b:P {name: c.name}) "
     "RETURN s.id AS i, b.id AS j",
     "MATCH (s:P) OPTIONAL MATCH (c:P {id: s.id})-[:K]->(b:P) WHERE b.name = c.name "
     "RETURN s.id AS i, b.id AS j"),
    ("MATCH (s:P) WHERE EXISTS { MATCH (c:P)-[:K]->(b:P {name: c.name}) WHERE c = s } "
     "RETURN s.id AS i",
     "MATCH (s:P) WHERE EXISTS { MATCH (c:P)-[:K]->(b:P) WHERE c = s AND b.name = c.name } "
     "RETURN s.id AS i"),
    ("MATCH (a:P) CALL { WITH a MATCH (x:P)-[:K]->(y:P {name: x.name}) WHERE x = a "
     "RETURN count(*) AS c } RETURN a.id AS i, c",
     "MATCH (a:P) CALL { WITH a MATCH (x:P)-[:K]->(y:P) WHERE x = a AND y.name = x.name "
     "RETURN count(*) AS c } RETURN a.id AS i, c"),
    ("MATCH (a:P)-[:K]->(b:P {name: a.name}) RETURN a.id AS i UNION ALL "
     "MATCH (a:P)-[:K]->(b:P {v: a.v + 3}) RETURN a.id AS i",
     "MATCH (a:P)-[:K]->(b:P) WHERE b.name = a.name RETURN a.id AS i UNION ALL "
     "MATCH (a:P)-[:K]->(b:P) WHERE b.v = a.v + 3 RETURN a.id AS i"),
    ("RETURN COUNT { (a:P)-[:K]->(b:P {name: a.name}) } AS c",
     "RETURN COUNT { MATCH (a:P)-[:K]->(b:P) WHERE b.name = a.name } AS c"),
    ("MATCH (x:P) RETURN x.id AS i, COUNT { (x)-[:K]->(b:P {name: x.name}) } AS c",
     "MATCH (x:P) RETURN x.id AS i, COUNT { (x)-[:K]->(b:P) WHERE b.name = x.name } AS c"),
    ("MATCH (x:P) WHERE COUNT { (x)-[:K]->(:P)-[:K]->(c:P {name: x.name}) } > 0 "
     "RETURN x.id AS i",
     "MATCH (x:P) WHERE COUNT { (x)-[:K]->(:P)-[:K]->(c:P) WHERE c.name = x.name } > 0 "
     "RETURN x.id AS i"),
    ("MATCH (x:P) WITH x, COUNT { (y:P)-[r:K {v: y.v + 1}]->() } AS c RETURN x.id AS i, c",
     "MATCH (x:P) WITH x, COUNT { (y:P)-[r:K]->() WHERE r.v = y.v + 1 } AS c RETURN x.id AS i, c"),
    # maps reading what an earlier clause or pattern bound answer as before
    ("MATCH (a:P) MATCH (a)-[:K]->(b:P {name: a.name}) RETURN a.id AS i, b.id AS j",
     "MATCH (a:P) MATCH (a)-[:K]->(b:P) WHERE b.name = a.name RETURN a.id AS i, b.id AS j"),
    ("MATCH (a:P {id: 1}), (b:P {name: a.name}) RETURN b.id AS j",
     "MATCH (a:P {id: 1}), (b:P) WHERE b.name = a.name RETURN b.id AS j"),
    ("UNWIND [1, 2] AS k MATCH (a:P {id: k})-[:K]->(b:P {name: a.name}) RETURN k, b.id AS j",
     "UNWIND [1, 2] AS k MATCH (a:P {id: k})-[:K]->(b:P) WHERE b.name = a.name RETURN k, b.id AS j"),
]


@pytest.mark.parametrize("mapped, where", PAIRS)
def test_a_map_reading_the_pattern_filters_as_the_where(people, mapped, where):
    expected = exact_rows(people.cypher(where, disable_optimizer=True))
    assert expected, "the fixture must give the question rows"
    for options in ({}, {"disable_optimizer": True}, {"parallel": True}):
        assert exact_rows(people.cypher(mapped, **options)) == expected, options


def test_the_probe_answer():
    g = build(tovlex.KnowledgeGraph())
    rows = g.cypher("MATCH (a:P)-[:K]->(b:P {name: a.name}) RETURN a.id AS i, b.id AS j "
                    "ORDER BY i").to_list()
    assert rows == [{"i": 1, "j": 3}, {"i": 2, "j": 4}]
    # no internal name shows where the pattern left an element unnamed
    assert g.cypher("MATCH (a:P)-[:K]->(:P {name: a.name}) RETURN *").columns == ["a"]


def test_a_failing_map_value_fails_as_the_where_does():
    g = build(tovlex.KnowledgeGraph())
    for options in ({}, {"disable_optimizer": True}):
        with pytest.raises(tovlex.CypherError, match="Integer division by zero"):
            g.cypher("MATCH (a:P)-[:K]->(b:P {id: 10 / (a.id - 1)}) RETURN count(*) AS c",
                     **options)


def test_merge_reads_a_value_the_pattern_sets_as_written_there():
    g = build(tovlex.KnowledgeGraph())
    literal = "MERGE (a:P {id: 3, name: 'y'})-[:K]->(b:P {id: 4, name: 'y'})"
    read = "MERGE (a:P {id: 3, name: 'y'})-[:K]->(b:P {id: 4, name: a.name})"
    with pytest.raises(tovlex.CypherError) as plain:
        g.cypher(literal)
    with pytest.raises(tovlex.CypherError) as reading:
        g.cypher(read)
    assert str(reading.value) == str(plain.value)
    assert "cannot use null" not in str(reading.value)


QUERY = "MATCH (a:P)-[:K]->(b:P {name: a.name}) RETURN a.id AS i, b.id AS j ORDER BY i"


@pytest.fixture
def graph_file(tmp_path):
    path = tmp_path / "g.tvx"
    build(tovlex.KnowledgeGraph()).save(str(path))
    return path


def test_the_command_line_answers_the_map(graph_file):
    run = subprocess.run([sys.executable, "-m", "tovlex", "query", str(graph_file), QUERY],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[2:] == ["1 | 3", "2 | 4", "(2 rows)"]


def test_the_mcp_query_tool_answers_the_map(graph_file):
    params = StdioServerParameters(
        command=sys.executable,
        args=["-c", "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])", "--graph",
              str(graph_file)],
        cwd=str(graph_file.parent))

    async def ask():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await session.call_tool("cypher_query", {"query": QUERY})

    result = anyio.run(ask)
    assert not result.is_error, result.content[0].text
    text = result.content[0].text
    assert text.startswith("2 row(s):\ni\tj\n1\t3\n2\t4\n"), text
