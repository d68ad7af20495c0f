"""github_issues with a number, served by the stub server and driven by the official MCP client
against a fake GitHub on 127.0.0.1: the compacted element document, the cached summary, the
drill-down into what compaction kept aside, and the six requests of a pull request in flight
together."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import pytest

from test_mcp_github_tools import call, run

YAML = "```yaml\n" + "".join(f"key{i}: v\n" for i in range(1, 26)) + "```"
COMMENTS = [{"user": {"login": "ci[bot]" if i == 20 else f"u{i}"}, "author_association": "NONE",
             "created_at": f"2024-01-{i % 28 + 1:02}", "body": f"comment number {i}"} for i in range(56)]
PR_PATHS = ["/repos/o/r/issues/6/comments", "/repos/o/r/issues/6/timeline", "/repos/o/r/pulls/6",
            "/repos/o/r/pulls/6/reviews", "/repos/o/r/pulls/6/comments", "/repos/o/r/pulls/6/files"]


class FakeGithub:
    def __init__(self):
        self.paths = []
        # The six requests of the pull request's gathering each wait here for the others: were
        # they made one after another, the first would time out and answer 500.
        self.gathering = threading.Barrier(len(PR_PATHS), timeout=20)
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = urlsplit(self.path).path
                fake.paths.append(path)
                if len(fake.paths) > 100:
                    return self.answer(500, {"message": "too many requests for one test"})
                if path == "/repos/o/r/issues/5":
                    return self.answer(200, {"title": "t", "user": None, "body": YAML, "comments": 56})
                if path == "/repos/o/r/issues/5/comments":
                    return self.answer(200, COMMENTS)
                if path == "/repos/o/r/issues/6":
                    return self.answer(200, {"title": "p", "pull_request": {}})
                if path in PR_PATHS:
                    try:
                        fake.gathering.wait()
                    except threading.BrokenBarrierError:
                        return self.answer(500, {"message": "requests were not made together"})
                    if path == "/repos/o/r/pulls/6":
                        return self.answer(200, {"merged": False, "base": {"ref": "main"},
                                                 "head": {"label": "me:x"}})
                    if path == "/repos/o/r/pulls/6/files":
                        return self.answer(200, [{"filename": "a", "status": "added", "patch": "+x"}])
                    return self.answer(200, [])
                return self.answer(404, {"message": "Not Found"})

            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                fake.paths.append(self.path)
                return self.answer(200, {"data": {"repository": {"discussion": None}}})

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


def test_fetch_summary_and_drill_down(github):
    async def body(s):
        return {
            "doc": await call(s, "github_issues", number=5),
            "summary": await call(s, "github_issues", number=5),
            "lines": await call(s, "github_issues", number=5, element_id="cb_1", lines="2-3"),
            "bad_lines": await call(s, "github_issues", number=5, element_id="cb_1", lines="5"),
            "middle": await call(s, "github_issues", number=5, element_id="comments_middle"),
            "grep": await call(s, "github_issues", number=5, element_id="comments_middle",
                               grep="number 3[0-9]"),
            "missing": await call(s, "github_issues", number=4),
            "pull": await call(s, "github_issues", number=6),
        }

    out = run(github, body, "--repo", "o/r")
    doc = json.loads(out["doc"])  # the whole answer is the document: no hint follows it
    assert doc["author"] == "(deleted)"
    assert doc["body"].splitlines()[0] == "```yaml [id:cb_1, 25 lines]"
    assert doc["body"].splitlines()[6] == "  ... (15 lines hidden)"
    assert doc["_bot_comments_hidden"] == 1
    assert len(doc["comments"]) == 11
    assert doc["_compaction"] == ("1 bot comments filtered; thread digest (56 total comments, 10 shown "
                                  "inline, 0 maintainer highlights). Use element_id to drill down.")
    assert out["summary"].startswith("Cached o/r#5 — ")
    assert "elements available: cb_1, comment_10, " in out["summary"]
    assert out["summary"].endswith("\nUse element_id='...' to drill down, or refresh=True to re-fetch.")
    lines = json.loads(out["lines"])
    assert (lines["lines_shown"], lines["content"]) == ("2-3", "key2: v\nkey3: v")
    assert out["bad_lines"] == "Invalid lines format: '5'. Use 'start-end', e.g. '40-60'."
    assert "hint" in json.loads(out["middle"])
    matches = json.loads(out["grep"])["matches"]
    assert len(matches) == 10
    for m in matches:
        assert m["field"] == f"[{m['comment_index'] - 5}].body"
        assert m["element_id"] == f"comment_{m['comment_index']}"
    assert out["missing"] == "#4 not found in o/r (checked Issues, PRs, and Discussions)."
    pull = json.loads(out["pull"])
    assert "_errors" not in pull, pull["_errors"]
    assert (pull["merged"], pull["base"], pull["head"]) == (False, "main", "me:x")
    assert pull["files"][0]["patch_id"] == "patch_1"
    # One fetch of #5; the summary and the drills were served from the cache.
    assert github.paths.count("/repos/o/r/issues/5") == 1
