"""The write-enabled graph MCP server and the graph lifecycle tools (save_graph, save_graph_as,
load_graph, create_graph, reload_graph, graph_overview), driven over stdio by the official MCP
client; two server processes for the writer lease."""
import os
import re
import sys

import anyio
import pandas as pd
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

ENTRY = "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"
ENGINE = f"[engine {tovlex.__version__}]"
LIFECYCLE = {"save_graph", "load_graph", "create_graph", "save_graph_as"}


def save_people(path, names):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(len(names)), "name": names}), "P", "id")
    g.save(str(path))


@pytest.fixture
def graph_file(tmp_path):
    path = tmp_path / "people.tvx"
    save_people(path, ["Ann", "Bob", "Cid"])
    return path


def server(graph_file, *extra):
    return StdioServerParameters(command=sys.executable,
                                 args=["-c", ENTRY, "--graph", str(graph_file), *extra],
                                 cwd=str(graph_file.parent))


def run(params, body):
    async def main():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await body(session)

    return anyio.run(main)


def text(result):
    assert len(result.content) == 1
    return result.content[0].text


async def call(session, tool, args=None):
    result = await session.call_tool(tool, args)
    return text(result), result.is_error


@pytest.mark.parametrize("extra, writable", [((), False), (("--writable",), True)])
def test_tool_list_follows_writable(graph_file, extra, writable):
    async def body(session):
        return {t.name: t for t in (await session.list_tools()).tools}

    tools = run(server(graph_file, *extra), body)
    assert {"cypher_query", "graph_overview", "reload_graph"} <= set(tools)
    assert "rebuild_graph" not in tools
    assert (LIFECYCLE <= set(tools)) if writable else not (LIFECYCLE & set(tools))
    hints = tools["cypher_query"].annotations
    assert hints.read_only_hint is (not writable)
    assert hints.destructive_hint is writable
    assert hints.idempotent_hint is False and hints.open_world_hint is False
    for name in ("graph_overview", "reload_graph"):
        assert tools[name].annotations is None and tools[name].output_schema is None


def test_write_save_restart_and_clean_save(graph_file):
    async def body(session):
        out = [await call(session, "cypher_query", {"query": "CREATE (:P {id: 9, name: 'Dee'})"})]
        out.append(await call(session, "load_graph", {"path": str(graph_file)}))
        out.append(await call(session, "graph_overview"))
        out.append(await call(session, "save_graph"))
        out.append(await call(session, "save_graph"))
        return out

    created, load, overview, saved, again = run(server(graph_file, "--writable"), body)
    assert created == (created[0], False)
    assert created[0].startswith(f"OK: 1 node(s) created. {ENGINE}")
    assert "unsaved changes — lease held since " in created[0]
    assert load == ("load_graph refused: this server has unsaved changes that replacing the active "
                    "graph would discard. Call save_graph to write them to disk, or "
                    "reload_graph(discard_unsaved=true) to drop them first.", True)
    assert 'state="unsaved changes — lease held since ' in overview[0].splitlines()[0]
    assert saved == (f"Saved {graph_file} (4 nodes, 0 edges).", False)
    mtime = os.stat(graph_file).st_mtime_ns
    assert again == (f"Nothing to save: {graph_file} is clean and carries no unpersisted "
                     "configuration, so the file was not touched. Pass force=true to rewrite it "
                     "anyway.", False)
    assert os.stat(graph_file).st_mtime_ns == mtime

    async def reread(session):
        return await call(session, "cypher_query", {"query": "MATCH (p:P {id: 9}) RETURN p.name"})

    answer, failed = run(server(graph_file), reread)
    assert not failed and "Dee" in answer


def test_bare_overview_header_and_drill_down(graph_file):
    async def body(session):
        return (await call(session, "graph_overview"), await call(session, "graph_overview", {}),
                await call(session, "graph_overview", {"connections": "CALLS"}),
                await call(session, "graph_overview", {"types": ["P"], "verbose": 1}))

    bare, empty, bad, typed = run(server(graph_file), body)
    assert not bare[1]
    head = bare[0].splitlines()[0]
    assert re.fullmatch(r'<active_graph root="[^"]+people\.tvx" built_at="[^"]+Z" age="[^"]+s" '
                        r'file_saved="[^"]+Z" load="1" state="clean"/>', head), head
    assert empty[0].splitlines()[0].startswith("<active_graph root=")
    assert bad == ("invalid arguments: data did not match any variant of untagged enum "
                   "DetailSelection", True)
    assert not typed[1] and typed[0].startswith("<active_graph")


