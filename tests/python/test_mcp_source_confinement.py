"""What the source tools of `tovlex mcp` may hand an agent: a revision read stays inside the
source root's own subtree, the env file the server loaded (and .env files) are never read or
listed, and a path holding a NUL byte is refused. Driven by the official MCP client."""
import os
import subprocess
import sys

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters, stdio_client


def git(cwd, *args):
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", *args],
                   cwd=cwd, env=env, check=True, capture_output=True)


def serve(args, cwd, body, env=None):
    async def run():
        params = StdioServerParameters(command=sys.executable, args=["-m", "tovlex", "mcp", *args],
                                       cwd=str(cwd), env=env)
        with anyio.fail_after(60), open(os.devnull, "w") as log:
            async with stdio_client(params, errlog=log) as (read, write):
                async with ClientSession(read, write) as client:
                    await client.initialize()
                    return await body(client)

    return anyio.run(run)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("GITHUB_TOKEN", "GH_TOKEN") and not k.startswith("TOVLEX_")}
    env.update(extra)
    return env


async def answer(client, tool, **args):
    result = await client.call_tool(tool, args)
    assert not result.is_error, result
    return result.content[0].text.split("\n\nSkill \"")[0]


@pytest.fixture
def repo(tmp_path):
    """A repository whose history holds a credentials file outside docs/ that was later removed;
    the server is pointed at docs/ only."""
    top = tmp_path / "repo"
    (top / "docs" / "sub").mkdir(parents=True)
    (top / "private").mkdir()
    (top / "private" / "creds.txt").write_text("password=hunter2\n")
    (top / "top.txt").write_text("top level\n")
    (top / "docs" / "a.txt").write_text("hello\n")
    (top / "docs" / "sub" / "b.txt").write_text("bee\n")
    git(top, "init", "-q", "-b", "main")
    git(top, "add", ".")
    git(top, "commit", "-q", "-m", "one")
    git(top, "rm", "-q", "private/creds.txt")
    git(top, "commit", "-q", "-m", "two")
    return top


DENIED = "Error: file not found or access denied: "


@pytest.mark.parametrize("file_path, rev, starts", [
    # paths git would take from the repository's top: looked up under docs/ instead
    ("private/creds.txt", "HEAD~1", "Error reading private/creds.txt@HEAD~1: "),
    ("top.txt", "HEAD", "Error reading top.txt@HEAD: "),
    ("../private/creds.txt", "HEAD~1", DENIED),
    ("sub/../../top.txt", "HEAD", DENIED),
    ("/etc/passwd", "HEAD", DENIED),
    ("", "HEAD~1", None),  # the root's own tree, not the repository's
    (".", "HEAD~1", None),
])
def test_a_revision_read_stays_in_the_roots_subtree(repo, file_path, rev, starts):
    async def body(client):
        return await answer(client, "read_source", file_path=file_path, rev=rev)

    text = serve(["--source-root", "repo/docs"], repo.parent, body, env=clean_env())
    assert "hunter2" not in text and "top level" not in text
    if starts:
        assert text.startswith(starts), text
    else:
        entries = text.split("\n")[3:]  # after the header line, git's "tree" line and a blank
        assert entries == ["a.txt", "sub/"], text


def test_a_revision_read_inside_the_root(repo):
    async def body(client):
        return [await answer(client, "read_source", file_path=p, rev="HEAD~1")
                for p in ("a.txt", "./sub/b.txt", "sub/../a.txt", str(repo / "docs" / "a.txt"))]

    texts = serve(["--source-root", "repo/docs"], repo.parent, body, env=clean_env())
    assert [t.split("\n", 1)[1] for t in texts] == ["hello", "bee", "hello", "hello"], texts


def test_a_revision_that_carries_its_own_path_is_refused(repo):
    async def body(client):
        return await answer(client, "read_source", file_path="a.txt", rev="HEAD~1:private/creds.txt")

    text = serve(["--source-root", "repo/docs"], repo.parent, body, env=clean_env())
    assert text.startswith("Error") and "hunter2" not in text
    assert "`rev`" in text and "`file_path`" in text


