"""Agent output of the command line, run as real processes: the envelope, the byte budget, the
private retained-result cache on disk, `response expand` and `response purge`. Every test points
TOVLEX_AGENT_CACHE_DIR at a private temporary directory."""
import json
import os
import re
import shlex
import stat
import subprocess
import sys

import pytest

import tovlex

HANDLE = re.compile(r"tvr_[0-9a-f]{32}")
BIG = "UNWIND range(1,3000) AS i RETURN i, 'xxxxxxxxxxxxxxxx' AS s"
UNAVAILABLE = "result unavailable (expired, evicted, corrupt, or unknown); the operation was not rerun"


@pytest.fixture
def env(tmp_path):
    cache = tmp_path / "cache"
    e = dict(os.environ, TOVLEX_AGENT_CACHE_DIR=str(cache))
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'Ada'})")
    g.save(str(tmp_path / "g.tvx"))
    return e


def cli(args, env, cwd, stdin=None):
    return subprocess.run([sys.executable, "-m", "tovlex", *args], capture_output=True, env=env,
                          cwd=cwd, input=stdin, timeout=120)


def one_line(out):
    text = out.stdout.decode()
    assert text.endswith("\n") and text.count("\n") == 1, text[:300]
    return text[:-1], json.loads(text)


def preview_of(doc):
    return json.loads(doc["content"][0]["text"])["response_budget"]


def entries(env):
    d = os.path.join(env["TOVLEX_AGENT_CACHE_DIR"], "entries")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def test_a_small_result_is_printed_whole_and_nothing_is_stored(env, tmp_path):
    out = cli(["query", "g.tvx", "RETURN 1 AS x LIMIT 5", "--format", "agent"], env, tmp_path)
    assert (out.returncode, out.stderr) == (0, b"")
    line, doc = one_line(out)
    for part in ['"content":[{"text":"Cypher result","type":"text"}]', '"rows":[[1]]',
                 '"literal_limit_status":"executed_rows_do_not_match_a_literal_limit",'
                 '"query_literal_limits":[5]']:
        assert part in line
    assert doc["structuredContent"]["identity"]["footer"] == "Graph: g.tvx"
    assert doc["structuredContent"]["operation"] == {"mutation": False, "output_format": "rows"}
    assert entries(env) == []


def test_a_large_result_is_retained_and_expanded_without_rerunning(env, tmp_path):
    out = cli(["query", "g.tvx", BIG, "--format", "agent"], env, tmp_path)
    assert (out.returncode, out.stderr) == (0, b"")
    line, doc = one_line(out)
    assert len(line.encode()) <= 16384
    budget = preview_of(doc)
    handle = budget["result_id"]
    assert HANDLE.fullmatch(handle)
    assert budget["next"] and all(step.startswith(f"tovlex response expand {handle}")
                                  for step in budget["next"].values() if step != budget["next"].get("inspect"))
    assert all(c["command"].startswith(f"tovlex response expand {handle} ")
               for c in budget["domain_commands"])
    assert entries(env) == [f"{handle}.json"]
    cache = env["TOVLEX_AGENT_CACHE_DIR"]
    assert stat.S_IMODE(os.stat(cache).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(os.path.join(cache, "entries")).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(os.path.join(cache, "entries", f"{handle}.json")).st_mode) == 0o600
    record = json.loads(open(os.path.join(cache, "entries", f"{handle}.json")).read())
    assert list(record) == ["format_version", "handle", "namespace", "created_at_unix_seconds",
                            "creation_sequence", "envelope"]
    assert record["namespace"] == str((tmp_path / "g.tvx").resolve())
    assert len(record["envelope"]["rows"]) == 3000

    # Every printed command runs as printed: the graph is not needed any more.
    os.remove(tmp_path / "g.tvx")
    commands = [c["command"] for c in budget["domain_commands"]] + [budget["next"]["full_result"]]
    for command in commands:
        words = shlex.split(command)
        assert words[:3] == ["tovlex", "response", "expand"]
        page = cli(words[1:], env, tmp_path)
        assert page.returncode == 0, (command, page.stdout[:300])
        _, got = one_line(page)
        assert got["isError"] is False
    full = cli(["response", "expand", handle, "--response-full"], env, tmp_path)
    assert json.loads(full.stdout)["structuredContent"] == record["envelope"]
    row = cli(["response", "expand", handle, "--path", "/rows/3", "--response-full"], env, tmp_path)
    assert json.loads(row.stdout)["content"][0]["text"] == '[4,"xxxxxxxxxxxxxxxx"]'

    # The session's response_expand reads the same record.
    request = {"op": "response_expand", "handle": handle, "path": "/rows/3",
               "response": {"mode": "full"}, "id": 9}
    tovlex.KnowledgeGraph().save(str(tmp_path / "other.tvx"))
    s = cli(["session", "other.tvx"], env, tmp_path, stdin=(json.dumps(request) + "\n").encode())
    _, got = one_line(s)
    assert got["content"][0]["text"] == '[4,"xxxxxxxxxxxxxxxx"]'
    assert (got["id"], got["op"]) == (9, "response_expand")
    assert entries(env) == [f"{handle}.json"]  # expansion changes no record


