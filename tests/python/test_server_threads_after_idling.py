"""A server that has sat idle for a while and then meets a tight memory limit answers every request
(a result or the out-of-memory error) and stays alive.

A thread's block of thread-local data is allocated when the thread first touches it, and when that
allocation fails the C library ends the process instead of reporting it. So the server starts every
thread it needs while memory is plentiful: its request workers and the query pool stay from its
start to its end, and no thread is started once the limit may bite. The probe lets the server sit
idle for longer than a request worker used to wait for work before it ended (30 s), caps its
address space from outside, and sends concurrent reads that run out of memory."""
import os
import subprocess
import sys

import anyio
import numpy as np
import pandas as pd
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex
from address_space import child_env, mapped_bytes
from mcp_calls import ENTRY

USERS, FOLLOWS = 40_000, 200_000
READ = "MATCH (a:User)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) RETURN a.id, c.id LIMIT 50000"
OUT_OF_MEMORY = "ran out of memory handling this request"
# Longer than a request worker used to wait for work before it ended.
IDLE_SECONDS = 33
# A guard against a server that hangs, per step: far beyond what a step takes on a loaded machine,
# so the outcome never depends on the machine's speed.
STEP_SECONDS = 900


@pytest.fixture(scope="module")
def users(tmp_path_factory):
    rng = np.random.default_rng(11)
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(USERS)}), "User", "id")
    pairs = pd.DataFrame({"s": rng.integers(0, USERS, FOLLOWS),
                          "t": rng.integers(0, USERS, FOLLOWS)}).drop_duplicates()
    g.add_relationships(pairs, "FOLLOWS", "User", "s", "User", "t")
    path = tmp_path_factory.mktemp("idle_users") / "users.tvx"
    g.save(str(path))
    return path


def outcome(result):
    text = result.content[0].text
    if result.is_error:
        return "out of memory" if OUT_OF_MEMORY in text else text
    return 50000 if "50000 row(s)" in text else text


def server_pid(parent):
    out = subprocess.run(["ps", "-ww", "-o", "pid=,args=", "--ppid", str(parent)],
                         capture_output=True, text=True).stdout
    pids = [int(line.split()[0]) for line in out.splitlines() if "_run_mcp_server" in line]
    assert len(pids) == 1, out
    return pids[0]


def threads_of(pid):
    return set(os.listdir(f"/proc/{pid}/task"))


# From a cap where every read runs out of memory to one where most are answered; with and
# without a read before the idle time (the first read of a process builds its query pool).
def idle_then_read_under_a_limit(tmp_path, args, first, read, extra_mib):
    """Starts the server, makes the `first` calls, lets it sit idle, then makes ten concurrent
    `read` calls under the cap and one without it. The outcomes of the ten, that of the last
    read, and the threads of the server that were started while the cap was in place."""
    params = StdioServerParameters(command=sys.executable, args=["-c", ENTRY, *args],
                                   cwd=str(tmp_path), env=child_env(TOVLEX_QUERY_THREADS="4"))
    outcomes = []

    async def call(session, query):
        with anyio.fail_after(STEP_SECONDS):
            return await session.call_tool("cypher_query", {"query": query})

    async def one(session):
        try:
            result = await call(session, read)
        except Exception as error:  # the SDK's error for a JSON-RPC error answer
            outcomes.append("out of memory" if OUT_OF_MEMORY in str(error) else str(error))
            return
        outcomes.append(outcome(result))

    async def main():
        with open(tmp_path / "err.log", "w") as errlog:
            async with stdio_client(params, errlog=errlog) as (reader, writer):
                async with ClientSession(reader, writer) as session:
                    with anyio.fail_after(STEP_SECONDS):
                        await session.initialize()
                    for query in first:
                        done = await call(session, query)
                        assert not done.is_error, done.content[0].text
                    pid = server_pid(os.getpid())
                    await anyio.sleep(IDLE_SECONDS)
                    before = threads_of(pid)
                    limit = mapped_bytes(pid) + (extra_mib << 20)
                    # The soft limit only: raising it back needs no privilege.
                    subprocess.run(["prlimit", f"--pid={pid}", f"--as={limit}:"], check=True)
                    async with anyio.create_task_group() as group:
                        for _ in range(10):
                            group.start_soon(one, session)
                    started_under_limit = threads_of(pid) - before
                    subprocess.run(["prlimit", f"--pid={pid}", "--as=unlimited:"], check=True)
                    after = outcome(await call(session, read))
                    return outcomes, after, started_under_limit

    return anyio.run(main)


