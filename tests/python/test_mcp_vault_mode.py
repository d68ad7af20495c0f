"""Vault mode of the MCP server run as a real process and driven with the official MCP SDK: the
first start builds the vault and leaves its graph cache, a restart over the unchanged vault is
served from that cache, `--vault-cache none` writes none, and `--watch` without an injected
producer does not start."""
import subprocess
import sys
import textwrap

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

ENTRY = textwrap.dedent("""
    import sys, tovlex
    try:
        tovlex._run_mcp_server(sys.argv[1:])
    except RuntimeError as error:
        print("RuntimeError:", error, file=sys.stderr)
""")

CACHED = "vault served from its cached graph (nothing under the root has changed)"


def write_vault(root):
    (root / "notes").mkdir(parents=True)
    (root / "alpha.md").write_text("---\ntype: Topic\n---\nAlpha links [[beta]].\n")
    (root / "notes" / "beta.md").write_text("---\ntype: Topic\n---\nBeta.\n")
    (root / ".git").mkdir()
    (root / ".git" / "HEAD").write_text("ref: refs/heads/main\n")


def serve_once(args, log_path, cwd, during=None):
    """Starts the server, lists the vault's files through the source tools, runs `during` with
    the client, and stops it; gives what it logged."""
    async def session():
        params = StdioServerParameters(command=sys.executable, args=["-c", ENTRY, *args], cwd=str(cwd))
        with open(log_path, "w") as errlog:
            with anyio.fail_after(60):
                async with stdio_client(params, errlog=errlog) as (read, write):
                    async with ClientSession(read, write) as client:
                        await client.initialize()
                        listed = await client.call_tool("list_source", {})
                        assert not listed.is_error, listed
                        assert "alpha.md" in listed.content[0].text
                        if during is not None:
                            await during(client)
    anyio.run(session)
    return log_path.read_text()


def test_vault_builds_leaves_its_cache_and_a_restart_is_served_from_it(tmp_path):
    vault = tmp_path / "vault"
    write_vault(vault)
    first = serve_once(["--vault", str(vault)], tmp_path / "first.log", tmp_path)
    assert "vault built from its notes" in first, first
    assert (vault / ".tovlex" / "graph.tvx").is_file()
    again = serve_once(["--vault", str(vault)], tmp_path / "again.log", tmp_path)
    assert CACHED in again, again
    assert "vault built from its notes" not in again


def count_and_load(result):
    """The count the query returned and the load number of the graph that answered."""
    assert not result.is_error, result
    text = result.content[0].text
    return int(text.split("\n")[2]), text.split(" · load ")[1].split(" ")[0]


def test_a_note_added_is_seen_by_the_next_query_and_hidden_edits_rebuild_nothing(tmp_path):
    vault = tmp_path / "vault"
    write_vault(vault)
    query = {"query": "MATCH (n:Topic) RETURN count(n) AS n"}
    seen = {}

    async def during(client):
        seen["before"] = await client.call_tool("cypher_query", query)
        (vault / ".git" / "HEAD").write_text("ref: refs/heads/other\n")
        (vault / ".obsidian").mkdir()
        (vault / ".obsidian" / "app.json").write_text("{}\n")
        await anyio.sleep(1.2)  # about two debounce intervals
        seen["hidden"] = await client.call_tool("cypher_query", query)
        (vault / "gamma.md").write_text("---\ntype: Topic\n---\nGamma.\n")
        await anyio.sleep(1.2)
        seen["after"] = await client.call_tool("cypher_query", query)

    log = serve_once(["--vault", str(vault)], tmp_path / "lazy.log", tmp_path, during)
    answers = {k: count_and_load(v) for k, v in seen.items()}
    assert answers == {"before": (2, "1"), "hidden": (2, "1"), "after": (3, "2")}, answers
    assert log.count("rebuilding workspace graph (lazy, FS changed)") == 1, log


def test_vault_cache_none_builds_every_time_and_writes_no_cache(tmp_path):
    vault = tmp_path / "vault"
    write_vault(vault)
    for name in ("one.log", "two.log"):
        log = serve_once(["--vault", str(vault), "--vault-cache", "none"], tmp_path / name, tmp_path)
        assert "vault built from its notes" in log, log
        assert CACHED not in log
    assert not (vault / ".tovlex" / "graph.tvx").exists()


def test_watch_without_an_injected_producer_does_not_start(tmp_path):
    watched = tmp_path / "watched"
    watched.mkdir()
    done = subprocess.run([sys.executable, "-c", ENTRY, "--watch", str(watched)], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=60, cwd=str(tmp_path))
    assert ("RuntimeError: initial workspace graph build failed: workspace-graph building is not "
            "configured in this binary. Embed tovlex-mcp-server and inject WorkspaceGraphHooks") in done.stderr, done.stderr


