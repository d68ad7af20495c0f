"""The manifest's own Cypher tools and its overrides of the server's tools, seen through the
official MCP SDK client: declared defaults, new descriptions, swapped names, hidden routes, and
the overrides that stop the start."""
import subprocess
import sys
import textwrap

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.shared.exceptions import MCPError

import tovlex
from test_mcp_cypher_query import RawClient

ENTRY = textwrap.dedent("""
    import sys, tovlex
    try:
        tovlex._run_mcp_server(sys.argv[1:])
    except RuntimeError as error:
        print("RuntimeError:", error, file=sys.stderr)
""")

MANIFEST = textwrap.dedent("""\
    tools:
      - name: top_items
        description: The first k items by id.
        cypher: "MATCH (i:Item) RETURN i.id AS id ORDER BY id LIMIT $k"
        parameters:
          type: object
          properties:
            k: {type: integer, default: 2}
      - name: echo
        cypher: "RETURN $x AS x"
      - bundled: graph_overview
        description: Overview of the item graph.
      - bundled: grep
        rename: read_source
      - bundled: read_source
        rename: grep
      - bundled: list_source
        rename: list_files
        hidden: true
      - bundled: repo_management
        hidden: true
""")


def three_items(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Item {id: 1, title: 'a'}), (:Item {id: 2, title: 'b'}), "
             "(:Item {id: 3, title: 'c'})")
    g.save(str(path))


def logged(stderr, message):
    lines = [line for line in stderr.splitlines() if f": {message}" in line]
    assert len(lines) == 1, stderr
    return lines[0]


def serve(tmp_path, manifest, body):
    three_items(tmp_path / "g.tvx")
    (tmp_path / "m.yaml").write_text(manifest)
    errlog = tmp_path / "stderr.txt"
    params = StdioServerParameters(
        command=sys.executable,
        args=["-c", ENTRY, "--mcp-config", "m.yaml", "--graph", "g.tvx"],
        cwd=str(tmp_path))

    async def main():
        with open(errlog, "w") as err, anyio.fail_after(60):
            async with stdio_client(params, errlog=err) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    return await body(session)

    return anyio.run(main), errlog.read_text()


def test_a_manifest_cypher_tool_fills_its_declared_defaults(tmp_path):
    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        return (tools, await session.call_tool("top_items", {}),
                await session.call_tool("top_items", {"k": 1}),
                await session.call_tool("echo", {"x": [1, "two"]}),
                await session.call_tool("echo", {}))

    (tools, default, one, echo, missing), stderr = serve(tmp_path, MANIFEST, body)
    top = tools["top_items"]
    # The framework appends its response-budget note to every listed description.
    assert top.description.startswith("The first k items by id.\n")
    assert top.input_schema["properties"]["k"] == {"type": "integer", "default": 2}
    assert top.output_schema == tools["cypher_query"].output_schema
    assert not tools["echo"].description.startswith("The first")
    assert logged(stderr, "manifest cypher tools registered").endswith(" count=2"), stderr

    assert default.is_error is False
    assert default.structured_content["rows"] == [[1], [2]]
    assert default.structured_content["kind"] == "cypher_result"
    assert "active graph: g.tvx" in default.structured_content["identity"]["footer"]
    assert one.structured_content["rows"] == [[1]]
    assert echo.structured_content["rows"] == [[[1, "two"]]]
    # A parameter with no default and no value: the engine's error, as a tool error.
    assert missing.is_error is True
    assert missing.content[0].text == "Cypher execution error: Missing parameter: $x"
    assert missing.structured_content is None


def test_overrides_describe_swap_and_hide_and_repo_management_only_warns(tmp_path):
    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        refusals = []
        for name in ("list_files", "list_source"):
            with pytest.raises(MCPError) as refused:
                await session.call_tool(name, {})
            refusals.append(refused.value.error.message)
        return tools, refusals

    (tools, refusals), stderr = serve(tmp_path, MANIFEST, body)
    assert tools["graph_overview"].description.startswith("Overview of the item graph.\n")
    # The two source tools traded names: each keeps its own schema under the other's name.
    assert "pattern" in tools["read_source"].input_schema["properties"]
    assert "pattern" not in tools["grep"].input_schema["properties"]
    assert "list_files" not in tools and "list_source" not in tools
    assert refusals == ["Unknown tool", "Unknown tool"]
    assert ("manifest bundled-tool override targets `repo_management`, which is not registered "
            "in this mode (github workspaces only) \u2014 override ignored") in stderr


def test_a_manifest_cypher_tool_refuses_a_number_beyond_the_float_range(tmp_path):
    # A JSON reader cannot hold 1e999, so this call is written as a raw line; the manifest is
    # found beside the graph.
    three_items(tmp_path / "g.tvx")
    (tmp_path / "g_mcp.yaml").write_text(MANIFEST)
    client = RawClient(tmp_path / "g.tvx")
    try:
        client.send('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"top_items",'
                    '"arguments":{"k":1e999}}}')
        answer = client.recv(1)["result"]
        client.send('{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"top_items",'
                    '"arguments":{"k":3}}}')
        three = client.recv(2)["result"]
    finally:
        client.close()
    assert answer["isError"] is True
    assert answer["content"][0]["text"] == ("Query parameter $.k number is outside the finite "
                                            "64-bit float range")
    assert three["structuredContent"]["rows"] == [[1], [2], [3]]


def run_entry(tmp_path, manifest):
    three_items(tmp_path / "g.tvx")
    (tmp_path / "m.yaml").write_text(manifest)
    done = subprocess.run([sys.executable, "-c", ENTRY, "--mcp-config", "m.yaml", "--graph", "g.tvx"],
                          capture_output=True, text=True, cwd=tmp_path, stdin=subprocess.DEVNULL,
                          timeout=60)
    lines = [line for line in done.stderr.splitlines() if line.startswith("RuntimeError: ")]
    assert lines, done.stderr
    return lines[-1][len("RuntimeError: "):], done.stderr


