"""The MCP server started from Python: `tovlex._run_mcp_server`, `python -m tovlex mcp` and the
`tovlex-mcp-server` console script, run as real processes and driven with the official MCP SDK
and with raw lines for the transport's edge cases."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex
from console_scripts import installed_console_script


OPTIONS_IN_ORDER = [
    "--graph <GRAPH>", "--storage <STORAGE>", "--source-root <SOURCE_ROOT>",
    "--workspace <WORKSPACE>", "--watch <WATCH>", "--vault <VAULT>", "--vault-cache <PATH|none>",
    "--writable", "--write-scope <WRITE_SCOPE>", "--lease-label <LEASE_LABEL>", "--parallel",
    "--selftest", "--selftest-path <SELFTEST_PATH>", "--mcp-config <MCP_CONFIG>",
    "--name <NAME>", "--stale-after-days <STALE_AFTER_DAYS>",
]

# Runs the entry with the process's arguments; a RuntimeError is shown on stderr, and the
# `finally` line proves the interpreter was not ended under the caller's feet.
ENTRY = textwrap.dedent("""
    import sys, tovlex
    try:
        result = tovlex._run_mcp_server(sys.argv[1:])
        print("RESULT", repr(result), file=sys.stderr)
    except RuntimeError as error:
        print("RuntimeError:", error, file=sys.stderr)
    finally:
        print("FINALLY", file=sys.stderr, flush=True)
