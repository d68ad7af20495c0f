"""A join whose rows are only counted, and subqueries whose bodies join two parts, stop at the
statement's limits as the plain plan does: the timeout, Ctrl-C and max_work_units (with the plain
plan's message). Each probe runs in a child process with a generous timeout: on 20,000 nodes a
join that looks at no limit runs for minutes."""
import json
import os
import subprocess
import sys
import textwrap

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

NODES = 20_000
CHILD_SECONDS = 120

JOINS = [
    "MATCH (a:P), (b:P) WHERE a.id + b.id = -1 RETURN count(*) AS c",
    "MATCH (a:P), (b:P) WHERE a.id + b.id = -1 RETURN count(a) AS c",
    "MATCH (a:P), (b:P) WHERE a.id + b.id = -1 RETURN a.g AS g, count(*) AS c",
    "MATCH (a:P), (b:P) WHERE a.id + b.id = -1 WITH count(*) AS c RETURN c",
    "MATCH (a:P), (b:P) WHERE a.id + b.id = -1 RETURN count(*) > 0 AS c",
    "MATCH (a:P), (b:P) WHERE a.id + b.id = -1 AND a.id < b.id RETURN count(*) AS c",
    "MATCH (a:P) MATCH (b:P) WHERE a.id + b.id = -1 RETURN count(*) AS c",
]
SUBQUERIES = [
    "RETURN EXISTS { MATCH (a:P), (b:P) WHERE a.id + b.id = -1 } AS c",
    "RETURN COUNT { MATCH (a:P), (b:P) WHERE a.id + b.id = -1 } AS c",
    "MATCH (x:P {id: 1}) RETURN COUNT { MATCH (a:P), (b:P) WHERE a.id + b.id = -x.id } AS c",
    "MATCH (x:P {id: 1}) RETURN COUNT { MATCH (a:P) MATCH (b:P) WHERE a.id + b.id = -x.id } AS c",
    "MATCH (x:P {id: 1}) WHERE EXISTS { MATCH (a:P), (b:P) WHERE a.id + b.id = -x.id } RETURN x.id AS c",
    "MATCH (x:P {id: 1}) WITH x, COUNT { MATCH (a:P), (b:P) WHERE a.id + b.id = -x.id } AS c RETURN c",
    "MATCH (x:P) WHERE x.id < 3 RETURN x.id AS c ORDER BY COUNT { MATCH (a:P), (b:P) WHERE a.id + b.id = -x.id }",
]

CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading
    import tovlex
    storage, path, mode, queries = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=path)
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(1, %d) AS i CREATE (:P {id: i, g: i %% 7})")
    out = []
    for q in queries:
        for options in ({}, {"disable_optimizer": True}):
            try:
                if mode == "interrupt":
                    timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
                    timer.start()
                    try:
                        g.cypher(q, **options).to_list()
                        out.append("answered")
                    except KeyboardInterrupt:
                        out.append("interrupted")
                    finally:
                        timer.cancel()
                    continue
                limit = {"timeout_ms": 300} if mode == "timeout" else {"max_work_units": 20000}
                rows = g.cypher(q, **limit, **options).to_list()
                out.append("answered " + repr(rows))
            except tovlex.CypherError as e:
                out.append(str(e))
    print(json.dumps(out))
""" % NODES)


def run_child(storage, mode, queries, tmp_path):
    done = subprocess.run([sys.executable, "-c", CHILD, storage, str(tmp_path / "g"), mode, json.dumps(queries)],
                          capture_output=True, text=True, timeout=CHILD_SECONDS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("mode", ["timeout", "budget", "interrupt"])
def test_a_counted_join_stops_at_the_statements_limits(storage, mode, tmp_path):
    got = run_child(storage, mode, JOINS, tmp_path)
    for k, query in enumerate(JOINS):
        optimized, plain = got[2 * k], got[2 * k + 1]
        if mode == "timeout":
            assert optimized.startswith("Query timed out"), (query, optimized)
            assert plain.startswith("Query timed out"), (query, plain)
        elif mode == "budget":
            assert "exceeding the max_work_units budget of 20000" in plain, (query, plain)
            assert optimized == plain, query
        else:
            assert optimized == plain == "interrupted", query


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("mode", ["timeout", "interrupt", "budget"])
def test_a_subquery_joining_two_parts_stops_at_the_statements_limits(storage, mode, tmp_path):
    got = run_child(storage, mode, SUBQUERIES, tmp_path)
    for k, query in enumerate(SUBQUERIES):
        for answer in got[2 * k: 2 * k + 2]:
            if mode == "timeout":
                assert answer.startswith("Query timed out"), (query, answer)
            elif mode == "budget":
                # The joined rows are charged as they are made, EXISTS's as COUNT's.
                assert "exceeding the max_work_units budget of 20000" in answer, (query, answer)
                assert "subquery join" in answer, (query, answer)
            else:
                assert answer == "interrupted", (query, answer)


MEMORY_CHILD = textwrap.dedent("""
    import json, resource, sys
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 3000) AS i CREATE (:P {id: i})")
    limit = 1500 << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    out = []
    for q in json.loads(sys.argv[1]):
        try:
            out.append(g.cypher(q).to_list())
        except MemoryError:
            out.append("MemoryError")
    print(json.dumps(out))
