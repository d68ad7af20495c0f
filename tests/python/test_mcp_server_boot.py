"""The MCP server's boot from its manifest, seen from Python: the extension keys that stop the
start, the embedder factory, and the one boot-report line on standard error, with the official
MCP SDK as the client."""
import json
import subprocess
import sys
import textwrap

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

# Runs the entry with the process's arguments (stdin at its end, so a start that gets through
# the boot fails at the handshake); a RuntimeError is shown on stderr.
ENTRY = textwrap.dedent("""
    import sys, tovlex
    try:
        tovlex._run_mcp_server(sys.argv[1:]{factory})
    except RuntimeError as error:
        print("RuntimeError:", error, file=sys.stderr)
""")


def run_entry(args, cwd, factory_code="", factory=""):
    code = factory_code + ENTRY.replace("{factory}", factory)
    return subprocess.run([sys.executable, "-c", code] + list(args), capture_output=True,
                          text=True, cwd=cwd, stdin=subprocess.DEVNULL, timeout=60)


def three_node_graph(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Item {id: 1, title: 'a', qid: 1}), (:Item {id: 2, title: 'b', qid: 2}), "
             "(:Item {id: 3, title: 'c', qid: 3})")
    g.save(str(path))


def runtime_error(done):
    lines = [line for line in done.stderr.splitlines() if line.startswith("RuntimeError: ")]
    assert lines, done.stderr
    return lines[-1][len("RuntimeError: "):]


@pytest.mark.parametrize("extensions, message", [
    ("{graph_watch: \"yes\"}", "extensions.graph_watch must be a boolean (true or false)"),
    ("{tools_allow: x}", "extensions.tools_allow must be a list of tool names"),
    ("{write_scope: [1]}", "extensions.write_scope entries must be node types (strings); found 1"),
    ("{value_codecs: [{property: qid, kind: map, map: {a: 1, b: 1}}]}",
     "extensions.value_codecs parse failed: value_codecs[0].map is not bijective \u2014 two keys "
     "map to the same value, so the result-side encode would be ambiguous"),
    ("{recipe_catalog: {block_budget: 0}}",
     "extensions.recipe_catalog.block_budget must be at least 1 byte; a zero budget publishes "
     "no catalogue at all"),
    ("{ontology: {file: missing.json}}", "extensions.ontology: cannot read "),
    ("{embedder: {library: sentence-transformers}}",
     "extensions.embedder is disabled unless the manifest explicitly sets "
     "trust.allow_embedder: true"),
])
def test_a_mistyped_key_stops_the_start_and_writes_nothing(tmp_path, extensions, message):
    (tmp_path / "m.yaml").write_text(f"extensions: {extensions}\n")
    # A graph that would be created at boot: the stop comes first, so it never is.
    done = run_entry(["--mcp-config", "m.yaml", "--graph", "new.tvx", "--storage", "disk"],
                     cwd=tmp_path)
    assert runtime_error(done).startswith(message), done.stderr
    assert not (tmp_path / "new.tvx").exists()
    assert "tovlex-mcp-server: " not in done.stderr


NOT_READ = "is not a key this server reads"


