"""The recipe tools of the graph MCP server (list_recipe_queries, run_recipe_query and the
per-query tools) over a manifest catalogue and over recipes the graph carries, driven over stdio by
the official MCP client (which also checks every successful structured result against the tool's
output schema) and by raw JSON-RPC lines for numbers no JSON library writes."""
import json
import subprocess
import sys
import textwrap

import anyio
import jsonschema
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex
import test_mcp_cypher_query

ENTRY = "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"

NO_PARAMS = {"type": "object", "properties": {}, "required": [], "additionalProperties": False}


def params(properties, required):
    return {"type": "object", "properties": properties, "required": required,
            "additionalProperties": False}


CATALOGUE = {
    "nums": {
        "description": "Number sequences.",
        "queries": {
            "upto": {"description": "Numbers from 1 to n.",
                     "cypher": "UNWIND range(1, $n) AS x RETURN x",
                     "parameters": params({"n": {"type": "integer"}}, ["n"]),
                     "tool": "upto_tool"},
            "firstk": {"description": "The first k numbers.",
                       "cypher": "UNWIND range(1, 10) AS x RETURN x LIMIT $k",
                       "parameters": params({"k": {"type": "integer", "default": 2}}, [])},
        },
    },
    "people": {
        "description": "People.",
        "queries": {
            "names": {"description": "Every name.",
                      "cypher": "MATCH (p:P) RETURN p.name AS name ORDER BY name",
                      "parameters": NO_PARAMS},
        },
    },
}


def write_graph(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'Bob', name: 'Bob'}), (:P {id: 2, title: 'Ann', name: 'Ann'})")
    g.save(str(path))
    return g


def write_manifest(path, catalogue, **extensions):
    # JSON is YAML: the manifest reader takes the document as it is.
    path.write_text(json.dumps({"name": "recipes",
                                "extensions": dict(cypher_recipes=catalogue, **extensions)}))


@pytest.fixture
def served(tmp_path):
    write_graph(tmp_path / "g.tvx")
    write_manifest(tmp_path / "m.yaml", CATALOGUE)
    return ["--graph", str(tmp_path / "g.tvx"), "--mcp-config", str(tmp_path / "m.yaml")], tmp_path


def with_session(args, cwd, body):
    server = StdioServerParameters(command=sys.executable, args=["-c", ENTRY] + args, cwd=str(cwd))

    async def main():
        async with stdio_client(server) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await body(session)

    return anyio.run(main)


def test_the_tools_are_listed_read_only_with_their_schemas(served):
    async def body(session):
        return {t.name: t for t in (await session.list_tools()).tools}

    tools = with_session(*served, body)
    assert {"list_recipe_queries", "run_recipe_query", "upto_tool"} <= set(tools)
    for name in ("list_recipe_queries", "run_recipe_query", "upto_tool"):
        a = tools[name].annotations
        assert (a.read_only_hint, a.destructive_hint, a.idempotent_hint, a.open_world_hint) == \
            (True, False, True, False), name
        assert "title" not in tools[name].output_schema
    run = tools["run_recipe_query"]
    assert run.input_schema["properties"]["recipe"]["enum"] == ["nums", "people"]
    assert run.input_schema["properties"]["query"]["enum"] == ["firstk", "upto", "names"]
    assert run.input_schema["additionalProperties"] is False
    assert run.description.startswith(
        "Run one exact, boot-validated, read-only Cypher recipe query with strictly validated "
        "variables. Returns all rows up to the MCP payload limit or a structured error; use "
        "cypher_query for unmatched or broader questions.\n\n")
    # The catalogue block routes each query with its parameters and its own tool.
    assert "\nnums.upto \u2014 Numbers from 1 to n.; params: n: integer (required) \u2192 tool: upto_tool" \
        in run.description
    assert "\nnums.firstk \u2014 The first k numbers." in run.description
    assert tools["list_recipe_queries"].description.startswith(
        "List the boot-validated Cypher recipe catalog. Omit `recipe` for compact recipe summaries; "
        "provide it to inspect that recipe's named queries and parameter schemas. The routing is "
        "already in run_recipe_query's description; call this only for a recipe not listed there.")
    upto = tools["upto_tool"]
    # The framework appends its response-budget note and option to every tool it lists.
    assert upto.description.startswith("Numbers from 1 to n.")
    schema = dict(upto.input_schema, properties={
        k: v for k, v in upto.input_schema["properties"].items() if k != "_response"})
    assert schema == CATALOGUE["nums"]["queries"]["upto"]["parameters"]
    # The published output schemas are sound JSON Schemas of their draft.
    for name in ("list_recipe_queries", "run_recipe_query"):
        jsonschema.Draft202012Validator.check_schema(tools[name].output_schema)


