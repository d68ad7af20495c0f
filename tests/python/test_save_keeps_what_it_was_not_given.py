"""A save never replaces a file that is not a graph of its own kind, a lock file or a log, nor
follows a link out of the folder it was given: the vault's cache, an explicit cache path, the
shell's .save and .dump."""
import os
import subprocess
import sys

import pytest

import tovlex
from tovlex import okf
from console_scripts import installed_console_script
from mcp_calls import call_tools

NOTES = "# my notes\nkept as they are\n"


def make_vault(root):
    root.mkdir()
    (root / "ana.md").write_text("# Ana\n")
    return root


def tovlex_cli(*args, stdin=None, cwd=None):
    return subprocess.run([installed_console_script("tovlex"), *args], input=stdin, text=True,
                          capture_output=True, timeout=60, cwd=cwd)


def open_in_python(vault, cache):
    with pytest.warns(UserWarning, match="was not written"):
        if cache is None:
            okf.open(str(vault))
        else:
            okf.open(str(vault), cache=str(cache))


def open_on_the_command_line(vault, cache):
    args = ["okf", "open", str(vault)] + ([] if cache is None else ["--cache", str(cache)])
    out = tovlex_cli(*args)
    assert out.returncode == 0 and "was not written" in out.stderr, out


def open_in_the_vault_server(vault, cache):
    args = ["--vault", str(vault)] + ([] if cache is None else ["--vault-cache", str(cache)])
    (text, failed), = call_tools(vault.parent, args, [("list_source", {})])
    assert not failed, text


OPENS = {
    "okf.open": open_in_python,
    "tovlex okf open": open_on_the_command_line,
    "tovlex-mcp-server --vault": open_in_the_vault_server,
}


@pytest.mark.parametrize("road", OPENS)
def test_the_vaults_cache_is_not_written_through_a_link_out_of_the_vault(road, tmp_path):
    vault = make_vault(tmp_path / "v")
    (vault / ".tovlex").mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text(NOTES)
    (vault / ".tovlex" / "graph.tvx").symlink_to(victim)
    OPENS[road](vault, None)
    assert victim.read_text() == NOTES
    assert (vault / ".tovlex" / "graph.tvx").is_symlink()


@pytest.mark.parametrize("road", OPENS)
def test_the_vaults_cache_folder_that_is_a_link_is_not_written_into(road, tmp_path):
    vault = make_vault(tmp_path / "v")
    outside = tmp_path / "outside"
    outside.mkdir()
    (vault / ".tovlex").symlink_to(outside)
    OPENS[road](vault, None)
    assert list(outside.iterdir()) == []


@pytest.mark.parametrize("road", OPENS)
def test_an_explicit_cache_over_a_file_that_is_not_a_graph_leaves_it(road, tmp_path):
    vault = make_vault(tmp_path / "v")
    notes = tmp_path / "notes.md"
    notes.write_text(NOTES)
    OPENS[road](vault, notes)
    assert notes.read_text() == NOTES


def test_an_explicit_cache_that_is_a_graph_is_still_written(tmp_path):
    vault = make_vault(tmp_path / "v")
    cache = tmp_path / "cache.tvx"
    okf.open(str(vault), cache=str(cache))
    first = cache.stat().st_mtime_ns
    (vault / "bo.md").write_text("# Bo\n")
    okf.open(str(vault), cache=str(cache))
    assert cache.stat().st_mtime_ns != first
    tovlex.load(str(cache))


def shell(graph, line, cwd):
    return tovlex_cli(str(graph), stdin=line + "\n", cwd=cwd)


@pytest.mark.parametrize("name, content", [
    ("notes.md", NOTES),
    ("g.tvx.lock", ""),
    ("g.tvx.lock-owner", "pid=1\n"),
    ("g.tvx-wal", ""),
])
def test_the_shells_save_refuses_a_file_that_is_not_a_graph(name, content, tmp_path):
    graph = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    g.save(str(graph))
    target = tmp_path / name
    target.write_text(content)
    out = shell(graph, f".save {target}", tmp_path)
    assert "error" in out.stderr and name in out.stderr, out
    assert target.read_text() == content


def test_the_shells_dump_keeps_a_folder_of_someone_elses_files(tmp_path):
    folder = tmp_path / "mine"
    folder.mkdir()
    (folder / "people.csv").write_text("id,name\n1,Ana\n")
    (folder / "nodes").mkdir()
    (folder / "nodes" / "P.csv").write_text("mine\n")
    out = tovlex_cli(stdin=f"CREATE (:P {{id: 1}});\n.dump {folder}\n", cwd=tmp_path)
    assert "error" in out.stderr and "nodes, people.csv" in out.stderr, out
    assert (folder / "people.csv").read_text() == "id,name\n1,Ana\n"
    assert (folder / "nodes" / "P.csv").read_text() == "mine\n"
    assert sorted(p.name for p in folder.iterdir()) == ["nodes", "people.csv"]


def test_the_shells_dump_writes_over_its_own_earlier_export(tmp_path):
    folder = tmp_path / "out"
    for ids in ([1], [1, 2]):
        statement = f"UNWIND {ids} AS i CREATE (:P {{id: i}});\n.dump {folder}\n"
        out = tovlex_cli(stdin=statement, cwd=tmp_path)
        assert out.returncode == 0 and "exported to" in out.stdout, out
    g = tovlex.from_blueprint(str(folder / "blueprint.json"))
    assert g.cypher("MATCH (n:P) RETURN count(n) AS c").to_list()[0]["c"] == 2
