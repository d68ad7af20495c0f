"""What a manifest Cypher tool's `parameters:` may hold, and what such a tool may run: a schema
the argument check cannot read in full stops the start naming the tool (never published and then
ignored), and a tool whose query writes is refused as a manifest tool, on a --writable server
too. Driven through the official MCP SDK client."""
import sys
import textwrap

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex
from test_mcp_tool_overrides import ENTRY, run_entry

CHECKED_KEYWORDS = ('["type", "properties", "required", "items", "enum", "minimum", "maximum", '
                    '"minItems", "maxItems", "additionalProperties", "description", "default"]')


def people(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 50) AS i CREATE (:Person {id: i, age: i})")
    g.save(str(path))


def serve(tmp_path, manifest, body, *extra):
    people(tmp_path / "g.tvx")
    (tmp_path / "m.yaml").write_text(manifest)
    params = StdioServerParameters(
        command=sys.executable,
        args=["-c", ENTRY, "--mcp-config", "m.yaml", "--graph", "g.tvx", *extra],
        cwd=str(tmp_path))

    async def main():
        with open(tmp_path / "stderr.txt", "w") as err, anyio.fail_after(60):
            async with stdio_client(params, errlog=err) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    return await body(session)

    return anyio.run(main)


@pytest.mark.parametrize("parameters, message", [
    # The root of the arguments is always an object: clients refuse the whole tool list otherwise.
    ("{type: array}",
     'tools[0] ("s1").parameters must describe the arguments object: its `type:` must be `object` '
     '(or left out), got "array"'),
    ("{type: string}",
     'tools[0] ("s1").parameters must describe the arguments object: its `type:` must be `object` '
     '(or left out), got "string"'),
    ("{type: [object, 'null']}",
     'tools[0] ("s1").parameters must describe the arguments object: its `type:` must be `object` '
     '(or left out), got ["object","null"]'),
    # A schema the argument check cannot read would be published and then not held to.
    ("{type: object, properties: {min: {type: integer}, order: {enum: [asc, desc]}}, required: [min]}",
     'tools[0] ("s1").parameters.properties.order.type is required'),
    ("{type: object, properties: {min: {type: integer, multipleOf: 2}}}",
     'tools[0] ("s1").parameters.properties.min uses unsupported JSON Schema keywords ["multipleOf"]'),
    ("{properties: {min: {type: integer}}, oneOf: []}",
     'tools[0] ("s1").parameters uses unsupported JSON Schema keywords ["oneOf"]'),
])
def test_a_parameters_schema_the_server_cannot_hold_to_stops_the_start(tmp_path, parameters, message):
    manifest = f'tools: [{{name: s1, cypher: "RETURN $min AS k", description: d, parameters: {parameters}}}]\n'
    error, stderr = run_entry(tmp_path, manifest)
    assert error.startswith("manifest load failed: m.yaml: " + message), stderr
    if "unsupported" in message or "required" in message:
        assert error.endswith("(the arguments of a Cypher tool are checked against its "
                              f"`parameters:`, which may use only {CHECKED_KEYWORDS})"), error
    # Refused before the transport: nothing was served.
    assert "tovlex-mcp-server: " not in stderr


CHECKED = textwrap.dedent("""\
    tools:
      - name: adults
        cypher: "MATCH (p:Person) WHERE p.age >= $min RETURN count(p) AS n"
        parameters:
          type: object
          properties:
            min: {type: integer}
            order: {type: string, enum: [asc, desc]}
          required: [min]
""")


def test_a_readable_schema_is_published_and_held_to(tmp_path):
    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        calls = [await session.call_tool("adults", args)
                 for args in ({"min": "x"}, {"min": "30"}, {"min": 30, "order": "up"}, {"min": 30})]
        return tools, calls

    tools, (text, digits, order, ok) = serve(tmp_path, CHECKED, body)
    assert tools["adults"].input_schema["properties"]["order"]["enum"] == ["asc", "desc"]
    for refused, path, kind in [(text, "$.min", "wrong_type"), (digits, "$.min", "wrong_type"),
                                (order, "$.order", "enum")]:
        assert refused.is_error is True
        record = refused.structured_content
        assert record["code"] == "invalid_variables", record
        assert [(i["path"], i["category"]) for i in record["details"]["issues"]] == [(path, kind)]
    assert ok.is_error is False and ok.structured_content["rows"] == [[21]]


WRITER = textwrap.dedent("""\
    tools:
      - name: add
        cypher: "CREATE (:Note {text: $t}) RETURN 1 AS one"
        parameters: {type: object, properties: {t: {type: string}}, required: [t]}
""")


@pytest.mark.parametrize("extra", [(), ("--writable",)], ids=["read-only", "writable"])
def test_a_writing_manifest_tool_is_refused_as_a_manifest_tool(tmp_path, extra):
    async def body(session):
        refused = await session.call_tool("add", {"t": "x"})
        count = await session.call_tool("cypher_query", {"query": "MATCH (n:Note) RETURN count(n) AS c"})
        return refused, count

    refused, count = serve(tmp_path, WRITER, body, *extra)
    assert refused.is_error is True
    text = refused.content[0].text
    assert text.startswith("Cypher error: mutation Cypher (CREATE/SET/DELETE/REMOVE/MERGE"), text
    assert "is not allowed in a manifest Cypher tool: the manifest's `tools:` entries only read, " \
           "on a --writable server too." in text, text
    assert "This server is read-only" not in text and "--writable flag" not in text
    assert count.structured_content["rows"] == [[0]]