@pytest.mark.parametrize("args, message", [
    (["tvr_" + "0" * 32], UNAVAILABLE),
    (["tvr_" + "A" * 32], "invalid result handle"),
    (["tvr_ABC"], "invalid result handle"),
    (["HANDLE", "--path", "/nothing"], "No value at that JSON Pointer"),
    (["HANDLE", "--path", "/rows", "--offset", "3001"], "offset is beyond the selected value"),
    (["HANDLE", "--offset", "5", "--response-full"], "full mode requires offset 0"),
    (["HANDLE", "--response-max-bytes", "4095"], "max_bytes must be at least 4096"),
])
def test_expansion_failures_print_the_failure_document(env, tmp_path, args, message):
    stored = cli(["query", "g.tvx", BIG, "--format", "agent"], env, tmp_path)
    handle = preview_of(json.loads(stored.stdout))["result_id"]
    before = open(os.path.join(env["TOVLEX_AGENT_CACHE_DIR"], "entries", f"{handle}.json")).read()
    out = cli(["response", "expand", *[handle if a == "HANDLE" else a for a in args]], env, tmp_path)
    assert (out.returncode, out.stderr) == (1, b"")
    _, doc = one_line(out)
    assert doc == {"content": [{"text": "Retained response expansion failed", "type": "text"}],
                   "isError": True,
                   "structuredContent": {"diagnostics": {"errors": [{"message": message}]},
                                         "kind": "response_error", "schema_version": 1}}
    after = open(os.path.join(env["TOVLEX_AGENT_CACHE_DIR"], "entries", f"{handle}.json")).read()
    assert after == before


def test_an_unusable_cache_never_loses_the_answer(env, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o755)
    linked = tmp_path / "linked"
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    linked.symlink_to(private)
    for cache, reason in [(shared, f"cache path is accessible by another user: {shared}"),
                          (linked, f"refusing unsafe cache directory {linked}")]:
        out = cli(["query", "g.tvx", BIG, "--format", "agent"],
                  dict(env, TOVLEX_AGENT_CACHE_DIR=str(cache)), tmp_path)
        assert out.returncode == 0
        _, doc = one_line(out)
        assert doc["retention"] == {
            "complete": True, "max_bytes": 16384, "retained": False,
            "warning": f"Result could not be retained: {reason}. The operation succeeded and was "
                       "not rerun."}
        assert len(doc["structuredContent"]["rows"]) == 3000
        assert stat.S_IMODE(os.stat(shared).st_mode) == 0o755  # never changed
    assert os.listdir(shared) == [] and os.listdir(private) == []


NO_CACHE_DIR = ("cannot determine the per-user cache directory: set TOVLEX_AGENT_CACHE_DIR (or "
                "XDG_CACHE_HOME or HOME) to say where retained results are kept")
EMPTY_CACHE_DIR = ("TOVLEX_AGENT_CACHE_DIR is set but empty: set it to the directory for retained "
                   "results, or unset it to use the per-user cache directory")


