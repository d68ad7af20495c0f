"""`--selftest`: the server starts a second copy of itself, drives a live MCP handshake with it and
reports one line per check. Runs through `tovlex._run_mcp_server` in a subprocess, against the
real server and against scripted children that answer exactly what a check has to judge."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import tovlex

# The entry with the process's arguments; the RuntimeError it raises is shown on stderr.
ENTRY = textwrap.dedent("""
    import sys, tovlex
    try:
        tovlex._run_mcp_server(sys.argv[1:])
    except RuntimeError as error:
        print("RuntimeError:", error, file=sys.stderr)
""")

BANNER = ("tovlex-mcp-server --selftest  (mode: {})\n"
          "  spawning child server for a live MCP handshake \u2026\n\n")
PASSED = "Selftest PASSED \u2014 the server is configured correctly.\n"
GITHUB_NEUTRAL = ("  \u2013 github tools: none registered (needs `builtins.github: true` in the "
                  "manifest, then a reachable GITHUB_TOKEN)")


def run_selftest(args, cwd, respawn=None):
    env = dict(os.environ)
    env.pop("TOVLEX_MCP_RESPAWN", None)
    if respawn is not None:
        env["TOVLEX_MCP_RESPAWN"] = (respawn if isinstance(respawn, (str, bytes))
                                     else json.dumps(respawn))
    return subprocess.run([sys.executable, "-c", ENTRY, "--selftest"] + list(args),
                          capture_output=True, text=True, cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, timeout=90)


def raised(done):
    lines = [line for line in done.stderr.splitlines() if line.startswith("RuntimeError: ")]
    return lines[-1][len("RuntimeError: "):] if lines else None


def three_node_graph(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Item {id: 1, title: 'a'}), (:Item {id: 2, title: 'b'}), "
             "(:Item {id: 3, title: 'c'})")
    g.save(str(path))


# A value that is not valid UTF-8 counts as no setting at all.
@pytest.mark.parametrize("respawn", [None, b"\xff[]"])
def test_a_healthy_single_graph_server_passes_without_any_respawn_setting(tmp_path, respawn):
    # Inside Python the running executable is the interpreter; the child must still be a server.
    three_node_graph(tmp_path / "g.tvx")
    done = run_selftest(["--graph", "g.tvx"], cwd=tmp_path, respawn=respawn)
    assert raised(done) is None, done.stderr
    out = done.stdout
    assert out.startswith(BANNER.format("single-graph")), out
    lines = out[len(BANNER.format("single-graph")):].splitlines()
    assert re.fullmatch(r"  \u2713 server initializes: serverInfo\.name = .+", lines[0]), lines
    assert re.fullmatch(r"  \u2713 graph tools registered: cypher_query \+ graph_overview "
                        r"present \(\d+ tools total\)", lines[1]), lines
    assert GITHUB_NEUTRAL in lines
    assert lines[-3:] == ["  \u2713 graph hydrates: MATCH (n) RETURN count(n) \u2192 3 node(s)",
                          "", PASSED.rstrip("\n")]
    # The child's own log passes through to standard error.
    assert "graph ready" in done.stderr


def test_a_bare_server_with_one_missing_source_root_still_passes(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "m.yaml").write_text("source_roots: [src, missing]\n")
    done = run_selftest(["--mcp-config", "m.yaml"], cwd=tmp_path)
    assert raised(done) is None, done.stderr
    src = os.path.realpath(tmp_path / "src")
    assert (f"  \u2013 manifest source roots: source tools serving 1 of 2 declared roots ({src}); "
            f"unresolved: missing \u2192 missing. Graph tools unaffected \u2014 create the "
            f"directory or fix source_root, then restart\n") in done.stdout
    # No graph here: no query is sent.
    assert done.stdout.endswith(
        "  \u2013 graph hydrates: no graph in this mode (file/bare tools only)\n\n" + PASSED)


@pytest.mark.parametrize("respawn, message", [
    ("[]", "TOVLEX_MCP_RESPAWN is an empty array (need at least the program)"),
    (" [ ] ", "TOVLEX_MCP_RESPAWN is an empty array (need at least the program)"),
    ('{"program": "python"}',
     "TOVLEX_MCP_RESPAWN is not a JSON array of strings: expected an array, found object"),
    ('["python", 1]',
     "TOVLEX_MCP_RESPAWN is not a JSON array of strings: element 1 is number, not a string"),
    ("python -m tovlex", "TOVLEX_MCP_RESPAWN is not a JSON array of strings: "),
])
def test_a_bad_respawn_setting_fails_before_anything_is_spawned(tmp_path, respawn, message):
    done = run_selftest(["--graph", "g.tvx"], cwd=tmp_path, respawn=respawn)
    assert raised(done).startswith(message), done.stderr
    assert done.stdout == ""


def test_a_program_that_cannot_start_fails_after_the_banner(tmp_path):
    done = run_selftest(["--graph", "g.tvx"], cwd=tmp_path,
                        respawn=[str(tmp_path / "no-such-server"), "--flag"])
    assert done.stdout == BANNER.format("single-graph")
    assert raised(done) == (f"failed to spawn child server: {tmp_path / 'no-such-server'}: "
                            "No such file or directory (os error 2)")


# A child that dies at start after writing to standard error.
DYING = ("import sys\n"
         "for line in sys.argv[1:]: print(line, file=sys.stderr)\n"
         "sys.exit(1)\n")


@pytest.mark.parametrize("stderr_lines, hint", [
    (["starting", "error: cannot open graph", "Caused by:", "  no such file  ", ""],
     " \u2014 last stderr: error: cannot open graph | no such file"),
    ([], " (child printed nothing to stderr)"),
])
def test_a_child_that_exits_at_once_fails_the_first_check_only(tmp_path, stderr_lines, hint):
    done = run_selftest([], cwd=tmp_path, respawn=[sys.executable, "-c", DYING] + stderr_lines)
    assert done.stdout == (BANNER.format("bare") + "  \u2717 server initializes: no `initialize` "
                           "response \u2014 child server exited" + hint + "\n\n")
    assert raised(done) == "Selftest FAILED \u2014 1 check(s) did not pass (see above)."
    # Every line is echoed, "Caused by:" included.
    assert all(line in done.stderr for line in stderr_lines)


# Prints the arguments it got and dies; the exit hint shows them.
ARGV = "import sys, json; print(json.dumps(sys.argv[1:]), file=sys.stderr)"


@pytest.mark.parametrize("args, mode, child_args", [
    (["--vault", "v"], "vault", ["a1", "a2", "--vault", "v"]),
    (["--graph", "g.tvx", "--selftest-path", "p"], "single-graph", ["a1", "a2", "--graph", "g.tvx"]),
    (["--selftest-path=p", "--graph", "g.tvx", "--name", "n"], "single-graph",
     ["a1", "a2", "--graph", "g.tvx", "--name", "n"]),
    (["--source-root", "."], "source-root", ["a1", "a2", "--source-root", "."]),
    (["--workspace", "."], "github-workspace", ["a1", "a2", "--workspace", "."]),
])
def test_the_child_gets_the_respawn_prefix_and_the_server_arguments(tmp_path, args, mode,
                                                                     child_args):
    done = run_selftest(args, cwd=tmp_path, respawn=[sys.executable, "-c", ARGV, "a1", "a2"])
    assert done.stdout.startswith(BANNER.format(mode)), done.stdout
    shown = re.search(r"last stderr: (.*)\n", done.stdout).group(1)
    assert json.loads(shown) == child_args


# A scripted MCP server: answers `initialize`, `tools/list`, `prompts/list` and `tools/call`
# from the scenario in its first argument, after a banner line and a notification, and logs
# every request's method (and tool) to standard error.
FAKE = textwrap.dedent("""
    import json, sys
    scenario = json.loads(sys.argv[1])
    print("fake server starting", flush=True)
    for line in sys.stdin:
        msg = json.loads(line)
        if "id" not in msg:
            continue
        method = msg["method"]
        if method == "initialize":
            result = scenario.get("initialize", {"serverInfo": {"name": "fake"}})
        elif method == "tools/list":
            result = {"tools": [{"name": n} for n in scenario["tools"]] + [{"title": "nameless"}]}
        elif method == "prompts/list":
            result = scenario["prompts"]
        else:
            tool = msg["params"]["name"]
            method += " " + tool
            result = scenario["calls"][tool]
        print("request", msg["id"], method, file=sys.stderr, flush=True)
        print(json.dumps({"jsonrpc": "2.0", "method": "notifications/message"}), flush=True)
        print(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}), flush=True)
