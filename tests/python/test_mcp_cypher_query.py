"""The read-only `cypher_query` tool of the graph MCP server, driven over stdio by the official
MCP client (the `mcp` package, which also checks every structured result against the tool's
output schema) and by raw JSON-RPC lines for parameters no JSON library writes."""
import json
import os
import queue
import subprocess
import sys
import threading

import anyio
import pandas as pd
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

ENTRY = "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"
REFUSAL = ("Cypher error: mutation Cypher (CREATE/SET/DELETE/REMOVE/MERGE, and schema DDL such as "
           "CREATE INDEX / DROP INDEX / CREATE CONSTRAINT / DROP CONSTRAINT) is not allowed "
           "through the MCP cypher_query tool.")


def save_people(path, names):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(len(names)), "name": names}), "P", "id")
    g.save(str(path))


@pytest.fixture
def graph_file(tmp_path):
    path = tmp_path / "people.tvx"
    save_people(path, ["Ann", "Bob", "Cid"])
    return path


def with_session(graph_file, body):
    params = StdioServerParameters(command=sys.executable, args=["-c", ENTRY, "--graph", str(graph_file)],
                                   cwd=str(graph_file.parent))

    async def main():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await body(session)

    return anyio.run(main)


def text(result):
    assert len(result.content) == 1
    return result.content[0].text


def test_reads_answer_text_envelope_and_preview(graph_file):
    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        tool = tools["cypher_query"]
        assert tool.annotations.read_only_hint is True
        assert tool.annotations.destructive_hint is False
        # Besides the framework's own response option.
        assert sorted(tool.input_schema["properties"]) == ["_response", "params", "query", "timeout_ms"]
        assert tool.input_schema["required"] == ["query"]
        assert "title" not in tool.output_schema
        return (await session.call_tool("cypher_query", {"query": "UNWIND range(1,16) AS x RETURN x"}),
                await session.call_tool("cypher_query", {"query": "UNWIND range(1,9) AS x RETURN x LIMIT 5"}),
                await session.call_tool("cypher_query", {
                    "query": "UNWIND range(1,9) AS x RETURN x LIMIT 2 UNION ALL "
                             "UNWIND range(1,9) AS x RETURN x LIMIT 3"}),
                await session.call_tool("cypher_query", {"query": "MATCH (p:P {id: $id}) RETURN p.name",
                                                         "params": {"id": 99}}))

    sixteen, five, union, none = with_session(graph_file, body)
    assert not sixteen.is_error
    assert text(sixteen).startswith("16 row(s) (showing first 15):\nx\n1\n")
    assert text(sixteen).endswith(" · load 1 · clean")
    sc = sixteen.structured_content
    assert sc["representation"] == {"text_complete": False, "text_kind": "row_preview",
                                    "text_row_limit": 15, "text_rows": 15}
    assert sc["rows"][15] == [16]
    assert sc["navigation"]["targets"][0]["json_pointer"] == "/rows"
    assert sc["navigation"]["targets"][0]["offset"] == 15
    assert sc["identity"]["footer"].startswith("\n\n— active graph: ")
    assert sixteen.meta["quillet/preview"]["summary"] == \
        "cypher_query retained 16 executed row(s) in original order."
    assert five.structured_content["coverage"]["query_literal_limits"] == [5]
    assert five.structured_content["coverage"]["literal_limit_status"] == "executed_rows_match_a_literal_limit"
    assert union.structured_content["coverage"]["query_literal_limits"] == [2, 3]
    assert text(none).startswith("No results.")


def test_refusals_leave_the_graph_as_it_was(graph_file):
    async def body(session):
        calls = [
            {"query": "CREATE (n)"},
            {"query": "SHOW INDEXES"},
            {"query": "RETURN $n AS n", "params": {"n": 2 ** 63}},
            {"query": "RETURN $n AS n", "params": {"n": 2 ** 63 - 1}},
            {"query": "RETURN $d AS d", "params": {"d": {"$date": "2023-02-30"}}},
            {"query": "MATCH (n) RETURN count(n) AS c"},
            {},
        ]
        return [await session.call_tool("cypher_query", c) for c in calls]

    create, show, too_big, largest, bad_date, count, no_query = with_session(graph_file, body)
    assert create.is_error and text(create).startswith(REFUSAL)
    assert create.meta["quillet/preview"]["errors"] == [{"json_pointer": "/content/0/text", "kind": "error"}]
    assert not show.is_error
    assert too_big.is_error
    assert text(too_big) == "Query parameter $.n integer is outside the signed 64-bit range"
    assert text(largest).startswith("1 row(s):\nn\n9223372036854775807\n")
    assert text(bad_date) == ("Query parameter $.d is a tagged date, datetime or duration with an "
                              "invalid payload")
    assert text(count).startswith("1 row(s):\nc\n3\n")
    assert no_query.is_error and text(no_query) == "Invalid arguments: missing field `query`"


