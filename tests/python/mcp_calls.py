"""Driving the MCP server through the official SDK client over stdio, for the tests."""
import sys

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

# The server as `tovlex._run_mcp_server` starts it from Python, arguments after the script.
ENTRY = "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"


def call_tools(cwd, args, calls, seconds=60):
    """Starts the server with `args` in `cwd`, makes each (tool, arguments) call in order on one
    session and returns (text of the first content item, is_error) for each. A plain callable
    among the calls is run between the two calls around it."""
    params = StdioServerParameters(command=sys.executable, args=["-c", ENTRY, *args], cwd=str(cwd))

    async def main():
        with anyio.fail_after(seconds):
            async with stdio_client(params) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    out = []
                    for call in calls:
                        if callable(call):
                            call()
                            continue
                        result = await session.call_tool(*call)
                        out.append((result.content[0].text, result.is_error))
                    return out

    return anyio.run(main)
