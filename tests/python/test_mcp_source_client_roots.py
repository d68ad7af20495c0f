"""A local workspace that names no root of its own and adopts the client's: `tovlex mcp` boots
with the manifest `workspace: {kind: local, adopt_client_roots: true}` and serves the source
tools from the first usable root the client declares. The official MCP SDK is the client,
declaring its roots."""
import os
import sys

import anyio
from mcp import ClientSession, StdioServerParameters, types
from mcp.client.stdio import stdio_client


def test_a_rootless_adopting_workspace_serves_the_clients_first_usable_root(tmp_path):
    (tmp_path / "m.yaml").write_text("workspace: {kind: local, adopt_client_roots: true}\n")
    a_file = tmp_path / "notes.txt"
    a_file.write_text("not a directory\n")
    project = tmp_path / "project"
    project.mkdir()
    (project / "hello.txt").write_text("hello from the client's root\n")
    later = tmp_path / "later"
    later.mkdir()
    (later / "hello.txt").write_text("the second usable root\n")
    log_path = tmp_path / "stderr.log"

    async def list_roots(context):
        return types.ListRootsResult(roots=[types.Root(uri=(tmp_path / "missing").as_uri()),
                                            types.Root(uri=a_file.as_uri()),
                                            types.Root(uri=project.as_uri()),
                                            types.Root(uri=later.as_uri())])

    async def body(s):
        # The adoption follows the initialized notification: wait for it, within the time limit.
        while True:
            result = await s.call_tool("read_source", {"file_path": "hello.txt"})
            text = result.content[0].text
            if "no active source root" not in text:
                return text
            await anyio.sleep(0.05)

    async def main():
        params = StdioServerParameters(command=sys.executable,
                                       args=["-m", "tovlex", "mcp", "--mcp-config", "m.yaml"],
                                       cwd=str(tmp_path), env=dict(os.environ))
        with anyio.fail_after(60), open(log_path, "w") as log:
            async with stdio_client(params, errlog=log) as (r, w):
                async with ClientSession(r, w, list_roots_callback=list_roots) as session:
                    await session.initialize()
                    return await body(session)

    text = anyio.run(main)
    assert text.startswith("hello.txt  (1 lines)\nhello from the client's root"), text
    assert f"adopted client root {project} (initialized)" in log_path.read_text()
    assert ("tovlex-mcp-server: mode: local-workspace [the client's root, once adopted]; "
            in log_path.read_text())