@pytest.mark.parametrize("extensions, message", [
    # a scope that scopes nothing and a tool list that lists nothing would serve every write and
    # every tool
    ("{writable: true, write_scop: [Note]}",
     f"extensions.write_scop {NOT_READ} (did you mean `write_scope`?) \u2014 nothing was started. "
     "The keys of extensions: cypher_recipes, recipe_catalog, recipe_tools, value_codecs, "
     "ontology, graph_watch, parallel, tools_allow, write_scope, csv_http_server, embedder, "
     "writable, fetch_images (and a key that a skill of this manifest tests with `applies_when: "
     "extension_enabled:`)"),
    ("{tools_alow: [cypher_query]}", f"extensions.tools_alow {NOT_READ} (did you mean `tools_allow`?)"),
    ("{Writable: true}", f"extensions.Writable {NOT_READ} (did you mean `writable`?)"),
    ("{not_a_key: 1}", f"extensions.not_a_key {NOT_READ} \u2014 nothing was started"),
    # and below the keys of extensions
    ("{ontology: {file: o.json, materialise: true}}",
     f"extensions.ontology.materialise {NOT_READ} (did you mean `materialize`?) \u2014 nothing was "
     "started. The keys of extensions.ontology: file, materialize"),
    ("{value_codecs: [{property: qid, kind: prefix, prefix: Q, stored_typ: int}]}",
     f"extensions.value_codecs parse failed: value_codecs[0].stored_typ {NOT_READ} (did you mean "
     "`stored_type`?)"),
    ("{value_codecs: [{property: qid, kind: map, map: {a: 1}, prefix: Q}]}",
     f"extensions.value_codecs parse failed: value_codecs[0].prefix {NOT_READ} \u2014 nothing was "
     "started. The keys of value_codecs[0]: property, kind, map"),
    ("{value_codecs: [{property: qid, kind: regex, match: 'Q(.*)', decode: '\\\\1', "
     "encode: {match: '(.*)', replce: 'Q\\\\1'}}]}",
     f"extensions.value_codecs parse failed: value_codecs[0].encode.replce {NOT_READ} (did you "
     "mean `replace`?)"),
    ("{csv_http_server: {prot: 0}}",
     f"extensions.csv_http_server parse failed: extensions.csv_http_server.prot {NOT_READ} (did "
     "you mean `port`?)"),
], ids=["write scope", "tools allow", "case", "far from any", "ontology", "prefix codec",
        "map codec", "regex encode", "csv server"])
def test_a_key_nothing_reads_stops_the_start_naming_what_it_may_have_meant(tmp_path, extensions,
                                                                           message):
    (tmp_path / "m.yaml").write_text(f"extensions: {extensions}\n")
    done = run_entry(["--mcp-config", "m.yaml", "--graph", "new.tvx", "--storage", "disk"],
                     cwd=tmp_path)
    assert runtime_error(done).startswith(message), done.stderr
    if "csv_http_server" not in extensions:  # read once the graph is open
        assert not (tmp_path / "new.tvx").exists()


@pytest.mark.parametrize("skills", [
    "skills:\n  - name: notes\n    description: For notes.\n    body: b\n"
    "    applies_when: {extension_enabled: team_notes}\n",
    "skills: [./pack]\n",
], ids=["inline", "folder"])
def test_a_key_a_skill_of_the_manifest_tests_is_the_skills_own(tmp_path, skills):
    (tmp_path / "pack").mkdir()
    (tmp_path / "pack" / "notes.md").write_text(
        "---\nname: notes\ndescription: For notes.\napplies_when:\n  extension_enabled: "
        "team_notes\n---\nbody\n")
    (tmp_path / "m.yaml").write_text(skills + "extensions: {team_notes: true}\n")
    done = run_entry(["--mcp-config", "m.yaml"], cwd=tmp_path)
    # The boot went on to the handshake.
    assert runtime_error(done).startswith("failed to start MCP service over stdio"), done.stderr
    # Another key is still refused beside it.
    (tmp_path / "m.yaml").write_text(skills + "extensions: {team_notes: true, team_note: 1}\n")
    done = run_entry(["--mcp-config", "m.yaml"], cwd=tmp_path)
    assert runtime_error(done).startswith(f"extensions.team_note {NOT_READ}"), done.stderr


def test_a_missing_manifest_file_stops_the_start(tmp_path):
    done = run_entry(["--mcp-config", "nothing.yaml"], cwd=tmp_path)
    assert runtime_error(done) == (
        'manifest load failed: <manifest>: --mcp-config path does not exist: "nothing.yaml"')


FACTORIES = textwrap.dedent("""
    import json, os
    class Model:
        dimension = 3
        def embed(self, texts):
            return [[0.0, 0.0, 1.0] for _ in texts]
    def working(config):
        with open(os.environ["FACTORY_LOG"], "w") as f:
            f.write(config)
        return Model()
    def raising(config):
        raise ValueError("no such model")
""")


