"""screen_stargazers served by the stub server, driven by the official MCP client against a fake
GitHub on 127.0.0.1: a screening of a seed repository, the cached re-rank and drills, login-list
seeds, a preset view, and the failures that must leave a stored screening alone."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import pytest

from test_mcp_github_tools import call, run

REPOS = {
    "ann": [{"name": "graph-tools", "stargazers_count": 30, "topics": ["rag"], "language": "Java",
             "description": "Tools for graphs", "pushed_at": "2025-03-01T00:00:00Z", "fork": False}],
    "bob": [{"name": "fork1", "fork": True, "pushed_at": "2024-06-01T00:00:00Z"}],
}
README = "# graph-tools\n[![CI](https://img.shields.io/b.svg)](ci)\n<img src=x>\n\nTools for graphs.\n"


class FakeGithub:
    def __init__(self):
        self.requests = []
        self.forbid_stargazers = False
        self.limit_repos = False
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body):
                data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urlsplit(self.path)
                fake.requests.append({"path": url.path, "query": parse_qs(url.query),
                                      "headers": {k.lower(): v for k, v in self.headers.items()}})
                p = url.path
                if len(fake.requests) > 200:
                    return self.answer(500, "too many requests for one test")
                if p == "/repos/o/seed":
                    return self.answer(200, {"topics": ["graph", "rag"], "description": "Fast graph database"})
                if p == "/repos/o/seed/languages":
                    return self.answer(200, {"Python": 10, "Rust": 20})
                if p == "/repos/o/seed/stargazers":
                    if fake.forbid_stargazers:
                        return self.answer(403, '{"message":"Resource not accessible by personal access token"}')
                    return self.answer(200, [{"login": "O"}, {"login": "ann"}, {"login": "bob"}])
                if p.startswith("/users/") and p.endswith("/repos"):
                    if fake.limit_repos:
                        return self.answer(403, '{"message":"API rate limit exceeded for 1.2.3.4"}')
                    return self.answer(200, REPOS.get(p.split("/")[2], []))
                if p in ("/users/ann", "/users/bob"):
                    return self.answer(200, {"followers": 3})
                if p.endswith("/events/public"):
                    return self.answer(200, [])
                if p == "/search/code":
                    return self.answer(200, {"items": []})
                if p == "/repos/ann/graph-tools/readme":
                    return self.answer(200, {"download_url": fake.base + "/raw/readme.md"})
                if p == "/raw/readme.md":
                    return self.answer(200, README)
                return self.answer(404, '{"message":"Not Found"}')

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def paths(self):
        return [r["path"] for r in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def github():
    fake = FakeGithub()
    yield fake
    fake.close()


def test_screening_report_drills_and_rerank(github):
    async def body(s):
        out = {"report": await call(s, "screen_stargazers", repo="o/seed")}
        out["sent"] = len(github.requests)
        for name, element in [("bad_cohort", "cohort:Established"), ("portfolio", "user:ANN"),
                              ("nobody", "user:zed"), ("norepo", "ann/repo:nope")]:
            out[name] = await call(s, "screen_stargazers", repo="o/seed", element_id=element)
        out["other"] = await call(s, "screen_stargazers", repo="o/other", element_id="cohort:single")
        out["rerank"] = await call(s, "screen_stargazers", repo="o/seed", keywords="tools")
        out["sent_after"] = len(github.requests)
        out["readme"] = await call(s, "screen_stargazers", repo="o/seed", element_id="ann/repo:graph-tools/readme")
        out["legends"] = await call(s, "screen_stargazers", repo="o/seed", preset="LEGENDS")
        return out

    out = run(github, body)
    report = out["report"]
    assert report.startswith(
        "o/seed — 2 stargazers · 12 REST requests · 0 READMEs  [scale: Small → full detail]\n"), report
    assert "(auto-keywords from repo: graph,rag,database)" in report
    assert "(auto-stack from repo: Rust+Python)" in report
    assert "✅ ADOPTERS: none found" in report
    assert "★ MOST RELEVANT" in report and "  • 2kw  ann/graph-tools 30★ [Java]" in report
    assert "cohort:single" in report and "cohort:consumers" in report
    assert "\nDRILL: 'user:<login>' → portfolio" in report
    assert out["bad_cohort"] == ("unknown cohort 'Established'. Try: established, single, prolific, casual, "
                                 "dormant, consumers")
    assert out["portfolio"].startswith(
        "ann — Single-project devs · 1 original repos (0 forks) · 30★ total · active 2025-03-01")
    assert out["nobody"] == "no such stargazer in this screen: 'zed'"
    assert out["norepo"] == "ann has no repo 'nope' in this screen"
    assert out["other"].startswith("No screen cached for o/other.")
    assert "keys=[tools]" in out["rerank"]
    assert out["sent_after"] == out["sent"]  # drills and the re-rank ask GitHub nothing
    assert out["readme"] == "README — ann/graph-tools\n\n# graph-tools\nTools for graphs."
    downloads = [r for r in github.requests if r["path"] == "/raw/readme.md"]
    assert len(downloads) == 1 and "authorization" not in downloads[0]["headers"]
    assert "\n▶ LEGENDS (biggest reach, any domain) (top 10)" in out["legends"]


def test_login_lists_and_failures(github):
    async def body(s):
        out = {"users": await call(s, "screen_stargazers", users=" ann , ,bob")}
        out["users_paths"] = github.paths()
        out["bad_login"] = await call(s, "screen_stargazers", users="ann,x/../y")
        out["first"] = await call(s, "screen_stargazers", repo="o/seed")
        github.forbid_stargazers = True
        out["forbidden"] = await call(s, "screen_stargazers", repo="o/seed", refresh=True)
        out["kept"] = await call(s, "screen_stargazers", repo="o/seed", element_id="user:ann")
        github.forbid_stargazers = False
        github.limit_repos = True
        out["partial"] = await call(s, "screen_stargazers", repo="o/seed", refresh=True)
        return out

    out = run(github, body)
    assert out["users"].startswith("users:ann,bob — 2 users · ")
    assert "ADOPTERS" not in out["users"]
    assert out["bad_login"].startswith("invalid GitHub login 'x/../y'")
    assert not any("/.." in p or p.startswith("/y") for p in github.paths())
    assert "/search/code" not in out["users_paths"] and "/search/code" in github.paths()
    assert out["forbidden"].startswith("GitHub API forbidden: ")
    assert "seed the screen with `users=` instead" in out["forbidden"]
    assert out["kept"].startswith("ann — Single-project devs")
    assert ("(partial: GitHub rate limit hit after 0 of 2 stargazers — retry later or set max_stargazers)"
            in out["partial"])