@pytest.fixture
def env_root(tmp_path):
    root = tmp_path / "root"
    (root / "nested").mkdir(parents=True)
    (root / ".env").write_text("GITHUB_TOKEN=ghp_secret_from_env\n")
    (root / ".env.local").write_text("GH_TOKEN=ghp_local\n")
    (root / "nested" / ".env").write_text("TOVLEX_X=nested_secret\n")
    (root / "plain.txt").write_text("ghp_ mentioned in a plain file\n")
    os.symlink(".env", root / "innocent.txt")
    os.link(root / ".env", root / "hardlink.txt")
    return root


def test_env_files_are_neither_read_nor_listed(env_root):
    async def body(client):
        reads = {p: await answer(client, "read_source", file_path=p)
                 for p in (".env", "./.env", ".env.local", "nested/.env", "innocent.txt",
                           "hardlink.txt", str(env_root / ".env"))}
        listing = await answer(client, "list_source", depth=3)
        grep = await answer(client, "grep", pattern="secret")
        plain = await answer(client, "read_source", file_path="plain.txt")
        return reads, listing, grep, plain

    reads, listing, grep, plain = serve(["--source-root", str(env_root)], env_root, body,
                                        env=clean_env())
    for path, text in reads.items():
        assert text == f"Error: file not found or access denied: {path}", (path, text)
    names = listing.split()
    assert ".env" not in names and "nested/.env" not in names and ".env.local" not in names
    assert "hardlink.txt" not in names and "plain.txt" in names and "nested/" in names
    assert grep == "No matches for pattern 'secret'."
    assert plain.startswith("plain.txt  (1 lines)")


def test_the_env_file_a_manifest_names_is_kept_from_the_tools(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "secrets.conf").write_text("GITHUB_TOKEN=ghp_named_file\n")
    (root / "a.txt").write_text("a\n")
    (tmp_path / "workspace_mcp.yaml").write_text(
        "source_root: root\nenv_file: root/secrets.conf\n")

    async def body(client):
        read = await answer(client, "read_source", file_path="secrets.conf")
        listing = await answer(client, "list_source")
        grep = await answer(client, "grep", pattern="ghp_")
        return read, listing, grep

    read, listing, grep = serve(["--mcp-config", str(tmp_path / "workspace_mcp.yaml")], tmp_path,
                                body, env=clean_env())
    assert read == "Error: file not found or access denied: secrets.conf"
    assert listing.split() == ["a.txt"]
    assert "ghp_named_file" not in grep


@pytest.mark.parametrize("tool, args", [
    ("read_source", {"file_path": "a.txt\u0000../../etc/passwd"}),
    ("read_source", {"file_path": "a.txt\u0000", "rev": "HEAD"}),
    ("list_source", {"path": "sub\u0000/../.."}),
])
def test_a_nul_in_a_path_is_refused(repo, tool, args):
    async def body(client):
        return await answer(client, tool, **args)

    text = serve(["--source-root", "repo/docs"], repo.parent, body, env=clean_env())
    assert text.startswith("Error: file name contained an unexpected NUL byte: "), text
    assert "hello" not in text and "b.txt" not in text


def test_names_ending_in_env_and_the_git_folder_are_not_handed_out(tmp_path):
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    git(root, "init", "-q", "-b", "main")
    git(root, "remote", "add", "origin", "https://user:ghp_TOKEN@github.com/o/r.git")
    (root / "app.env").write_text("A=ghp_SECRET123\n")
    (root / "sub" / "prod.env").write_text("B=ghp_SECRET456\n")
    (root / "notes.txt").write_text("no ghp_ token here, just environment talk\n")
    (root / "sub" / "environment.txt").write_text("plain\n")
    git(root, "add", "notes.txt")
    git(root, "commit", "-q", "-m", "one")

    async def body(client):
        reads = {p: await answer(client, "read_source", file_path=p)
                 for p in ("app.env", "sub/prod.env", ".git/config", "./.git/config", ".git/HEAD",
                           str(root / ".git" / "config"), "sub/../.git/config")}
        grep = await answer(client, "grep", pattern="ghp_")
        listing = await answer(client, "list_source", depth=2)
        at_rev = await answer(client, "read_source", file_path="notes.txt", rev="HEAD")
        plain = await answer(client, "read_source", file_path="sub/environment.txt")
        return reads, grep, listing, at_rev, plain

    reads, grep, listing, at_rev, plain = serve(["--source-root", str(root)], root, body,
                                                env=clean_env())
    for path, text in reads.items():
        assert text == f"Error: file not found or access denied: {path}", (path, text)
    assert "SECRET" not in grep and "TOKEN" not in grep and "notes.txt" in grep, grep
    names = listing.split()
    # The listing still shows the repository's folder, never the env files.
    assert ".git/" in names and "notes.txt" in names and "sub/environment.txt" in names, names
    assert "app.env" not in names and "sub/prod.env" not in names, names
    assert at_rev.startswith("notes.txt@HEAD  (1 lines)"), at_rev
    assert plain.startswith("sub/environment.txt  (1 lines)"), plain