def test_the_embedder_factory_gets_the_manifest_object_as_json(tmp_path):
    (tmp_path / "m.yaml").write_text(
        "trust: {allow_embedder: true}\n"
        "extensions: {embedder: {library: sentence-transformers, model: tiny, batch: 8}}\n")
    done = run_entry(["--mcp-config", "m.yaml"], cwd=tmp_path, factory_code=FACTORIES,
                     factory=", embedder_factory=raising")
    assert runtime_error(done).startswith(
        "python embedder construction failed: embedder factory raised: "), done.stderr
    assert "no such model" in runtime_error(done)

    log = tmp_path / "factory.json"
    done = subprocess.run(
        [sys.executable, "-c", FACTORIES + ENTRY.replace("{factory}", ", embedder_factory=working"),
         "--mcp-config", "m.yaml"],
        capture_output=True, text=True, cwd=tmp_path, stdin=subprocess.DEVNULL, timeout=60,
        env={**__import__("os").environ, "FACTORY_LOG": str(log)})
    assert json.loads(log.read_text()) == {
        "library": "sentence-transformers", "model": "tiny", "batch": 8}
    assert "registered python embedder" in done.stderr
    # The boot went on past the embedder to the handshake.
    assert runtime_error(done).startswith("failed to start MCP service over stdio"), done.stderr


def test_a_bare_server_in_an_empty_directory_reports_its_mode_and_no_env(tmp_path):
    done = run_entry([], cwd=tmp_path)
    report = [line for line in done.stderr.splitlines() if line.startswith("tovlex-mcp-server: ")]
    assert report == ["tovlex-mcp-server: mode: bare; env: (no .env found)"], done.stderr


def test_sdk_session_on_a_graph_with_value_codecs_and_the_boot_report(tmp_path):
    three_node_graph(tmp_path / "g.tvx")
    (tmp_path / "g_mcp.yaml").write_text(textwrap.dedent("""\
        name: Items
        extensions:
          value_codecs:
            - {property: qid, kind: prefix, prefix: Q}
            - {property: colour, kind: map, map: {red: 1, blue: 2}}
    """))
    errlog = tmp_path / "stderr.txt"

    async def session():
        params = StdioServerParameters(command=sys.executable,
                                       args=["-m", "tovlex", "mcp", "--graph", "g.tvx"],
                                       cwd=str(tmp_path))
        with open(errlog, "w") as err, anyio.fail_after(60):
            async with stdio_client(params, errlog=err) as (read, write):
                async with ClientSession(read, write) as client:
                    init = await client.initialize()
                    assert init.server_info.name == "Items"
                    tools = await client.list_tools()
                    assert {"ping", "read_source", "grep", "list_source"} <= {
                        t.name for t in tools.tools}

    anyio.run(session)
    report = [line for line in errlog.read_text().splitlines()
              if line.startswith("tovlex-mcp-server: ")]
    # The manifest as found: beside the graph, named after its stem.
    assert report == [
        'tovlex-mcp-server: mode: graph ["g.tvx"]; env: (no .env found); '
        'manifest: "g_mcp.yaml"; graph: 3 nodes, 0 edges'], errlog.read_text()


def test_the_lease_label_names_the_server_in_a_new_disk_graphs_owner_record(tmp_path):
    done = run_entry(["--graph", "fresh", "--storage", "disk", "--writable",
                      "--lease-label", "  Desk A "], cwd=tmp_path)
    # The graph was created at boot; the start then ends at the handshake, and the directory it
    # never wrote goes again with its lock files.
    assert runtime_error(done).startswith("failed to start MCP service over stdio"), done.stderr
    assert "graph ready path=fresh disposition=created" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == []
    # While a client is served, the owner record names the server by its label.
    seen = {}

    async def session():
        params = StdioServerParameters(
            command=sys.executable,
            args=["-m", "tovlex", "mcp", "--graph", "fresh", "--storage", "disk", "--writable",
                  "--lease-label", "  Desk A "], cwd=str(tmp_path))
        with anyio.fail_after(60):
            async with stdio_client(params) as (read, write):
                async with ClientSession(read, write) as client:
                    await client.initialize()
                    seen["owner"] = (tmp_path / "fresh.lock-owner").read_text()

    anyio.run(session)
    assert "label=Desk A\n" in seen["owner"]