@pytest.mark.parametrize("setting, reason", [
    ({}, NO_CACHE_DIR),                               # nothing says where the cache is
    ({"TOVLEX_AGENT_CACHE_DIR": ""}, EMPTY_CACHE_DIR),
])
def test_without_a_cache_directory_what_fits_is_answered(env, tmp_path, setting, reason):
    bare = {k: v for k, v in env.items()
            if k not in ("TOVLEX_AGENT_CACHE_DIR", "XDG_CACHE_HOME", "HOME")}
    bare.update(setting)
    small = cli(["query", "g.tvx", "RETURN 1 AS x", "--format", "agent"], bare, tmp_path)
    assert (small.returncode, small.stderr) == (0, b"")
    assert one_line(small)[1]["structuredContent"]["rows"] == [[1]]
    # A result that must be retained is answered whole, the warning naming the setting.
    big = cli(["query", "g.tvx", BIG, "--format", "agent"], bare, tmp_path)
    assert big.returncode == 0
    doc = one_line(big)[1]
    assert doc["retention"]["warning"] == (f"Result could not be retained: {reason}. The "
                                           "operation succeeded and was not rerun.")
    assert len(doc["structuredContent"]["rows"]) == 3000
    # The session answers the same way, and the cache commands name the setting.
    lines = [{"op": "query", "query": "RETURN 2 AS y", "id": 1},
             {"op": "response_expand", "handle": "tvr_" + "1" * 32, "id": 2}]
    out = cli(["session", "g.tvx", "--format", "agent"], bare, tmp_path,
              stdin="".join(json.dumps(l) + "\n" for l in lines).encode())
    got = [json.loads(r) for r in out.stdout.decode().splitlines()]
    assert got[0]["structuredContent"]["rows"] == [[2]]
    assert got[1]["structuredContent"]["diagnostics"]["errors"][0]["message"] == reason
    for command in (["response", "purge", "--all"], ["response", "expand", "tvr_" + "1" * 32]):
        failed = cli(command, bare, tmp_path)
        assert failed.returncode == 1
        assert reason in (failed.stdout + failed.stderr).decode()
    assert sorted(os.listdir(tmp_path)) == ["g.tvx"]  # no cache made anywhere


def test_a_failed_statement_prints_its_envelope_once(env, tmp_path):
    for args in (["query", "g.tvx", "RETUR 1 LIMIT 2"], ["query", "g.tvx", "CREATE (:X)"],
                 ["query", "missing.tvx", "RETURN 1"], ["write", "g.tvx", "RETURN 1/0 AS x"]):
        out = cli([*args, "--format", "agent"], env, tmp_path)
        assert (out.returncode, out.stderr) == (1, b""), args
        _, doc = one_line(out)
        assert doc["isError"] is True
        assert doc["content"] == [{"text": "Cypher operation failed", "type": "text"}]
        envelope = doc["structuredContent"]
        assert envelope["coverage"]["literal_limit_status"] == "operation_failed"
        assert envelope["representation"]["text_kind"] == "error"
        assert envelope["diagnostics"]["errors"][0]["message"]
    parse = cli(["query", "g.tvx", "RETUR 1", "--format", "agent"], env, tmp_path)
    assert json.loads(parse.stdout)["structuredContent"]["diagnostics"]["errors"][0][
        "message"].startswith("Cypher parse error: ")
    refused = cli(["query", "g.tvx", "CREATE (:X)", "--format", "agent"], env, tmp_path)
    assert json.loads(refused.stdout)["structuredContent"]["diagnostics"]["errors"] == [
        {"message": "query is read-only; use `tovlex write` for mutations"}]


def test_write_in_agent_format_and_warnings_stay_in_the_envelope(env, tmp_path):
    out = cli(["write", "g.tvx", "CREATE (p:Person {id: 2}) RETURN p.id AS id", "--format", "agent",
               "--save"], env, tmp_path)
    assert (out.returncode, out.stderr) == (0, b"")
    envelope = one_line(out)[1]["structuredContent"]
    assert envelope["operation"]["mutation"] is True and envelope["rows"] == [[2]]
    assert tovlex.load(str(tmp_path / "g.tvx")).cypher("MATCH (p:Person) RETURN count(p) AS n")[0]["n"] == 2
    plain = cli(["query", "g.tvx", "MATCH (n:NoSuchLabel) RETURN n"], env, tmp_path)
    assert plain.stderr  # the plain form prints the warning
    agent = cli(["query", "g.tvx", "MATCH (n:NoSuchLabel) RETURN n", "--format", "agent"], env,
                tmp_path)
    assert agent.stderr == b""
    assert one_line(agent)[1]["structuredContent"]["diagnostics"]["warnings"]


