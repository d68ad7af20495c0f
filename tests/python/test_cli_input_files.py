"""Files the command line reads on a user's word (the shell's `.read` and `.import`, the
migrations of `tovlex migrate`): what is not a regular file is refused before it is opened, the
shell goes on, and migrate changes nothing. Also the end of piped shell input that leaves
writes unsaved, and a mistyped command name."""
import os
import subprocess
import sys

import pexpect
import pytest

import tovlex


def tovlex_run(args, cwd, stdin=None, timeout=60):
    out = subprocess.run([sys.executable, "-m", "tovlex", *args], input=stdin, capture_output=True,
                         text=True, cwd=cwd, timeout=timeout)
    return out.returncode, out.stdout, out.stderr


def make_folder(path):
    path.mkdir()


# How piped input in which one command failed ends.
ONE_FAILED = ("Error: 1 of the statements and commands of the input failed (each error is shown "
              "above)\n")


def make_fifo(path):
    os.mkfifo(path)


NOT_READABLE = [
    pytest.param(make_folder, "Is a directory", id="folder"),
    pytest.param(make_fifo, "not a regular file", id="fifo"),
]


@pytest.mark.parametrize("make, reason", NOT_READABLE)
@pytest.mark.parametrize("command", [".read {}", ".import {} X"])
def test_piped_shell_refuses_what_is_not_a_file_and_goes_on(tmp_path, make, reason, command):
    make(tmp_path / "dd")
    script = f"CREATE (:A);\n{command.format('dd')}\nRETURN 1 AS alive;\n.save\n"
    # A FIFO would be waited on for ever: the child gets a generous limit, and a hang fails.
    status, out, err = tovlex_run(["g.tvx"], tmp_path, stdin=script, timeout=30)
    # The refused command is counted: the input ends with a failing status.
    assert status == 1 and err.endswith(ONE_FAILED), err
    assert f"error: cannot read dd: {reason}" in err
    assert "alive" in out
    g = tovlex.load(str(tmp_path / "g.tvx"))
    assert g.cypher("MATCH (n:A) RETURN count(n) AS c").to_list() == [{"c": 1}]


@pytest.mark.parametrize("make, reason", NOT_READABLE)
def test_terminal_shell_refuses_a_folder_or_fifo_and_keeps_its_writes(tmp_path, make, reason):
    make(tmp_path / "dd")
    child = pexpect.spawn(sys.executable, ["-m", "tovlex"], cwd=str(tmp_path), encoding="utf-8",
                          timeout=30, dimensions=(40, 200))
    child.expect_exact("tovlex> ")
    child.sendline("CREATE (:A);")
    child.expect_exact("tovlex> ")
    child.sendline(".read dd")
    child.expect_exact(f"error: cannot read dd: {reason}")
    child.expect_exact("tovlex> ")
    child.sendline("RETURN 40 + 2 AS alive;")
    child.expect_exact("42")
    child.expect_exact("tovlex> ")
    child.sendcontrol("d")
    child.expect_exact("are not saved")  # the unsaved write was not lost on the way
    child.expect_exact("tovlex> ")
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


def saved_graph(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Seed)")
    g.save(str(path))


@pytest.mark.parametrize("make, reason", NOT_READABLE)
def test_migrate_fails_on_a_migration_it_cannot_read_and_keeps_the_version(tmp_path, make, reason):
    saved_graph(tmp_path / "g.tvx")
    before = (tmp_path / "g.tvx").read_bytes()
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "1_a.cypher").write_text("CREATE (:One);\n")
    make(tmp_path / "m" / "2_z.cypher")
    status, out, err = tovlex_run(["migrate", "g.tvx", "m"], tmp_path, timeout=30)
    assert status == 1, (out, err)
    assert f"cannot read migration m/2_z.cypher: {reason}" in err
    assert "applied 0" not in out
    assert (tmp_path / "g.tvx").read_bytes() == before
    assert tovlex_run(["schema-version", "g.tvx"], tmp_path)[1] == "0\n"
    # Nothing is left beside the graph by the run that failed.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g.tvx", "m"]


@pytest.mark.parametrize("script, warned", [
    ("CREATE (:X {id: 1});\n", True),
    ("CREATE (:X {id: 1});\n.quit\n", True),
    ("CREATE (:X {id: 1});\n.save\n", False),
    ("MATCH (n) RETURN count(n) AS c;\n", False),
])
def test_piped_input_that_leaves_writes_unsaved_says_so(tmp_path, script, warned):
    saved_graph(tmp_path / "g.tvx")
    status, out, err = tovlex_run(["g.tvx"], tmp_path, stdin=script)
    assert status == 0
    warning = ("warning: the changes to g.tvx were not saved — end the input with .save to keep "
               "them\n")
    assert err == (warning if warned else "")


def test_piped_input_on_an_in_memory_graph_names_save_with_a_path(tmp_path):
    status, out, err = tovlex_run([], tmp_path, stdin="CREATE (:X);\n")
    assert status == 0
    assert err == ("warning: the changes to this in-memory graph were not saved — end the input "
                   "with .save <path> to keep them\n")


