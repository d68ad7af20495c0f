"""A statement of many clauses that the MCP client cancels stops in the server: the next request
is answered at once and the server's CPU time stops growing, instead of a worker planning the
cancelled statement on at full speed. Through the SDK client, whose read timeout sends
notifications/cancelled."""
import os
import sys
import time

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.shared.exceptions import MCPError

import tovlex

# The server writes its own pid first, so the test can read its CPU time.
ENTRY = ("import os, sys; open(sys.argv[1], 'w').write(str(os.getpid())); import tovlex; "
         "tovlex._run_mcp_server(sys.argv[2:])")

CLAUSES = 20000


def cpu_seconds(pid):
    """User plus system time of the whole process (all its threads), from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.fixture
def nodes(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 2000) AS i CREATE (:A {id: i})")
    g.save(str(tmp_path / "g.tvx"))
    return tmp_path / "g.tvx"


@pytest.mark.parametrize("query", [
    "MATCH (a)" + " MATCH (a)" * CLAUSES + " RETURN count(*) AS x",
    " ".join(f"MATCH (a{i}:A)" for i in range(CLAUSES)) + " RETURN count(*) AS x",
], ids=["one-variable", "distinct-variables"])
def test_a_cancelled_long_statement_stops_and_the_server_answers_next(tmp_path, nodes, query):
    if not os.path.exists(f"/proc/{os.getpid()}/stat"):
        pytest.skip("this machine has no /proc to read a process's CPU time from")
    pid_file = tmp_path / "server.pid"
    params = StdioServerParameters(command=sys.executable,
                                   args=["-c", ENTRY, str(pid_file), "--graph", str(nodes)],
                                   cwd=str(tmp_path))
    seen = {}

    async def main():
        with open(tmp_path / "err.log", "w") as errlog:
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    pid = int(pid_file.read_text())
                    try:
                        await session.call_tool("cypher_query",
                                                {"query": query, "timeout_ms": 0},
                                                read_timeout_seconds=1)
                        seen["long"] = "answered"
                    except MCPError as error:
                        seen["long"] = str(error)
                    started = time.monotonic()
                    with anyio.fail_after(30):
                        result = await session.call_tool("cypher_query",
                                                         {"query": "RETURN 1 AS one"})
                    seen["next"] = result.structured_content["rows"]
                    seen["next_seconds"] = time.monotonic() - started
                    # Let a worker that was stopping finish; then the server is idle.
                    await anyio.sleep(0.3)
                    before = cpu_seconds(pid)
                    await anyio.sleep(1.0)
                    seen["idle_cpu"] = cpu_seconds(pid) - before

    anyio.run(main)
    assert seen["next"] == [[1]]
    assert seen["next_seconds"] < 5, seen
    # A worker still planning the cancelled statement would use about a second of CPU here.
    assert seen["idle_cpu"] < 0.4, seen
