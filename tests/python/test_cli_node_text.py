"""A node printed by the command line shows its own id, never its place in the graph: the first
node created is at place 0 whatever its id, so printing the place read as another node's id."""
import json
import subprocess
import sys

import pytest

import tovlex


@pytest.fixture
def graph(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, name: 'first'}), (:P {id: 0, name: 'second'}), (:S {id: 's-1'})")
    g.save(str(tmp_path / "g.tvx"))
    return tmp_path


QUERY = "MATCH (p:P {id: 1}) MATCH (s:S) RETURN p, [s] AS l, {k: p} AS m"


def run(args, cwd, stdin=b""):
    out = subprocess.run([sys.executable, "-m", "tovlex", *args], input=stdin, capture_output=True,
                         cwd=cwd, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.decode()


@pytest.mark.parametrize("road", [
    ["query", "g.tvx", QUERY],
    ["query", "g.tvx", QUERY, "--format", "csv"],
    ["query", "g.tvx", QUERY + " FORMAT CSV", "--format", "csv"],
    ["shell-table"],
    ["shell-csv"],
])
def test_a_node_is_printed_with_its_own_id(graph, road):
    if road[0].startswith("shell"):
        mode = ".mode csv\n" if road[0] == "shell-csv" else ""
        text = run(["g.tvx"], graph, (mode + QUERY + ";\n").encode())
    else:
        text = run(road, graph)
    assert "(:P {id: 1})" in text, text
    assert '(:S {id: "s-1"})' in text or '(:S {id: ""s-1""})' in text, text  # CSV doubles quotes
    assert "{id: 0}" not in text and "{id: 2}" not in text, text


def test_json_keeps_the_own_id_among_the_properties(graph):
    rows = json.loads(run(["query", "g.tvx", QUERY, "--format", "json"], graph))
    assert rows[0]["p"]["properties"]["id"] == 1
    assert rows[0]["l"][0]["properties"]["id"] == "s-1"
