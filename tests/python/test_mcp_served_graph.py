"""A graph file or disk graph directory served by the MCP server: the open at the start, its
failures, and the writer lease of a graph the server starts, with the server run as a real
process and driven with the official MCP SDK."""
import os
import subprocess
import sys
import textwrap
import time

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

ENTRY = textwrap.dedent("""
    import sys, tovlex
    try:
        tovlex._run_mcp_server(sys.argv[1:])
    except RuntimeError as error:
        print("RuntimeError:", error, file=sys.stderr)
""")


def people_graph(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'Ada'}), (:Person {id: 2, title: 'Bob'})")
    g.save(str(path))


def start_failure(args, cwd):
    done = subprocess.run([sys.executable, "-c", ENTRY] + list(args), capture_output=True,
                          text=True, cwd=cwd, stdin=subprocess.DEVNULL, timeout=60)
    line = next((l for l in done.stderr.splitlines() if l.startswith("RuntimeError: ")), None)
    assert line is not None, done.stderr
    return line[len("RuntimeError: "):]


def test_a_graph_that_cannot_be_opened_stops_the_start(tmp_path):
    assert start_failure(["--graph", "missing.tvx"], tmp_path) == (
        "tovlex graph open/create failed: graph path 'missing.tvx' does not exist and no "
        "creation storage mode was provided")
    (tmp_path / "garbage.tvx").write_bytes(b"no graph here")
    assert start_failure(["--graph", "garbage.tvx"], tmp_path).startswith(
        "tovlex graph open/create failed: ")


def serve(args, cwd, while_serving):
    """Runs the server with `args` through an SDK session; `while_serving` runs after the
    handshake. Returns the server's standard error."""
    errors = cwd / "server-stderr.txt"

    async def session():
        params = StdioServerParameters(command=sys.executable, args=["-c", ENTRY] + args,
                                       cwd=str(cwd))
        with open(errors, "w") as errlog, anyio.fail_after(60):
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as client:
                    await client.initialize()
                    await client.list_tools()
                    while_serving()

    anyio.run(session)
    return errors.read_text()


def graph_ready_lines(stderr):
    return [l for l in stderr.splitlines() if "graph ready" in l]


def test_a_served_file_is_opened_and_a_memory_graph_created_without_a_file(tmp_path):
    people_graph(tmp_path / "people.tvx")
    stderr = serve(["--graph", "people.tvx"], tmp_path, lambda: None)
    [ready] = graph_ready_lines(stderr)
    assert "path=people.tvx" in ready and "disposition=opened" in ready, stderr

    stderr = serve(["--graph", "fresh.tvx", "--storage", "memory"], tmp_path, lambda: None)
    [ready] = graph_ready_lines(stderr)
    assert "disposition=created" in ready, stderr
    assert not (tmp_path / "fresh.tvx").exists()


def test_a_new_disk_directory_is_held_under_the_lease_while_served(tmp_path):
    owner = tmp_path / "new_dir.lock-owner"
    seen = {}

    def look():
        seen["record"] = owner.read_text()
        pids = [l[4:] for l in seen["record"].splitlines() if l.startswith("pid=")]
        seen["holder"] = [open(f"/proc/{pid}/cmdline", "rb").read() for pid in pids]
        # Another process asking for the lease is refused while the server holds it.
        probe = subprocess.run(
            [sys.executable, "-c",
             "import fcntl, sys\n"
             "f = open(sys.argv[1], 'a')\n"
             "try:\n    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\nexcept OSError:\n"
             "    sys.exit(3)\n",
             str(tmp_path / "new_dir.lock")], timeout=30)
        seen["probe"] = probe.returncode
        seen["current"] = (tmp_path / "new_dir" / "CURRENT").is_file()

    # Read-only (no --writable): a graph the server starts is bound, and leased, all the same.
    stderr = serve(["--graph", "new_dir", "--storage", "disk"], tmp_path, look)
    assert "disposition=created" in graph_ready_lines(stderr)[0], stderr
    assert seen["probe"] == 3
    # The record names the serving process.
    [holder] = seen["holder"]
    assert b"_run_mcp_server" in holder, seen["record"]
    assert seen["current"]
    # Never written, the directory goes at exit with its lock files.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["server-stderr.txt"]
