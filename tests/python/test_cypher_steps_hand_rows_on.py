"""A later MATCH, an UNWIND after another clause, an OPTIONAL MATCH and a WITH hand their rows on
as they make them: a LIMIT above them stops the work below, an aggregation folds the rows without
their being held, a step that keeps rows (DISTINCT, a WITH's WHERE, grouping) is charged by the
texts they hold, and `ORDER BY ... LIMIT k` keeps k rows whatever the RETURN holds (an alias
that shadows the variable its item reads among them). A child process under an address-space
cap shows that the rows, several hundred bytes each, are never all held; the answers are compared
with the reference evaluation on small random graphs, on memory, mapped and disk storage."""
import json
import subprocess
import sys
import textwrap

import pytest

import tovlex
from address_space import child_env
from clause_terms import COUNT, agg, asc, desc, lit, match, prop, ret, var, with_
from reference_model import NodeP, RelP
from test_read_shape_rewrites import assert_agrees_on_random_graphs

GIB = 1 << 30

# A text of 1 KiB, built once.
KIB_TEXT = "WITH reduce(t = '', k IN range(1, 32) | t + 'abcdefghijklmnopqrstuvwxyz012345') AS t "
CEILING = "exceeding the safety ceiling of 10000000 collection items"

# 3,000 nodes: any two MATCH clauses, or two UNWINDs of 3,000, make 9,000,000 rows.
BIG = [
    ("MATCH (a:N) MATCH (b:N) RETURN a.i AS a, b.i AS b LIMIT 1", [{"a": 1, "b": 1}]),
    ("MATCH (a:N) MATCH (b:N) RETURN a.i AS a, b.i AS b SKIP 3 LIMIT 1", [{"a": 1, "b": 4}]),
    ("MATCH (a:N) MATCH (b:N) WITH a, b LIMIT 5 RETURN count(*) AS n", [{"n": 5}]),
    ("MATCH (a:N) UNWIND range(1, 3000) AS x RETURN a.i AS a, x LIMIT 1", [{"a": 1, "x": 1}]),
    ("MATCH (a:N) OPTIONAL MATCH (b:N) RETURN a.i AS a, b.i AS b LIMIT 1", [{"a": 1, "b": 1}]),
    ("UNWIND range(1, 3000) AS x UNWIND range(1, 3000) AS y RETURN count(*) AS n",
     [{"n": 9000000}]),
    ("UNWIND range(1, 3000) AS x UNWIND range(1, 3000) AS y RETURN x + y AS s LIMIT 2",
     [{"s": 2}, {"s": 3}]),
    ("UNWIND range(1, 3000) AS x UNWIND range(1, 3000) AS y RETURN max(x * y) AS m",
     [{"m": 9000000}]),
    ("MATCH (a:N) UNWIND range(1, 3000) AS x RETURN count(*) AS n, sum(x) AS s",
     [{"n": 9000000, "s": 3000 * 4501500}]),
    ("MATCH (a:N), (b:N) RETURN a.i AS a, b.i AS b ORDER BY a DESC, b DESC LIMIT 1",
     [{"a": 3000, "b": 3000}]),
    ("MATCH (a:N) MATCH (b:N) RETURN a.i AS a, b.i AS b, a.i * b.i AS p ORDER BY p, a DESC LIMIT 2",
     [{"a": 1, "b": 1, "p": 1}, {"a": 2, "b": 1, "p": 2}]),
    ("UNWIND range(1, 8000000) AS x RETURN count(*) AS n", [{"n": 8000000}]),
    # a step that keeps the rows handed on to it, each holding a text of 1 KiB built for it, ends
    # at the collection ceiling, naming the step
    (KIB_TEXT + "MATCH (a:N) MATCH (b:N) WITH DISTINCT t + toString(a.i * 3001 + b.i) AS s"
     " RETURN count(s) AS n", "projection"),
    (KIB_TEXT + "MATCH (a:N) UNWIND range(1, 3000) AS x WITH a, x, t + toString(x) AS s"
     " WHERE x > 0 RETURN count(s) AS n", "projection"),
    (KIB_TEXT + "MATCH (a:N) MATCH (b:N) WITH a.i AS i, b.i AS j, max(t + toString(b.i)) AS m"
     " RETURN count(m) AS n", "max()"),
]

