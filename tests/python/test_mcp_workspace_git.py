"""Git in a repository workspace of `tovlex mcp` never waits for a password. The server is
started holding a pseudo-terminal as its controlling terminal (as one started from a shell
does), and its remote is an HTTP server on 127.0.0.1 that answers every request with 401, as
GitHub answers an https clone of a private or mistyped repository. Git must fail at once, for
the clone as for the update's fetch, instead of asking on the terminal. The official MCP SDK is
the client."""
import os
import subprocess
import sys
import textwrap

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from local_http import LocalHttpServer, send

# Gives the server a controlling terminal of its own, then becomes `tovlex mcp`. The pty's
# master end stays open in the server, so the terminal is alive for as long as it runs.
WITH_A_TERMINAL = textwrap.dedent("""
    import fcntl, os, pty, sys, termios
    master, slave = pty.openpty()
    try:
        os.setsid()
    except OSError:
        pass  # already the leader of a session of its own
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    os.close(slave)
    os.close(os.open("/dev/tty", os.O_RDWR))  # the terminal git would prompt on
    os.set_inheritable(master, True)
    os.execv(sys.executable, [sys.executable, "-m", "tovlex", "mcp", *sys.argv[1:]])
""")


class AsksForCredentials(LocalHttpServer):
    """A git remote over HTTP that answers every request with 401, as a private repository does."""

    def __init__(self):
        self.hits = 0

        def answer(request):
            self.hits += 1
            send(request, 401, b"Authentication required\n",
                 [("WWW-Authenticate", 'Basic realm="GitHub"')])

        super().__init__(answer)


@pytest.fixture
def remote():
    server = AsksForCredentials()
    yield server
    server.close()


def git(*args, env):
    subprocess.run(["git", *args], env=env, check=True, capture_output=True)


def test_git_fails_at_once_when_the_remote_asks_for_credentials(tmp_path, remote):
    # acme/widget comes from a local bare repository; acme/private from the asking server.
    remotes = tmp_path / "remotes"
    config = tmp_path / "gitconfig"
    config.write_text(f'[url "file://{remotes}/"]\n\tinsteadOf = https://github.com/\n'
                      f'[url "{remote.base}/acme/private"]\n\tinsteadOf = https://github.com/acme/private\n'
                      "[user]\n\tname = Test\n\temail = test@example.invalid\n"
                      "[init]\n\tdefaultBranch = main\n")
    env = {k: v for k, v in os.environ.items()
           if k not in ("TOVLEX_GITHUB_WEB_HOST", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_TERMINAL_PROMPT")}
    env.update(GIT_CONFIG_GLOBAL=str(config), GIT_CONFIG_NOSYSTEM="1")
    work = tmp_path / "work"
    work.mkdir()
    git("-C", str(work), "init", "-q", env=env)
    (work / "README").write_text("widget\n")
    git("-C", str(work), "add", "README", env=env)
    git("-C", str(work), "commit", "-q", "-m", "first", env=env)
    git("clone", "-q", "--bare", str(work), str(remotes / "acme" / "widget.git"), env=env)
    ws = tmp_path / "ws"
    clone = ws / "repos" / "acme" / "widget"

    async def body(s):
        async def text(**args):
            result = await s.call_tool("repo_management", args)
            return result.content[0].text

        cloned = await text(name="acme/widget")
        # The clone's origin now wants a password too: the update's fetch meets it.
        git("-C", str(clone), "remote", "set-url", "origin", f"{remote.base}/acme/widget.git", env=env)
        return cloned, await text(name="acme/private"), await text(update=True), await text()

    async def main():
        params = StdioServerParameters(command=sys.executable,
                                       args=["-c", WITH_A_TERMINAL, "--workspace", str(ws)], env=env)
        with anyio.fail_after(60), open(os.devnull, "w") as log:
            async with stdio_client(params, errlog=log) as (r, w):
                async with ClientSession(r, w) as session:
                    await session.initialize()
                    return await body(session)

    cloned, private, update, listing = anyio.run(main)
    assert cloned.startswith("Cloned 'acme/widget' at "), cloned
    assert private.startswith("activate failed: ") and "git clone failed: " in private, private
    assert "could not read Username" in private, private
    assert "git fetch failed: " in update and "could not read Username" in update, update
    assert remote.hits >= 2
    # The failed clone left nothing behind; the earlier clone is still known.
    assert not (ws / "repos" / "acme" / "private").exists()
    assert "acme/widget" in listing and "acme/private" not in listing