def test_runs_answer_rows_or_typed_envelopes(served):
    async def body(session):
        call = session.call_tool
        return [
            await call("run_recipe_query", {"recipe": "nope", "query": "q", "variables": {}}),
            await call("run_recipe_query", {"recipe": "nums", "query": "upto"}),
            await call("run_recipe_query", {"recipe": "nums", "query": "upto", "variables": {"n": 200}}),
            await call("run_recipe_query", {"recipe": "nums", "query": "upto", "variables": {"n": 201}}),
            await call("run_recipe_query", {"recipe": "nums", "query": "firstk", "variables": {},
                                            "include_cypher": True}),
            await call("run_recipe_query", {"recipe": "nums", "query": "firstk", "variables": {},
                                            "include_cypher": None}),
            await call("run_recipe_query", {"recipe": "people", "query": "names", "variables": {"x": 1}}),
            await call("upto_tool", {"n": 3}),
            await call("upto_tool", {}),
            await call("list_recipe_queries", {}),
            await call("list_recipe_queries", {"recipe": "nums"}),
        ]

    (nope, no_vars, two_hundred, over, audited, null_flag, unknown, tool, tool_missing,
     compact, detailed) = with_session(*served, body)
    assert nope.is_error
    assert nope.structured_content == {"code": "unknown_recipe", "details": {"recipe": "nope"},
                                       "message": "Unknown recipe nope."}
    assert json.loads(nope.content[0].text) == nope.structured_content

    assert no_vars.is_error and no_vars.structured_content["code"] == "invalid_request"
    assert "missing field `variables`" in no_vars.structured_content["details"]["reason"]

    assert not two_hundred.is_error
    assert two_hundred.structured_content["result"]["row_count"] == 200
    assert two_hundred.structured_content["result"]["rows"][-1] == [200]

    assert over.is_error
    assert over.structured_content == {
        "code": "result_limit_exceeded",
        "message": "Recipe query returned 201 rows, exceeding the 200-row MCP payload limit.",
        "details": {"recipe": "nums", "query": "upto", "limit": 200, "observed_count": 201}}

    assert audited.structured_content["parameters"] == {"k": 2}
    assert audited.structured_content["cypher"] == "UNWIND range(1, 10) AS x RETURN x LIMIT $k"
    assert audited.structured_content["result"]["rows"] == [[1], [2]]

    assert null_flag.structured_content["code"] == "invalid_request"

    assert unknown.structured_content["code"] == "invalid_variables"
    assert unknown.structured_content["details"]["unknown"] == ["x"]

    assert tool.structured_content["result"]["rows"] == [[1], [2], [3]]
    assert tool_missing.structured_content["details"]["missing"] == ["n"]

    assert compact.structured_content == {"recipes": [
        {"name": "nums", "description": "Number sequences.", "query_count": 2},
        {"name": "people", "description": "People.", "query_count": 1}]}
    queries = detailed.structured_content["recipes"][0]["queries"]
    assert [q["name"] for q in queries] == ["firstk", "upto"]
    assert queries[1]["parameters"] == CATALOGUE["nums"]["queries"]["upto"]["parameters"]


class RawClient(test_mcp_cypher_query.RawClient):
    def __init__(self, args, cwd):
        super().__init__(args=args, cwd=cwd)

    def call(self, id_, name, arguments_text):
        self.send('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s",'
                  '"arguments":%s}}' % (id_, name, arguments_text))
        return self.recv(id_)


