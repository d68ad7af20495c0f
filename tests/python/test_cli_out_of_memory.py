"""A request of the command line that needs more memory than is left is answered with the
out-of-memory error, and the session or shell goes on with what it had acknowledged: the session
used to end on it ("Error: std::bad_alloc") and lose the writes it had answered. The probes run
in a child that caps its address space a little above what it maps once started."""
import json
import subprocess
import sys
import textwrap
import threading

import pytest

import tovlex
from address_space import child_env

MIB = 1 << 20
OUT_OF_MEMORY = "out of memory — the memory left cannot hold this request; it was not carried out"

# The command line run in-process, under a cap `argv[1]` bytes above what the child maps then.
CHILD = textwrap.dedent("""
    import sys, tovlex
    from address_space import address_space_left
    with address_space_left(int(sys.argv[1])):
        try:
            tovlex._run_cli(sys.argv[2:])
        except RuntimeError as e:
            print(f"Error: {e}", file=sys.stderr)
            sys.exit(1)
""")


def run_capped(args, stdin, cwd, headroom=256 * MIB):
    """Runs the child on `stdin`: a file, or parts (as `write_input` takes them) streamed through
    a pipe, so that a request of hundreds of MB never lands on the disk."""
    command = [sys.executable, "-c", CHILD, str(headroom), *args]
    if not isinstance(stdin, tuple):
        with open(stdin, "rb") as f:
            return subprocess.run(command, stdin=f, capture_output=True, cwd=cwd, env=child_env(),
                                  timeout=300)
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=cwd, env=child_env())
    # The feeder owns the pipe: communicate() would close it at once.
    pipe, child.stdin = child.stdin, None
    feeder = threading.Thread(target=_feed, args=(pipe, stdin), daemon=True)
    feeder.start()
    try:
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
        feeder.join()
    return subprocess.CompletedProcess(command, child.returncode, out, err)


def _feed(pipe, parts):
    try:
        with pipe:
            _write_parts(pipe, parts)
    except BrokenPipeError:
        pass  # the child stopped reading (it ended); what it answered tells the test the rest