# From a cap where every read runs out of memory to one where most are answered; with and
# without a read before the idle time.
@pytest.mark.parametrize("extra_mib", [16, 640])
@pytest.mark.parametrize("first", [["MATCH (u:User) RETURN count(u) AS n"], []],
                         ids=["read_before", "no_read_before"])
def test_an_idle_server_answers_concurrent_reads_under_a_memory_limit(users, tmp_path, extra_mib,
                                                                     first):
    outcomes, after, started_under_limit = idle_then_read_under_a_limit(
        tmp_path, ["--graph", str(users)], first, READ, extra_mib)
    log = (tmp_path / "err.log").read_text()[-2000:]
    assert after == 50000, log
    assert len(outcomes) == 10, log
    assert all(o in (50000, "out of memory") for o in outcomes), outcomes
    # Every thread the reads ran on was there before the limit was set.
    assert started_under_limit == set(), (started_under_limit, log)


# A graph the server built from its own writes, not loaded with its data (a load is the first use of
# the query pool otherwise), read with the parallel runtime: its sort runs on the query pool.
SORTED = ("MATCH (u:User) WITH u.id AS id ORDER BY id DESC WITH collect(id) AS ids "
          "RETURN size(ids) AS n, ids[0] AS top")
SORTED_ANSWER = "100000\t100000"


@pytest.mark.parametrize("extra_mib", [16, 640])
def test_an_idle_server_on_a_graph_it_wrote_answers_parallel_reads_under_a_memory_limit(
        tmp_path, extra_mib):
    path = tmp_path / "written.tvx"
    tovlex.KnowledgeGraph().save(str(path))
    outcomes, after, started_under_limit = idle_then_read_under_a_limit(
        tmp_path, ["--graph", str(path), "--writable", "--parallel"],
        ["UNWIND range(1, 100000) AS i CREATE (:User {id: i})"], SORTED, extra_mib)
    log = (tmp_path / "err.log").read_text()[-2000:]
    assert SORTED_ANSWER in after, (after[:200], log)
    assert len(outcomes) == 10, log
    assert all(o == "out of memory" or SORTED_ANSWER in o for o in outcomes), \
        [o[:200] for o in outcomes]
    assert started_under_limit == set(), (started_under_limit, log)


# Writes under the limit: each changes the graph, after which the server rebuilds its skills and
# tells the client that its tools changed.
WRITE = "UNWIND range(1, 20000) AS i CREATE (:Note {id: i, text: 'note ' + toString(i)}) RETURN count(*) AS n"


@pytest.mark.parametrize("extra_mib", [16, 640])
def test_an_idle_server_answers_concurrent_writes_under_a_memory_limit(tmp_path, extra_mib):
    path = tmp_path / "notes.tvx"
    tovlex.KnowledgeGraph().save(str(path))
    outcomes, after, started_under_limit = idle_then_read_under_a_limit(
        tmp_path, ["--graph", str(path), "--writable"], ["CREATE (:Note {id: 0})"], WRITE,
        extra_mib)
    log = (tmp_path / "err.log").read_text()[-2000:]
    assert "20000" in after, (after[:200], log)
    assert len(outcomes) == 10, log
    assert all(o == "out of memory" or "20000" in str(o) for o in outcomes), \
        [str(o)[:200] for o in outcomes]
    assert started_under_limit == set(), (started_under_limit, log)
