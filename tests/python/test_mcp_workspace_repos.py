"""Repository workspaces of the graph MCP server, from Python: `_run_mcp_server(["--workspace",
d])` cloning and updating repositories that live in local bare repositories (git's
`insteadOf` rewrites the GitHub web address to them, so nothing leaves the machine), and a local
workspace switching its root. The official MCP SDK is the client."""
import os
import subprocess
import sys

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

ENTRY = "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"


def git(*args, cwd=None, env=None):
    subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True)


def upstream(tmp_path):
    """acme/widget as a bare repository with one commit; the git settings that reach it."""
    remotes = tmp_path / "remotes"
    config = tmp_path / "gitconfig"
    config.write_text(f'[url "file://{remotes}/"]\n\tinsteadOf = https://github.com/\n'
                      "[user]\n\tname = Test\n\temail = test@example.invalid\n"
                      "[commit]\n\tgpgsign = false\n[init]\n\tdefaultBranch = main\n")
    env = {k: v for k, v in os.environ.items() if k != "TOVLEX_GITHUB_WEB_HOST"}
    env.update(GIT_CONFIG_GLOBAL=str(config), GIT_CONFIG_NOSYSTEM="1")
    work = tmp_path / "work"
    work.mkdir()
    git("init", "-q", cwd=work, env=env)
    (work / "README").write_text("widget\n")
    git("add", "README", cwd=work, env=env)
    git("commit", "-q", "-m", "first", cwd=work, env=env)
    (remotes / "acme").mkdir(parents=True)
    git("clone", "-q", "--bare", str(work), str(remotes / "acme" / "widget.git"), env=env)
    git("remote", "add", "origin", str(remotes / "acme" / "widget.git"), cwd=work, env=env)
    return work, env


def serve(args, env, body):
    async def main():
        params = StdioServerParameters(command=sys.executable, args=["-c", ENTRY, *args], env=env)
        with anyio.fail_after(90):
            async with stdio_client(params, errlog=open(os.devnull, "w")) as (r, w):
                async with ClientSession(r, w) as session:
                    await session.initialize()
                    return await body(session)
    return anyio.run(main)


async def text(session, tool, **args):
    result = await session.call_tool(tool, args)
    return result.is_error, result.content[0].text


def test_repo_management_clones_lists_updates_and_deletes(tmp_path):
    work, env = upstream(tmp_path)
    ws = tmp_path / "ws"
    clone = f"{os.path.realpath(tmp_path)}/ws/repos/acme/widget"

    async def body(s):
        out = [await text(s, "repo_management")]
        out.append(await text(s, "repo_management", name="acme/.."))
        out.append(await text(s, "repo_management", name="a/b/c"))
        out.append(await text(s, "repo_management", name="acme/widget"))
        out.append(await text(s, "repo_management"))
        out.append(await text(s, "repo_management", name="acme/widget"))
        (work / "NEW").write_text("x")
        git("add", "NEW", cwd=work, env=env)
        git("commit", "-q", "-m", "new", cwd=work, env=env)
        git("push", "-q", "origin", "main", cwd=work, env=env)
        out.append(await text(s, "repo_management", update=True))
        out.append(await text(s, "repo_management", name="acme/widget", delete=True))
        return out

    answers = serve(["--workspace", str(ws)], env, body)
    assert [error for error, _ in answers] == [False] * len(answers)
    texts = [t for _, t in answers]
    assert texts[0] == "No repos cloned yet. Call repo_management('org/repo') to clone one."
    assert texts[1] == ('Invalid repo name "acme/..". Letters/digits/dots/hyphens/underscores '
                        "only.")
    assert texts[2] == "Invalid repo name \"a/b/c\". Expected 'org/repo' (exactly one slash)."
    # Without an injected workspace-graph producer the activation serves the sources only, and
    # says so after the clone's own text.
    assert texts[3] == f"Cloned 'acme/widget' at {clone}.\n\n{NOT_CONFIGURED}"
    assert texts[4] == "1 live repo(s):\n  acme/widget [active]  (1 access, last just now)"
    assert texts[5].startswith("Activated (already up to date) 'acme/widget' at ")
    assert texts[5].endswith(f". [build skipped: HEAD matches last-built SHA]\n\n{NOT_CONFIGURED}")
    assert texts[6].startswith("Updated 'acme/widget' at ")
    assert texts[7] == "Deleted repo. Active repo cleared."
    assert not (ws / "repos" / "acme").exists()
    assert not any(p.name == ".." for p in ws.rglob("*"))