""")


def text(t, is_error=False):
    return {"content": [{"type": "text", "text": t}], "isError": is_error}


COUNT_42 = text("1 row(s):\nn\n42\n\n_tip: something_")
RECIPES_YAML = textwrap.dedent("""
    extensions:
      {flag}
      cypher_recipes:
        a_recipe:
          queries:
            one: {{cypher: "RETURN 1", tool: first_tool}}
            two: {{cypher: "RETURN 2"}}
        b_recipe:
          queries:
            three: {{cypher: "RETURN 3", tool: second_tool}}
        not_a_recipe: 5
""")

SCENARIOS = [
    pytest.param(
        ["--graph", "g.tvx"], None,
        {"initialize": {}, "tools": ["cypher_query"], "calls": {"cypher_query": COUNT_42}},
        ["  \u2713 server initializes: serverInfo.name = (unnamed)",
         "  \u2717 graph tools registered: missing graph_overview (if a code-mode client only sees "
         "grep/read_source, search the registry for 'cypher')",
         GITHUB_NEUTRAL,
         "  \u2713 graph hydrates: MATCH (n) RETURN count(n) \u2192 42 node(s)"], 1,
        id="unnamed-server-missing-overview"),
    pytest.param(
        ["--graph", "g.tvx", "--mcp-config", "m.yaml"], RECIPES_YAML.format(flag=""),
        {"tools": ["cypher_query", "graph_overview", "list_recipe_queries", "run_recipe_query",
                   "first_tool"],
         "calls": {"list_recipe_queries": text(json.dumps({"recipes": [
             {"name": "a", "query_count": 2}, {"name": "b", "query_count": -1},
             {"name": "c", "query_count": 1.5}, {"name": "d", "query_count": 1}]})),
             "cypher_query": text("1 row(s):\nn\nmany")}},
        ["  \u2713 server initializes: serverInfo.name = fake",
         "  \u2713 graph tools registered: cypher_query + graph_overview present (5 tools total)",
         "  \u2713 recipe catalog tools: list_recipe_queries + run_recipe_query present; "
         "4 recipe(s), 3 quer(ies) served",
         "  \u2717 named recipe tools: manifest recipe queries declare [\"second_tool\"], which "
         "`tools/list` does not carry",
         GITHUB_NEUTRAL,
         "  \u2717 graph hydrates: 1 row(s):"], 2,
        id="one-named-recipe-tool-missing"),
    pytest.param(
        ["--graph", "g.tvx", "--mcp-config", "m.yaml"],
        RECIPES_YAML.format(flag="recipe_tools: false"),
        {"tools": ["cypher_query", "graph_overview", "list_recipe_queries"],
         "calls": {"cypher_query": text("boom: the graph is gone\nmore", is_error=True)}},
        ["  \u2713 server initializes: serverInfo.name = fake",
         "  \u2713 graph tools registered: cypher_query + graph_overview present (3 tools total)",
         "  \u2717 recipe catalog tools: half-registered catalog: list_recipe_queries is present "
         "without run_recipe_query",
         "  \u2013 named recipe tools: extensions.recipe_tools is off; 2 declared name(s) not "
         "registered",
         GITHUB_NEUTRAL,
         "  \u2717 graph hydrates: boom: the graph is gone"], 2,
        id="recipe-tools-off-half-registered"),
    pytest.param(
        ["--graph", "g.tvx", "--mcp-config", "m.yaml"],
        RECIPES_YAML.format(flag="recipe_tools: false"),
        {"tools": ["cypher_query", "graph_overview", "second_tool"],
         "calls": {"cypher_query": COUNT_42}},
        ["  \u2713 server initializes: serverInfo.name = fake",
         "  \u2713 graph tools registered: cypher_query + graph_overview present (3 tools total)",
         "  \u2717 recipe catalog tools: configured catalog registered neither "
         "list_recipe_queries nor run_recipe_query",
         "  \u2717 named recipe tools: extensions.recipe_tools is off but [\"second_tool\"] is "
         "registered",
         GITHUB_NEUTRAL,
         "  \u2713 graph hydrates: MATCH (n) RETURN count(n) \u2192 42 node(s)"], 2,
        id="recipe-tools-off-but-registered"),
    pytest.param(
        # A catalogue carried by the graph alone: no manifest, so no named-tool line.
        ["--graph", "g.tvx"], None,
        {"initialize": {"serverInfo": {"name": "fake"}, "capabilities": {"prompts": {}}},
         "tools": ["cypher_query", "graph_overview", "list_recipe_queries", "run_recipe_query",
                   "screen_stargazers", "github_issues"],
         "prompts": {"prompts": [{"name": "cypher_query"}, {"name": "grep"}]},
         "calls": {"list_recipe_queries": text(json.dumps({"recipes": []})),
                   "cypher_query": COUNT_42}},
        ["  \u2713 server initializes: serverInfo.name = fake",
         "  \u2713 graph tools registered: cypher_query + graph_overview present (6 tools total)",
         "  \u2717 recipe catalog tools: recipe routes registered without a non-empty catalog",
         "  \u2713 skills: 2 served: cypher_query, grep",
         "  \u2713 github tools: present: github_issues, screen_stargazers",
         "  \u2713 graph hydrates: MATCH (n) RETURN count(n) \u2192 42 node(s)"], 1,
        id="graph-carried-empty-catalogue-skills-github"),
    pytest.param(
        # An empty configured catalogue with no recipe tool: no recipe line at all; the skills
        # setting alone asks for the skills check.
        ["--graph", "g.tvx", "--mcp-config", "m.yaml"],
        "skills: true\nextensions: {cypher_recipes: {}}\n",
        {"tools": ["cypher_query", "graph_overview"], "prompts": {},
         "calls": {"cypher_query": COUNT_42}},
        ["  \u2713 server initializes: serverInfo.name = fake",
         "  \u2713 graph tools registered: cypher_query + graph_overview present (2 tools total)",
         "  \u2013 skills: 0 served \u2014 `skills:` is on but no skill resolved; the project "
         "layer is `<manifest-basename>.skills/` next to the YAML",
         GITHUB_NEUTRAL,
         "  \u2713 graph hydrates: MATCH (n) RETURN count(n) \u2192 42 node(s)"], 0,
        id="empty-catalogue-no-prompts"),
    pytest.param(
        ["--graph", "g.tvx"], None,
        {"tools": ["cypher_query", "graph_overview", "list_recipe_queries", "run_recipe_query"],
         "calls": {"list_recipe_queries": text("recipes: none\n(plain text)"),
                   "cypher_query": {"content": [{"type": "image", "data": ""}]}}},
        ["  \u2713 server initializes: serverInfo.name = fake",
         "  \u2713 graph tools registered: cypher_query + graph_overview present (4 tools total)",
         "  \u2717 recipe catalog tools: list_recipe_queries returned no `recipes` array: "
         "recipes: none",
         GITHUB_NEUTRAL,
         "  \u2717 graph hydrates: tool returned no text"], 2,
        id="catalogue-not-json-hydration-without-text"),
    pytest.param(
        ["--mcp-config", "w.yaml", "--selftest-path", "sub"], "workspace: {kind: local, root: ws}\n",
        {"tools": ["cypher_query", "graph_overview", "set_root_dir"],
         "calls": {"set_root_dir": text("\n  Activated (already up to date) 'local/sub' at "
                                        "/x/ws/sub.  \nmore"),
                   "cypher_query": COUNT_42}},
        ["  \u2713 server initializes: serverInfo.name = fake",
         "  \u2713 graph tools registered: cypher_query + graph_overview present (3 tools total)",
         GITHUB_NEUTRAL,
         "  \u2713 workspace activation: set_root_dir(sub) \u2192 Activated (already up to date) "
         "'local/sub' at /x/ws/sub.",
         "  \u2713 graph hydrates: MATCH (n) RETURN count(n) \u2192 42 node(s)"], 0,
        id="local-workspace-activated"),
    pytest.param(
        ["--mcp-config", "w.yaml", "--selftest-path", "sub"], "workspace: {kind: local, root: ws}\n",
        {"tools": ["cypher_query", "graph_overview", "set_root_dir"],
         "calls": {"set_root_dir": text("Path does not exist or is not a directory: sub")}},
        ["  \u2713 server initializes: serverInfo.name = fake",
         "  \u2713 graph tools registered: cypher_query + graph_overview present (3 tools total)",
         GITHUB_NEUTRAL,
         "  \u2717 workspace activation: Path does not exist or is not a directory: sub",
         "  \u2013 graph hydrates: local-workspace: wide root not built; pass --selftest-path "
         "<subdir> to build a representative subdir and verify hydration"], 1,
        id="local-workspace-not-activated"),
    pytest.param(
        ["--mcp-config", "w.yaml"], "workspace: {kind: local, root: ws}\n",
        {"tools": ["cypher_query", "graph_overview"], "calls": {}},
        ["  \u2713 server initializes: serverInfo.name = fake",
         "  \u2713 graph tools registered: cypher_query + graph_overview present (2 tools total)",
         GITHUB_NEUTRAL,
         "  \u2717 workspace activation: set_root_dir tool not registered for local-workspace mode",
         "  \u2013 graph hydrates: local-workspace: wide root not built; pass --selftest-path "
         "<subdir> to build a representative subdir and verify hydration"], 1,
        id="local-workspace-without-set-root-dir"),
]


@pytest.mark.parametrize("args, manifest, scenario, report, failed", SCENARIOS)
def test_each_check_judges_what_the_child_answers(tmp_path, args, manifest, scenario, report,
                                                  failed):
    (tmp_path / "ws" / "sub").mkdir(parents=True)
    if manifest is not None:
        name = args[args.index("--mcp-config") + 1]
        (tmp_path / name).write_text(manifest)
    done = run_selftest(args, cwd=tmp_path,
                        respawn=[sys.executable, "-c", FAKE, json.dumps(scenario)])
    mode = "local-workspace" if "w.yaml" in args else "single-graph"
    expected = BANNER.format(mode) + "\n".join(report) + "\n\n"
    if failed:
        assert done.stdout == expected, done.stderr
        assert raised(done) == (f"Selftest FAILED \u2014 {failed} check(s) did not pass "
                                "(see above).")
    else:
        assert done.stdout == expected + PASSED, done.stderr
        assert raised(done) is None
    # Requests go out one at a time with ids from 1, in the order of the checks.
    ids = [int(line.split()[1]) for line in done.stderr.splitlines()
           if line.startswith("request ")]
    assert ids == list(range(1, len(ids) + 1))


def test_a_request_that_cannot_be_answered_ends_the_run_without_a_report(tmp_path):
    # The child answers `initialize`, then dies on `tools/list`.
    script = textwrap.dedent("""
        import json, sys
        msg = json.loads(sys.stdin.readline())
        print(json.dumps({"id": msg["id"], "result": {"serverInfo": {"name": "x"}}}), flush=True)
        sys.stdin.readline(); sys.stdin.readline()
        print("panicked while listing tools", file=sys.stderr)
    """)
    done = run_selftest([], cwd=tmp_path, respawn=[sys.executable, "-c", script])
    assert done.stdout == BANNER.format("bare")
    assert raised(done) == ("no `tools/list` response \u2014 child server exited \u2014 last "
                            "stderr: panicked while listing tools")


def test_the_real_server_passes_the_recipe_checks(tmp_path):
    three_node_graph(tmp_path / "g.tvx")
    (tmp_path / "m.yaml").write_text(textwrap.dedent("""\
        extensions:
          cypher_recipes:
            items:
              description: Item queries.
              queries:
                count:
                  description: Count the items.
                  cypher: "MATCH (i:Item) RETURN count(i) AS n"
                  tool: count_items
                  parameters: {type: object, properties: {}, required: [], additionalProperties: false}
                titles:
                  description: The item titles.
                  cypher: "MATCH (i:Item) RETURN i.title AS t ORDER BY t"
                  parameters: {type: object, properties: {}, required: [], additionalProperties: false}
    """))
    done = run_selftest(["--graph", "g.tvx", "--mcp-config", "m.yaml"], cwd=tmp_path)
    assert raised(done) is None, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert any(line.startswith("  \u2713 recipe catalog tools: ") and
               line.endswith("1 recipe(s), 2 quer(ies) served") for line in lines), lines
    assert "  \u2713 named recipe tools: 1 registered" in lines, lines
    assert lines[-1] == PASSED.rstrip("\n")


def test_a_child_that_exits_is_reported_at_once_though_its_own_child_keeps_stderr(tmp_path):
    three_node_graph(tmp_path / "g.tvx")
    pid_file = tmp_path / "helper.pid"
    # The child closes its output, leaves a helper holding its standard error, and fails.
    script = f"exec 1>&-; sleep 150 & echo $! > {pid_file}; echo bye >&2; exit 3"
    try:
        done = run_selftest(["--graph", "g.tvx"], tmp_path, respawn=["sh", "-c", script])
    finally:
        helper = pid_file.read_text().strip() if pid_file.exists() else ""
        if helper.isdigit():
            try:
                os.kill(int(helper), 9)
            except ProcessLookupError:
                pass
    # run_selftest's own timeout (90 s) would fail first if the helper were waited for.
    assert "\u2717" in done.stdout + done.stderr, (done.stdout, done.stderr)
    assert "bye" in done.stderr
    assert "child server exited" in done.stdout + done.stderr


def test_a_local_workspace_without_a_graph_producer_has_no_graph_to_hydrate(tmp_path):
    (tmp_path / "ws" / "sub").mkdir(parents=True)
    (tmp_path / "ws" / "sub" / "a.txt").write_text("one\n")
    (tmp_path / "w.yaml").write_text("workspace: {kind: local, root: ws}\n")
    done = run_selftest(["--mcp-config", "w.yaml", "--selftest-path", str(tmp_path / "ws" / "sub")],
                        tmp_path)
    lines = done.stdout.splitlines()
    assert any(line.startswith("  \u2713 workspace activation: set_root_dir(")
               for line in lines), done.stdout
    assert ("  \u2013 graph hydrates: not applicable: this build has no workspace-graph producer, "
            "so set_root_dir serves the sources only and builds no graph (an embedding program "
            "that injects one gets this check)") in lines, done.stdout
    assert done.stdout.endswith(PASSED), (done.stdout, done.stderr)


# The child leaves a helper behind that keeps both its output and its error streams open, and
# ends (with a failure or not) without answering anything.
@pytest.mark.parametrize("status", [3, 0])
@pytest.mark.parametrize("entry", ["python", "command"])
def test_a_child_that_exits_is_reported_at_once_though_its_own_child_keeps_its_output(
        tmp_path, status, entry):
    three_node_graph(tmp_path / "g.tvx")
    pid_file = tmp_path / "helper.pid"
    script = f"sleep 150 & echo $! > {pid_file}; echo bye >&2; exit {status}"
    env = dict(os.environ, TOVLEX_MCP_RESPAWN=json.dumps(["sh", "-c", script]))
    if entry == "python":
        argv = [sys.executable, "-c", ENTRY, "--selftest", "--graph", "g.tvx"]
    else:
        argv = [os.path.join(os.path.dirname(sys.executable), "tovlex"), "mcp", "--selftest",
                "--graph", "g.tvx"]
    try:
        # The helper lives 150 s: waiting for it would run into this timeout.
        done = subprocess.run(argv, capture_output=True, text=True, cwd=tmp_path, env=env,
                              stdin=subprocess.DEVNULL, timeout=60)
    finally:
        helper = pid_file.read_text().strip() if pid_file.exists() else ""
        if helper.isdigit():
            try:
                os.kill(int(helper), 9)
            except ProcessLookupError:
                pass
    assert ("\u2717 server initializes: no `initialize` response \u2014 child server exited "
            "\u2014 last stderr: bye") in done.stdout, (done.stdout, done.stderr)
    assert done.returncode != 0 or raised(done)


def test_a_manifest_key_nothing_reads_fails_the_selftest(tmp_path):
    # Served, the misspelled scope would let every write through.
    three_node_graph(tmp_path / "g.tvx")
    (tmp_path / "g_mcp.yaml").write_text("extensions: {writable: true, write_scop: [Item]}\n")
    done = run_selftest(["--graph", "g.tvx"], cwd=tmp_path)
    assert done.stdout.startswith(BANNER.format("single-graph") + "  \u2717 server initializes: "
                                  "no `initialize` response \u2014 child server exited"), done.stdout
    assert "extensions.write_scop is not a key this server reads (did you mean `write_scope`?)" \
        in done.stdout + done.stderr
    assert PASSED not in done.stdout
    assert raised(done) == "Selftest FAILED \u2014 1 check(s) did not pass (see above)."