CHILD = textwrap.dedent("""
    import json, os, sys
    import tovlex
    from address_space import address_space_left
    storage, folder, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    if storage == "durable":
        g = tovlex.open(os.path.join(folder, "g.tvx"), durable="normal")
    elif storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=os.path.join(folder, "g"))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(1, 3000) AS i CREATE (:N {i: i})")
    out = []
    for query in cases:
        with address_space_left(2 << 30):
            try:
                out.append(g.cypher(query, timeout_ms=0).to_list())
            except MemoryError as e:
                out.append("MemoryError " + str(e))
            except tovlex.CypherError as e:
                out.append(str(e))
    print(json.dumps(out))
""")


@pytest.mark.parametrize("storage", ["memory", "mapped", "durable", "disk"])
def test_rows_handed_on_are_never_all_held(storage, tmp_path):
    run = subprocess.run([sys.executable, "-c", CHILD, storage, str(tmp_path),
                          json.dumps([q for q, _ in BIG])],
                         capture_output=True, text=True, timeout=900, env=child_env())
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    for (query, expected), answer in zip(BIG, out):
        if isinstance(expected, str):
            assert isinstance(answer, str) and CEILING in answer \
                and f"while executing {expected}," in answer, (query, str(answer)[:300])
        else:
            assert answer == expected, (query, str(answer)[:300])


# Small graphs: each row of the later step is made as the ordinary road makes it.
N0, N1, N2 = NodeP("n0", ["A"]), NodeP("n1"), NodeP("n2", ["B"])
HOP = [N1, RelP("r0", ["R"], "out"), N2]


def unwind(expr, alias):
    return ("unwind", expr, alias)


SHAPES = {
    # a later MATCH into a projection cut by a LIMIT
    "later_match_limit": [match([[N0]]), match([HOP]),
                          ret([(prop("n0", "id"), "c0"), (prop("n2", "v"), "c1")], limit=3)],
    "later_match_skip_limit": [match([[N0]]), match([HOP]),
                               ret([(prop("n0", "id"), "c0"), (prop("n1", "id"), "c1")],
                                   order=[asc("c0"), asc("c1")], skip=1, limit=2)],
    # UNWINDs after a MATCH and after each other, into a LIMIT, a top-k and an aggregation
    "unwind_after_match_limit": [match([[N0]]), unwind(lit([1, 2, None, 3]), "i"),
                                 ret([(prop("n0", "v"), "c0"), (var("i"), "c1")], limit=4)],
    "unwinds_top_k": [match([HOP]), unwind(lit([1, 2]), "i"), unwind(lit([0, 1, 1]), "j"),
                      ret([(("arith", "+", prop("n1", "v"), var("i")), "c0"), (var("j"), "c1"),
                           (prop("n2", "id"), "c2")],
                          order=[desc("c0"), asc("c1"), asc("c2")], limit=4)],
    "unwinds_aggregated": [match([[N1]]), unwind(lit([1, 2]), "i"), unwind(lit([2, None, 3]), "j"),
                           ret([(prop("n1", "s"), "c0"), (COUNT, "c1"),
                                (agg("sum", ("arith", "*", var("i"), var("j"))), "c2")])],
    "unwind_nothing_read_counted": [match([HOP]), unwind(lit([1, 2, 3]), "i"),
                                    ret([(prop("n2", "id"), "c0"), (COUNT, "c1")])],
    # a top-k whose RETURN holds more than its sort keys, aliases shadowing the variables read
    "top_k_shadowing_aliases": [match([HOP]),
                                ret([(prop("n1", "id"), "n1"), (prop("n2", "v"), "n2"),
                                     (prop("r0", "w"), "c2")],
                                    order=[desc("n1"), asc("n2"), asc("c2")], limit=3)],
    "top_k_over_later_match": [match([[N0]]), match([HOP]),
                               ret([(prop("n0", "id"), "c0"), (prop("n1", "id"), "c1"),
                                    (prop("n2", "s"), "c2")],
                                   order=[asc("c2"), desc("c0"), desc("c1")], limit=2)],
    # steps that keep what the rows handed on to them make: a DISTINCT, a WITH whose WHERE keeps
    # some rows, and the value a min() or max() keeps
    "unwind_with_distinct": [match([[N0]]), unwind(lit([1, 2, 1, None]), "i"),
                             ("with", [(prop("n0", "v"), "c0"), (var("i"), "c1")], True, None, [],
                              None, None),
                             ret([(var("c0"), "c0"), (var("c1"), "c1")])],
    "later_match_filtering_with": [match([[N0]]), match([HOP]),
                                   with_([(prop("n2", "v"), "c0"), (prop("n0", "id"), "c1")],
                                         where=("cmp", ">=", var("c0"), lit(1))),
                                   ret([(var("c0"), "c0"), (var("c1"), "c1")])],
    "unwind_min_max": [match([[N1]]), unwind(lit([3, None, 1]), "i"),
                       ret([(prop("n1", "s"), "c0"),
                            (agg("min", ("arith", "+", prop("n1", "v"), var("i"))), "c1"),
                            (agg("max", prop("n1", "s")), "c2")])],
    # an OPTIONAL MATCH step into a LIMIT
    "optional_limit": [match([[N0]]), match([[N1, RelP(None, ["S"], "out"), NodeP("n3")]], optional=True),
                       ret([(prop("n0", "id"), "c0"), (prop("n3", "id"), "c1")], limit=3)],
}


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_rows_handed_on_agree_with_the_reference(shape, storage, tmp_path):
    assert_agrees_on_random_graphs(SHAPES[shape], storage, tmp_path, 10)