""")


def test_a_subquery_joining_two_parts_holds_no_more_than_a_row_at_a_time():
    # Nine million joined rows, of which none or a few pass: held whole they take gigabytes.
    queries = [
        "RETURN EXISTS { MATCH (a:P), (b:P) WHERE a.id + b.id = -1 } AS c",
        "RETURN COUNT { MATCH (a:P), (b:P) WHERE a.id + b.id = -1 } AS c",
        "RETURN COUNT { MATCH (a:P), (b:P) WHERE a.id + b.id < 6 } AS c",
        "MATCH (x:P {id: 1}) WHERE EXISTS { MATCH (a:P) MATCH (b:P) WHERE a.id + b.id = -x.id } RETURN x.id AS c",
        "MATCH (x:P {id: 2}) RETURN EXISTS { MATCH (a:P), (b:P) WHERE a.id + b.id = x.id } AS c",
    ]
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, json.dumps(queries)],
                          capture_output=True, text=True, timeout=CHILD_SECONDS)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == [
        [{"c": False}], [{"c": 0}], [{"c": 10}], [], [{"c": True}]]


@pytest.fixture(scope="module")
def graph_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("limits") / "g.tvx"
    code = ("import sys, tovlex; g = tovlex.KnowledgeGraph(); "
            "g.cypher('UNWIND range(1, %d) AS i CREATE (:P {id: i, g: i %% 7})'); g.save(sys.argv[1])" % NODES)
    subprocess.run([sys.executable, "-c", code, str(path)], check=True, timeout=CHILD_SECONDS)
    return path


def test_the_command_line_query_stops_at_its_timeout(graph_file):
    done = subprocess.run([sys.executable, "-m", "tovlex", "query", str(graph_file), JOINS[0], "--timeout-ms", "300"],
                          capture_output=True, text=True, timeout=CHILD_SECONDS)
    assert done.returncode != 0
    assert "timed out" in (done.stdout + done.stderr)


def test_the_mcp_cypher_query_stops_at_its_timeout_and_frees_its_worker(graph_file):
    params = StdioServerParameters(command=sys.executable,
                                   args=["-c", "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])",
                                         "--graph", str(graph_file)],
                                   cwd=str(graph_file.parent))

    async def main():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                results = []

                async def ask(query, timeout_ms=None):
                    args = {"query": query}
                    if timeout_ms is not None:
                        args["timeout_ms"] = timeout_ms
                    results.append(await session.call_tool("cypher_query", args))

                # More counted joins at once than the server has workers; each must end at its
                # timeout for the question after them to be answered.
                async with anyio.create_task_group() as tg:
                    for _ in range(10):
                        tg.start_soon(ask, JOINS[0], 1000)
                with anyio.fail_after(CHILD_SECONDS):
                    await ask("RETURN 1 AS one")
                return results

    results = anyio.run(main)
    assert all(r.is_error and "timed out" in r.content[0].text for r in results[:-1])
    assert not results[-1].is_error


def test_a_plan_under_a_work_budget_produces_the_rows_the_budget_counts():
    # The count-only rewrite answers without producing the join's rows, which a budget counts:
    # under one the statement is planned without it, and the two plans are cached apart.
    import tovlex

    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 50) AS i CREATE (:P {id: i, g: i % 7})")
    query = JOINS[0]

    def passes(**options):
        return {r["operation"] for r in g.cypher("EXPLAIN " + query, **options).to_list()}

    for _ in range(2):
        assert "OptimizerPass weigh_count_only_parts" in passes()
        assert "OptimizerPass weigh_count_only_parts" not in passes(max_work_units=10 ** 9)
    assert g.cypher(query, max_work_units=10 ** 9).to_list() == g.cypher(query).to_list() == [{"c": 0}]