def test_dirty_save_after_another_writer_replaced_the_file(graph_file):
    async def body(session):
        await call(session, "cypher_query", {"query": "CREATE (:P {id: 9})"})
        # The server holds the writer lease of its dirty graph, which a tovlex save respects:
        # the other writer replaces the file from outside.
        other = graph_file.with_name("other.tvx")
        save_people(other, ["Other", "Writer"])
        os.replace(other, graph_file)
        refused = await call(session, "save_graph")
        still = await call(session, "cypher_query", {"query": "MATCH (p:P {id: 9}) RETURN count(p) AS n"})
        return refused, still

    (refused, failed), still = run(server(graph_file, "--writable"), body)
    assert failed
    assert refused.startswith(
        f"save_graph refused: {graph_file} changed on disk since you loaded it, so saving would "
        "overwrite whatever the other writer put there. Your unsaved changes are still here and "
        "still queryable.")
    assert "1" in still[0].splitlines()[2]
    g = tovlex.load(str(graph_file))
    assert g.cypher("MATCH (p:P) RETURN count(p) AS n").to_list()[0]["n"] == 2


def test_second_server_save_names_the_lease_holder(graph_file):
    async def main():
        async with stdio_client(server(graph_file, "--writable", "--lease-label", "Desk A")) as (ra, wa):
            async with ClientSession(ra, wa) as a:
                await a.initialize()
                assert not (await a.call_tool("cypher_query", {"query": "CREATE (:P {id: 9})"})).is_error
                async with stdio_client(server(graph_file, "--writable")) as (rb, wb):
                    async with ClientSession(rb, wb) as b:
                        await b.initialize()
                        return (await call(b, "save_graph", {"force": True}),
                                await call(b, "cypher_query", {"query": "CREATE (:P {id: 10})"}),
                                await call(b, "cypher_query", {"query": "MATCH (p:P) RETURN count(p) AS n"}))

    (answer, failed), write, read = anyio.run(main)
    assert write[1] and write[0].startswith("Cypher error: cypher_query refused: ") and '"Desk A"' in write[0]
    assert "Nothing was changed here, and this graph is still readable" in write[0]
    assert not read[1] and read[0].splitlines()[2] == "3"
    assert failed
    assert answer.startswith("save_graph refused: ") and '"Desk A"' in answer
    assert answer.endswith("Nothing was changed here, and this graph is still readable — keep "
                           "querying it. Retry once that server releases the file, or "
                           "save_graph_as to a different path.")


def test_pinned_write_scope_and_index_only_write(graph_file):
    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        return (tools["cypher_query"].description,
                await call(session, "cypher_query", {"query": "CREATE (:Research)", "write_scope": ["Research"]}),
                await call(session, "cypher_query", {"query": "CREATE (:Task {id: 1})", "write_scope": ["Task", "Other"]}),
                await call(session, "cypher_query", {"query": "CREATE INDEX FOR (n:Task) ON (n.id)"}))

    description, refused, task, index = run(server(graph_file, "--writable", "--write-scope", "Plan,Task"), body)
    assert (
        "write-enabled graph. The primary tool" in description and "Mutations are in-memory; call "
        "save_graph to persist. Returns up to 15 rows inline; append FORMAT CSV for a CSV body capped "
        "at 200 rows with a notice naming the true total — narrow the query to fit. This server's operator has pinned write_scope to [Plan, Task]: a write_scope you pass is "
        "intersected with it and can only narrow it, omitting write_scope leaves the pinned scope "
        "in force, and a write with nothing left in scope is refused." in description)
    assert refused[1] and refused[0] == (
        "Cypher error: no writes permitted under this server's write scope [Plan, Task]: the "
        "requested write_scope [Research] shares no node type with it")
    assert not task[1] and task[0].startswith(f"OK: 1 node(s) created. {ENGINE}")
    assert not index[1] and index[0].startswith(f"OK (no changes). {ENGINE}")


