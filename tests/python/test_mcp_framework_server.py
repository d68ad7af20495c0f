"""The tool framework's MCP server over stdio, driven by the official MCP client (the `mcp`
package) and by raw JSON-RPC lines. The server is a small executable on the framework with stub
tools: ping, big (a text of `bytes` bytes), image and slow (answers after `ms` ms)."""
import json
import os
import queue
import subprocess
import threading
import time
from pathlib import Path

import anyio
import pytest
import tovlex
from mcp import ClientSession, StdioServerParameters, stdio_client
from mcp import types
from mcp.shared.exceptions import MCPError

STUB = Path(os.environ.get("TOVLEX_MCP_STUB",
                           Path(tovlex.__file__).resolve().parents[2] / "tovlex_mcp_stub"))
PV = "io.modelcontextprotocol/protocolVersion"
CC = "io.modelcontextprotocol/clientCapabilities"
UNAVAILABLE = ("Result unavailable in this session (expired or evicted). "
               "The original operation was not rerun.")


@pytest.fixture(scope="module")
def stub():
    assert STUB.is_file(), f"the stub server {STUB} is built with the tests (make build)"
    return str(STUB)


class RawClient:
    """One server process, written to and read from line by line."""

    def __init__(self, stub, *args, tmp_path=None):
        self.stderr_path = (tmp_path or Path("/tmp")) / f"stub-{id(self)}.log"
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([stub, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 0

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def send(self, message):
        text = message if isinstance(message, str) else json.dumps(message)
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def recv(self, timeout=10):
        return self.lines.get(timeout=timeout)

    def request(self, method, params=None, timeout=10):
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        while True:
            answer = self.recv(timeout)
            if answer.get("id") == self.next_id and "method" not in answer:
                return answer

    def initialize(self, version="2025-06-18", capabilities=None):
        answer = self.request("initialize", {"protocolVersion": version,
                                             "capabilities": capabilities or {},
                                             "clientInfo": {"name": "raw", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return answer

    def log(self):
        self.stderr.flush()
        return self.stderr_path.read_text()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=15)
        self.stderr.close()


@pytest.fixture
def raw(stub, tmp_path):
    clients = []

    def start(*args):
        client = RawClient(stub, *args, tmp_path=tmp_path)
        clients.append(client)
        return client

    yield start
    for c in clients:
        c.close()


def test_protocol_errors_on_raw_lines(raw):
    c = raw()
    early = c.request("tools/call", {"name": "ping"})
    assert early["error"] == {"code": -32600, "message": "initialize is required"}
    # A ping before initialize is answered.
    assert c.request("ping")["result"] == {}
    assert c.initialize()["result"]["protocolVersion"] == "2025-06-18"

    cases = [
        ("foo/bar", None, {"code": -32601, "message": "foo/bar"}),
        ("ping", {"_meta": {PV: "1999-01-01"}},
         {"code": -32022, "message": "Unsupported protocol version",
          "data": {"requested": "1999-01-01",
                   "supported": ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                 "2026-07-28"]}}),
        ("tools/list", {"_meta": {PV: "2026-07-28"}},
         {"code": -32602, "message": "request _meta is missing or has malformed required fields: "
                                     "io.modelcontextprotocol/clientCapabilities"}),
        ("prompts/get", {"name": "nope"},
         {"code": -32602, "message": "prompt 'nope' not found",
          "data": {"available_prompts": []}}),
    ]
    for method, params, error in cases:
        assert c.request(method, params)["error"] == error, method

    # A line that is no JSON gets a parse error; JSON that is no message an invalid request;
    # neither names a request, so both carry a null id.
    c.send("hello")
    c.send('{"foo":1}')
    parse_error = c.recv()
    assert parse_error["error"]["code"] == -32700 and parse_error["id"] is None
    assert c.recv() == {"jsonrpc": "2.0", "id": None,
                        "error": {"code": -32600, "message": "Invalid request"}}
    assert c.request("ping")["result"] == {}
    # The same ping as a current-protocol request is not a method any more.
    current = {"_meta": {PV: "2026-07-28", CC: {}}}
    assert c.request("ping", current)["error"] == {"code": -32601, "message": "ping"}


def run_sdk(stub, body, *args, errlog=None, **session_kwargs):
    async def main():
        params = StdioServerParameters(command=stub, args=list(args))
        log = errlog or open(os.devnull, "w")
        async with stdio_client(params, errlog=log) as (r, w):
            async with ClientSession(r, w, **session_kwargs) as session:
                await session.initialize()
                return await body(session)
    return anyio.run(main)


def preview_of(result):
    assert result.structured_content == {"quillet_preview": True}
    return json.loads(result.content[0].text)["response_budget"]


def test_sdk_client_sees_budget_arguments_previews_and_expansion(stub):
    async def body(s):
        tools = (await s.list_tools()).tools
        assert tools[-1].name == "expand_response"
        assert [t.name for t in tools[:-1]] == sorted(t.name for t in tools[:-1])
        for t in tools[:-1]:
            assert "_response" in t.input_schema["properties"], t.name
        assert "_response" not in tools[-1].input_schema["properties"]

        refusals = [
            ({"max_bytes": 4095}, "max_bytes must be at least 4096"),
            ({"mode": "full", "max_bytes": 8192}, "full mode cannot also specify max_bytes"),
            ({"mode": "Full"}, "unknown variant `Full`, expected `bounded` or `full`"),
        ]
        for response, message in refusals:
            with pytest.raises(MCPError) as caught:
                await s.call_tool("ping", {"_response": response})
            assert caught.value.error.code == -32602
            assert caught.value.error.message == message

        small = await s.call_tool("ping", {"message": "hi", "_response": {"max_bytes": 4096}})
        assert small.content[0].text == "hi"

        full_text = "".join(chr(ord("a") + i % 26) for i in range(20000))
        whole = await s.call_tool("big", {"bytes": 20000, "_response": {"mode": "full"}})
        assert whole.content[0].text == full_text and whole.structured_content is None

        envelope = preview_of(await s.call_tool("big", {"bytes": 20000}))
        assert len(json.dumps(envelope)) < 16384
        # Page through the retained text with the calls the previews propose.
        seen_offsets = []
        step = envelope["next"]["page"]
        while step is not None:
            assert step["name"] == "expand_response"
            seen_offsets.append(step["arguments"]["offset"])
            page = await s.call_tool(step["name"], step["arguments"])
            step = preview_of(page)["next"].get("page")
        assert seen_offsets == sorted(seen_offsets) and seen_offsets[-1] < 20000
        assert len(seen_offsets) >= 2
        full = envelope["next"]["full_result"]
        again = await s.call_tool(full["name"], full["arguments"])
        assert again.content[0].text == full_text
        # An image result is never previewed, however large.
        image = await s.call_tool("image", {"bytes": 40000})
        assert image.content[0].type == "image" and image.structured_content is None
        return full

    full = run_sdk(stub, body)

    # Another connection cannot see the first one's results.
    async def other(s):
        with pytest.raises(MCPError) as caught:
            await s.call_tool(full["name"], full["arguments"])
        return caught.value.error
    error = run_sdk(stub, other)
    assert (error.code, error.message) == (-32602, UNAVAILABLE)


def test_a_current_protocol_client_lists_calls_and_expands_without_initialize(stub):
    """The SDK's default client negotiates the newest protocol in every request's _meta."""
    from mcp import Client

    async def main():
        params = StdioServerParameters(command=stub, args=[])
        async with Client(params) as client:
            tools = (await client.list_tools()).tools
            preview = await client.call_tool("big", {"bytes": 20000})
            envelope = preview_of(preview)
            full = envelope["next"]["full_result"]
            again = await client.call_tool(full["name"], full["arguments"])
            return [t.name for t in tools], again
    names, again = anyio.run(main)
    assert names[-1] == "expand_response"
    assert len(again.content[0].text) == 20000


def test_a_new_session_on_the_same_connection_cannot_expand_older_results(raw):
    c = raw()
    c.initialize()
    answer = c.request("tools/call", {"name": "big", "arguments": {"bytes": 20000}})
    envelope = json.loads(answer["result"]["content"][0]["text"])["response_budget"]
    full = envelope["next"]["full_result"]
    assert c.request("tools/call", full)["result"]["content"][0]["text"].startswith("abc")
    c.initialize()
    assert c.request("tools/call", full)["error"] == {"code": -32602, "message": UNAVAILABLE}


def test_sdk_client_prompts(stub):
    async def body(s):
        listed = [p.name for p in (await s.list_prompts()).prompts]
        got = await s.get_prompt("greet", {"who": "tovlex"})
        with pytest.raises(MCPError) as caught:
            await s.get_prompt("nope")
        return listed, got, caught.value.error

    listed, got, error = run_sdk(stub, body, "--prompt")
    assert listed == ["greet"]
    assert got.messages[0].content.text == "Hello, tovlex!"
    assert (error.code, error.message) == (-32602, "prompt 'nope' not found")
    assert error.data == {"available_prompts": ["greet"]}


def test_client_roots_are_asked_for_and_the_first_directory_adopted(stub, tmp_path):
    afile = tmp_path / "notes.txt"
    afile.write_text("x")
    adir = tmp_path / "project"
    adir.mkdir()

    async def list_roots(context):
        return types.ListRootsResult(roots=[types.Root(uri=afile.as_uri()),
                                            types.Root(uri=adir.as_uri())])

    log_path = tmp_path / "stderr.log"

    async def body(s):
        # The adoption follows the initialized notification; give it a moment.
        for _ in range(100):
            if "adopted client root" in log_path.read_text():
                break
            await anyio.sleep(0.05)
        await s.send_ping()

    with open(log_path, "w") as log:
        run_sdk(stub, body, "--adopt-roots", errlog=log, list_roots_callback=list_roots)
    text = log_path.read_text()
    assert f"skipping client root {afile.as_uri()}: {afile} is not a directory" in text
    assert (f"adopted client root {adir} (initialized): Activated '{adir}'" in text
            and "second line" not in text)


def test_a_client_that_never_answers_roots_list_delays_nothing(raw):
    c = raw("--adopt-roots")
    c.initialize(capabilities={"roots": {"listChanged": True}})
    asked = c.recv()
    assert asked["method"] == "roots/list"
    assert c.request("ping")["result"] == {}
    answer = c.request("tools/call", {"name": "ping"})
    assert answer["result"]["content"][0]["text"] == "pong"
    # Answered before the wait for the roots ran out (a server that held the requests back
    # would log the end of that wait first), however long the answers took to come.
    assert "timed out after 5s" not in c.log()
    deadline = time.monotonic() + 60
    while "timed out after 5s" not in c.log() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert ("roots/list (initialized) timed out after 5s; continuing without a "
            "client-advertised root") in c.log()
    # An answer that comes too late is ignored.
    c.send({"jsonrpc": "2.0", "id": asked["id"], "result": {"roots": []}})
    assert c.request("ping")["result"] == {}


def test_closing_input_during_slow_calls_answers_each_of_them_before_the_server_ends(raw):
    c = raw()
    c.initialize()
    # Longer than the few seconds a server might give the answers in flight.
    c.send({"jsonrpc": "2.0", "id": 99, "method": "tools/call",
            "params": {"name": "slow", "arguments": {"ms": 8000}}})
    c.send({"jsonrpc": "2.0", "id": 100, "method": "tools/call",
            "params": {"name": "slow", "arguments": {"ms": 200}}})
    time.sleep(0.1)
    c.proc.stdin.close()
    assert c.proc.wait(timeout=60) == 0
    answers = []
    while (line := c.recv()) is not None:
        answers.append(line)
    assert sorted(a["id"] for a in answers) == [99, 100]
    assert all("result" in a for a in answers), answers
    assert "timed out draining in-flight responses" not in c.log()
