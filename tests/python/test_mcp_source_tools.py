"""The framework's built-in source tools (ping, list_source, read_source, grep) served by the
stub server with `--source-root`, driven by the official MCP client and by raw JSON-RPC lines."""
import os
import subprocess

import pytest
from test_mcp_framework_server import RawClient, run_sdk, STUB


@pytest.fixture(scope="module")
def stub():
    assert STUB.is_file(), f"the stub server {STUB} is built with the tests (make build)"
    return str(STUB)


def git(cwd, *args):
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", *args],
                   cwd=cwd, env=env, check=True, capture_output=True)


def write(root, rel, text):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "root"
    write(root, "src/foo/bar.rs", "fn bar() {}\n")
    write(root, "src/main.rs", "".join(f"line {i}\n" if i != 12 else "let target = 1;\n"
                                       for i in range(1, 21)))
    write(root, "a.rs", "")
    write(root, "b.txt", "")
    (root / "docs").mkdir()
    write(root, "f.txt", "".join(f"{i}\n" for i in range(1, 11)))
    write(root, "g.txt", "x\nhit\nx\nx\nx\nx\nx\nhit\n")
    write(root, "three.txt", "many\nmany\nmany\n")
    write(root, "ignored.log", "target\n")
    write(root, ".hidden.rs", "target\n")
    write(root, ".gitignore", "*.log\n")
    write(root, "a.txt", "hello\n")
    write(tmp_path, "outside.txt", "secret\n")
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "a.txt", ".gitignore")
    git(root, "commit", "-q", "-m", "one")
    return root


def text(result):
    assert len(result.content) == 1
    return result.content[0].text


def test_identity_listing_and_argument_refusals(stub, tree):
    async def body(s):
        names = [t.name for t in (await s.list_tools()).tools]
        assert names == ["grep", "list_source", "ping", "read_source", "expand_response"]
        grep_tool = next(t for t in (await s.list_tools()).tools if t.name == "grep")
        assert grep_tool.input_schema["required"] == ["pattern"]
        assert "title" not in grep_tool.input_schema

        assert text(await s.call_tool("ping", {})) == "pong"
        assert text(await s.call_tool("ping", {"message": "hi"})) == "hi"
        assert text(await s.call_tool("ping", {"message": None})) == "pong"

        for args, fragment in [({"depth": None}, "expected usize"),
                               ({"path": None}, "expected a string")]:
            bad = await s.call_tool("list_source", args)
            assert bad.is_error is True
            assert text(bad).startswith("failed to deserialize parameters: ") and fragment in text(bad)
        missing = await s.call_tool("read_source", {})
        assert missing.is_error and "missing field `file_path`" in text(missing)

        async def ls(**args):
            result = await s.call_tool("list_source", args)
            assert not result.is_error
            return text(result)

        assert await ls(path="src", depth=2) == "src/foo/\n  src/foo/bar.rs\nsrc/main.rs"
        assert "\nsrc/\n  src/foo/\n  src/main.rs\n" in await ls(depth=2)
        assert "    src/foo/bar.rs" in (await ls(depth=3)).splitlines()
        glob = await ls(glob="*.rs")
        assert "a.rs" in glob.splitlines() and "docs/" in glob.splitlines()
        assert "b.txt" not in glob
        assert await ls(glob=None) == await ls()
        assert await ls(path="../") == "Error: path '../' resolves outside the configured source roots."
        return True

    async def with_init(s):
        return await body(s)

    assert run_sdk(stub, with_init, "--source-root", str(tree), "--name", "src-test")

    c = RawClient(stub, "--source-root", str(tree), "--name", "src-test")
    try:
        info = c.initialize()["result"]
        assert info["serverInfo"] == {"name": "src-test", "version": "0.4.12"}
        answer = c.request("tools/call", {"name": "list_source", "arguments": {"depth": None}})
        assert answer["result"]["isError"] is True
        assert answer["result"]["content"][0]["text"].startswith("failed to deserialize parameters: ")
    finally:
        c.close()


def test_reading_and_searching(stub, tree):
    async def body(s):
        async def call(tool, **args):
            result = await s.call_tool(tool, args)
            assert not result.is_error
            return text(result)

        assert await call("read_source", file_path="f.txt", start_line=20) == "f.txt  (lines 20-10 of 10)\n"
        assert await call("read_source", file_path="g.txt", grep="hit") == (
            "g.txt  (2 matches in 8 lines)\n     1: x\n     2: hit\n     3: x\n     4: x\n--\n"
            "     6: x\n     7: x\n     8: hit")
        assert "showing 1 of 3 matches" in await call("read_source", file_path="three.txt",
                                                      grep="many", max_matches=1)
        assert await call("read_source", file_path="../outside.txt") == (
            "Error: file not found or access denied: ../outside.txt")
        assert await call("read_source", file_path="a.txt", rev="HEAD") == "a.txt@HEAD  (1 lines)\nhello"
        failed = await call("read_source", file_path="a.txt", rev="nosuch")
        assert failed.startswith("Error reading a.txt@nosuch: ") and "fatal: " not in failed
        await call("read_source", file_path="a.txt", rev="--output=f")
        assert not (tree / "f").exists() and not (tree.parent / "f").exists()

        hits = (await call("grep", pattern="target", context=1)).splitlines()
        assert hits == ["src/main.rs-11-line 11", "src/main.rs:12:let target = 1;",
                        "src/main.rs-13-line 13"]  # the ignored and the hidden file are skipped
        capped = await call("grep", pattern="many", max_results=2)
        assert capped.endswith("\n\n(showing first 2 matches — pass max_results=None for all)")
        assert capped.count("three.txt:") == 2
        assert await call("grep", pattern="nothing here") == "No matches for pattern 'nothing here'."
        return True

    assert run_sdk(stub, body, "--source-root", str(tree))


def test_without_roots_the_source_tools_say_so(stub):
    async def body(s):
        for tool, args, prefix in [("grep", {"pattern": "x"}, "Cannot grep"),
                                   ("list_source", {}, "Cannot list source"),
                                   ("read_source", {"file_path": "a"}, "Cannot read source")]:
            result = await s.call_tool(tool, args)
            assert not result.is_error
            assert text(result) == (
                f"{prefix}: no active source root. Configure source_root in your manifest or "
                "activate one (e.g. via repo_management in workspace mode).\nsee the log")
        return True

    assert run_sdk(stub, body, "--builtins", "--diagnostic", "see the log")