def test_reload_refuses_then_discards(graph_file):
    async def body(session):
        await call(session, "cypher_query", {"query": "CREATE (:P {id: 9})"})
        refused = await call(session, "reload_graph")
        discarded = await call(session, "reload_graph", {"discard_unsaved": True})
        count = await call(session, "cypher_query", {"query": "MATCH (p:P) RETURN count(p) AS n"})
        clean = await call(session, "save_graph")
        return refused, discarded, count, clean

    refused, discarded, count, clean = run(server(graph_file, "--writable"), body)
    assert refused[1] and refused[0].startswith("reload_graph refused: this server has unsaved changes")
    assert discarded == (f"Reloaded {graph_file} (3 nodes, 0 edges). Load 2 on this server.", False)
    assert count[0].splitlines()[2] == "3"
    assert clean[0].startswith("Nothing to save:")


def test_agent_paths_are_confined(graph_file, tmp_path_factory):
    outside = tmp_path_factory.mktemp("elsewhere")
    save_people(outside / "other.tvx", ["X"])
    notes = graph_file.parent / "notes.txt"
    notes.write_text("keep me")
    link = graph_file.parent / "link.tvx"
    link.symlink_to(outside / "other.tvx")

    async def body(session):
        return [await call(session, tool, args) for tool, args in [
            ("load_graph", {"path": str(outside / "other.tvx")}),
            ("save_graph_as", {"path": str(outside / "copy.tvx")}),
            ("save_graph_as", {"path": str(notes)}),
            ("load_graph", {"path": str(link)}),
            ("create_graph", {"path": str(graph_file.parent / "../x.tvx")}),
            ("load_graph", {"path": ""}),
            ("load_graph", {}),
            ("create_graph", {"path": str(graph_file.parent / "new.tvx"), "storage": "Disk"}),
            ("save_graph", {}),
            ("save_graph_as", {"path": str(graph_file.parent / "copy.tvx")}),
            ("create_graph", {"path": str(graph_file.parent / "fresh.tvx")}),
            ("load_graph", {"path": str(graph_file.parent / "copy.tvx")}),
        ]]

    answers = run(server(graph_file, "--writable"), body)
    refusals = answers[:6]
    assert all(failed for _, failed in refusals), refusals
    assert "outside the directories" in refusals[0][0] and refusals[0][0].startswith("load_graph refused: ")
    assert "outside the directories" in refusals[1][0]
    assert refusals[2][0] == f"save_graph_as refused: {notes} exists and is not a tovlex graph file"
    assert "symbolic link" in refusals[3][0]
    assert "outside the directories" in refusals[4][0]
    assert refusals[5][0] == "load_graph refused: the path is empty"
    assert answers[6] == ("invalid arguments: missing field `path`", True)
    assert answers[7][1] and answers[7][0].startswith("invalid arguments: ")
    assert answers[8][0].startswith("Nothing to save:")
    assert answers[9] == (f"Saved {graph_file.parent / 'copy.tvx'} (3 nodes, 0 edges); save target "
                          "rebound here.", False)
    assert answers[10] == (f"Created empty graph at {graph_file.parent / 'fresh.tvx'} (active).", False)
    assert answers[11] == (f"Loaded {graph_file.parent / 'copy.tvx'} (3 nodes, 0 edges).", False)
    assert notes.read_text() == "keep me"
    assert not (outside / "copy.tvx").exists()
    assert tovlex.load(str(graph_file.parent / "copy.tvx")).cypher(
        "MATCH (p:P) RETURN count(p) AS n").to_list()[0]["n"] == 3


def test_temp_cleanup_removes_only_the_servers_csv_files(graph_file):
    temp = graph_file.parent / "temp"
    temp.mkdir()
    (temp / "tovlex-1.csv").write_text("a")
    (temp / "report.csv").write_text("b")
    (graph_file.parent / "tovlex-2.csv").write_text("c")
    manifest = graph_file.parent / "people_mcp.yaml"
    manifest.write_text("builtins:\n  temp_cleanup: on_overview\n")

    async def body(session):
        return (await call(session, "graph_overview", {"types": ["P"]}),
                (temp / "tovlex-1.csv").exists(),
                await call(session, "graph_overview"))

    typed, kept_on_drill_down, bare = run(server(graph_file, "--mcp-config", str(manifest)), body)
    assert kept_on_drill_down
    assert not (temp / "tovlex-1.csv").exists()
    assert (temp / "report.csv").read_text() == "b"
    assert (graph_file.parent / "tovlex-2.csv").exists()


