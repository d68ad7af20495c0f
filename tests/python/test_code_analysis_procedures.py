"""affected_tests, rev_diff, dead_code and refresh_stats over small code graphs."""

import pytest

import tovlex


def rows(g, query, **kw):
    return g.cypher(query, **kw).to_list()


def failure(g, query):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(query)
    text = str(info.value)
    prefix = "Cypher execution error: "
    assert text.startswith(prefix), text
    return text[len(prefix):]


@pytest.fixture(scope="module")
def code():
    g = tovlex.KnowledgeGraph()
    g.cypher("""
        CREATE (core:File {id: 'core.py'}), (util:File {id: 'util.py'}),
               (t1:File {id: 'tests/test_core.py', is_test: true}),
               (t2:File {id: 'tests/test_util.py', is_test: true}),
               (t3:File {id: 'tests/test_far.py', is_test: true}),
               (ct:File {id: 'tests/core_test.py', is_test: true}),
               (t1)-[:IMPORTS]->(core), (util)-[:IMPORTS]->(core), (t2)-[:IMPORTS]->(util),
               (t2)-[:IMPORTS]->(core), (t3)-[:IMPORTS]->(t2), (ct)-[:CALLS]->(core)
    """)
    return g


AFFECTED = "CALL affected_tests({files: $files, max_depth: $d}) YIELD test_file, depth"


@pytest.mark.parametrize("files, depth, expected", [
    (["core.py"], 10, [("tests/test_core.py", 1), ("tests/test_far.py", 2), ("tests/test_util.py", 1)]),
    (["core.py"], 1, [("tests/test_core.py", 1), ("tests/test_util.py", 1)]),
    (["core.py"], 0, []),
    (["core.py"], -3, []),
    (["core.py"], 1.9, [("tests/test_core.py", 1), ("tests/test_util.py", 1)]),
    # A changed test file is not reported itself.
    (["tests/test_util.py"], 10, [("tests/test_far.py", 1)]),
    ("util.py", 10, [("tests/test_far.py", 2), ("tests/test_util.py", 1)]),
    ("['util.py', 'tests/test_core.py']", 10, [("tests/test_far.py", 2), ("tests/test_util.py", 1)]),
    ([], 10, []),
    ([1, None], 10, []),
    (["missing.py"], 10, []),
])
def test_affected_tests(code, files, depth, expected):
    got = rows(code, AFFECTED, params={"files": files, "d": depth})
    assert [(r["test_file"], r["depth"]) for r in got] == expected


@pytest.mark.parametrize("query, message", [
    ("CALL affected_tests({files: 42})",
     "CALL affected_tests: parameter 'files' must be a list of file paths (got Int64(42))."),
    ("CALL affected_tests({max_depth: 2})",
     "CALL affected_tests: missing required parameter 'files'. Use map syntax \u2014 e.g. "
     "CALL affected_tests({files: ['src/foo.py'], max_depth: 5})."),
    ("CALL dead_code() YIELD node AS x RETURN count(*) AS c", None),
    ("CALL refresh_stats() YIELD src_type RETURN src_type", None),
])
def test_analysis_refusals(code, query, message):
    if message is None:
        code.cypher(query)
    else:
        assert failure(code, query) == message


@pytest.fixture(scope="module")
def revs():
    g = tovlex.KnowledgeGraph()
    g.cypher("""
        CREATE (:Fn {id: 'm.b', title: 'b', revs: ['v1', 'v2'], rev_fp: [1, 2], file_path: 'm.py', line_number: 3}),
               (:Fn {id: 'm.a', title: 'a', revs: ['v1', 'v2'], rev_fp: [1, 1]}),
               (:Fn {id: 'm.new', title: 'new', revs: ['v2'], rev_fp: [5]}),
               (:Fn {id: 'm.old', title: 'old', revs: ['v1', 'v0']}),
               (:Fn {id: 'm.short', title: 'short', revs: ['v1', 'v2'], rev_fp: [1]}),
               (:Plain {id: 'p'})
    """)
    return g


def test_rev_diff_buckets(revs):
    got = rows(revs, "CALL rev_diff({from: 'v1', to: 'v2'})")
    assert [(r["bucket"], r["qualified_name"]) for r in got] == [
        ("added", "m.new"), ("changed", "m.b"), ("removed", "m.old")]
    changed = got[1]
    assert (changed["type"], changed["name"], changed["file"], changed["line"]) == ("Fn", "b", "m.py", 3)
    assert got[0]["file"] is None
    assert rows(revs, "CALL rev_diff({from: 'v2', to: 'v2'})") == []


@pytest.mark.parametrize("query, message", [
    ("CALL rev_diff({to: 'v2'})",
     "CALL rev_diff: missing required parameter 'from'. Use map syntax \u2014 e.g. "
     "CALL rev_diff({from: 'v1', to: 'v2'})."),
    ("CALL rev_diff({from: 1, to: 'v2'})", "CALL rev_diff: parameter 'from' must be a string, got Int64(1)"),
    ("CALL rev_diff({from: 'v1', to: 'v9'})",
     'CALL rev_diff: revision "v9" is not present in this graph. Available revs: [v0, v1, v2].'),
    ("CALL rev_diff({from: 'v1', to: 'v2', node_type: 'Plain'})",
     "CALL rev_diff: this graph has no `revs` property \u2014 it is not a multi-rev graph. Build one "
     "with a multi-rev code-graph builder (sorbix: build --revs v1,v2)."),
])
def test_rev_diff_refusals(revs, query, message):
    assert failure(revs, query) == message


