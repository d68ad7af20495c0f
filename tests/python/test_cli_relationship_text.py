"""A relationship printed by the command line names its endpoints as its nodes are printed: by
their own ids, so that a row reads the way the relationship runs."""

import json
import sys

import pexpect
import pytest

import tovlex

from test_cli import run


def reversed_places(path):
    # The node with id 1 sits at place 0 and the one with id 0 at place 1: printed by place,
    # the relationship from id 1 to id 0 would read as one from 0 to 1.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1}), (:P {id: 0}), (:Q {id: 'q'})")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 0}) CREATE (a)-[:R]->(b)")
    g.cypher("MATCH (a:P {id: 0}), (b:P {id: 1}) CREATE (a)-[:S {id: 'mine'}]->(b)")
    g.save(str(path))


QUERY = "MATCH (a)-[r:R]->(b) RETURN a, r, b"


@pytest.mark.parametrize("args, want", [
    ([], "(:P {id: 1}) | [:R rel#0 {start: 1, end: 0}] | (:P {id: 0})"),
    (["--format", "csv"], '(:P {id: 1}),"[:R rel#0 {start: 1, end: 0}]",(:P {id: 0})'),
], ids=["table", "csv"])
def test_the_endpoints_are_printed_by_their_own_ids(tmp_path, args, want):
    reversed_places(tmp_path / "g.tvx")
    out = run(["query", "g.tvx", QUERY, *args], cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert want in out.stdout.decode().splitlines()


def test_a_relationships_own_id_and_a_text_id(tmp_path):
    reversed_places(tmp_path / "g.tvx")
    out = run(["query", "g.tvx", "MATCH (:P {id: 0})-[r:S]->() RETURN r"], cwd=tmp_path)
    assert '[:S {id: "mine", start: 0, end: 1}]' in out.stdout.decode()
    run(["write", "g.tvx", "--save",
         "MATCH (q:Q), (a:P {id: 1}) CREATE (q)-[:T]->(a)"], cwd=tmp_path)
    out = run(["query", "g.tvx", "MATCH ()-[r:T]->() RETURN r", "--format", "csv"], cwd=tmp_path)
    assert '"[:T rel#2 {start: ""q"", end: 1}]"' in out.stdout.decode()


def test_the_json_form_keeps_places_and_the_shell_prints_ids(tmp_path):
    reversed_places(tmp_path / "g.tvx")
    out = run(["query", "g.tvx", QUERY, "--format", "json"], cwd=tmp_path)
    [row] = json.loads(out.stdout)
    assert (row["r"]["start"], row["r"]["end"]) == (0, 1)
    shell = pexpect.spawn(sys.executable, ["-m", "tovlex", "g.tvx"], cwd=str(tmp_path),
                          encoding="utf-8", timeout=30, dimensions=(40, 200))
    shell.expect_exact("tovlex> ")
    shell.sendline(QUERY + ";")
    shell.expect_exact("[:R rel#0 {start: 1, end: 0}]")
    shell.expect_exact("tovlex> ")
    shell.sendline(".quit")
    shell.expect(pexpect.EOF)