""")


@pytest.fixture(scope="module")
def console_script():
    """The installed `tovlex-mcp-server` command."""
    return installed_console_script("tovlex-mcp-server")


def entry_commands(console_script):
    return {
        "function": [sys.executable, "-c", ENTRY],
        "module": [sys.executable, "-m", "tovlex", "mcp"],
        "script": [console_script],
    }


def run(cmd, args, cwd=None):
    return subprocess.run(cmd + list(args), capture_output=True, text=True, cwd=cwd,
                          stdin=subprocess.DEVNULL, timeout=60)


def names_argv(error):
    return "argv" in str(error) or any("argv" in n for n in getattr(error, "__notes__", []))


@pytest.mark.parametrize("argv", ["--graph g.tvx", 5, ["--graph", 5], b"--help"])
def test_argv_that_is_not_a_sequence_of_str_is_refused_before_anything_starts(argv):
    with pytest.raises(TypeError) as caught:
        tovlex._run_mcp_server(argv)
    assert names_argv(caught.value)


def test_missing_or_unknown_python_arguments_are_type_errors():
    with pytest.raises(TypeError):
        tovlex._run_mcp_server()
    with pytest.raises(TypeError):
        tovlex._run_mcp_server(["--help"], factory=None)


@pytest.mark.parametrize("args", [
    ["--graph", "a.tvx", "--workspace", "w"],
    ["--vault-cache", "none"],
    ["--stale-after-days", "4294967296"],
    ["--stale-after-days", "-1"],
    ["--bogus"],
    ["--version"],
])
def test_usage_errors_exit_2_with_the_usage_and_run_the_callers_finally(args, console_script):
    for kind, cmd in entry_commands(console_script).items():
        done = run(cmd, args)
        assert done.returncode == 2, (kind, done.stderr)
        assert "Usage: tovlex-mcp-server" in done.stderr
        assert done.stdout == ""
        if kind == "function":
            # SystemExit, not the end of the interpreter: the caller's clean-up still runs.
            assert done.stderr.rstrip().endswith("FINALLY")


def test_help_exits_0_listing_the_sixteen_options_in_order(console_script):
    for kind, cmd in entry_commands(console_script).items():
        done = run(cmd, ["--help"])
        assert done.returncode == 0, (kind, done.stderr)
        positions = [done.stdout.find(option) for option in OPTIONS_IN_ORDER]
        assert -1 not in positions, (kind, done.stdout)
        assert positions == sorted(positions)
        days = next(line for line in done.stdout.splitlines() if "--stale-after-days" in line)
        assert "[default: 7]" in days
        assert "--version" not in done.stdout


def test_boot_failures_raise_runtime_error_with_their_message(tmp_path, console_script):
    a_file = tmp_path / "notes.txt"
    a_file.write_text("x")
    cases = [
        (["--graph", "g.tvx", "--storage", "Disk"],
         "Unknown storage mode 'Disk'. Expected 'memory', 'mapped', or 'disk'."),
        (["--source-root", str(a_file)], f"path does not exist or is not a directory: {a_file}"),
        (["--vault", str(tmp_path / "missing")],
         f"path does not exist or is not a directory: {tmp_path / 'missing'}"),
    ]
    commands = entry_commands(console_script)
    for args, message in cases:
        done = run(commands["function"], args, cwd=tmp_path)
        assert f"RuntimeError: {message}\n" in done.stderr, done.stderr
        assert done.returncode == 0
        # The command-line forms print "Error: ..." and end with status 1.
        for kind in ("module", "script"):
            done = run(commands[kind], args, cwd=tmp_path)
            assert done.returncode == 1, (kind, done.stderr)
            assert f"Error: {message}\n" in done.stderr


def test_paths_reach_the_server_as_the_callers_bytes(tmp_path):
    # A name that is not UTF-8 arrives as surrogate escapes and goes back out the same way.
    missing = os.fsdecode(os.fsencode(str(tmp_path)) + b"/caf\xe9")
    code = ("import tovlex\ntry:\n    tovlex._run_mcp_server(['--watch', %r])\n"
            "except RuntimeError as error:\n    print(ascii(str(error)))\n" % missing)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)
    assert done.stdout.strip() == ascii(f"path does not exist or is not a directory: {missing}")


@pytest.mark.parametrize("factory", ["", ", embedder_factory=None", ", embedder_factory=object()"])
def test_stdin_at_its_end_fails_the_start(tmp_path, factory):
    # A factory is only called for a Python-hosted embedder, so any object is taken here.
    code = ENTRY.replace("_run_mcp_server(sys.argv[1:])", f"_run_mcp_server(sys.argv[1:]{factory})")
    done = run([sys.executable, "-c", code], [], cwd=tmp_path)
    assert "RuntimeError: failed to start MCP service over stdio: " in done.stderr, done.stderr
    assert done.stdout == ""


class RawServer:
    """The server as a subprocess spoken to line by line."""

    def __init__(self, args, cwd):
        code = ENTRY.replace(
            "import sys, tovlex",
            # A Python thread that keeps counting while the server runs.
            "import sys, threading, time, tovlex\n"
            "ticks = [0]\n"
            "def tick():\n"
            "    while True:\n"
            "        ticks[0] += 1\n"
            "        if ticks[0] == 10:\n"
            "            print('TEN TICKS', file=sys.stderr, flush=True)\n"
            "        time.sleep(0.01)\n"
            "threading.Thread(target=tick, daemon=True).start()",
        ).replace('print("RESULT", repr(result), file=sys.stderr)',
                  'print("RESULT", repr(result), "TICKS", ticks[0], file=sys.stderr)')
        self.proc = subprocess.Popen([sys.executable, "-c", code] + list(args), cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.errors = []
        self.error_reader = threading.Thread(
            target=lambda: self.errors.extend(line.decode() for line in self.proc.stderr),
            daemon=True)
        self.error_reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def wait_for_stderr(self, text, patience_s=60):
        give_up = time.monotonic() + patience_s
        while not any(text in line for line in self.errors):
            assert time.monotonic() < give_up and self.proc.poll() is None, (text, self.errors)
            time.sleep(0.005)

    def send(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def send_json(self, message):
        self.send(json.dumps(message))

    def next_line(self, timeout=60):
        deadline = time.monotonic() + timeout
        while not self.lines:
            assert time.monotonic() < deadline, "no answer"
            time.sleep(0.005)
        return self.lines.pop(0)


INITIALIZE = {"jsonrpc": "2.0", "id": 2, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "raw", "version": "1"}}}


def test_raw_lines_ping_before_initialize_and_errors_for_lines_that_do_not_decode(tmp_path):
    server = RawServer([], tmp_path)
    try:
        server.send_json({"jsonrpc": "2.0", "id": 1, "method": "ping"})
        assert json.loads(server.next_line()) == {"jsonrpc": "2.0", "id": 1, "result": {}}
        server.send_json(INITIALIZE)
        init = json.loads(server.next_line())
        assert init["id"] == 2
        assert init["result"]["serverInfo"]["name"] == "Tovlex"
        server.send_json({"jsonrpc": "2.0", "method": "notifications/initialized"})
        server.send('{"foo":1}')
        assert json.loads(server.next_line()) == {
            "jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "Invalid request"}}
        # Not JSON at all: a parse error without an id; a number no reader takes in a tool that
        # is not a query tool: invalid params with the id; a blank line: no answer. The next
        # request is read as usual.
        server.send("hello")
        assert json.loads(server.next_line())["error"]["code"] == -32700
        server.send(json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                                "params": {"name": "grep", "arguments": {}}}).replace("{}", '{"x":1e999}'))
        refused = json.loads(server.next_line())
        assert (refused["id"], refused["error"]["code"]) == (3, -32602)
        server.send("")
        server.send_json({"jsonrpc": "2.0", "id": 4, "method": "tools/list"})
        listed = json.loads(server.next_line())
        assert listed["id"] == 4
        # The same number in a query tool's parameters is read again leniently and the call
        # is delivered (answered by whatever serves cypher_query, or refused as unknown).
        server.send('{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"cypher_query",'
                    '"arguments":{"query":"RETURN $x","params":{"x":1e999}}}}')
        assert json.loads(server.next_line())["id"] == 5
        names = {tool["name"] for tool in listed["result"]["tools"]}
        assert {"ping", "read_source", "grep", "list_source"} <= names
        # Another Python thread runs while the server serves: the server is not ended before
        # that thread has ticked ten times.
        server.wait_for_stderr("TEN TICKS")
        server.proc.stdin.close()
        assert server.proc.wait(timeout=60) == 0
        server.reader.join(60)
        server.error_reader.join(60)
        assert server.lines == []  # nothing more came, the blank line's answer neither
        stderr = "".join(server.errors)
        # The input's end ends the run with no answer left in flight to drain; the call
        # returns None.
        assert "timed out draining" not in stderr, stderr
        result_line = next(line for line in stderr.splitlines() if line.startswith("RESULT"))
        assert result_line.startswith("RESULT None TICKS ")
        assert int(result_line.split()[-1]) >= 10
    finally:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()


def test_official_sdk_session_over_a_source_root(tmp_path):
    (tmp_path / "hello.py").write_text("def greet():\n    return 'hello'\n")

    async def session():
        params = StdioServerParameters(
            command=sys.executable,
            args=["-m", "tovlex", "mcp", "--source-root", str(tmp_path), "--name", "demo"],
            cwd=str(tmp_path))
        with anyio.fail_after(60):
            await talk(params)

    async def talk(params):
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as client:
                init = await client.initialize()
                assert init.server_info.name == "demo"
                await client.send_ping()
                tools = await client.list_tools()
                names = {tool.name for tool in tools.tools}
                assert {"ping", "read_source", "grep", "list_source"} <= names
                listed = await client.call_tool("list_source", {})
                assert not listed.is_error
                assert "hello.py" in listed.content[0].text
                read = await client.call_tool("read_source", {"file_path": "hello.py"})
                assert "return 'hello'" in read.content[0].text, read

    anyio.run(session)
