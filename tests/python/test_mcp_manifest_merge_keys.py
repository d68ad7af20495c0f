"""YAML merge keys (`<<: *shared`) in the MCP server's manifest and in skill front matter: the
settings a merge names are in force, as if written out, and a merge of anything but maps stops
the start (or leaves out the skill) with a message that names the file. Driven through the
official MCP SDK client."""
import json
import os
import subprocess
import sys
import textwrap

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex
from test_mcp_server_boot import ENTRY as BOOT_ENTRY, FACTORIES

ENTRY = textwrap.dedent("""
    import sys, tovlex
    try:
        tovlex._run_mcp_server(sys.argv[1:])
    except RuntimeError as error:
        print("RuntimeError:", error, file=sys.stderr)
""")

MANIFEST = textwrap.dedent("""\
    <<: {source_root: src, instructions: Ask about the items.}
    tools:
      - &count
        name: count_items
        description: How many items there are.
        cypher: "MATCH (i:Item) RETURN count(i) AS n"
      - {<<: *count, name: count_again, description: The same count again.}
      - <<: &hidden {hidden: true}
        bundled: ping
      - {<<: *hidden, bundled: list_source}
    skills:
      - <<: {description: Counting items., body: "Call count_items.\\n"}
        name: counting
        references_tools: [count_items]
      - ./pack
""")

SKILL = textwrap.dedent("""\
    ---
    x-shared: &shared
      description: Looking for text in the sources.
      references_tools: [grep]
      delivery: eager
    <<: *shared
    name: searching
    ---
    Grep for it.
    """)

MERGE_OF_TEXT = ("a merge key `<<` takes a map or a list of maps; write \"<<\" in quotes for a "
                 "key of that name")


def items(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Item {id: 1}), (:Item {id: 2}), (:Item {id: 3})")
    g.save(str(tmp_path / "g.tvx"))
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "notes.txt").write_text("a needle here\n")
    (tmp_path / "pack").mkdir()
    (tmp_path / "pack" / "searching.md").write_text(SKILL)


def test_settings_named_through_merge_keys_are_in_force(tmp_path):
    items(tmp_path)
    (tmp_path / "pack" / "odd.md").write_text(
        "---\nname: odd\ndescription: d\napplies_when: {<<: [{tool_registered: grep}, 5]}\n---\nx\n")
    (tmp_path / "m.yaml").write_text(MANIFEST)
    params = StdioServerParameters(
        command=sys.executable, args=["-c", ENTRY, "--mcp-config", "m.yaml", "--graph", "g.tvx"],
        cwd=str(tmp_path))
    seen = {}

    async def main():
        with open(tmp_path / "err.txt", "w") as err, anyio.fail_after(60):
            async with stdio_client(params, errlog=err) as (read, write):
                async with ClientSession(read, write) as session:
                    init = await session.initialize()
                    seen["instructions"] = init.instructions
                    seen["tools"] = {t.name: t.description for t in (await session.list_tools()).tools}
                    seen["prompts"] = {p.name: p.description
                                       for p in (await session.list_prompts()).prompts}
                    for name in ("count_items", "count_again"):
                        seen[name] = (await session.call_tool(name, {})).content[0].text
                    seen["grep"] = (await session.call_tool("grep", {"pattern": "needle"})).content[0].text

    anyio.run(main)
    stderr = (tmp_path / "err.txt").read_text()
    # The top-level merge gives the instructions and the source root.
    assert seen["instructions"].startswith("Ask about the items."), seen["instructions"]
    assert "notes.txt" in seen["grep"], seen["grep"]
    # Each tool entry merged the shared one and kept its own name and description.
    tools = seen["tools"]
    assert tools["count_items"].startswith("How many items there are.")
    assert tools["count_again"].startswith("The same count again.")
    assert seen["count_items"].startswith("1 row(s):\nn\n3"), seen["count_items"]
    assert seen["count_again"] == seen["count_items"]
    # The merged `hidden: true` hides both bundled tools.
    assert "ping" not in tools and "list_source" not in tools
    # The inline skill's description and body came through the merge, and so did the pack
    # skill's front matter, `delivery: eager` included (its methodology is in grep's description).
    assert seen["prompts"]["counting"] == "Counting items."
    assert seen["prompts"]["searching"] == "Looking for text in the sources."
    assert "<!-- mcp-skill:counting -->" in tools["count_items"]
    assert "## Methodology\n\nGrep for it." in tools["grep"]
    # A skill whose merge names a number is left out, saying which file and why.
    assert "odd" not in seen["prompts"]
    skipped = [line for line in stderr.splitlines() if "failed to load skill; skipping" in line]
    assert len(skipped) == 1, stderr
    assert ('error="skill frontmatter at ./pack/odd.md is not valid YAML: applies_when: '
            + MERGE_OF_TEXT.replace('"', '\\"') + ' at line 3 column 16"') in skipped[0], skipped


def test_a_merge_of_anything_but_maps_stops_the_start_naming_the_manifest(tmp_path):
    items(tmp_path)
    (tmp_path / "m.yaml").write_text("trust:\n  <<: [{allow_embedder: true}, false]\n")
    done = subprocess.run(
        [sys.executable, "-c", ENTRY, "--mcp-config", "m.yaml", "--graph", "g.tvx"],
        capture_output=True, text=True, cwd=tmp_path, stdin=subprocess.DEVNULL, timeout=60)
    errors = [line for line in done.stderr.splitlines() if line.startswith("RuntimeError: ")]
    assert errors == [f"RuntimeError: manifest load failed: m.yaml: YAML parse error: "
                      f"{MERGE_OF_TEXT} at line 2 column 3"], done.stderr


def test_an_embedder_trusted_and_configured_through_merges_is_built(tmp_path):
    # Only merges name the trust flag and the embedder: written as a key `<<`, either would stop
    # the start (an unknown trust key) or go unread (an extensions key this server ignores).
    # `spare` is the setting of a skill that tests it.
    (tmp_path / "m.yaml").write_text(textwrap.dedent("""\
        trust: {<<: {allow_embedder: true}}
        skills:
          - {name: spare, description: d, body: b, applies_when: {extension_enabled: spare}}
        extensions:
          <<: {embedder: &emb {library: sentence-transformers, model: tiny}}
          spare: {<<: *emb, model: other}
    """))
    log = tmp_path / "factory.json"
    code = FACTORIES + BOOT_ENTRY.replace("{factory}", ", embedder_factory=working")
    done = subprocess.run(
        [sys.executable, "-c", code, "--mcp-config", "m.yaml"], capture_output=True, text=True,
        cwd=tmp_path, stdin=subprocess.DEVNULL, timeout=60, env={**os.environ, "FACTORY_LOG": str(log)})
    assert json.loads(log.read_text()) == {"library": "sentence-transformers", "model": "tiny"}, \
        done.stderr
    assert "registered python embedder" in done.stderr