@pytest.fixture
def g():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:N {i: i})")
    return g


@pytest.mark.parametrize("query, rows", [
    # the rows kept are projected, each drawing its own value
    ("MATCH (a:N) MATCH (b:N) WITH a, b, rand() AS r RETURN count(DISTINCT r) AS n LIMIT 1",
     [{"n": 100}]),
    ("MATCH (a:N) UNWIND range(1, 50) AS x RETURN rand() AS r LIMIT 40", 40),
    # a LIMIT stops the rows below it before a row that would fail is made
    ("MATCH (a:N) MATCH (b:N) RETURN 10 / (9 - b.i) AS q LIMIT 3", [{"q": 1}, {"q": 1}, {"q": 1}]),
    ("MATCH (a:N) UNWIND [1, 2, 0] AS x RETURN 10 / x AS q LIMIT 2", [{"q": 10}, {"q": 5}]),
    ("MATCH (a:N) MATCH (b:N) RETURN a.i AS a LIMIT 0", []),
])
def test_rows_kept_are_those_of_the_ordinary_road(g, query, rows):
    got = g.cypher(query).to_list()
    if isinstance(rows, int):
        assert len(got) == rows and len({r["r"] for r in got}) == rows
    else:
        assert got == rows


@pytest.mark.parametrize("query", [
    # a row that is kept and fails fails the statement
    "MATCH (a:N) MATCH (b:N) RETURN 10 / (a.i - b.i) AS q LIMIT 3",
    "MATCH (a:N) UNWIND [1, 0] AS x RETURN 10 / x AS q LIMIT 2",
    "UNWIND [1, 0] AS x UNWIND [2, 3] AS y RETURN count(10 / x) AS n",
])
def test_a_kept_row_that_fails_fails_the_statement(g, query):
    with pytest.raises(tovlex.CypherError, match="[Dd]ivision by zero"):
        g.cypher(query)


MCP_READS = [
    ("MATCH (a:N) MATCH (b:N) RETURN a.i, b.i LIMIT 5", 5),
    ("MATCH (a:N) UNWIND range(1, 3000) AS x RETURN a.i, x LIMIT 5", 5),
    ("MATCH (a:N), (b:N) RETURN a.i AS a, b.i AS b ORDER BY a DESC, b DESC LIMIT 5", 5),
    ("UNWIND range(1, 3000) AS x UNWIND range(1, 3000) AS y RETURN count(*)", 1),
]


def test_an_agents_reads_over_joined_rows_are_answered_under_a_memory_limit(tmp_path):
    import anyio
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 3000) AS i CREATE (:N {i: i})")
    g.save(str(tmp_path / "g.tvx"))
    limit = 3 * GIB // 2
    entry = textwrap.dedent(f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
        import tovlex
        tovlex._run_mcp_server(sys.argv[1:])
    """)
    params = StdioServerParameters(command=sys.executable,
                                   args=["-c", entry, "--graph", str(tmp_path / "g.tvx")],
                                   cwd=str(tmp_path), env=child_env())
    answers = []

    async def main():
        with open(tmp_path / "err.log", "w") as errlog, anyio.fail_after(600):
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    for query, _ in MCP_READS:
                        result = await session.call_tool("cypher_query", {"query": query})
                        answers.append(result.content[0].text if result.is_error
                                       else len(result.structured_content["rows"]))

    anyio.run(main)
    assert answers == [n for _, n in MCP_READS]