def test_purge_removes_everything_and_handles_become_unavailable(env, tmp_path):
    stored = cli(["query", "g.tvx", BIG, "--format", "agent"], env, tmp_path)
    handle = preview_of(json.loads(stored.stdout))["result_id"]
    stray = os.path.join(env["TOVLEX_AGENT_CACHE_DIR"], "entries", "stray")
    open(stray, "w").close()
    out = cli(["response", "purge", "--all"], env, tmp_path)
    assert (out.returncode, out.stdout, out.stderr) == (0, b'{"ok":true,"purged":"all"}\n', b"")
    assert entries(env) == []
    assert os.path.exists(os.path.join(env["TOVLEX_AGENT_CACHE_DIR"], "lock"))
    gone = cli(["response", "expand", handle], env, tmp_path)
    assert json.loads(gone.stdout)["structuredContent"]["diagnostics"]["errors"][0]["message"] == UNAVAILABLE


def test_two_processes_store_at_once(env, tmp_path):
    procs = [subprocess.Popen([sys.executable, "-m", "tovlex", "query", "g.tvx", BIG, "--format",
                               "agent"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              cwd=tmp_path) for _ in range(2)]
    outs = [p.communicate(timeout=120) for p in procs]
    assert [p.returncode for p in procs] == [0, 0]
    handles = {preview_of(json.loads(o))["result_id"] for o, _ in outs}
    assert len(handles) == 2
    assert entries(env) == sorted(f"{h}.json" for h in handles)
    for h in handles:
        assert cli(["response", "expand", h, "--path", "/rows/0", "--response-full"], env,
                   tmp_path).returncode == 0


def test_session_agent_responses_fit_their_budget(env, tmp_path):
    lines = [{"op": "query", "query": BIG, "id": 1},
             {"op": "query", "query": BIG, "response": {"max_bytes": 4096}, "id": 2},
             {"op": "write", "query": "CREATE (:T) RETURN 1 AS one", "id": 3},
             {"op": "response_expand", "handle": "tvr_" + "1" * 32, "id": 4},
             {"op": "response_expand", "id": 5},
             {"op": "response_expand", "handle": "x", "offset": -1, "id": 6}]
    out = cli(["session", "g.tvx", "--format", "agent"], env, tmp_path,
              stdin="".join(json.dumps(l) + "\n" for l in lines).encode())
    raw = out.stdout.decode().splitlines()
    got = [json.loads(r) for r in raw]
    assert [g["id"] for g in got] == [1, 2, 3, 4, 5, 6]
    assert len(raw[0].encode()) <= 16384 and HANDLE.fullmatch(preview_of(got[0])["result_id"])
    assert len(raw[1].encode()) <= 4096 or got[1]["retention"]["actual_bytes"] == len(raw[1].encode())
    assert got[2]["structuredContent"]["operation"]["mutation"] is True
    messages = [g["structuredContent"]["diagnostics"]["errors"][0]["message"] for g in got[3:]]
    assert messages == [UNAVAILABLE, 'missing string field "handle"',
                        "offset must be a non-negative integer"]
    assert got[3]["content"][0]["text"] == "Retained response expansion failed"
    assert got[4]["content"][0]["text"] == "Cypher operation failed"


def test_the_session_restores_warnings_after_a_failed_agent_statement(env, tmp_path):
    lines = [{"op": "query", "query": "MATCH (n:NoSuchLabel) RETURN 1/0 AS x", "format": "agent"},
             {"op": "query", "query": "RETURN 1/0 AS x", "format": "agent"},
             {"op": "query", "query": "MATCH (n:NoSuchLabel) RETURN n"}]
    out = cli(["session", "g.tvx"], env, tmp_path,
              stdin="".join(json.dumps(l) + "\n" for l in lines).encode())
    got = [json.loads(r) for r in out.stdout.decode().splitlines()]
    assert got[1]["isError"] is True and got[2]["ok"] is True
    # Only the plain request's warning reaches standard error.
    assert out.stderr.decode().count("warning: ") == 1


def test_a_failed_expansion_raises_the_private_sentinel_through_run_cli(env, tmp_path):
    """The failure document is the whole report: `_run_cli` raises the sentinel, nothing else."""
    code = (f"import tovlex\ntry:\n    tovlex._run_cli(['response', 'expand', 'tvr_{'0' * 32}'])\n"
            "except tovlex._CliReportedAgentFailure as e:\n    print('sentinel', e.args)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, env=env, cwd=tmp_path,
                         timeout=60)
    lines = out.stdout.decode().splitlines()
    assert (out.returncode, out.stderr, len(lines)) == (0, b"", 2)
    assert json.loads(lines[0])["structuredContent"]["diagnostics"]["errors"] == [
        {"message": UNAVAILABLE}]
    assert lines[1] == "sentinel ()"