def test_format_csv_without_a_side_server_is_cut_at_200_rows(graph_file):
    async def body(session):
        return await session.call_tool("cypher_query", {"query": "UNWIND range(1,201) AS x RETURN x FORMAT CSV"})

    result = with_session(graph_file, body)
    assert "\n200\n\nFORMAT CSV truncated: showing the first 200 of 201 row(s) (" in text(result)
    assert result.structured_content["operation"]["output_format"] == "csv"
    assert result.structured_content["representation"]["text_rows"] == 200
    assert len(result.structured_content["rows"]) == 201


def test_a_file_replaced_on_disk_is_served_on_the_next_call(graph_file):
    async def body(session):
        first = await session.call_tool("cypher_query", {"query": "MATCH (n:P) RETURN count(n) AS c"})
        save_people(graph_file, ["Dee", "Eve", "Fay", "Gus"])
        second = await session.call_tool("cypher_query", {"query": "MATCH (n:P) RETURN count(n) AS c"})
        return first, second

    first, second = with_session(graph_file, body)
    assert text(first).startswith("1 row(s):\nc\n3\n") and text(first).endswith(" · load 1 · clean")
    assert text(second).startswith("1 row(s):\nc\n4\n")
    assert text(second).endswith(" · load 2 · clean")


class RawClient:
    """A client writing raw JSON-RPC lines: a graph file to serve, or the server's arguments and
    working directory."""

    def __init__(self, graph_file=None, args=None, cwd=None):
        if args is None:
            args, cwd = ["--graph", str(graph_file)], graph_file.parent
        self.proc = subprocess.Popen([sys.executable, "-c", ENTRY] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, cwd=str(cwd))
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.send('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":'
                  '"2025-06-18","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}}')
        assert self.recv(0)["result"]
        self.send('{"jsonrpc":"2.0","method":"notifications/initialized"}')

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def recv(self, id_):
        while True:
            message = self.lines.get(timeout=30)
            if message.get("id") == id_:
                return message

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def test_raw_parameters_beyond_the_float_range_are_refused(graph_file):
    client = RawClient(graph_file)
    try:
        cases = [
            ('{"x":1e999}', "Query parameter $.x number is outside the finite 64-bit float range"),
            ('{"n":9223372036854775808}', "Query parameter $.n integer is outside the signed 64-bit range"),
            ('{"a b":[1,2,-1e400]}',
             'Query parameter $["a b"][2] number is outside the finite 64-bit float range'),
        ]
        for i, (params, message) in enumerate(cases, start=1):
            client.send('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"cypher_query",'
                        '"arguments":{"query":"RETURN 1 AS one","params":%s}}}' % (i, params))
            answer = client.recv(i)["result"]
            assert answer["isError"] is True
            assert answer["content"][0]["text"] == message
        # A JSON reader keeps the last of two values; the tool refuses the repeated field.
        client.send('{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"cypher_query",'
                    '"arguments":{"query":"RETURN 1 AS one","query":"MATCH (n) RETURN n"}}}')
        answer = client.recv(9)["result"]
        assert answer["isError"] is True
        assert answer["content"][0]["text"] == "Invalid arguments: duplicate field `query`"
    finally:
        client.close()


def test_the_description_names_the_pinned_write_scope(graph_file):
    params = StdioServerParameters(command=sys.executable,
                                   args=["-c", ENTRY, "--graph", str(graph_file), "--write-scope", "Plan,Task"],
                                   cwd=str(graph_file.parent))

    async def main():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return {t.name: t for t in (await session.list_tools()).tools}["cypher_query"]

    tool = anyio.run(main)
    assert tool.description.startswith("Query, explore, and understand the active knowledge graph")
    assert (" This server's operator has pinned write_scope to [Plan, Task]: a write_scope you pass is "
            "intersected with it") in tool.description
