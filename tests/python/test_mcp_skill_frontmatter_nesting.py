"""A skill whose front matter nests too deeply is left out with a reason that says so and gives
the limit, as vault and blueprint front matter do; the other skills of its pack are served.
Driven through the official MCP SDK client."""
import sys

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

ENTRY = "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"


@pytest.mark.parametrize("front", [
    "name: deep\ndescription: " + "[" * 7000 + "]" * 7000,
    "name: deep\ndescription: d\nextra: " + "{a: " * 3000 + "1" + "}" * 3000,
], ids=["flow-sequences", "flow-mappings"])
def test_front_matter_nested_too_deeply_is_skipped_saying_so(tmp_path, front):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A)")
    g.save(str(tmp_path / "g.tvx"))
    (tmp_path / "g_mcp.yaml").write_text("skills: [./pack]\n")
    (tmp_path / "pack").mkdir()
    (tmp_path / "pack" / "deep.md").write_text(f"---\n{front}\n---\nbody\n")
    (tmp_path / "pack" / "ok.md").write_text("---\nname: ok\ndescription: Fine.\n---\nok\n")
    params = StdioServerParameters(command=sys.executable, args=["-c", ENTRY, "--graph", "g.tvx"],
                                   cwd=str(tmp_path))

    async def main():
        with open(tmp_path / "err.txt", "w") as err, anyio.fail_after(60):
            async with stdio_client(params, errlog=err) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    return {p.name for p in (await session.list_prompts()).prompts}

    prompts = anyio.run(main)
    assert "ok" in prompts and "deep" not in prompts
    stderr = (tmp_path / "err.txt").read_text()
    skipped = [line for line in stderr.splitlines() if "failed to load skill; skipping" in line]
    assert len(skipped) == 1, stderr
    assert ('error="skill frontmatter at ./pack/deep.md is nested too deeply (the limit is 500 '
            'levels of nested collections, passed near line ') in skipped[0], skipped
    assert skipped[0].endswith('); write it with fewer levels"'), skipped
    assert "not valid YAML" not in skipped[0] and "bad file" not in skipped[0]
