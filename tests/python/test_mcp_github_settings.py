"""Where `tovlex mcp` sends the GitHub token. A GitHub endpoint setting that cannot be used
stops the boot with a message naming it (it is never replaced by the public API, which would
take an enterprise token to another host); the GitHub Enterprise form with a path is used as
written. A github_api path is sent as the agent wrote it, encoded where a URL needs it, and a
NUL in it is refused. A fake GitHub on 127.0.0.1 records what arrives; the official MCP SDK is
the client."""
import os
import subprocess
import sys

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from local_http import LocalHttpServer, send

TOKEN = "tok-enterprise-0815"


def server_env(**settings):
    env = {k: v for k, v in os.environ.items() if k not in ("GITHUB_TOKEN", "GH_TOKEN")}
    env.update(GITHUB_TOKEN=TOKEN, **settings)
    return env


@pytest.mark.parametrize("setting, value", [
    ("TOVLEX_GITHUB_API_BASE", "ghe.example.com/api/v3"),
    ("TOVLEX_GITHUB_API_BASE", "https://ghe.example.com/api v3"),
    ("TOVLEX_GITHUB_API_BASE", "ftp://ghe.example.com"),
    ("TOVLEX_GITHUB_RAW_BASE", "raw.example.com"),
    ("TOVLEX_GITHUB_WEB_HOST", "https://ghe.example.com"),
])
def test_an_unusable_endpoint_setting_stops_the_boot(tmp_path, setting, value):
    (tmp_path / "m.yaml").write_text("builtins: {github: true}\n")
    done = subprocess.run([sys.executable, "-m", "tovlex", "mcp", "--mcp-config", "m.yaml"],
                          capture_output=True, text=True, cwd=tmp_path, stdin=subprocess.DEVNULL,
                          timeout=60, env=server_env(**{setting: value}))
    assert done.returncode != 0
    assert f'{setting} is set to "{value}", which is no ' in done.stderr, done.stderr
    assert TOKEN not in done.stderr


class Recorder(LocalHttpServer):
    """Answers every request with a small JSON body and keeps its path and credentials."""

    def __init__(self):
        self.requests = []

        def answer(request):
            self.requests.append((request.path, request.headers.get("Authorization")))
            send(request, 200, b'{"ok": true}')

        super().__init__(answer)


@pytest.fixture
def enterprise():
    fake = Recorder()
    yield fake
    fake.close()


def test_an_enterprise_base_gets_the_requests_as_written(tmp_path, enterprise):
    (tmp_path / "m.yaml").write_text("builtins: {github: true}\n")
    env = server_env(TOVLEX_GITHUB_API_BASE=f"{enterprise.base}/api/v3")

    async def main():
        params = StdioServerParameters(command=sys.executable,
                                       args=["-m", "tovlex", "mcp", "--mcp-config", "m.yaml"],
                                       cwd=str(tmp_path), env=env)
        with anyio.fail_after(60), open(os.devnull, "w") as log:
            async with stdio_client(params, errlog=log) as (r, w):
                async with ClientSession(r, w) as s:
                    await s.initialize()
                    out = []
                    for path in ("search/issues?q=repo:o/r is:open", "rate_limit\u0000x"):
                        result = await s.call_tool("github_api", {"repo_name": "o/r", "path": path})
                        out.append(result.content[0].text)
                    return out

    found, nul = anyio.run(main)
    assert found.startswith('{\n  "ok": true\n}'), found
    assert nul.startswith('Invalid path "rate_limit\\0x": it holds a NUL byte.'), nul
    # One request, to the named host and path, with the blank encoded and the token along.
    assert enterprise.requests == [("/api/v3/search/issues?q=repo:o/r%20is:open", f"Bearer {TOKEN}")]
