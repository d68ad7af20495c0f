"""The framework's GitHub tools (github_api, github_issues, screen_stargazers) served by the stub
server with `--github`, driven by the official MCP client against a fake GitHub: an
`http.server` on 127.0.0.1 that serves canned JSON, Link headers, statuses and a GraphQL handler.
The server answers at most 200 requests and every call has a time limit, so nothing can hang or
reach a real host."""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from test_mcp_framework_server import STUB

TOKEN = "tok-SECRET-py-0815"
CORE = ["grep", "list_source", "ping", "read_source"]

ISSUE = {"number": 7, "title": "Bug", "user": {"login": "ann"}, "labels": [{"name": "bug"}],
         "created_at": "2024-05-01T10:00:00Z", "comments": 1}
PULL = {"number": 8, "title": "Fix", "user": {"login": "bo"}, "created_at": "2024-05-02T10:00:00Z",
        "pull_request": {}}
DISCUSSION = {"number": 3, "title": "Q", "author": {"login": "cy"}, "createdAt": "2024-01-02T00:00:00Z",
              "closed": True, "comments": {"totalCount": 2}, "category": {"name": "Ideas"},
              "labels": {"nodes": []}, "answer": {"id": "A"}}


class FakeGithub:
    """Canned answers by path; every request is recorded with its decoded query and headers."""

    def __init__(self):
        self.requests = []
        self.flaky_left = 0
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body, headers=()):
                data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urlsplit(self.path)
                query = parse_qs(url.query, keep_blank_values=True)
                fake.requests.append({"path": url.path, "query": query,
                                      "headers": {k.lower(): v for k, v in self.headers.items()}})
                if len(fake.requests) > 200:
                    return self.answer(500, "too many requests for one test")
                if url.path == "/rate_limit":
                    return self.answer(200, '{"b":1,"a":[1]}')
                if url.path == "/repos/o/r/flaky":
                    fake.flaky_left -= 1
                    return self.answer(503 if fake.flaky_left >= 0 else 200,
                                       "busy" if fake.flaky_left >= 0 else '{"ok":true}')
                if url.path == "/repos/o/r/down":
                    return self.answer(503, "down for maintenance")
                if url.path == "/repos/o/r/limited":
                    return self.answer(403, '{"message":"API rate limit exceeded for 1.2.3.4"}')
                if url.path == "/repos/o/r/issues":
                    return self.answer(200, [ISSUE, PULL])
                if url.path == "/search/issues":
                    if query["q"][0].startswith("bad"):
                        return self.answer(422, '{"message":"Validation Failed"}')
                    return self.answer(200, {"total_count": 3, "items": [ISSUE]})
                return self.answer(404, '{"message":"Not Found"}')

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                fake.requests.append({"path": self.path, "body": body,
                                      "headers": {k.lower(): v for k, v in self.headers.items()}})
                return self.answer(200, {"data": {"repository": {"discussions": {"nodes": [DISCUSSION]}}}})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def github():
    fake = FakeGithub()
    yield fake
    fake.close()


def run(fake, body, *args, token=TOKEN, timeout=60, switch=("--github",)):
    """Runs `body(session)` against the stub with the GitHub tools on, pointed at `fake`."""
    assert STUB.is_file(), f"the stub server {STUB} is built with the tests (make build)"
    env = {k: v for k, v in os.environ.items() if k not in ("GITHUB_TOKEN", "GH_TOKEN")}
    env["TOVLEX_GITHUB_API_BASE"] = fake.base
    env["TOVLEX_GITHUB_WEB_HOST"] = "127.0.0.1:9"
    if token is not None:
        env["GITHUB_TOKEN"] = token

    async def main():
        params = StdioServerParameters(command=str(STUB), args=[*switch, *args], env=env)
        with anyio.fail_after(timeout):
            async with stdio_client(params, errlog=open(os.devnull, "w")) as (r, w):
                async with ClientSession(r, w) as session:
                    await session.initialize()
                    return await body(session)
    return anyio.run(main)


async def call(s, tool, **args):
    result = await s.call_tool(tool, args)
    assert not result.is_error, result
    assert len(result.content) == 1
    return result.content[0].text


async def names(s):
    return [t.name for t in (await s.list_tools()).tools if t.name != "expand_response"]


def test_tools_are_offered_only_with_a_token(github, tmp_path):
    assert run(github, names, token=None) == CORE
    assert run(github, names, token="") == CORE
    assert run(github, names) == ["github_api", "github_issues", *CORE, "screen_stargazers"]
    assert run(github, names, "--no-screen-stargazers") == ["github_api", "github_issues", *CORE]
    # The same switches from a manifest.
    manifest = tmp_path / "g_mcp.yaml"
    manifest.write_text("builtins: {github: true}\n")
    assert run(github, names, switch=("--mcp-config", str(manifest))) == [
        "github_api", "github_issues", *CORE, "screen_stargazers"]
    manifest.write_text("builtins: {github: true, screen_stargazers: false}\n")
    assert run(github, names, switch=("--mcp-config", str(manifest))) == ["github_api", "github_issues", *CORE]
    manifest.write_text("builtins: {github: false}\n")
    assert run(github, names, switch=("--mcp-config", str(manifest))) == CORE
    assert github.requests == []


