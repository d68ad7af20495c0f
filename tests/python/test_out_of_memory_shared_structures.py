"""A read that runs out of memory while it builds what it shares with later statements (a
relationship type's adjacency, the caches beside a graph) ends with MemoryError, and the process
and the graph go on: the next query answers. The hash tables grown on that road used to keep a
failed growth half done, and freeing them while the error unwound ended the process with a
segmentation fault.

Each probe is a child process that caps its address space a little above what it uses once the
graph is loaded and sweeps the cap, so that the allocation that fails falls at many points of the
build; the MCP server is capped from outside (prlimit) while ten calls of the read run at once."""
import os
import subprocess
import sys
import textwrap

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
# KiB of address space left above the loaded graph, for a graph loaded afresh each time: the
# first read of the process also starts its threads, the later ones only build the adjacency,
# so that the allocation that fails falls at many points, and the larger caps are answered.
EXTRA_KIB = [256, 1024, 512, 768, 1024, 1536, 2048, 3072, 4096, 8192, 65536, 262144]


def add_users(g):
    rng = np.random.default_rng(7)
    g.add_nodes(pd.DataFrame({"id": np.arange(USERS)}), "User", "id")
    g.add_relationships(pd.DataFrame({"s": rng.integers(0, USERS, FOLLOWS),
                                      "t": rng.integers(0, USERS, FOLLOWS)}),
                        "FOLLOWS", "User", "s", "User", "t")
    return g


@pytest.fixture(scope="module")
def users(tmp_path_factory):
    """The saved users graph: a file, and a disk directory holding the same graph."""
    root = tmp_path_factory.mktemp("users")
    add_users(tovlex.KnowledgeGraph()).save(str(root / "users.tvx"))
    disk = add_users(tovlex.KnowledgeGraph(storage="disk", path=str(root / "users_dir")))
    disk.save(str(root / "users_dir"))
    del disk
    return root


CHILD = textwrap.dedent(
    r"""
    import gc, sys
    import tovlex
    from address_space import address_space_left

    storage, path, query = sys.argv[1], sys.argv[2], sys.argv[3]
    extras = [int(x) for x in sys.argv[4:]]

    def load():
        if storage == "memory":
            return tovlex.load(path)
        if storage == "mapped":
            return tovlex.load(path, storage="mapped")
        return tovlex.load(path)

    expected = 50000
    for extra in extras:
        g = load()  # afresh: nothing of an earlier attempt is cached
        assert g.cypher("MATCH (u:User) RETURN count(u) AS n").scalar() > 0
        with address_space_left(extra << 10):
            try:
                outcome = "answered" if len(g.cypher(query).to_list()) == expected else "wrong"
            except MemoryError:
                outcome = "MemoryError"
        # The same graph answers once memory is back, the read and a write alike.
        after = len(g.cypher(query).to_list())
        seen = "MATCH (u:User {id: 0}) RETURN coalesce(u.seen, 0) AS n"
        before = g.cypher(seen).scalar()
        g.cypher("MATCH (u:User {id: 0}) SET u.seen = coalesce(u.seen, 0) + 1")
        wrote = g.cypher(seen).scalar() == before + 1
        print(extra, outcome, after == expected and wrote, flush=True)
        del g
        gc.collect()
    """
)


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_read_that_runs_out_of_memory_building_adjacency_fails_alone(users, tmp_path, storage,
                                                                       threads):
    path = users / ("users_dir" if storage == "disk" else "users.tvx")
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = child_env(TOVLEX_QUERY_THREADS=threads, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, str(script), storage, str(path), READ,
                           *map(str, EXTRA_KIB)], capture_output=True, text=True, timeout=240,
                          env=env)
    assert done.returncode == 0, (done.returncode, done.stdout[-1500:], done.stderr[-1500:])
    seen = [line.split() for line in done.stdout.splitlines()]
    assert [int(s[0]) for s in seen] == EXTRA_KIB, done.stdout
    assert all(s[1] in ("answered", "MemoryError") and s[2] == "True" for s in seen), done.stdout
    # The sweep reaches the failure it is about: the smaller caps cannot hold the adjacency.
    assert seen[0][1] == "MemoryError", done.stdout


OUT_OF_MEMORY = "ran out of memory handling this request"


def outcome(result):
    """50000 for the read's answer (its rows beyond the response budget are summed up in its
    text), "out of memory" for the server's out-of-memory answer, else the text."""
    text = result.content[0].text
    if result.is_error:
        return "out of memory" if OUT_OF_MEMORY in text else text
    return 50000 if "50000 row(s)" in text else text


def server_pid(parent):
    """The pid of the server process the SDK client started (a child of this process)."""
    out = subprocess.run(["ps", "-ww", "-o", "pid=,args=", "--ppid", str(parent)], capture_output=True,
                         text=True).stdout
    pids = [int(line.split()[0]) for line in out.splitlines() if "_run_mcp_server" in line]
    assert len(pids) == 1, out
    return pids[0]


# From caps where every call runs out of memory to one where most are answered.
@pytest.mark.parametrize("extra_mib", [16, 256, 640, 1024])
def test_the_mcp_server_answers_concurrent_reads_that_run_out_of_memory(users, tmp_path,
                                                                        extra_mib):
    params = StdioServerParameters(command=sys.executable,
                                   args=["-c", ENTRY, "--graph", str(users / "users.tvx")],
                                   cwd=str(tmp_path))
    outcomes = []

    async def one(session):
        try:
            result = await session.call_tool("cypher_query", {"query": READ})
        except Exception as error:  # the SDK's error for a JSON-RPC error answer
            outcomes.append("out of memory" if OUT_OF_MEMORY in str(error) else str(error))
            return
        outcomes.append(outcome(result))

    async def main():
        with open(tmp_path / "err.log", "w") as errlog, anyio.fail_after(180):
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    await session.call_tool("cypher_query", {"query": "MATCH (u:User) RETURN "
                                                                      "count(u) AS n"})
                    pid = server_pid(os.getpid())
                    limit = mapped_bytes(pid) + (extra_mib << 20)
                    # The soft limit only: raising it back needs no privilege.
                    subprocess.run(["prlimit", f"--pid={pid}", f"--as={limit}:"], check=True)
                    async with anyio.create_task_group() as group:
                        for _ in range(10):
                            group.start_soon(one, session)
                    subprocess.run(["prlimit", f"--pid={pid}", "--as=unlimited:"], check=True)
                    return outcome(await session.call_tool("cypher_query", {"query": READ}))

    after = anyio.run(main)
    assert after == 50000, (tmp_path / "err.log").read_text()[-2000:]
    assert len(outcomes) == 10
    assert all(o in (50000, "out of memory") for o in outcomes), outcomes
