"""A disk graph's writer keeps its own files in folders inside the graph's directory (a new
graph's `.new-<pid>-<n>`, a writer's `.working-<pid>-<n>`). The MCP source tools never show those
folders nor the files in them, whoever made them: the server itself, the process that started
it, another live process, or a process killed before its leftovers were swept. A user's own
folder that is merely named alike stays a source like any other."""
import os
import re
import signal
import subprocess
import sys
import textwrap

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex
from mcp_calls import ENTRY

PLANTED = "planted.txt"
NEEDLE = "needle"


def writer_folders(d):
    return sorted(n for n in os.listdir(d) if n.startswith((".new-", ".working-")))


def saved_graph(d):
    g = tovlex.KnowledgeGraph(storage="disk", path=str(d))
    g.cypher("CREATE (:P {id: 1})")
    g.save(str(d))
    g.close()


# Holds one new graph and one reopened graph open for writing until its stdin closes; with
# "die" it kills itself instead, leaving its folders behind.
HOLDER = textwrap.dedent("""
    import os, signal, sys, tovlex
    fresh, reopened, end = sys.argv[1:]
    a = tovlex.KnowledgeGraph(storage="disk", path=fresh)
    a.cypher("CREATE (:Q {id: 1})")
    b = tovlex.open(reopened, storage="disk")
    b.cypher("CREATE (:Q {id: 2})")
    print("holding", flush=True)
    if end == "die":
        os.kill(os.getpid(), signal.SIGKILL)
    sys.stdin.read()
""")


def hold(fresh, reopened, end):
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(fresh), str(reopened), end],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "holding"
    return child


def plant(root, graph_dir):
    """Writes a text file into each writer folder of `graph_dir`; returns their paths relative
    to `root`."""
    folders = writer_folders(graph_dir)
    assert folders, f"the probe needs writer folders in {graph_dir}"
    out = []
    for name in folders:
        (graph_dir / name / PLANTED).write_text(f"{NEEDLE} in a writer's folder\n")
        out.append(os.path.relpath(graph_dir / name / PLANTED, root))
    return out


# User folders named like a writer's, outside any graph: the old scratch form (".new-" and six
# letters) and the current forms.
USER_FILES = ["user/.new-drafts/idea.md", "user/.working-notes/todo.md", "user/.new-12-3/copy.md"]


@pytest.fixture
def root(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "notes.md").write_text(f"{NEEDLE} in the notes\n")
    for rel in USER_FILES:
        path = root / rel
        path.parent.mkdir(parents=True)
        path.write_text(f"{NEEDLE} of the user\n")
    return root


def shown_writer_folders(listing):
    """The listed paths that lie in a writer folder (the user's folders aside)."""
    return [line.strip() for line in listing.splitlines()
            if re.search(r"/\.(new|working|converting)-\d", line) and "user/" not in line]


def serve(cwd, args, body, seconds=120):
    """Runs `await body(call)` against the server started with `args` through the SDK client,
    where `await call(tool, **arguments)` answers (text, is_error)."""
    params = StdioServerParameters(command=sys.executable, args=["-c", ENTRY, *args], cwd=str(cwd))

    async def main():
        with anyio.fail_after(seconds):
            async with stdio_client(params) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()

                    async def call(tool, **arguments):
                        result = await session.call_tool(tool, arguments)
                        # Without the note a tool's first answer ends with, naming its skill.
                        text = result.content[0].text.split('\n\nSkill "', 1)[0]
                        return text, result.is_error

                    return await body(call)

    return anyio.run(main)


GRAPHS = ["live_new", "live_open", "dead_new", "dead_open", "mine"]