def test_rebuild_graph_builds_now_and_answers_with_the_build_report(tmp_path):
    vault = tmp_path / "vault"
    write_vault(vault)
    seen = {}

    async def during(client):
        tools = {t.name for t in (await client.list_tools()).tools}
        seen["listed"] = "rebuild_graph" in tools and "reload_graph" not in tools
        (vault / "gamma.md").write_text("---\ntype: Topic\n---\nGamma links [[missing]].\n")
        seen["rebuilt"] = await client.call_tool("rebuild_graph", {})
        seen["count"] = await client.call_tool(
            "cypher_query", {"query": "MATCH (n:Topic) RETURN count(n) AS n"})
        seen["bad"] = await client.call_tool("rebuild_graph", {"path": "/elsewhere"})

    serve_once(["--vault", str(vault)], tmp_path / "rebuild.log", tmp_path, during)
    assert seen["listed"]
    rebuilt = seen["rebuilt"]
    assert not rebuilt.is_error, rebuilt
    assert "dangling link: `missing`" in rebuilt.content[0].text, rebuilt.content[0].text
    assert count_and_load(seen["count"])[0] == 3
    # No argument can aim it elsewhere: the served vault is built again.
    assert not seen["bad"].is_error and "files scanned: 3" in seen["bad"].content[0].text


def test_a_vault_with_a_note_in_a_folder_named_image_is_served(tmp_path):
    vault = tmp_path / "vault"
    write_vault(vault)
    (vault / "Image").mkdir()
    (vault / "Image" / "gallery.md").write_text("Pictures I like.\n")
    (vault / "n.md").write_text("![[logo.png]]\n")
    (vault / "logo.png").write_bytes(b"\x89PNG")

    async def query(client):
        answer = await client.call_tool(
            "cypher_query", {"query": "MATCH (i:Image) RETURN i.id AS id"})
        assert not answer.is_error, answer
        assert "logo.png" in answer.content[0].text

    log = serve_once(["--vault", str(vault)], tmp_path / "log", tmp_path, query)
    assert "vault built from its notes" in log, log


LEFT_OUT = "Image/gallery.md: the label `Image` is the one the build gives the pictures notes embed"


def test_notes_the_build_leaves_out_are_logged_and_every_rebuild_reports_them(tmp_path):
    vault = tmp_path / "v"
    for name in ("alpha", "Note/a", "Note/b", "Image/gallery"):
        (vault / name).parent.mkdir(parents=True, exist_ok=True)
        (vault / f"{name}.md").write_text(f"---\ntitle: {name}\n---\n")
    seen = {}

    async def rebuild(client):
        seen["rebuilt"] = await client.call_tool("rebuild_graph", {})

    first = serve_once(["--vault", str(vault)], tmp_path / "first.log", tmp_path)
    # The boot's build names the note it left out, as it names its warnings.
    assert f'error tovlex_mcp_server::vault: vault build error="{LEFT_OUT}' in first, first
    # The next start is served from the cache; rebuild_graph still builds and answers with the
    # report of that build, the note it left out included.
    again = serve_once(["--vault", str(vault)], tmp_path / "again.log", tmp_path, rebuild)
    assert CACHED in again, again
    rebuilt = seen["rebuilt"]
    assert not rebuilt.is_error, rebuilt
    text = rebuilt.content[0].text
    assert "files scanned: 4" in text and "concepts: 3" in text, text
    assert f"errors (1):\n  - {LEFT_OUT}" in text, text
    assert "vault build error=" in again.split(CACHED, 1)[1], again


def test_a_served_vault_reads_yaml_aliases_and_merge_keys_as_the_values_they_name(tmp_path):
    vault = tmp_path / "vault"
    write_vault(vault)
    (vault / "gamma.md").write_text(
        "---\ntype: Topic\nbase: &b {color: red, size: 2}\nwho: &w Ann\nowner: *w\n"
        "look: {<<: *b, size: 3}\n---\nGamma.\n")
    seen = {}

    async def during(client):
        seen["row"] = await client.call_tool("cypher_query", {
            "query": "MATCH (n {id: 'gamma'}) RETURN n.owner AS o, n.`look.color` AS c, "
                     "n.`look.size` AS s"})

    serve_once(["--vault", str(vault), "--vault-cache", "none"], tmp_path / "log", tmp_path,
               during)
    answer = seen["row"]
    assert not answer.is_error, answer
    text = answer.content[0].text
    assert text.split("\n")[1:3] == ["o\tc\ts", "Ann\tred\t3"], text


def test_a_cache_kept_inside_the_vault_is_never_read_as_part_of_it(tmp_path):
    vault = tmp_path / "vault"
    write_vault(vault)
    args = ["--vault", str(vault), "--vault-cache", str(vault / "cache.db")]
    first = serve_once(args, tmp_path / "first.log", tmp_path)
    assert "vault built from its notes" in first, first
    assert (vault / "cache.db").is_file()
    # A restart finds the vault as the cache says it was.
    again = serve_once(args, tmp_path / "again.log", tmp_path)
    assert CACHED in again and "vault built from its notes" not in again, again

    query = {"query": "MATCH (n:Topic) RETURN count(n) AS n"}
    answers = []

    async def during(client):
        # Each note added is seen once its change is; the cache every rebuild writes is none.
        for want, name in [(3, "gamma"), (4, "delta")]:
            (vault / f"{name}.md").write_text(f"---\ntype: Topic\n---\n{name}.\n")
            while True:
                count, load = count_and_load(await client.call_tool("cypher_query", query))
                if count == want:
                    answers.append((count, load))
                    break
                await anyio.sleep(0.05)

    log = serve_once(args, tmp_path / "lazy.log", tmp_path, during)
    assert answers == [(3, "2"), (4, "3")], (answers, log)
    rebuilds = [line for line in log.splitlines() if "rebuilding workspace graph" in line]
    assert len(rebuilds) == 2 and all("changed_paths=1" in line for line in rebuilds), log
