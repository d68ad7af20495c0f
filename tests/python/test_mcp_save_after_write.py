"""A save on the write-enabled MCP server writes what the calls sent before it changed, even when
it is sent while a long write still runs, and a server that ends with changes it never saved says
so on standard error (also a vault server, whose graph no save_graph can write). Driven over stdio
by the official MCP client."""
import sys

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

from mcp_calls import ENTRY

LONG_WRITE = "UNWIND range(1, 300000) AS i CREATE (:N {id: i})"


def session_run(cwd, args, body, seconds=180):
    """Runs `body(session)` on a server started with `args` in `cwd`; returns (its result, the
    server's standard error once it ended)."""
    params = StdioServerParameters(command=sys.executable, args=["-c", ENTRY, *args], cwd=str(cwd))
    err_path = cwd / "server-stderr.txt"

    async def main():
        with anyio.fail_after(seconds), open(err_path, "w") as errlog:
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    return await body(session)

    result = anyio.run(main)
    return result, err_path.read_text()


async def call(session, tool, args=None):
    result = await session.call_tool(tool, args or {})
    return result.content[0].text, result.is_error


async def sent_together(session, first, then):
    """Sends `first` and, while it runs, `then`; returns both answers."""
    answers = {}

    async def one(key, tool, args):
        answers[key] = await call(session, tool, args)

    async with anyio.create_task_group() as group:
        group.start_soon(one, "first", *first)
        # Only orders the two lines on the pipe: the first is written long before this ends.
        await anyio.sleep(0.3)
        group.start_soon(one, "then", *then)
    return answers["first"], answers["then"]


def count(path, label):
    return tovlex.load(str(path)).cypher(f"MATCH (n:{label}) RETURN count(n) AS c").to_list()[0]["c"]


@pytest.fixture
def graph_file(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Seed {id: 1})")
    g.save(str(tmp_path / "g.tvx"))
    return tmp_path / "g.tvx"


@pytest.mark.parametrize("save", [("save_graph", {}), ("save_graph_as", {"path": "copy.tvx"})],
                         ids=["save_graph", "save_graph_as"])
def test_a_save_sent_during_a_write_saves_it(graph_file, save):
    async def body(session):
        return await sent_together(session, ("cypher_query", {"query": LONG_WRITE}), save)

    answers, err = session_run(graph_file.parent, ["--graph", "g.tvx", "--writable"], body)
    (written, write_failed), (saved, save_failed) = answers
    assert not write_failed and written.startswith("OK: 300000 node(s) created."), written
    assert not save_failed and saved.startswith("Saved ") and "300001 nodes" in saved, saved
    target = graph_file.parent / (save[1].get("path") or "g.tvx")
    assert count(target, "N") == 300000
    assert "unsaved" not in err, err


@pytest.mark.parametrize("calls, warned", [
    ([("cypher_query", {"query": "CREATE (:P {id: 2})"})], True),
    ([("cypher_query", {"query": "CREATE (:P {id: 2})"}), ("save_graph", {})], False),
    ([("cypher_query", {"query": "MATCH (n) RETURN count(n) AS c"})], False),
], ids=["write", "write-save", "read"])
def test_a_server_ending_with_unsaved_changes_says_so(graph_file, calls, warned):
    async def body(session):
        return [await call(session, tool, args) for tool, args in calls]

    answers, err = session_run(graph_file.parent, ["--graph", "g.tvx", "--writable"], body)
    assert not any(failed for _, failed in answers), answers
    line = ("tovlex-mcp-server: ending with unsaved changes to g.tvx: the writes since the last "
            "save are lost (call save_graph before closing the input to keep them)\n")
    assert (line in err) == warned, err


@pytest.fixture
def vault(tmp_path):
    notes = tmp_path / "notes"
    notes.mkdir()
    (notes / "hello.md").write_text("# Hello\n\nSee [[Other]].\n")
    (notes / "other.md").write_text("# Other\n")
    return notes


@pytest.mark.parametrize("keep", [False, True], ids=["lost", "saved-as"])
def test_a_vault_server_says_a_write_cannot_be_saved(vault, keep):
    async def body(session):
        answers = [await call(session, "cypher_query", {"query": "CREATE (:Extra {id: 1})"})]
        if keep:
            answers.append(await call(session, "save_graph_as", {"path": str(vault / "kept.tvx")}))
        return answers

    answers, err = session_run(vault.parent, ["--vault", str(vault), "--writable"], body)
    (written, failed), *rest = answers
    assert not failed, written
    assert ("Note: this graph has no graph file to save to (it is built from "
            in written), written
    assert ("save_graph cannot keep this change: it lives in memory only and is lost when the "
            "server ends. Call save_graph_as(path) to write the graph to a file that later saves "
            "go to.") in written
    lost = "tovlex-mcp-server: ending with changes to a graph that has no graph file to save to"
    if keep:
        assert not rest[0][1], rest
        assert count(vault / "kept.tvx", "Extra") == 1
        assert lost not in err and "unsaved" not in err, err
    else:
        assert lost in err and "(call save_graph_as before closing the input to keep them)" in err