# Every spelling of an environment file, at the top and deeper, as each source tool meets it.
ENV_FILE_NAMES = [".envrc", "sub/.envrc", "deploy.envrc", ".envrc.local", ".env", ".env.production",
                  "sub/prod.env", "STAGE.ENV", ".Envrc",
                  # a prefix and a variant or a backup suffix together
                  "prod.env.local", "deploy.env.example", "secrets.env.bak", "staging.env.bak",
                  "sub/deploy.envrc.local", ".env~", ".env-prod",
                  # an editor's copies: Emacs auto-save and lock names, Vim swap files, backups
                  "#.env#", "#.envrc#", "#prod.env#", "sub/#.env.local#", ".#.env", ".env.swp",
                  ".prod.env.swo", "#.env~#",
                  # a delimiter after ".env", and Flask's own
                  ".env_prod", ".env#", ".flaskenv", "sub/.flaskenv"]
# Names that only look alike stay readable.
READABLE_NAMES = ["notes.txt", "environment.md", "envoy.yaml", "env.py", "sub/environment.txt",
                  "test_env.py", "#notes.txt#", "my.environment", "flaskenv.md"]
# Another name of an environment file's contents (a hard link) is refused by what it holds.
HARD_LINKS = {"hard.txt": ".envrc", "sub/also.txt": "#prod.env#"}


def test_every_env_file_is_refused_by_every_source_tool(tmp_path):
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    for i, name in enumerate(ENV_FILE_NAMES):
        (root / name).write_text(f"export API_KEY=ghp_SECRET{i}\n")
    for name in READABLE_NAMES:
        (root / name).write_text("API_KEY is read from the environment\n")
    for name, target in HARD_LINKS.items():
        os.link(root / target, root / name)
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "-f", ".")
    git(root, "commit", "-q", "-m", "one")

    async def body(client):
        refused = ENV_FILE_NAMES + list(HARD_LINKS)
        reads = {p: await answer(client, "read_source", file_path=p) for p in refused}
        at_rev = {p: await answer(client, "read_source", file_path=p, rev="HEAD") for p in refused}
        listing = await answer(client, "list_source", depth=3)
        hidden_listing = await answer(client, "list_source", depth=3, glob="*env*")
        grep = await answer(client, "grep", pattern="API_KEY")
        plain = {p: await answer(client, "read_source", file_path=p) for p in READABLE_NAMES}
        return reads, at_rev, listing, hidden_listing, grep, plain

    reads, at_rev, listing, hidden_listing, grep, plain = serve(
        ["--source-root", str(root)], root, body, env=clean_env())
    for path in ENV_FILE_NAMES + list(HARD_LINKS):
        assert reads[path] == f"Error: file not found or access denied: {path}", (path, reads[path])
        assert "SECRET" not in at_rev[path] and at_rev[path].startswith("Error"), (path, at_rev[path])
    for text in (listing, hidden_listing):
        names = text.split()
        assert not any(n in ENV_FILE_NAMES or n in HARD_LINKS for n in names), names
    for name in READABLE_NAMES:
        assert name in listing.split() and name in grep, (name, listing, grep)
        assert plain[name].startswith(f"{name}  (1 lines)"), plain[name]
    assert "sub/" in listing.split()
    assert "SECRET" not in grep, grep
