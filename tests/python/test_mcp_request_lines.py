"""What the graph MCP server does with request lines a client should never send, or sends too
many of: every line gets an answer and the serving goes on. Raw lines only where the official
SDK client cannot produce them; stray output on standard output is checked through the SDK."""
import json
import os
import resource
import subprocess
import sys
import textwrap
import threading
import time

import anyio
import pandas as pd
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

ENTRY = "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"
INITIALIZE = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "raw", "version": "1"}}}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}


@pytest.fixture
def graph_file(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["Ann", "Bob"]}), "P", "id")
    path = tmp_path / "g.tvx"
    g.save(str(path))
    return path


class Raw:
    """The server as a child process, written to as bytes and read line by line."""

    def __init__(self, args, cwd, env=None, preexec_fn=None):
        self.proc = subprocess.Popen([sys.executable, "-c", ENTRY, *args], cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.lines = []
        self.stderr = b""
        self._readers = [threading.Thread(target=self._read, daemon=True),
                         threading.Thread(target=self._read_err, daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, message):
        self.write(json.dumps(message).encode() + b"\n")

    def next(self, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.lines:
            # The stdout reader ends only after the last line the server wrote is in self.lines.
            if not self._readers[0].is_alive():
                assert self.lines, f"server ended: {self._all_stderr()[-2000:]!r}"
                break
            assert time.monotonic() < deadline, "no answer"
            time.sleep(0.005)
        return json.loads(self.lines.pop(0))

    def start(self):
        self.send(INITIALIZE)
        assert self.next()["id"] == 0
        self.send(INITIALIZED)

    def _all_stderr(self):
        self._readers[1].join(timeout=30)
        return self.stderr

    def close(self, timeout=30):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=timeout)
        # The process has ended, but its pipes may still hold output the readers have not taken.
        for reader in self._readers:
            reader.join(timeout=timeout)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def raw(tmp_path):
    servers = []

    def start(*args, **kwargs):
        server = Raw(list(args), tmp_path, **kwargs)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.kill()


def call(id, tool, arguments_text):
    return ('{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"%s","arguments":%s}}'
            % (id, tool, arguments_text)).encode()


NOT_JSON = -32700
INVALID_REQUEST = -32600
INVALID_PARAMS = -32602

# line, the error code, the id the answer carries
UNDECODABLE = [
    pytest.param(call(2, "cypher_query", '{"query":"RETURN 1","timeout_ms":1e999}'),
                 INVALID_PARAMS, 2, id="number-beyond-double"),
    pytest.param(b'{"jsonrpc":"2.0","id":3,"method":"ping",}', NOT_JSON, None, id="trailing-comma"),
    pytest.param(b'{"jsonrpc":"2.0","id":4,"method":"pi', NOT_JSON, None, id="truncated"),
    pytest.param(call(5, "grep", '{"pattern":"caf"}').replace(b"caf", b"caf\xe9"),
                 INVALID_PARAMS, 5, id="invalid-utf8-in-string"),
    pytest.param(call(6, "grep", '{"pattern":"\\ud800"}'), INVALID_PARAMS, 6, id="lone-surrogate"),
    pytest.param(b"Infinity", NOT_JSON, None, id="infinity"),
    pytest.param(call(7, "grep", "[" * 5000 + "]" * 5000), INVALID_PARAMS, 7, id="nested-5000"),
    pytest.param(b'{"jsonrpc":"2.0","id":"s","method":"ping","params":' + b"{" * 5000,
                 NOT_JSON, None, id="unclosed-5000"),
    pytest.param(b'{"id":8,"method":5}', INVALID_REQUEST, 8, id="no-message"),
    pytest.param(b'[1,2]', INVALID_REQUEST, None, id="array"),
]


@pytest.mark.parametrize("line,code,id", UNDECODABLE)
def test_an_undecodable_line_is_answered_and_the_next_one_served(raw, graph_file, line, code, id):
    server = raw("--graph", str(graph_file))
    server.start()
    server.write(line + b"\n")
    answer = server.next()
    assert answer["error"]["code"] == code, answer
    assert answer.get("id") == id
    assert "result" not in answer
    server.send({"jsonrpc": "2.0", "id": 99, "method": "ping"})
    assert server.next() == {"jsonrpc": "2.0", "id": 99, "result": {}}
    # A notification that does not decode is never answered.
    server.write(b'{"jsonrpc":"2.0","method":"notifications/x","params":{"v":1e999}}\n')
    server.send({"jsonrpc": "2.0", "id": 100, "method": "ping"})
    assert server.next()["id"] == 100
    assert server.close() == 0


def test_a_last_line_that_is_not_utf8_is_answered_with_its_id(raw, graph_file):
    server = raw("--graph", str(graph_file))
    server.start()
    server.write(b'{"jsonrpc":"2.0","id":12,"method":"ping","params":{"x":"\xff"}}')
    server.proc.stdin.close()
    answer = server.next()
    assert answer["id"] == 12 and answer["error"]["code"] in (INVALID_PARAMS, INVALID_REQUEST)
    assert server.proc.wait(timeout=30) == 0


def test_a_line_past_the_limit_is_refused_as_soon_as_it_is_too_long(raw, graph_file):
    server = raw("--graph", str(graph_file), env=dict(os.environ, TOVLEX_MCP_MAX_LINE_MB="1"))
    server.start()
    head = b'{"jsonrpc":"2.0","id":21,"method":"tools/call","params":{"name":"grep","arguments":{"pattern":"'
    server.write(head + b"a" * (3 << 20))
    # Answered while the line is still open: the server does not wait for (or keep) the rest.
    answer = server.next()
    assert answer["id"] == 21 and answer["error"]["code"] == INVALID_REQUEST
    assert "limit of 1 MiB" in answer["error"]["message"]
    server.write(b"a" * (5 << 20) + b'"}}}\n')
    # A line without a readable id, and a stream that goes on without a line feed.
    server.write(b"x" * (2 << 20) + b"\n")
    assert server.next() == {"jsonrpc": "2.0", "id": None, "error": answer["error"]}
    server.send({"jsonrpc": "2.0", "id": 22, "method": "ping"})
    assert server.next() == {"jsonrpc": "2.0", "id": 22, "result": {}}
    # Just under the limit is served.
    pattern = "b" * ((1 << 20) - 200)
    server.send({"jsonrpc": "2.0", "id": 23, "method": "tools/call",
                 "params": {"name": "cypher_query", "arguments": {"query": f"RETURN '{pattern}' AS x"}}})
    assert "result" in server.next()
    assert server.close() == 0


@pytest.mark.parametrize("value", ["0", "65", "lots", "-1"])
def test_a_line_limit_that_does_not_read_keeps_the_default(raw, graph_file, value):
    server = raw("--graph", str(graph_file), env=dict(os.environ, TOVLEX_MCP_MAX_LINE_MB=value))
    server.start()
    server.send({"jsonrpc": "2.0", "id": 1, "method": "ping"})
    assert server.next()["id"] == 1
    assert server.close() == 0
    assert (f"ignoring TOVLEX_MCP_MAX_LINE_MB={value}").encode() in server.stderr


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def test_a_burst_of_queries_is_served_within_an_address_space_limit(raw, graph_file):
    server = raw("--graph", str(graph_file), preexec_fn=limit_address_space)
    server.start()
    count = 10_000
    burst = b"".join(call(i, "cypher_query", '{"query":"MATCH (p:P) RETURN p.name ORDER BY p.name"}')
                     + b"\n" for i in range(1, count + 1))
    writer = threading.Thread(target=server.write, args=(burst,), daemon=True)
    writer.start()
    seen = set()
    for _ in range(count):
        answer = server.next(timeout=120)
        assert "result" in answer, answer
        seen.add(answer["id"])
    writer.join()
    assert seen == set(range(1, count + 1))
    assert server.close(timeout=60) == 0


FACTORY = textwrap.dedent("""
    import os, sys, tovlex

    class Model:
        dimension = 2
        def embed(self, texts):
            print("embedding", len(texts))
            return [[1.0, 0.0] for _ in texts]

    def factory(config):
        print("factory called with", config)
        os.write(1, b"raw bytes on descriptor 1\\n")
        return Model()

    tovlex._run_mcp_server(sys.argv[1:], embedder_factory=factory)
    print("after the run")
""")


def test_output_of_python_code_goes_to_stderr_not_into_the_protocol(tmp_path, graph_file):
    manifest = tmp_path / "g_mcp.yaml"
    manifest.write_text("trust: {allow_embedder: true}\n"
                        "extensions: {embedder: {library: sentence-transformers, model: tiny}}\n")
    errors = tmp_path / "stderr.txt"

    stray = []

    async def on_message(message):
        # A line on the stream that is not a message reaches the client as an exception.
        if isinstance(message, Exception):
            stray.append(message)

    async def main():
        params = StdioServerParameters(command=sys.executable,
                                       args=["-c", FACTORY, "--graph", str(graph_file)],
                                       cwd=str(tmp_path))
        with open(errors, "w") as errlog, anyio.fail_after(60):
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write, message_handler=on_message) as session:
                    await session.initialize()
                    result = await session.call_tool("cypher_query", {"query": "RETURN 1 AS x"})
                    assert not result.is_error, result
                    await session.send_ping()

    anyio.run(main)
    assert stray == []
    logged = errors.read_text()
    assert "factory called with" in logged
    assert "raw bytes on descriptor 1" in logged


@pytest.mark.parametrize("arguments,answer", [
    ('{"pattern":"hello","pattern":"world"}',
     {"isError": True, "text": "failed to deserialize parameters: duplicate field `pattern`"}),
    ('{"pattern":"hello","glob":"*.txt","glob":"*.py"}',
     {"isError": True, "text": "failed to deserialize parameters: duplicate field `glob`"}),
    ('{"pattern":"hello","_response":{"mode":"full","mode":"preview"}}',
     {"code": -32602, "message": "duplicate field `mode`"}),
    # Keys repeated deeper than the arguments are the tool's business, not the record's.
    ('{"pattern":"hello","_response":{"mode":"full"}}', {"isError": False}),
])
def test_a_key_repeated_in_the_arguments_is_refused(raw, tmp_path, arguments, answer):
    (tmp_path / "a.txt").write_text("hello world\n")
    server = raw("--source-root", str(tmp_path))
    server.start()
    server.write(call(31, "grep", arguments) + b"\n")
    got = server.next()
    assert got["id"] == 31
    if "code" in answer:
        assert got["error"] == answer, got
    else:
        assert got["result"]["isError"] is answer["isError"], got
        if "text" in answer:
            assert got["result"]["content"][0]["text"] == answer["text"]
    assert server.close() == 0


def test_the_input_ending_right_after_a_notification_ends_the_server_cleanly(graph_file, tmp_path):
    # The notification is handled by a worker; the server used to exit while that worker was
    # still logging it, now and then ending in a segmentation fault.
    lines = "".join(json.dumps(m) + "\n" for m in
                    [INITIALIZE, INITIALIZED, {"jsonrpc": "2.0", "method": "notifications/initialized"}])
    for _ in range(25):
        done = subprocess.run([sys.executable, "-c", ENTRY, "--graph", str(graph_file)],
                              input=lines.encode(), capture_output=True, cwd=tmp_path, timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]
