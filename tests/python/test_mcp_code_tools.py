"""The code and image tools and the skills of the graph server, run as a real process and
driven with the official MCP SDK: which tools a read-only server lists, `read_code_source` over
the manifest's source root, `fetch_images` keeping to that root, skills served only when a
manifest asks for them, and a missing declared skills directory stopping the start."""
import base64
import subprocess
import sys

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

PNG = b"\x89PNG\r\n\x1a\n" + b"tiny"


def own(result):
    """A tool's own text, without the skill hint the framework appends after a blank line."""
    return result.content[-1].text.split("\n\nSkill \"")[0]


def code_graph(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Function {id: 'pkg.mod.f', title: 'f', name: 'f', file_path: 'a.py', "
             "line_number: 2, end_line: 3})")
    g.save(str(path))


def people_graph(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'Ada'})")
    g.save(str(path))


def session(args, cwd, body):
    async def run():
        params = StdioServerParameters(command=sys.executable, args=["-m", "tovlex", "mcp", *args], cwd=str(cwd))
        with anyio.fail_after(60):
            async with stdio_client(params) as (read, write):
                async with ClientSession(read, write) as client:
                    await client.initialize()
                    return await body(client)

    return anyio.run(run)


def test_code_tools_over_a_code_graph(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.py").write_text("import os\ndef f():\n    return 1\nx = 2\n")
    (src / "a.png").write_bytes(PNG)
    (src / "b.svg").write_text("<svg/>")
    (tmp_path / "outside.png").write_bytes(PNG)
    code_graph(tmp_path / "code.tvx")
    manifest = tmp_path / "tovlex_mcp.yaml"
    manifest.write_text("name: demo\nsource_root: src\n")

    async def body(client):
        tools = {t.name: t for t in (await client.list_tools()).tools}
        assert {"read_code_source", "explore", "fetch_images"} <= set(tools)
        assert "At most 4 per call, 4 MiB each, 12 MiB total" in tools["fetch_images"].description

        missing = await client.call_tool("read_code_source", {})
        assert not missing.is_error
        assert own(missing) == "read_code_source: missing required argument `qualified_name`."
        read = await client.call_tool("read_code_source", {"qualified_name": "pkg.mod.f"})
        text = read.content[0].text
        assert text.startswith("// pkg.mod.f (a.py:2-3)\n"), text
        assert "def f():" in text and "return 1" in text and "import os" not in text
        unknown = await client.call_tool("read_code_source", {"qualified_name": "pkg.nope"})
        assert own(unknown).startswith(
            "read_code_source: graph.source(pkg.nope) returned no match.")
        explored = await client.call_tool("explore", {})
        assert own(explored) == "explore: missing required argument `query`."

        refused = await client.call_tool("fetch_images", {"items": ["../outside.png"]})
        assert refused.is_error
        assert own(refused) == (
            "fetch_images: no image was delivered.\n- refused `../outside.png`: `..` path segments are "
            "refused: `fetch_images` takes vault-relative paths or `Image` node ids")
        mixed = await client.call_tool("fetch_images", {"items": ["a.png", "b.svg"]})
        assert not mixed.is_error
        image, summary = mixed.content
        assert image.type == "image" and image.mime_type == "image/png"
        assert base64.b64decode(image.data) == PNG
        assert summary.text.startswith("fetch_images: 1 delivered, 1 refused.\n")

        # A Cypher result naming qualified names points at read_code_source, in the text and in
        # the envelope's steering; one that does not passes unchanged.
        tip = "Tip: `read_code_source(qualified_name=\u2026)` pulls a matched symbol's source body."
        named = await client.call_tool(
            "cypher_query", {"query": "MATCH (f:Function) RETURN f.id AS qualified_name"})
        assert named.content[0].text.count(tip) == 1, named.content[0].text
        assert tip in named.structured_content["identity"]["steering"]
        plain = await client.call_tool("cypher_query", {"query": "MATCH (f:Function) RETURN f.name"})
        assert tip not in plain.content[0].text
        assert tip not in plain.structured_content["identity"]["steering"]

        prompts = {p.name for p in (await client.list_prompts()).prompts}
        assert {"read_code_source", "explore", "fetch_images", "cypher_query"} <= prompts

    session(["--graph", "code.tvx", "--mcp-config", str(manifest)], tmp_path, body)


def test_a_read_only_server_on_another_graph_offers_no_code_tools(tmp_path):
    people_graph(tmp_path / "people.tvx")

    async def body(client):
        names = {t.name for t in (await client.list_tools()).tools}
        assert not names & {"read_code_source", "explore"}

    session(["--graph", "people.tvx"], tmp_path, body)


def prompt_names(args, cwd):
    async def body(client):
        return {p.name for p in (await client.list_prompts()).prompts}

    return session(args, cwd, body)


def test_skills_are_served_with_a_manifest_and_not_without(tmp_path):
    (tmp_path / "hello.py").write_text("def greet():\n    return 'hello'\n")
    assert prompt_names(["--source-root", str(tmp_path)], tmp_path) == set()

    manifest = tmp_path / "tovlex_mcp.yaml"
    manifest.write_text("name: demo\n")
    served = prompt_names(["--source-root", str(tmp_path), "--mcp-config", str(manifest)], tmp_path)
    # The skills of the tools this server offers; none for tools it lacks, and no code-graph
    # skill without a code graph.
    assert {"grep", "read_source", "list_source", "fetch_images"} <= served
    assert not served & {"save_graph", "repo_management", "read_code_source", "explore"}


def test_missing_declared_skills_directory_stops_the_start(tmp_path):
    manifest = tmp_path / "tovlex_mcp.yaml"
    manifest.write_text("name: demo\nskills: [true, ./no_such_skills]\n")
    done = subprocess.run([sys.executable, "-m", "tovlex", "mcp", "--source-root", str(tmp_path),
                           "--mcp-config", str(manifest)],
                          capture_output=True, text=True, cwd=tmp_path, stdin=subprocess.DEVNULL, timeout=60)
    assert done.returncode == 1, done.stderr
    assert f". Declared by `skills:` in {manifest}. Create the directory, or drop the entry" in done.stderr, done.stderr
