"""The graph MCP server's tool-result preview (`_meta` "quillet/preview"), seen by the official
MCP client on a real server process."""
import sys

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

ENTRY = "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"
FAILED = {"errors": [{"json_pointer": "/content/0/text", "kind": "error"}],
          "summary": "The tool failed; inspect the retained error text before retrying."}


def test_failed_calls_get_the_failure_preview_and_others_none(tmp_path):
    (tmp_path / "a.txt").write_text("hello\n")
    params = StdioServerParameters(command=sys.executable,
                                   args=["-c", ENTRY, "--source-root", str(tmp_path)])

    async def main():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return (await session.call_tool("read_source", {"file_path": "a.txt"}),
                        await session.call_tool("read_source", {"start_line": "x"}))

    ok, failed = anyio.run(main)
    assert not ok.is_error
    assert ok.meta["quillet/preview"] is None
    assert failed.is_error
    assert failed.meta["quillet/preview"] == FAILED