def _write_parts(f, parts):
    for part in parts:
        if isinstance(part, tuple):
            count, byte = part
            for _ in range(count // MIB):
                f.write(byte * MIB)
        else:
            f.write(part)


def write_input(path, *parts):
    """Writes the parts in turn; a (count, byte) pair is that many copies of the byte, written in
    pieces so that the test itself never holds them."""
    with open(path, "wb") as f:
        _write_parts(f, parts)
    return path


BIG = 400 * MIB
# Requests too large for what is left, each failing at another step: holding the line, reading
# its JSON, parameters, and a statement that writes.
LARGE_REQUESTS = {
    "plain query": (b'{"op":"query","query":"RETURN size(\'', (BIG, b"x"), b'\') AS n"}\n'),
    "escaped text": (b'{"op":"query","query":"RETURN size(\'\\u0041', (BIG // 2, b"x"), b'\') AS n"}\n'),
    "parameter": (b'{"op":"query","query":"RETURN size($s) AS n","params":{"s":"', (BIG // 2, b"x"),
                  b'"}}\n'),
    "write": (b'{"op":"write","query":"CREATE (:Big {s: \'', (BIG // 2, b"y"), b'\'})"}\n'),
    "line past the memory": (b'{"op":"query","query":"RETURN 1","pad":"', (2 * BIG, b"z"), b'"}\n'),
}


@pytest.mark.parametrize("request_parts", LARGE_REQUESTS.values(), ids=LARGE_REQUESTS.keys())
def test_a_session_answers_a_request_too_large_and_saves_what_it_acknowledged(tmp_path, request_parts):
    tovlex.KnowledgeGraph().save(str(tmp_path / "g.tvx"))
    stdin = (b'{"op":"write","query":"CREATE (:Kept {v: 1})","id":1}\n', *request_parts,
             b'{"op":"query","query":"RETURN 4242 AS alive","id":3}\n')
    run = run_capped(["session", "g.tvx", "--save-on-exit"], stdin, tmp_path)
    assert run.returncode == 0, run.stderr[-2000:]
    answers = [json.loads(line) for line in run.stdout.decode().splitlines()]
    assert len(answers) == 3, answers
    assert answers[0]["ok"] is True
    assert answers[1]["ok"] is False and answers[1]["error"] == OUT_OF_MEMORY, answers[1]
    assert answers[2] == {"ok": True, "op": "query", "rows": [{"alive": 4242}], "id": 3}
    g = tovlex.load(str(tmp_path / "g.tvx"))
    assert g.cypher("MATCH (k:Kept) RETURN count(k) AS c").scalar() == 1
    assert g.cypher("MATCH (b:Big) RETURN count(b) AS c").scalar() == 0


@pytest.mark.parametrize("too_large", [
    (b"CREATE (:Big {s: '", (BIG // 2, b"y"), b"'});\n"),
    (b"RETURN size('", (2 * BIG, b"z"), b"') AS n;\n"),
])
def test_the_shell_refuses_a_statement_too_large_and_goes_on(tmp_path, too_large):
    stdin = (b"CREATE (:Kept);\n", *too_large, b"RETURN 4242 AS alive;\n.save g.tvx\n")
    run = run_capped([], stdin, tmp_path)
    out, err = run.stdout.decode(), run.stderr.decode()
    # The refused statement is counted: the input ends with a failing status.
    assert run.returncode == 1, err[-2000:]
    [error, failed] = err.splitlines()
    assert error.startswith("error: ") and OUT_OF_MEMORY in error, error
    assert failed == ("Error: 1 of the statements and commands of the input failed (each error is "
                      "shown above)")
    assert "4242" in out
    g = tovlex.load(str(tmp_path / "g.tvx"))
    assert g.cypher("MATCH (k:Kept) RETURN count(k) AS c").scalar() == 1
    assert g.cypher("MATCH (b:Big) RETURN count(b) AS c").scalar() == 0


# Migrations that run out of memory at one step or another: one statement too large to run, and
# many that run but leave no room to save. Either way nothing is reported applied.
@pytest.mark.parametrize("statements, mib_each, headroom_mib", [(1, 100, 256), (30, 1, 160)],
                         ids=["one large statement", "many statements"])
def test_a_migration_out_of_memory_applies_nothing_and_says_so(tmp_path, statements, mib_each,
                                                                 headroom_mib):
    tovlex.KnowledgeGraph().save(str(tmp_path / "g.tvx"))
    before = (tmp_path / "g.tvx").read_bytes()
    (tmp_path / "m").mkdir()
    write_input(tmp_path / "m" / "1_many.cypher",
                *[part for _ in range(statements)
                  for part in (b"CREATE (:M {s: '", (mib_each * MIB, b"x"), b"'});\n")])
    run = run_capped(["migrate", "g.tvx", "m"], tmp_path / "m" / "1_many.cypher", tmp_path,
                     headroom=headroom_mib * MIB)
    out, err = run.stdout.decode(), run.stderr.decode()
    assert run.returncode == 1, (out, err[-2000:])
    assert out == "g.tvx at user-schema version 0: 0 already applied, 1 pending\n  001_many\n", out
    # The step decides which of the two texts (a file, or a request, too large for what is left).
    assert err.startswith("Error: ") and "out of memory — " in err, err
    assert err.endswith("nothing was applied\n") or err.endswith(
        "nothing was applied; g.tvx stays at user-schema version 0\n"), err
    assert len(err) < 1000, err  # the statement is not printed whole
    assert (tmp_path / "g.tvx").read_bytes() == before


def test_a_session_whose_exit_save_runs_out_of_memory_says_so_and_keeps_the_file(tmp_path):
    """Every write is answered, then the save at the end needs more than is left: the command
    fails naming the file and that its changes were not saved, and the file is as it was."""
    tovlex.KnowledgeGraph().save(str(tmp_path / "g.tvx"))
    before = (tmp_path / "g.tvx").read_bytes()
    stdin = write_input(tmp_path / "in.jsonl", *[
        part for i in range(30)
        for part in (b'{"op":"write","query":"CREATE (:M {s: \'', (MIB, b"x"),
                     b'\'})","id":%d}\n' % i)])
    run = run_capped(["session", "g.tvx", "--save-on-exit"], stdin, tmp_path,
                     headroom=160 * MIB)
    answers = [json.loads(line) for line in run.stdout.decode().splitlines()]
    assert [a.get("ok") for a in answers] == [True] * 30, answers[-1]
    assert run.returncode == 1
    assert run.stderr.decode() == ("Error: out of memory saving g.tvx at the end of the session: "
                                   "its changes were not saved\n"), run.stderr.decode()[-2000:]
    assert (tmp_path / "g.tvx").read_bytes() == before
    # No half-written file beside it (the lease's lock files stay, as after every session).
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g.tvx", "g.tvx.lock",
                                                           "g.tvx.lock-owner", "in.jsonl"]


def test_a_session_whose_request_first_needs_a_library_that_cannot_be_mapped_answers_and_goes_on(
        tmp_path):
    # ICU is opened on the first text that needs case mapping; with 16 MiB left its 30 MB data
    # cannot be mapped. The request fails as out of memory, and the session answers the next one.
    tovlex.KnowledgeGraph().save(str(tmp_path / "g.tvx"))
    stdin = write_input(tmp_path / "in.jsonl",
                        b'{"op":"query","query":"RETURN toLower(\'\xc3\x84\') AS x","id":1}\n',
                        b'{"op":"query","query":"RETURN 4242 AS alive","id":2}\n')
    run = run_capped(["session", "g.tvx"], stdin, tmp_path, headroom=16 * MIB)
    assert run.returncode == 0, run.stderr[-2000:]
    answers = [json.loads(line) for line in run.stdout.decode().splitlines()]
    assert len(answers) == 2, answers
    assert answers[0]["ok"] is False and answers[0]["error"].startswith("out of memory"), answers
    assert answers[1] == {"ok": True, "op": "query", "rows": [{"alive": 4242}], "id": 2}