def test_a_missing_graph_fails_the_start_unless_a_storage_mode_creates_it(tmp_path):
    done = run_entry(["--graph", "missing.tvx"], cwd=tmp_path)
    assert runtime_error(done).startswith("tovlex graph open/create failed: "), done.stderr
    assert not (tmp_path / "missing.tvx").exists()

    done = run_entry(["--graph", "made.tvx", "--storage", "memory"], cwd=tmp_path)
    assert "graph ready path=made.tvx disposition=created" in done.stderr
    report = [line for line in done.stderr.splitlines() if line.startswith("tovlex-mcp-server: ")]
    assert report == ['tovlex-mcp-server: mode: graph ["made.tvx"]; env: (no .env found); '
                      'graph: 0 nodes, 0 edges'], done.stderr


def test_declared_source_roots_that_all_fail_are_named_to_the_agent(tmp_path):
    three_node_graph(tmp_path / "g.tvx")
    (tmp_path / "g_mcp.yaml").write_text("instructions: Ask about items.\nsource_roots: [gone]\n")
    errlog = tmp_path / "stderr.txt"
    seen = {}

    async def session():
        params = StdioServerParameters(command=sys.executable,
                                       args=["-m", "tovlex", "mcp", "--graph", "g.tvx"],
                                       cwd=str(tmp_path))
        with open(errlog, "w") as err, anyio.fail_after(60):
            async with stdio_client(params, errlog=err) as (read, write):
                async with ClientSession(read, write) as client:
                    seen["instructions"] = (await client.initialize()).instructions

    anyio.run(session)
    # Joined onto the manifest's directory as it was found (beside the graph, relative here).
    gone = "gone"
    assert seen["instructions"].startswith("Ask about items.\n\nNOTE: source tools "
                                           "(`read_source`, `grep`, `list_source`) are unavailable "
                                           "on this server \u2014 no declared source root "
                                           f"resolved: {gone}. ")
    report = [line for line in errlog.read_text().splitlines()
              if line.startswith("tovlex-mcp-server: ")]
    assert report[0].endswith(f"; source tools: unavailable (unresolved: {gone})"), report


def test_a_local_workspace_manifest_serves_the_workspace_with_the_discovery_note(tmp_path):
    (tmp_path / "root" / "pkg").mkdir(parents=True)
    (tmp_path / "m.yaml").write_text("workspace: {kind: local, root: root, watch: true}\n")
    errlog = tmp_path / "stderr.txt"
    seen = {}

    async def session():
        params = StdioServerParameters(
            command=sys.executable,
            args=["-m", "tovlex", "mcp", "--mcp-config", "m.yaml", "--graph", "never.tvx"],
            cwd=str(tmp_path))
        with open(errlog, "w") as err, anyio.fail_after(60):
            async with stdio_client(params, errlog=err) as (read, write):
                async with ClientSession(read, write) as client:
                    init = await client.initialize()
                    seen["name"] = init.server_info.name
                    seen["instructions"] = init.instructions
                    seen["tools"] = {t.name for t in (await client.list_tools()).tools}

    anyio.run(session)
    assert seen["name"] == "Tovlex (local-workspace)"
    assert seen["instructions"].startswith("Tool discovery: graph_overview and cypher_query are "
                                           "ALWAYS registered.")
    assert "set_root_dir" in seen["tools"]
    assert not (tmp_path / "never.tvx").exists()
    report = [line for line in errlog.read_text().splitlines()
              if line.startswith("tovlex-mcp-server: ")]
    root = (tmp_path / "root").resolve()
    assert report == [f'tovlex-mcp-server: mode: local-workspace ["{root}" +watch]; '
                      'env: (no .env found); manifest: "m.yaml"'], errlog.read_text()
