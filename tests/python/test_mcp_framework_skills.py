"""Skills as an MCP client sees them: prompts, the skill loader, skill blocks in tool descriptions
and hint lines in tool results. Driven through the official MCP client (the `mcp` package)
against the framework's test server with the built-in tools, a source root and a manifest."""
import os
import sys
from pathlib import Path

import anyio
import pytest
import tovlex
from mcp import ClientSession, StdioServerParameters, stdio_client

STUB = Path(os.environ.get("TOVLEX_MCP_STUB",
                           Path(tovlex.__file__).resolve().parents[2] / "tovlex_mcp_stub"))
GREP_HINT = ('Skill "grep" applies to this tool and has not been loaded this session — '
             'call skill("grep").')


# The framework's test server, and the graph server started as `_run_mcp_server(argv)`.
SERVERS = {"framework": None,
           "graph": [sys.executable, "-c", "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"]}


@pytest.fixture(scope="module", params=sorted(SERVERS))
def stub(request):
    if SERVERS[request.param] is not None:
        return SERVERS[request.param]
    assert STUB.is_file(), f"the stub server {STUB} is built with the tests (make build)"
    return [str(STUB)]


@pytest.fixture
def source(tmp_path):
    d = tmp_path / "src"
    d.mkdir()
    (d / "a.txt").write_text("needle\n")
    return d


def skill_doc(name, description, body):
    return f"---\nname: {name}\ndescription: {description}\n---\n{body}"


def serve(stub, source, manifest, body):
    """Runs `body(session, initialize_result)` against one server process."""
    async def main():
        params = StdioServerParameters(
            command=stub[0],
            args=[*stub[1:], "--source-root", str(source), "--mcp-config", str(manifest)])
        with open(os.devnull, "w") as log:
            async with stdio_client(params, errlog=log) as (r, w):
                async with ClientSession(r, w) as session:
                    init = await session.initialize()
                    return await body(session, init)
    return anyio.run(main)


def descriptions(tools):
    return {t.name: t.description for t in tools.tools}


def test_builtin_skills_point_at_the_loader_and_hint_until_loaded(stub, source, tmp_path):
    manifest = tmp_path / "m.yaml"
    manifest.write_text("skills: [true]\n")

    async def body(s, init):
        assert init.capabilities.prompts is not None
        grep = descriptions(await s.list_tools())["grep"]
        assert "<!-- mcp-skill:grep -->" in grep
        assert 'Load the full methodology with skill("grep") before first use.' in grep
        # The GitHub document is gated out: its tool is not registered here.
        prompts = sorted(p.name for p in (await s.list_prompts()).prompts)
        # The graph server adds the skills of its own tools to the framework's.
        framework = [p for p in prompts if p in ("grep", "list_source", "read_source")]
        assert framework == ["grep", "list_source", "read_source"]
        assert not any("github" in p for p in prompts)
        if len(stub) == 1:
            assert prompts == framework

        first = await s.call_tool("grep", {"pattern": "needle"})
        assert first.content[0].text == "a.txt:1:needle\n\n" + GREP_HINT
        loaded = await s.call_tool("skill", {"name": "  grep "})
        assert not loaded.is_error
        methodology = loaded.content[0].text
        assert methodology.startswith("# `grep` methodology\n")
        after = await s.call_tool("grep", {"pattern": "needle"})
        assert after.content[0].text == "a.txt:1:needle"

        prompt = await s.get_prompt("grep")
        assert len(prompt.messages) == 1
        assert prompt.messages[0].role == "assistant"
        assert prompt.messages[0].content.text == methodology

    serve(stub, source, manifest, body)


def test_inline_eager_skill_inlines_its_methodology(stub, source, tmp_path):
    manifest = tmp_path / "m.yaml"
    manifest.write_text(
        "skills:\n"
        "  - name: probing\n"
        "    description: Before trusting the server.\n"
        "    body: \"Call ping first.\\n\"\n"
        "    references_tools: [ping]\n"
        "    delivery: eager\n")

    async def body(s, init):
        ping = descriptions(await s.list_tools())["ping"]
        assert "<!-- mcp-skill:probing -->" in ping
        assert "\n\n## When to use\n\nBefore trusting the server." in ping
        assert "\n\n## Methodology\n\nCall ping first." in ping
        # Eager skills need no loading, so results carry no hint.
        assert (await s.call_tool("ping", {})).content[0].text == "pong"

    serve(stub, source, manifest, body)


def test_a_set_gated_out_entirely_still_has_a_loader(stub, source, tmp_path):
    manifest = tmp_path / "m.yaml"
    manifest.write_text(
        "skills:\n"
        "  - name: issues\n"
        "    description: For the tracker.\n"
        "    body: b\n"
        "    applies_when: {tool_registered: github_issues}\n")

    async def body(s, init):
        assert "skill" in descriptions(await s.list_tools())
        assert (await s.list_prompts()).prompts == []
        answer = await s.call_tool("skill", {"name": "x"})
        assert answer.is_error is True
        assert answer.content[0].text == ('No skill named "x" is active in this session. '
                                          'Active skills: (none).')

    serve(stub, source, manifest, body)


def test_pack_directory_skips_bad_files_and_the_project_directory_wins(stub, source, tmp_path):
    pack = tmp_path / "pack"
    pack.mkdir()
    (pack / "ok.md").write_text(skill_doc("ok", "From the pack.", "pack ok\n"))
    (pack / "shared.md").write_text(skill_doc("shared", "From the pack.", "pack version\n"))
    big = skill_doc("big", "Too big.", "")
    (pack / "big.md").write_text(big + "x" * (16385 - len(big)))
    (pack / "plain.md").write_text("no front matter here\n")
    (pack / "LOUD.MD").write_text(skill_doc("loud", "Wrong extension.", "x\n"))
    project = tmp_path / "m.skills"
    project.mkdir()
    (project / "shared.md").write_text(skill_doc("shared", "From the project.", "project version\n"))
    manifest = tmp_path / "m.yaml"
    manifest.write_text("skills: [pack]\n")

    async def body(s, init):
        prompts = {p.name: p.description for p in (await s.list_prompts()).prompts}
        assert prompts == {"ok": "From the pack.", "shared": "From the project."}
        shared = await s.call_tool("skill", {"name": "shared"})
        assert shared.content[0].text == "project version\n"
        missing = await s.call_tool("skill", {"name": "big"})
        assert missing.is_error is True
        assert missing.content[0].text.endswith("Active skills: ok, shared.")

    serve(stub, source, manifest, body)