@pytest.mark.parametrize("args, word, tip", [
    (["qurey", "g.tvx", "RETURN 1"], "qurey", "query"),
    (["wirte", "g.tvx", "CREATE (:X)", "--save"], "wirte", "write"),
    (["frobnicate", "g.tvx"], "frobnicate", None),
])
def test_a_mistyped_command_is_named_as_no_command(tmp_path, args, word, tip):
    status, out, err = tovlex_run(args, tmp_path)
    assert status == 2
    assert err.startswith(f"error: unrecognized subcommand '{word}'"), err
    assert "g.tvx" not in err.split("\n")[0]
    if tip:
        assert f"tip: a similar subcommand exists: '{tip}'" in err
    else:
        assert "tip:" not in err
    assert list(tmp_path.iterdir()) == []


def test_a_mistyped_command_alone_still_opens_the_shell(tmp_path):
    status, out, err = tovlex_run(["qurey"], tmp_path, stdin="RETURN 1 AS one;\n")
    assert status == 0, err
    assert out.startswith("tovlex shell — qurey")


def run_under_memory_limit(args, cwd, stdin, limit_bytes):
    """The command in a child whose address space is limited; a crash or hang fails."""
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))

    out = subprocess.run([sys.executable, "-m", "tovlex", *args], input=stdin,
                         capture_output=True, text=True, cwd=cwd, timeout=120, preexec_fn=limit)
    return out.returncode, out.stdout, out.stderr


LIMIT = 1500 << 20


@pytest.mark.parametrize("size", [
    # larger than the whole address space the child may take: refused before it is read
    pytest.param(3 << 30, id="larger-than-the-limit"),
    # read whole, but the memory runs out while its text is taken apart
    pytest.param(1 << 30, id="close-to-the-limit"),
])
@pytest.mark.parametrize("command", [".read {}", ".import {} X"])
def test_shell_refuses_a_file_larger_than_the_memory_left_and_goes_on(tmp_path, size, command):
    with open(tmp_path / "big.bin", "wb") as f:
        f.truncate(size)
    script = f"CREATE (:Kept);\n{command.format('big.bin')}\nRETURN 424242 AS alive;\n"
    status, out, err = run_under_memory_limit(["g.tvx"], tmp_path, script, LIMIT)
    # The refused command is counted: the input ends with a failing status.
    assert status == 1 and err.endswith(ONE_FAILED), err
    assert "bad_alloc" not in err
    word = command.split()[0]
    assert (f"error: cannot read big.bin: the file ({size} bytes) is too large for the memory "
            f"left — split it into smaller files" in err
            or f"error: {word} {command.format('big.bin')[len(word) + 1:]}: out of memory" in err), err
    assert "424242" in out
    assert "warning: the changes to g.tvx were not saved" in err


def test_migrate_refuses_a_migration_larger_than_the_memory_left(tmp_path):
    tovlex.KnowledgeGraph().save(str(tmp_path / "g.tvx"))
    before = (tmp_path / "g.tvx").read_bytes()
    (tmp_path / "m").mkdir()
    with open(tmp_path / "m" / "1_big.cypher", "wb") as f:
        f.truncate(3 << 30)
    status, out, err = run_under_memory_limit(["migrate", "g.tvx", "m"], tmp_path, "", 512 << 20)
    assert status != 0
    assert "bad_alloc" not in err
    assert "cannot read migration" in err and "too large for the memory left" in err, err
    assert (tmp_path / "g.tvx").read_bytes() == before


def test_migrate_and_read_refuse_statements_that_do_not_fit_alike(tmp_path):
    # The file (120 MB) is read whole under a 512 MiB limit; its 8 million statements, each a
    # string of its own, do not fit beside it.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Kept)")
    g.save(str(tmp_path / "g.tvx"))
    before = (tmp_path / "g.tvx").read_bytes()
    (tmp_path / "m").mkdir()
    script = tmp_path / "m" / "1_many.cypher"
    with open(script, "wb") as f:
        f.write(b"CREATE (:Added);\n")
        for _ in range(8):
            f.write(b"RETURN 1 AS x;\n" * 1_000_000)
    refusal = ("out of memory — the file is too large for the memory left; split it into "
               "smaller files")

    status, out, err = run_under_memory_limit(["migrate", "g.tvx", "m"], tmp_path, "", 512 << 20)
    assert status == 1, (out, err)
    assert "bad_alloc" not in err
    assert err == f"Error: migration m/1_many.cypher: {refusal} — nothing was applied\n"
    assert (tmp_path / "g.tvx").read_bytes() == before

    status, out, err = run_under_memory_limit(["g.tvx"], tmp_path,
                                              f".read {script}\nRETURN 424242 AS alive;\n",
                                              512 << 20)
    # The refused command is counted: the input ends with a failing status.
    assert status == 1 and err.endswith(ONE_FAILED), err
    assert f"error: .read {script}: {refusal}\n" in err
    assert "424242" in out
    assert tovlex.load(str(tmp_path / "g.tvx")).cypher(
        "MATCH (n) RETURN count(n) AS c").scalar() == 1