def test_no_writer_folder_of_any_graph_is_a_source(root, tmp_path):
    # Another live process writing two graphs, one killed with its folders left behind, and
    # this very process writing one more.
    saved_graph(root / "live_open")
    saved_graph(root / "dead_open")
    live = hold(root / "live_new", root / "live_open", "wait")
    try:
        dead = hold(root / "dead_new", root / "dead_open", "die")
        assert dead.wait(timeout=60) == -signal.SIGKILL
        mine = tovlex.KnowledgeGraph(storage="disk", path=str(root / "mine"))
        mine.cypher("CREATE (:M {id: 1})")
        planted = [p for d in GRAPHS for p in plant(root, root / d)]
        # A conversion's build folder, left by a process killed before the folder it converted
        # into became a graph: known by the segment folder it starts with.
        build = root / "converted" / f".converting-{dead.pid}_1767300000000000000_0"
        (build / "seg_000").mkdir(parents=True)
        (build / PLANTED).write_text(f"{NEEDLE} in a conversion's folder\n")
        planted.append(os.path.relpath(build / PLANTED, root))
        folders = sorted({os.path.dirname(p) for p in planted})
        # A link of the user's leading into one of them reads no better.
        os.symlink(root / folders[0], root / "peek")
        served = tmp_path / "served.tvx"
        tovlex.KnowledgeGraph().save(str(served))

        async def body(call):
            # Three levels: the graphs' folders, the writer folders and the files in them.
            for args in [{"depth": 3}, {"depth": 3, "glob": "*.txt"}]:
                text, failed = await call("list_source", **args)
                assert not failed and shown_writer_folders(text) == [], text
                assert PLANTED not in text, text
                if "glob" not in args:
                    # The graphs' own folders stay listed, and every user file.
                    for d in GRAPHS:
                        assert f"{d}/CURRENT" in text, text
                    for rel in USER_FILES + ["converted/"]:
                        assert rel in text, text
            for args in [{}, {"glob": "*.txt"}]:
                text, failed = await call("grep", pattern=NEEDLE, **args)
                assert not failed and PLANTED not in text, text
            assert (await call("grep", pattern=NEEDLE))[0].startswith("notes.md:1:")
            for path in folders + ["peek", f"{folders[-1]}/."]:
                assert await call("list_source", path=path) == (
                    f"Error: path '{path}' resolves outside the configured source roots.", False)
            for rel in planted + [str(root / planted[0]), f"peek/{PLANTED}"]:
                assert await call("read_source", file_path=rel) == (
                    f"Error: file not found or access denied: {rel}", False)
            for rel in USER_FILES:
                assert await call("read_source", file_path=rel) == (
                    f"{rel}  (1 lines)\n{NEEDLE} of the user", False)
            # Nor does a graph tool write a graph into one.
            theirs = root / next(f for f in folders if f.startswith("live_open/"))
            before = sorted(p.name for p in theirs.rglob("*"))
            for tool, args in [("save_graph_as", {"path": str(theirs / "seg_000" / "copy.tvx")}),
                               ("create_graph", {"path": str(theirs / "sub"), "storage": "disk"})]:
                assert await call(tool, **args) == (
                    f"{tool} refused: {args['path']} lies in a folder a disk graph's writer keeps "
                    "for its own files (.new-…, .working-… or .converting-… inside the graph's "
                    "directory); pass a path outside it", True)
            assert sorted(p.name for p in theirs.rglob("*")) == before
            # The server's own graph, written through it.
            made = await call("create_graph", path=str(root / "served_new"), storage="disk")
            wrote = await call("cypher_query", query="CREATE (:S {id: 1})")
            assert not made[1] and not wrote[1], (made, wrote)
            own = plant(root, root / "served_new")
            text, failed = await call("list_source", path="served_new", depth=3)
            assert not failed and "served_new/CURRENT" in text, text
            assert shown_writer_folders(text) == [] and PLANTED not in text, text
            for rel in own:
                assert await call("read_source", file_path=rel) == (
                    f"Error: file not found or access denied: {rel}", False)

        (tmp_path / "served_mcp.yaml").write_text(f"source_root: {root}\n")
        serve(tmp_path, ["--graph", str(served), "--writable"], body)

        # Nor is one made the source root of a local workspace.
        theirs = root / next(f for f in folders if f.startswith("live_open/"))

        async def reroot(call):
            for path in [theirs, theirs / "seg_000"]:
                assert await call("set_root_dir", path=str(path)) == (
                    f"set_root_dir: {path} lies in a folder a disk graph's writer keeps for its "
                    "own files (.new-…, .working-… or .converting-… inside the graph's "
                    "directory), which is no source; pass a folder outside it. The active root "
                    "is unchanged.", False)
            text, failed = await call("list_source")
            assert not failed and "live_open/" in text and PLANTED not in text, text

        (tmp_path / "ws.yaml").write_text(f"workspace: {{kind: local, root: {root}}}\n")
        serve(tmp_path, ["--mcp-config", str(tmp_path / "ws.yaml")], reroot)
        mine.close()
    finally:
        live.stdin.close()
        live.wait(timeout=60)