def test_read_only_server_with_save_graph_refuses_force(graph_file):
    manifest = graph_file.parent / "people_mcp.yaml"
    manifest.write_text("builtins:\n  save_graph: true\n")

    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        return (tools, await call(session, "save_graph", {"force": True}), await call(session, "save_graph"))

    tools, forced, plain = run(server(graph_file, "--mcp-config", str(manifest)), body)
    assert "save_graph" in tools and not ({"load_graph", "create_graph", "save_graph_as"} & set(tools))
    assert "force=true is refused on this server, which is not write-enabled." in tools["save_graph"].description
    # A read-only server serves an existing file without a binding: it never writes it back.
    # With a manifest the server's skills are served: the tool note follows the body after a blank line.
    body_text, note = forced[0].split("\n\n", 1)
    # The server offers no save_graph_as, so the refusal names the way to a server that does.
    assert forced[1] and body_text == (f"save_graph refused: this server serves {graph_file} read-only "
                                       "and never writes it back; nothing was changed. To save the "
                                       "graph, restart the server with --writable (or "
                                       "extensions.writable: true), which also offers save_graph_as.")
    assert note.startswith('Skill "save_graph" applies to this tool')
    assert plain == forced


def test_created_disk_graph_saves_and_serves_after_restart(graph_file):
    disk = graph_file.parent / "dg"

    async def body(session):
        return [await call(session, tool, args) for tool, args in [
            ("create_graph", {"path": str(disk), "storage": "disk"}),
            ("cypher_query", {"query": "CREATE (:Q {id: 1})"}),
            ("save_graph", {}),
        ]]

    created, wrote, saved = run(server(graph_file, "--writable"), body)
    assert created == (f"Created empty graph at {disk} (active).", False)
    assert wrote[0].startswith(f"OK: 1 node(s) created. {ENGINE}")
    assert saved == (f"Saved {disk} (1 nodes, 0 edges).", False)

    async def reread(session):
        return await call(session, "cypher_query", {"query": "MATCH (q:Q) RETURN count(q) AS n"})

    answer, failed = run(server(disk), reread)
    assert not failed and answer.splitlines()[2] == "1"


def lock_files(folder):
    return sorted(p.name for p in folder.rglob("*") if p.name.endswith((".lock", ".lock-owner")))


@pytest.mark.parametrize("name", ["people_mcp.yaml", ".env", "x.env", "notes.txt", "g.tvx.bak"])
def test_save_graph_as_writes_only_graph_names(graph_file, name):
    target = graph_file.parent / name

    async def body(session):
        return await call(session, "save_graph_as", {"path": str(target)})

    answer, failed = run(server(graph_file, "--writable"), body)
    assert failed and answer.startswith(f"save_graph_as refused: {target} is not a graph name"), answer
    assert not target.exists()
    # The next start still finds its manifest and env file as before.
    assert lock_files(graph_file.parent) == []


def test_failed_opens_and_saves_say_why_and_leave_no_lock_files(graph_file):
    folder = graph_file.parent
    (folder / "sub").mkdir()

    async def body(session):
        return [await call(session, tool, args) for tool, args in [
            ("load_graph", {"path": str(folder / "sub" / "none.tvx")}),
            ("save_graph_as", {"path": str(folder / "nosub" / "x.tvx")}),
            ("create_graph", {"path": str(folder / "nosub" / "y.tvx")}),
            ("load_graph", {"path": str(folder / "nosub" / "z.tvx")}),
        ]]

    answers = run(server(graph_file, "--writable"), body)
    assert all(failed for _, failed in answers), answers
    assert answers[0][0].startswith("load_graph error: ")
    for (answer, _), tool, name in zip(answers[1:], ["save_graph_as", "create_graph", "load_graph"],
                                       ["x", "y", "z"]):
        assert answer.startswith(f"{tool} error: "), answer
        assert f"{folder / 'nosub' / name}.tvx.lock" in answer
        assert "No such file or directory" in answer
        assert f"the folder '{folder / 'nosub'}' does not exist" in answer
    assert lock_files(folder) == []
    assert not (folder / "nosub").exists()


@pytest.mark.parametrize("extra", [(), ("--writable",)])
def test_a_new_graph_never_written_leaves_no_lock_files(tmp_path, extra):
    new = tmp_path / "new.tvx"

    async def body(session):
        return await call(session, "graph_overview")

    overview, failed = run(server(new, "--storage", "memory", *extra), body)
    assert not failed, overview
    assert not new.exists()
    assert lock_files(tmp_path) == []