NOT_CONFIGURED = (
    "workspace-graph building is not configured in this binary. Embed tovlex-mcp-server and inject "
    "WorkspaceGraphHooks through ServerExtensions::with_workspace_graph. For source-code graphs, "
    "use sorbix-mcp. Reading existing .tvx graphs with --graph remains available.")


def test_a_local_workspace_switches_its_root_inside_the_sandbox(tmp_path):
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    (root / "sub" / "a.txt").write_text("one\n")
    outside = tmp_path / "outside"
    outside.mkdir()
    manifest = tmp_path / "m.yaml"
    manifest.write_text(f"workspace:\n  kind: local\n  root: {root}\n")
    missing = tmp_path / "missing"  # inside this test's own folder, so known not to exist

    async def body(s):
        out = [await text(s, "set_root_dir", revs=3)]
        out.append(await text(s, "set_root_dir", path=str(missing)))
        out.append(await text(s, "set_root_dir", path=str(outside)))
        out.append(await text(s, "set_root_dir", path=str(root / "sub")))
        out.append(await text(s, "list_source"))
        (root / "sub" / "a.txt").write_text("two\n")  # same size, new contents
        out.append(await text(s, "set_root_dir", path=str(root / "sub")))
        (root / "sub" / ".hidden").write_text("h")
        out.append(await text(s, "set_root_dir", path=str(root / "sub")))
        return out

    answers = serve(["--mcp-config", str(manifest)], dict(os.environ), body)
    assert answers[0][0] and answers[0][1].startswith("invalid arguments: missing field `path`")
    assert answers[1] == (False, f"Path does not exist or is not a directory: {missing}")
    assert "escapes" in answers[2][1]
    assert answers[3][1].startswith("Cloned 'local/sub' at ")
    assert "a.txt" in answers[4][1]
    assert answers[5][1].startswith("Updated ")
    assert answers[6][1].startswith("Activated (already up to date)")


def test_a_root_switch_tells_the_client_once_that_the_tools_changed(tmp_path):
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    (root / "sub" / "a.txt").write_text("one\n")
    manifest = tmp_path / "m.yaml"
    manifest.write_text(f"workspace:\n  kind: local\n  root: {root}\nskills: [true]\n")
    seen = []

    async def handler(message):
        method = getattr(getattr(message, "root", message), "method", None)
        if method is not None:
            seen.append(method)

    async def main():
        params = StdioServerParameters(command=sys.executable,
                                       args=["-c", ENTRY, "--mcp-config", str(manifest)])
        with anyio.fail_after(90):
            async with stdio_client(params, errlog=open(os.devnull, "w")) as (r, w):
                async with ClientSession(r, w, message_handler=handler) as s:
                    await s.initialize()
                    # A call whose result is an error (here: no `path`) changes nothing, nor
                    # does a refusal answered as text or a switch outside the sandbox.
                    failed = await text(s, "set_root_dir", revs=3)
                    refused = [await text(s, "set_root_dir", path=p)
                               for p in ("nope", str(tmp_path))]
                    await anyio.sleep(0.5)  # a notice would be on its way by now
                    await s.send_ping()
                    after_failure = [m for m in seen if m.endswith("/list_changed")]
                    ok = await text(s, "set_root_dir", path=str(root / "sub"))
                    for _ in range(50):  # the notice is sent after the answer
                        if "notifications/tools/list_changed" in seen:
                            break
                        await anyio.sleep(0.1)
                    await s.send_ping()
                    return failed, refused, after_failure, ok
    failed, refused, after_failure, ok = anyio.run(main)
    assert failed[0] and after_failure == []
    assert refused[0] == (False, "Path does not exist or is not a directory: nope")
    assert "escapes" in refused[1][1]
    assert ok[1].startswith("Cloned 'local/sub' at ")
    assert seen.count("notifications/tools/list_changed") == 1, seen
