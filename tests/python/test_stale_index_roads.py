"""A stale text index's warning says how to refresh it on the road that shows it: a road that
refuses writes (`tovlex query`, a read-only tool server) names a writable handle for the refresh
call, which it would refuse itself; and that handle's refresh does catch the index up."""
import subprocess

import pytest

import tovlex

from console_scripts import installed_console_script
from mcp_calls import call_tools

TOVLEX = installed_console_script("tovlex")
READ = "MATCH (d:Doc {id: 3}) RETURN text_bm25(d, 'body', 'graph') AS s"
REFRESH = "db.node_text_index.refresh({type: 'Doc', text_column: 'body'})"
STALE = ("text index 'Doc.body' is stale: up to 1 documents are unindexed, over its "
         "auto_refresh_limit of 0 — a new node scores null and a changed one scores its "
         "previously indexed text. ")


@pytest.fixture
def stale(tmp_path):
    path = tmp_path / "docs.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'graph store'}), (:Doc {id: 2, body: 'herbs'})")
    g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body', "
             "auto_refresh_limit: 0})")
    g.cypher("CREATE (:Doc {id: 3, body: 'graph graph'})")
    g.save(str(path))
    return path


def query_cli(path, statement):
    return subprocess.run([TOVLEX, "query", str(path), statement], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("road", ["tovlex query", "read-only server", "writable server"])
def test_the_warning_names_a_refresh_the_road_can_run(stale, road):
    if road == "tovlex query":
        out = query_cli(stale, READ)
        assert out.returncode == 0, out.stderr
        said = out.stderr
        advice = (f"Refresh it with CALL {REFRESH} on a writable handle: `tovlex query` only "
                  f"reads, so run that call with `tovlex write {stale} \"<the call>\" --save`.")
    else:
        args = ["--graph", str(stale)] + (["--writable"] if road == "writable server" else [])
        [(said, is_error)] = call_tools(stale.parent, args, [("cypher_query", {"query": READ})])
        assert not is_error, said
        advice = (f"Refresh with CALL {REFRESH}." if road == "writable server" else
                  f"Refresh it with CALL {REFRESH} on a writable handle: this server only reads, "
                  "so run that call through cypher_query on a server started with --writable, "
                  "or with `tovlex write <graph> \"<the call>\" --save`.")
    assert STALE + advice in said


def test_the_named_refresh_catches_the_index_up(stale):
    # What `tovlex query` refuses ...
    refused = query_cli(stale, "CALL " + REFRESH)
    assert refused.returncode != 0 and "read-only" in refused.stderr
    # ... the handle it names runs, and the index is current afterwards.
    done = subprocess.run([TOVLEX, "write", str(stale), "CALL " + REFRESH, "--save"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    again = query_cli(stale, READ)
    assert again.returncode == 0 and "is stale" not in again.stderr, again.stderr
    scored = tovlex.load(str(stale)).cypher(READ)
    assert scored.to_list()[0]["s"] > 0 and scored.warnings == []


def stale_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'graph store'}), (:Doc {id: 2, body: 'herbs'})")
    g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body', "
             "auto_refresh_limit: 0})")
    g.cypher("CREATE (:Doc {id: 3, body: 'graph graph'})")
    return g


def read_only_mode(g):
    g.read_only(True)
    return g


# (road, the handle it reads through, where its warning sends the refresh): each of these refuses
# the refresh call itself.
PYTHON_READ_ROADS = [
    ("freeze()", lambda g: g.freeze(),
     "a FrozenGraph only reads, so run that call with cypher() on the KnowledgeGraph it was "
     "frozen from, then take a fresh freeze()"),
    ("begin_read()", lambda g: g.begin_read(),
     "a transaction from begin_read() only reads, so run that call with cypher() on the graph, "
     "or in a transaction from begin()"),
    ("read_only(True)", read_only_mode,
     "this graph is in read-only mode, so run that call after kg.read_only(False)"),
    ("begin() in read-only mode", lambda g: read_only_mode(g).begin(),
     "this graph is in read-only mode, so run that call after kg.read_only(False)"),
]


@pytest.mark.parametrize("road, handle, where", PYTHON_READ_ROADS, ids=[r[0] for r in PYTHON_READ_ROADS])
def test_a_python_handle_that_only_reads_sends_the_refresh_elsewhere(road, handle, where):
    reader = handle(stale_graph())
    [said] = reader.cypher(READ).warnings
    assert said.startswith("text index 'Doc.body' is stale: up to 1 documents are unindexed")
    assert said.endswith(f". Refresh it with CALL {REFRESH} on a writable handle: {where}."), said
    with pytest.raises(Exception):
        reader.cypher("CALL " + REFRESH)


def test_a_session_query_sends_the_refresh_to_op_write(stale):
    import json
    requests = [{"op": "query", "query": READ}, {"op": "write", "query": "CALL " + REFRESH},
                {"op": "query", "query": READ}]
    out = subprocess.run([TOVLEX, "session", str(stale)], capture_output=True, text=True,
                         timeout=60, input="".join(json.dumps(r) + "\n" for r in requests))
    assert out.returncode == 0, out.stderr
    advice = (f"Refresh it with CALL {REFRESH} on a writable handle: op=query only reads, so send "
              'that call as {"op":"write","query":"<the call>"}.')
    assert out.stderr.count(STALE + advice) == 1, out.stderr
    answers = [json.loads(line) for line in out.stdout.splitlines()]
    assert [a["ok"] for a in answers] == [True] * 3 and answers[2]["rows"][0]["s"] > 0
