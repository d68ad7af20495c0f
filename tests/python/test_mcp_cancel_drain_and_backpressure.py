"""The MCP server under load: a request the client cancels stops and frees its worker, every
request read is answered before the server exits at the end of its input, and a client that
writes without reading makes the server stop reading instead of growing without bound. Through
the SDK client where it can send the traffic, raw lines otherwise; hang probes run the server as
a child with generous timeouts."""
import json
import subprocess
import sys
import threading
import time

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.shared.exceptions import MCPError

import tovlex
from test_mcp_request_lines import ENTRY, INITIALIZE, INITIALIZED, Raw

# About 20 s on 50 nodes; each pattern more multiplies it by 50.
SLOW = ("MATCH (a:Person),(b:Person),(c:Person),(d:Person),(e:Person) WITH a,b,c,d,e "
        "WHERE a.age+b.age+c.age+d.age+e.age > 0 RETURN count(*) AS n")
ENDLESS = ("MATCH (a:Person),(b:Person),(c:Person),(d:Person),(e:Person),(f:Person),(g:Person) "
           "WITH a,b,c,d,e,f,g WHERE a.age+b.age+c.age+d.age+e.age+f.age+g.age > 0 "
           "RETURN count(*) AS n")


@pytest.fixture
def people(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 50) AS i CREATE (:Person {id: i, age: i})")
    g.save(str(tmp_path / "g.tvx"))
    return tmp_path / "g.tvx"


def query_call(id, query, **extra):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call",
            "params": {"name": "cypher_query", "arguments": {"query": query, **extra}}}


def test_calls_the_client_gives_up_on_stop_and_free_their_workers(tmp_path, people):
    params = StdioServerParameters(command=sys.executable, args=["-c", ENTRY, "--graph", str(people)],
                                   cwd=str(tmp_path))
    outcomes = []

    async def give_up(session):
        try:
            await session.call_tool("cypher_query", {"query": ENDLESS, "timeout_ms": 0},
                                    read_timeout_seconds=1)
            outcomes.append("answered")
        except MCPError as error:
            outcomes.append(str(error))

    async def main():
        with open(tmp_path / "err.log", "w") as errlog:
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    # As many as the server has workers: uncancelled, they hold every one.
                    async with anyio.create_task_group() as group:
                        for _ in range(8):
                            group.start_soon(give_up, session)
                    # The endless queries would hold the workers for hours.
                    with anyio.fail_after(60):
                        result = await session.call_tool("cypher_query",
                                                         {"query": "RETURN 1 AS one"})
                    assert result.structured_content["rows"] == [[1]]

    anyio.run(main)
    assert len(outcomes) == 8 and "answered" not in outcomes, outcomes


def test_a_cancelled_request_is_not_answered_and_the_next_one_is_served(raw_people):
    server = raw_people()
    for id in range(1, 9):
        server.send(query_call(id, ENDLESS, timeout_ms=0))
    for id in range(1, 9):
        server.send({"jsonrpc": "2.0", "method": "notifications/cancelled",
                     "params": {"requestId": id, "reason": "enough"}})
    # A cancellation of an id that is not running changes nothing.
    server.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 77}})
    server.send(query_call(9, "RETURN 1 AS one"))
    answer = server.next(timeout=60)
    assert answer["id"] == 9 and answer["result"]["structuredContent"]["rows"] == [[1]], answer
    # At the end of the input the server waits for what runs; nothing is left to answer.
    assert server.close(timeout=60) == 0
    assert [json.loads(line) for line in server.lines] == []


@pytest.fixture
def raw_people(tmp_path, people):
    servers = []

    def start(*extra):
        server = Raw(["--graph", str(people), *extra], tmp_path)
        servers.append(server)
        server.start()
        return server

    yield start
    for server in servers:
        server.kill()


# Minutes of work on 50 nodes that hold no more than a few million rows at a time, so that no
# ceiling can end it before its deadline on a fast machine or a slow one.
BEYOND_DEADLINE = ("MATCH (x:Person) WHERE COUNT { MATCH (a:Person), (b:Person), (c:Person), (d:Person) "
                   "WHERE a.age + b.age + c.age + d.age = -x.age } > 0 RETURN count(*) AS n")


# Each runs until its 8 s deadline, past the time a server used to give the answers in flight.
@pytest.mark.parametrize("extra,query", [
    ([], BEYOND_DEADLINE),
    (["--writable"], BEYOND_DEADLINE.replace("RETURN count(*) AS n", "WITH count(*) AS n "
                                                                     "CREATE (:Done {n: n}) RETURN n")),
])
def test_every_request_read_is_answered_before_the_server_exits(tmp_path, people, extra, query):
    lines = [INITIALIZE, INITIALIZED, query_call(1, query, timeout_ms=8000),
             {"jsonrpc": "2.0", "id": 2, "method": "ping"}]
    done = subprocess.run([sys.executable, "-c", ENTRY, "--graph", str(people), *extra],
                          input="".join(json.dumps(line) + "\n" for line in lines).encode(),
                          capture_output=True, cwd=tmp_path, timeout=240)
    answers = {json.loads(line)["id"]: json.loads(line) for line in done.stdout.splitlines()}
    assert done.returncode == 0, done.stderr[-2000:]
    assert sorted(answers) == [0, 1, 2], done.stderr[-2000:]
    assert answers[1]["result"]["isError"] is True
    assert "Query timed out" in answers[1]["result"]["content"][0]["text"]
    assert b"timed out draining" not in done.stderr


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def test_a_client_that_writes_without_reading_does_not_grow_the_server(tmp_path, people):
    proc = subprocess.Popen([sys.executable, "-c", ENTRY, "--graph", str(people)], cwd=tmp_path,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        proc.stdin.write((json.dumps(INITIALIZE) + "\n").encode())
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == 0
        proc.stdin.write((json.dumps(INITIALIZED) + "\n").encode())
        count = 1200
        text = "RETURN '" + "a" * (1 << 20) + "' AS s"
        written = [0]

        def write_all():
            for id in range(1, count + 1):
                proc.stdin.write((json.dumps(query_call(id, text)) + "\n").encode())
                proc.stdin.flush()
                written[0] += 1
            proc.stdin.close()

        writer = threading.Thread(target=write_all, daemon=True)
        writer.start()
        # Nothing is read until the writer has got nowhere for 4 s (or has written it all).
        peak, still, last = 0, 0, -1
        while writer.is_alive() and still < 40:
            time.sleep(0.1)
            peak = max(peak, rss_bytes(proc.pid))
            still = still + 1 if written[0] == last else 0
            last = written[0]
        assert peak < 700 << 20, (peak >> 20, written[0])
        assert writer.is_alive(), "the server took every line without its answers being read"
        ids = set()
        for line in proc.stdout:
            ids.add(json.loads(line)["id"])
        writer.join(timeout=300)
        assert proc.wait(timeout=300) == 0
        assert ids == set(range(1, count + 1))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