def test_github_api_answers_and_failures(github):
    github.flaky_left = 3

    async def body(s):
        out = {"pretty": await call(s, "github_api", path="/rate_limit", repo_name="o/r")}
        start = time.monotonic()
        out["flaky"] = await call(s, "github_api", path="flaky", repo_name="o/r")
        out["waited"] = time.monotonic() - start
        out["down"] = await call(s, "github_api", path="down", repo_name="o/r")
        out["missing"] = await call(s, "github_api", path="nothing/here", repo_name="o/r")
        out["limited"] = await call(s, "github_api", path="limited", repo_name="o/r")
        out["bad_name"] = await call(s, "github_api", path="x", repo_name="numpy")
        return out

    out = run(github, body)
    assert out["pretty"] == '{\n  "a": [\n    1\n  ],\n  "b": 1\n}'
    first = github.requests[0]["headers"]
    assert first["authorization"] == f"Bearer {TOKEN}"
    assert first["user-agent"] == "quillet"
    assert first["accept"] == "application/vnd.github+json"
    assert out["flaky"] == '{\n  "ok": true\n}'
    assert out["waited"] >= 3.5
    assert out["down"] == "GitHub API error (503): down for maintenance"
    assert out["missing"] == f"Not found: {github.base}/repos/o/r/nothing/here"
    assert out["limited"] == ("GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN env var "
                              "for higher limits.")
    assert out["bad_name"] == "Invalid repo name. Use 'org/repo' format, e.g. 'numpy/numpy'."
    assert [r["path"] for r in github.requests].count("/repos/o/r/down") == 4
    assert not any(r["path"].endswith("/x") for r in github.requests)
    assert all(TOKEN not in text for text in out.values() if isinstance(text, str))


def test_github_issues_lists_and_searches(github):
    async def body(s):
        return {
            "issues": await call(s, "github_issues", kind="issue"),
            "discussions": await call(s, "github_issues", kind="discussion", repo_name="o/r"),
            "search": await call(s, "github_issues", query="crash", kind="issue",
                                 labels="bug,needs triage"),
            "invalid": await call(s, "github_issues", query="bad", kind="pr"),
            "numpy": await call(s, "github_issues", repo_name="numpy"),
            "element": await call(s, "github_issues", element_id="comment_3"),
            "injected": await call(s, "github_issues", kind="issue", state="open&per_page=1"),
        }

    out = run(github, body, "--repo", "o/r")
    assert out["issues"] == "1 issue in o/r (open):\n  #7 [bug] Bug — ann (2024-05-01, 1 comment)"
    assert out["discussions"] == ("1 discussion in o/r (open):\n"
                                  "  #3 [Ideas] [answered] [closed] Q — cy (2024-01-02, 2 comments)")
    assert out["search"] == ('1 result (of 3) for "crash" in o/r:\n'
                             "  #7 [bug] Bug — ann (2024-05-01, 1 comment)")
    assert out["invalid"] == 'GitHub search validation error: {"message":"Validation Failed"}'
    assert out["numpy"] == "Invalid repo name. Use 'org/repo' format, e.g. 'numpy/numpy'."
    assert out["element"] == "element_id requires `number=N` (the issue/PR being drilled into)."

    searches = [r for r in github.requests if r["path"] == "/search/issues"]
    assert searches[0]["query"]["q"] == [
        'crash repo:o/r type:issue state:open label:bug label:"needs triage"']
    assert "sort" not in searches[0]["query"]
    graphql = [r for r in github.requests if r["path"] == "/graphql"]
    assert graphql[0]["body"]["variables"] == {"first": 20, "owner": "o", "repo": "r",
                                               "states": ["OPEN"]}
    listings = [r for r in github.requests if r["path"] == "/repos/o/r/issues"]
    assert listings[-1]["query"]["state"] == ["open&per_page=1"]
    assert listings[-1]["query"]["per_page"] == ["20"]
    # Nothing went out for the refused name or the element id without a number.
    assert len(github.requests) == 5


def test_the_graph_server_offers_the_github_tools_its_manifest_turns_on(github, tmp_path):
    manifest = tmp_path / "m_mcp.yaml"
    manifest.write_text("builtins: {github: true, screen_stargazers: false}\n")
    env = {k: v for k, v in os.environ.items() if k not in ("GITHUB_TOKEN", "GH_TOKEN")}
    env.update(TOVLEX_GITHUB_API_BASE=github.base, TOVLEX_GITHUB_WEB_HOST="127.0.0.1:9",
               GITHUB_TOKEN=TOKEN)

    async def main():
        params = StdioServerParameters(command=sys.executable,
                                       args=["-m", "tovlex", "mcp", "--mcp-config", str(manifest)],
                                       env=env, cwd=str(tmp_path))
        with anyio.fail_after(60):
            async with stdio_client(params, errlog=open(os.devnull, "w")) as (r, w):
                async with ClientSession(r, w) as s:
                    await s.initialize()
                    listed = await names(s)
                    return listed, await call(s, "github_api", path="/rate_limit", repo_name="o/r")
    listed, answer = anyio.run(main)
    assert {"github_api", "github_issues"} <= set(listed) and "screen_stargazers" not in listed
    assert answer == '{\n  "a": [\n    1\n  ],\n  "b": 1\n}'
    assert github.requests[0]["headers"]["authorization"] == f"Bearer {TOKEN}"