CATALOGUE = textwrap.dedent("""\
    extensions:
      cypher_recipes:
        items:
          description: Item queries.
          queries:
            count:
              cypher: "MATCH (i:Item) RETURN count(i) AS n"
              description: Count the items.
              parameters: {type: object, properties: {}, required: [], additionalProperties: false}
""")


@pytest.mark.parametrize("catalogue", ["", CATALOGUE], ids=["no-catalogue", "catalogue"])
@pytest.mark.parametrize("tools, message", [
    ("[{bundled: list_recipe_queries, hidden: true}]",
     "fixed Cypher recipe route list_recipe_queries cannot be hidden or renamed"),
    ("[{bundled: run_recipe_query, rename: run_it}]",
     "fixed Cypher recipe route run_recipe_query cannot be hidden or renamed"),
    ("[{bundled: grep, rename: list_recipe_queries}]",
     "manifest bundled-tool route grep cannot be renamed onto fixed Cypher recipe route "
     "list_recipe_queries"),
    ("[{bundled: graph_overview, description: x}, {bundled: no_such_tool}]",
     "manifest bundled-tool override targets unknown route no_such_tool"),
    ("[{bundled: grep, rename: read_source}]",
     "manifest bundled-tool rename read_source conflicts between routes grep and read_source"),
])
def test_a_refused_override_stops_the_start(tmp_path, catalogue, tools, message):
    error, stderr = run_entry(tmp_path, catalogue + f"tools: {tools}\n")
    assert error == "manifest bundled-tool override failed: " + message, stderr
    # The boot ended before the transport: no boot report.
    assert "tovlex-mcp-server: " not in stderr



def test_a_renamed_query_tool_keeps_its_raw_parameter_check(tmp_path):
    # The transport re-reads a query tool's raw line by the tool's name; after a rename the
    # check must answer under the new name (before, such a call got no reply at all).
    three_items(tmp_path / "g.tvx")
    (tmp_path / "g_mcp.yaml").write_text("tools:\n  - bundled: cypher_query\n    rename: q\n")
    client = RawClient(tmp_path / "g.tvx")
    try:
        client.send('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"q",'
                    '"arguments":{"query":"RETURN $x AS x","params":{"x":1e999}}}}')
        answer = client.recv(1)["result"]
    finally:
        client.close()
    assert answer["isError"] is True
    assert "Query parameter $.x number is outside the finite 64-bit float range" in \
        answer["content"][0]["text"]


def test_with_a_catalogue_an_override_may_describe_run_recipe_query(tmp_path):
    manifest = CATALOGUE + textwrap.dedent("""\
        tools:
          - bundled: run_recipe_query
            description: Runs one of the item recipes.
    """)

    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        ran = await session.call_tool("run_recipe_query",
                                      {"recipe": "items", "query": "count", "variables": {}})
        return tools, ran

    (tools, ran), stderr = serve(tmp_path, manifest, body)
    assert tools["run_recipe_query"].description.startswith("Runs one of the item recipes.")
    assert "list_recipe_queries" in tools
    assert ran.is_error is False
    assert logged(stderr, "Cypher recipe routes registered").endswith(" count=2"), stderr


@pytest.mark.parametrize("tools, message", [
    ("[{name: item_count, cypher: 'RETURN 1 AS x'}]",
     "recipe query items.count asks to be served as tool item_count, a name already owned by a "
     "manifest `tools:` entry: rename the query's `tool:`, or drop it and reach the query through "
     "run_recipe_query"),
    ("[{name: list_recipe_queries, cypher: 'RETURN 1 AS x'}]",
     "Cypher recipe routes conflict with already-registered tool(s): list_recipe_queries"),
])
def test_a_recipe_route_conflict_stops_the_start(tmp_path, tools, message):
    catalogue = CATALOGUE.replace("description: Count the items.",
                                  "description: Count the items.\n          tool: item_count")
    error, stderr = run_entry(tmp_path, catalogue + f"tools: {tools}\n")
    assert error == "Cypher recipe route registration failed: " + message, stderr


UNTYPED = textwrap.dedent("""\
    tools:
      - name: author_count
        cypher: "MATCH (i:Item) WHERE i.id >= $k RETURN count(i) AS c"
        parameters:
          properties:
            k: {type: integer, default: 2}
      - name: bare
        cypher: "RETURN 1 AS x"
""")


@pytest.mark.parametrize("arguments,path,kind", [
    ({"k": "x"}, "$.k", "wrong_type"),
    ({"k": 1.5}, "$.k", "wrong_type"),
    ({"k": None}, "$.k", "wrong_type"),
])
def test_a_manifest_cypher_tool_checks_its_arguments_against_its_published_schema(
        tmp_path, arguments, path, kind):
    async def body(session):
        # The SDK client refuses a whole tools/list in which one input schema is not an object.
        tools = {t.name: t for t in (await session.list_tools()).tools}
        return tools, await session.call_tool("author_count", arguments), \
            await session.call_tool("author_count", {})

    (tools, refused, default), _ = serve(tmp_path, UNTYPED, body)
    assert tools["author_count"].input_schema["type"] == "object"
    assert tools["bare"].input_schema["type"] == "object"
    assert refused.is_error is True
    record = refused.structured_content
    assert record["code"] == "invalid_variables", record
    assert [(i["path"], i["category"]) for i in record["details"]["issues"]] == [(path, kind)]
    assert record["details"]["query"] == "author_count"
    assert default.is_error is False
    assert default.structured_content["rows"] == [[2]]
