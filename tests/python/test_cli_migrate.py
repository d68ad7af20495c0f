"""User-schema versions and Cypher migrations through the real command line."""
import subprocess
import sys

import pytest

import tovlex


def cli(*args, cwd):
    out = subprocess.run([sys.executable, "-m", "tovlex", *args], capture_output=True, cwd=cwd,
                         timeout=60)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def fresh_graph(path, version=None):
    g = tovlex.KnowledgeGraph()
    g.save(str(path))
    if version is not None:
        status, _, err = cli("schema-version", str(path), "--set", str(version), cwd=path.parent)
        assert status == 0, err


def write_migrations(directory, files):
    directory.mkdir()
    for name, text in files.items():
        (directory / name).write_text(text)


def graph_state(path):
    g = tovlex.load(str(path))
    rows = g.cypher("MATCH (n) RETURN labels(n)[0] AS l, n.n AS n ORDER BY l, n").to_list()
    return g.schema_version, [(r["l"], r["n"]) for r in rows]


def test_migrations_apply_in_order_and_a_rerun_does_nothing(tmp_path):
    fresh_graph(tmp_path / "g.tvx")
    write_migrations(tmp_path / "m", {
        # listing order is not version order; the later one depends on the earlier
        "2_b.cypher": "MATCH (a:A) SET a.n = a.n + 10;\nCREATE (:B {n: 2})",
        "1_a.cypher": "CREATE (:A {n: 1})",
        "readme.md": "not a migration", "notes.cypher.bak": "nor this",
    })
    status, out, err = cli("migrate", "g.tvx", "m", "--dry-run", cwd=tmp_path)
    assert (status, err) == (0, "")
    assert out == ("g.tvx at user-schema version 0: 0 already applied, 2 pending\n"
                   "  001_a\n  002_b\ndry run — nothing applied\n")
    assert graph_state(tmp_path / "g.tvx") == (0, [])

    status, out, err = cli("migrate", "g.tvx", "m", cwd=tmp_path)
    assert (status, err) == (0, "")
    assert out == ("g.tvx at user-schema version 0: 0 already applied, 2 pending\n"
                   "  001_a\n  002_b\n"
                   "applied 001_a (1 statement(s)) — now at version 1\n"
                   "applied 002_b (2 statement(s)) — now at version 2\n"
                   "saved g.tvx at user-schema version 2\n")
    assert graph_state(tmp_path / "g.tvx") == (2, [("A", 11), ("B", 2)])
    assert cli("schema-version", "g.tvx", cwd=tmp_path) == (0, "2\n", "")

    status, out, err = cli("migrate", "g.tvx", "m", cwd=tmp_path)
    assert (status, out, err) == (0, "g.tvx at user-schema version 2: 2 already applied, "
                                     "0 pending\nnothing to do\n", "")
    # one more migration later: only it runs
    (tmp_path / "m" / "1000_c.cypher").write_text("// a comment line\nCREATE (:C {n: 3})\n")
    status, out, err = cli("migrate", "g.tvx", "m", cwd=tmp_path)
    assert (status, err) == (0, "")
    assert out == ("g.tvx at user-schema version 2: 2 already applied, 1 pending\n"
                   "  1000_c\napplied 1000_c (1 statement(s)) — now at version 1000\n"
                   "saved g.tvx at user-schema version 1000\n")
    assert graph_state(tmp_path / "g.tvx") == (1000, [("A", 11), ("B", 2), ("C", 3)])


