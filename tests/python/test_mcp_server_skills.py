"""The graph server's skills as a client sees them: served as prompts only when a manifest (or
a producer) asks for skills, and a declared skills directory that is missing stops the start.
Driven with the official MCP SDK over a real server process."""
import subprocess
import sys

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client


def prompt_names(args, cwd):
    async def session():
        params = StdioServerParameters(command=sys.executable, args=["-m", "tovlex", "mcp", *args], cwd=str(cwd))
        with anyio.fail_after(60):
            async with stdio_client(params) as (read, write):
                async with ClientSession(read, write) as client:
                    await client.initialize()
                    prompts = await client.list_prompts()
                    return {p.name for p in prompts.prompts}

    return anyio.run(session)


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