def test_raw_numbers_and_malformed_calls_answer_tool_results(served):
    client = RawClient(*served)
    try:
        far = client.call(1, "upto_tool", '{"n":1e999}')["result"]
        assert far["isError"] is True
        assert far["content"][0]["text"] == \
            "Query parameter $.n number is outside the finite 64-bit float range"
        far = client.call(10, "run_recipe_query",
                          '{"recipe":"nums","query":"upto","variables":{"n":1e999}}')["result"]
        assert far["isError"] is True
        assert far["content"][0]["text"] == \
            "Query parameter $.n number is outside the finite 64-bit float range"
        big = client.call(2, "run_recipe_query",
                          '{"recipe":"nums","query":"upto","variables":{"n":9223372036854775808}}')["result"]
        assert big["isError"] is True
        assert big["content"][0]["text"] == \
            "Query parameter $.n integer is outside the signed 64-bit range"
        # Malformed calls answer their envelope as a tool result, never a protocol error.
        for i, arguments in enumerate([
                '{"recipe":"nums","query":"upto","query":"firstk","variables":{}}',
                '{"recipe":"nums","query":"upto","variables":{},"limit":5}',
                '{"recipe":"nums","query":"upto","variables":[]}',
                '{"recipe":7,"query":"upto","variables":{}}'], start=3):
            answer = client.call(i, "run_recipe_query", arguments)
            assert "error" not in answer, answer
            assert answer["result"]["isError"] is True
            assert answer["result"]["structuredContent"]["code"] == "invalid_request", answer
        repeated = client.call(9, "run_recipe_query",
                               '{"recipe":"nums","query":"upto","query":"firstk","variables":{}}')
        assert repeated["result"]["structuredContent"]["details"]["reason"] == "duplicate field `query`"
    finally:
        client.close()


START = textwrap.dedent("""
    import sys, tovlex
    try:
        tovlex._run_mcp_server(sys.argv[1:])
    except RuntimeError as error:
        print("RuntimeError:", error, file=sys.stderr)
""")


def start_error(args, cwd):
    done = subprocess.run([sys.executable, "-c", START] + args, capture_output=True, text=True,
                          cwd=str(cwd), stdin=subprocess.DEVNULL, timeout=60)
    lines = [line for line in done.stderr.splitlines() if line.startswith("RuntimeError: ")]
    assert lines, done.stderr
    return lines[-1][len("RuntimeError: "):]


def test_a_tool_name_taken_by_a_built_in_stops_the_start(tmp_path):
    write_graph(tmp_path / "g.tvx")
    catalogue = json.loads(json.dumps(CATALOGUE))
    catalogue["nums"]["queries"]["upto"]["tool"] = "graph_overview"
    write_manifest(tmp_path / "m.yaml", catalogue)
    message = start_error(["--graph", str(tmp_path / "g.tvx"), "--mcp-config", str(tmp_path / "m.yaml")],
                          tmp_path)
    assert ("recipe query nums.upto asks to be served as tool graph_overview, a name already owned "
            "by an already-registered tool \u2014 a built-in or a downstream domain tool: rename the "
            "query's `tool:`, or drop it and reach the query through run_recipe_query") in message


def test_recipe_tools_false_keeps_queries_behind_run_recipe_query(tmp_path):
    write_graph(tmp_path / "g.tvx")
    write_manifest(tmp_path / "m.yaml", CATALOGUE, recipe_tools=False)

    async def body(session):
        names = {t.name for t in (await session.list_tools()).tools}
        ran = await session.call_tool("run_recipe_query",
                                      {"recipe": "nums", "query": "upto", "variables": {"n": 2}})
        return names, ran

    names, ran = with_session(["--graph", str(tmp_path / "g.tvx"), "--mcp-config", str(tmp_path / "m.yaml")],
                              tmp_path, body)
    assert "upto_tool" not in names and "run_recipe_query" in names
    assert ran.structured_content["result"]["rows"] == [[1], [2]]