def graph_on(storage, tmp_path):
    if storage == "disk":
        return tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    return tovlex.KnowledgeGraph(storage=storage)


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_dead_code_rules(storage, tmp_path):
    g = graph_on(storage, tmp_path)
    assert rows(g, "CALL dead_code() YIELD node RETURN node.id AS id") == []
    g.cypher("""
        CREATE (:Function {id: 'pkg.main'}), (:Function {id: 'pkg:__init__'}),
               (:Function {id: '__'}), (:Function {id: 'pkg.main_loop'}), (:Function {id: 'pkg._x'}),
               (:Function {id: 'pkg.test_x', is_test: true}),
               (:Function {id: 'pkg.api', visibility: 'pub'}),
               (c:Function {id: 'pkg.called'}), (r:Function {id: 'pkg.rec'}),
               (d:Function {id: 'pkg.deco'}), (t:Function {id: 'pkg.target'}),
               (:Function {id: 'pkg.caller'})-[:CALLS]->(c), (r)-[:CALLS]->(r), (d)-[:DECORATES]->(t)
    """)
    def dead(args):
        return [r["id"] for r in rows(g, f"CALL dead_code({args}) YIELD node RETURN node.id AS id ORDER BY id")]
    base = ["pkg._x", "pkg.api", "pkg.caller", "pkg.main_loop"]
    assert dead("") == base
    assert dead("{include_tests: 'yes'}") == base
    assert dead("{include_tests: true, exclude_public: true}") == [
        "pkg._x", "pkg.caller", "pkg.main_loop", "pkg.test_x"]
    assert failure(g, "CALL dead_code() YIELD x") .startswith("Procedure 'dead_code' does not yield")
    # A deleted call no longer keeps its target in use.
    g.cypher("MATCH (:Function {id: 'pkg.caller'})-[r:CALLS]->() DELETE r")
    assert dead("") == ["pkg._x", "pkg.api", "pkg.called", "pkg.caller", "pkg.main_loop"]


def test_refresh_stats_counts_after_writes():
    g = tovlex.KnowledgeGraph()
    assert rows(g, "CALL refresh_stats()") == []
    g.cypher("CREATE (:A)-[:R]->(:B), (:A)-[:R]->(:B), (:B)-[:S]->(:A)")
    q = "CALL refresh_stats() YIELD src_type, edge_type, tgt_type, count"
    assert rows(g, q) == [
        {"src_type": "A", "edge_type": "R", "tgt_type": "B", "count": 2},
        {"src_type": "B", "edge_type": "S", "tgt_type": "A", "count": 1}]
    g.cypher("MATCH (a:A) CREATE (a)-[:S]->(:C)")
    assert [r["count"] for r in rows(g, q)] == [2, 3, 1]  # three A nodes


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_affected_tests_over_a_wide_import_fan(storage, tmp_path):
    # Enough importers that the search switches to reading all IMPORTS edges at once.
    g = graph_on(storage, tmp_path)
    g.cypher("CREATE (:File {id: 'core.py'})")
    g.cypher("MATCH (c:File {id: 'core.py'}) UNWIND range(0, 4999) AS i "
             "CREATE (:File {id: 'w' + toString(i), is_test: i % 2 = 0})-[:IMPORTS]->(c)")
    g.cypher("MATCH (w:File) WHERE w.id IN ['w1', 'w4998'] UNWIND range(0, 2) AS j "
             "CREATE (:File {id: w.id + '_t' + toString(j), is_test: true})-[:IMPORTS]->(w), "
             "(:Other {id: w.id + '_x' + toString(j)})-[:IMPORTS]->(w)")
    got = rows(g, "CALL affected_tests({files: ['core.py']}) YIELD test_file, depth")
    assert len(got) == 2500 + 6
    deeper = {r["test_file"]: r["depth"] for r in got if r["depth"] == 2}
    assert deeper == {f"{w}_t{j}": 2 for w in ("w1", "w4998") for j in range(3)}
    assert [r["test_file"] for r in got] == sorted(r["test_file"] for r in got)
    one_hop = rows(g, "CALL affected_tests({files: ['core.py'], max_depth: 1}) YIELD depth")
    assert {r["depth"] for r in one_hop} == {1} and len(one_hop) == 2500


def test_dead_code_over_many_functions():
    # Enough functions that the use edges are read in one pass over all edges.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 4999) AS i CREATE (:Function {id: 'f' + toString(i)})")
    g.cypher("UNWIND range(0, 2499) AS k MATCH (a:Function {id: 'f' + toString(2 * k + 1)}), "
             "(b:Function {id: 'f' + toString(2 * k)}) CREATE (a)-[:CALLS]->(b)")
    g.cypher("MATCH (a:Function {id: 'f5'}), (b:Function {id: 'f7'}) CREATE (a)-[:DECORATES]->(b)")
    g.cypher("MATCH (a:Function {id: 'f9'}), (b:Function {id: 'f11'}) CREATE (a)-[:HANDLES]->(b), "
             "(b)-[:IMPORTS]->(a)")
    dead = {r["id"] for r in rows(g, "CALL dead_code() YIELD node RETURN node.id AS id")}
    # Called (every even id, by its successor), decorated, decorating or handled functions are
    # in use; an outgoing HANDLES or an IMPORTS edge does not count.
    expected = {f"f{i}" for i in range(5000) if i % 2 == 1} - {"f5", "f7", "f11"}
    assert dead == expected