@pytest.mark.parametrize("files, message", [
    ({"0_base.cypher": ""},
     "migration 0_base.cypher declares version 0, which is reserved for the unversioned baseline"
     " — migrations start at 1"),
    ({"x_base.cypher": ""},
     "migration x_base.cypher must start with an integer version, got x (expected "
     "<version>_<name>.cypher): "),
    ({"4294967296_big.cypher": ""},
     "migration 4294967296_big.cypher must start with an integer version, got 4294967296 "),
    ({"base.cypher": ""}, "migration base.cypher must be named <version>_<name>.cypher"),
    ({"001_init.cypher": "", "1_again.cypher": ""}, "both declare version 1 — renumber one so "
                                                    "the order is unambiguous"),
    ({"1_a.cypher": "", "2_b.cypher": "", "4_d.cypher": ""},
     "the graph is stamped at user-schema version 3, but no migration here declares that version "
     "(found: 1, 2, 4). This migration set did not produce this graph"),
    ({}, "no migration here declares that version (found: none)"),
])
def test_bad_migration_sets_are_refused_before_anything_runs(tmp_path, files, message):
    fresh_graph(tmp_path / "g.tvx", version=3)
    write_migrations(tmp_path / "m", files)
    before = (tmp_path / "g.tvx").read_bytes()
    status, out, err = cli("migrate", "g.tvx", "m", cwd=tmp_path)
    assert status == 1 and out == ""
    assert err.startswith("Error: ") and message in err, err
    assert (tmp_path / "g.tvx").read_bytes() == before
    if len(files) == 2 and "001_init.cypher" in files:
        assert ("migrations init and again" in err) or ("migrations again and init" in err)


def test_a_failing_migration_leaves_the_file_and_version_unmoved(tmp_path):
    fresh_graph(tmp_path / "g.tvx")
    write_migrations(tmp_path / "m", {
        "1_a.cypher": "CREATE (:A {n: 1})",
        "2_b.cypher": "CREATE (:B {n: 2});\nRETURN nosuch;\nCREATE (:B {n: 3})",
    })
    before = (tmp_path / "g.tvx").read_bytes()
    status, out, err = cli("migrate", "g.tvx", "m", cwd=tmp_path)
    assert status == 1
    # the plan stays on standard output; nothing is reported applied that was not saved
    assert out == "g.tvx at user-schema version 0: 0 already applied, 2 pending\n  001_a\n  002_b\n"
    assert err.startswith("Error: migration 002_b failed at statement 2 of 3: RETURN nosuch: ")
    assert err.endswith(" — nothing was applied; g.tvx stays at user-schema version 0\n"), err
    assert (tmp_path / "g.tvx").read_bytes() == before
    assert graph_state(tmp_path / "g.tvx") == (0, [])


@pytest.mark.parametrize("args, status, out, err", [
    (["schema-version", "g.tvx"], 0, "0\n", ""),
    (["schema-version", "g.tvx", "--set", "5"], 0, "g.tvx: user-schema version 0 -> 5\n", ""),
    (["schema-version", "missing.tvx", "--set", "5"], 1, "", "Error: failed to open or create "
                                                             "missing.tvx"),
    (["migrate", "g.tvx", "nodir"], 1, "", "Error: cannot read migration directory nodir: "),
])
def test_schema_version_and_missing_paths(tmp_path, args, status, out, err):
    fresh_graph(tmp_path / "g.tvx")
    got = cli(*args, cwd=tmp_path)
    assert got[0] == status and got[1] == out and got[2].startswith(err), got
    assert not (tmp_path / "missing.tvx").exists()


def test_a_semicolon_or_quote_in_a_comment_ends_no_statement_of_a_migration(tmp_path):
    fresh_graph(tmp_path / "g.tvx")
    write_migrations(tmp_path / "m", {
        "1_courses.cypher": "CREATE (:A {n: 1}), (:A {n: 2});\n",
        "2_flag.cypher": ("// flag the first; the others later\n"
                          "MATCH (a:A {n: 1}) SET a.n = 10; // it's the first; 'done'\n"
                          "// a comment of its own;\n"
                          "CREATE (:B {n: 3}); // the end;\n"),
    })
    status, out, err = cli("migrate", str(tmp_path / "g.tvx"), str(tmp_path / "m"), cwd=tmp_path)
    assert status == 0, err
    assert "applied 002_flag (2 statement(s)) — now at version 2" in out
    assert graph_state(tmp_path / "g.tvx") == (2, [("A", 2), ("A", 10), ("B", 3)])


def test_migrate_help_says_how_comments_are_read(tmp_path):
    status, out, _ = cli("migrate", "--help", cwd=tmp_path)
    assert status == 0
    assert "`//` starts a comment that runs to the end of its line" in " ".join(out.split())