def test_a_graph_without_recipes_and_no_manifest_has_no_recipe_tools(tmp_path):
    write_graph(tmp_path / "g.tvx")

    async def body(session):
        return {t.name for t in (await session.list_tools()).tools}

    names = with_session(["--graph", str(tmp_path / "g.tvx")], tmp_path, body)
    assert not names & {"list_recipe_queries", "run_recipe_query"}


def test_recipes_the_graph_carries_are_served_and_the_manifest_wins(tmp_path):
    g = write_graph(tmp_path / "g.tvx")
    g.set_recipe("nums", "upto", "Numbers from 1 to n, from the graph.", "UNWIND range(1, $n) AS x RETURN x",
                 parameters=params({"n": {"type": "integer"}}, ["n"]),
                 recipe_description="Numbers kept in the graph.", tool="upto_tool")
    g.set_recipe("nums", "names", "Every name.", "MATCH (p:P) RETURN p.name AS name ORDER BY name")
    g.save(str(tmp_path / "g.tvx"))

    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        return (tools,
                await session.call_tool("upto_tool", {"n": 2}),
                await session.call_tool("run_recipe_query",
                                        {"recipe": "nums", "query": "names", "variables": {}}),
                await session.call_tool("list_recipe_queries", {"recipe": "nums"}))

    tools, upto, names, listed = with_session(["--graph", str(tmp_path / "g.tvx")], tmp_path, body)
    assert tools["upto_tool"].description.startswith("Numbers from 1 to n, from the graph.")
    assert upto.structured_content["result"]["rows"] == [[1], [2]]
    assert names.structured_content["result"]["rows"] == [["Ann"], ["Bob"]]
    assert [q["name"] for q in listed.structured_content["recipes"][0]["queries"]] == ["names", "upto"]

    # A manifest query of the same name replaces the graph's; the graph's other query stays.
    write_manifest(tmp_path / "m.yaml", {"nums": {"description": "Numbers.", "queries": {
        "upto": dict(CATALOGUE["nums"]["queries"]["upto"], cypher="UNWIND range(0, $n) AS x RETURN x")}}})
    tools, upto, names, listed = with_session(
        ["--graph", str(tmp_path / "g.tvx"), "--mcp-config", str(tmp_path / "m.yaml")], tmp_path, body)
    assert upto.structured_content["result"]["rows"] == [[0], [1], [2]]
    assert names.structured_content["result"]["row_count"] == 2
    assert listed.structured_content["recipes"][0]["description"] == "Numbers."


@pytest.mark.parametrize("prefix", [None, "READ THIS FIRST"])
def test_the_bare_overview_shows_the_recipe_catalogue(tmp_path, prefix):
    write_graph(tmp_path / "g.tvx")
    document = {"extensions": {"cypher_recipes": {"r1": {"description": "One.", "queries": {
        "q": {"description": "A number.", "cypher": "RETURN 1 AS x", "parameters": NO_PARAMS}}}}}}
    if prefix:
        document["overview_prefix"] = prefix
    (tmp_path / "m.yaml").write_text(json.dumps(document))

    async def body(session):
        bare = await session.call_tool("graph_overview", {})
        typed = await session.call_tool("graph_overview", {"types": ["P"]})
        return bare.content[0].text, typed.content[0].text

    bare, typed = with_session(["--graph", str(tmp_path / "g.tvx"), "--mcp-config",
                                str(tmp_path / "m.yaml")], tmp_path, body)
    element = ('<query-catalog recipes="1" queries="1" list-tool="list_recipe_queries" '
               'run-tool="run_recipe_query" names="r1"/>')
    lines = bare.split("\n")
    # One line feed between the pieces: the prefix, the overview, the element, the skills.
    assert lines[0] == (prefix or lines[0]) and lines[1 if prefix else 0].startswith("<active_graph")
    assert element in lines, bare
    after = lines[lines.index(element) - 1]
    assert after != "" and not bare.startswith(element)
    assert element not in typed
    assert not typed.startswith("READ THIS FIRST")
