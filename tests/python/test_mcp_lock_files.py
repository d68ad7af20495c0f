"""The MCP server leaves a folder as it found it: a failed load_graph or save_graph_as and a
self-test on a new path, a disk graph server that never wrote its new directory and a vault
server (whose graph cache is rewritten) leave no writer lock files behind, and a failed save says
what it was writing and why. Driven by the official MCP client over stdio."""
import subprocess
import sys

import pytest

import tovlex

from mcp_calls import ENTRY, call_tools


def names(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.fixture
def folder(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    g.save(str(tmp_path / "g.tvx"))
    for name in ("emptydir", "dd.tvx", "ee"):
        (tmp_path / name).mkdir()
    return tmp_path


def test_failed_loads_and_saves_leave_no_lock_files(folder):
    before = names(folder)
    answers = call_tools(folder, ["--graph", "g.tvx", "--writable"], [
        ("load_graph", {"path": "emptydir"}),
        ("save_graph_as", {"path": "dd.tvx"}),
        ("load_graph", {"path": "dd.tvx"}),
        ("save_graph_as", {"path": "ee"}),
    ])
    assert all(failed for _, failed in answers), answers
    assert "disk_graph_meta.json" in answers[0][0]
    for text, path in ((answers[1][0], "dd.tvx"), (answers[3][0], "ee")):
        assert text.startswith("save_graph_as error: cannot write the graph file '"), text
        assert f"{path}' (" in text and text.endswith("): Is a directory")
    assert names(folder) == before
    assert all(list((folder / name).iterdir()) == [] for name in ("emptydir", "dd.tvx", "ee"))


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_selftest_on_a_new_path_leaves_the_folder_empty(tmp_path, storage):
    done = subprocess.run([sys.executable, "-c", ENTRY, "--graph", "new.tvx", "--storage", storage,
                           "--selftest"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert "Selftest PASSED" in done.stdout, (done.stdout, done.stderr)
    assert names(tmp_path) == []


@pytest.mark.parametrize("calls, kept", [
    ([("graph_overview", {})], False),
    ([("cypher_query", {"query": "MATCH (n) RETURN count(n) AS c"}), ("save_graph", {})], False),
    ([("cypher_query", {"query": "CREATE (:P {id: 7})"}), ("save_graph", {})], True),
], ids=["never-written", "clean-save", "written"])
def test_a_new_disk_graph_stays_only_once_written(tmp_path, calls, kept):
    answers = call_tools(tmp_path, ["--graph", "new.tvx", "--storage", "disk", "--writable"],
                         calls)
    assert not any(failed for _, failed in answers), answers
    if not kept:
        assert names(tmp_path) == []
        return
    assert names(tmp_path) == ["new.tvx", "new.tvx.lock", "new.tvx.lock-owner"]
    g = tovlex.load(str(tmp_path / "new.tvx"))
    assert g.cypher("MATCH (n:P) RETURN n.id AS id").to_list() == [{"id": 7}]


def test_a_vault_session_leaves_only_its_graph_cache(tmp_path):
    notes = tmp_path / "notes"
    notes.mkdir()
    (notes / "hello.md").write_text("# Hello\n\nSee [[Other]].\n")
    (notes / "other.md").write_text("# Other\n")
    for _ in range(2):  # the first session writes the cache, the second reads it
        answers = call_tools(tmp_path, ["--vault", "notes"], [("graph_overview", {})])
        assert not answers[0][1], answers
        assert names(notes / ".tovlex") == ["graph.tvx"]
    (notes / "third.md").write_text("# Third\n")  # a change rewrites the cache
    call_tools(tmp_path, ["--vault", "notes"], [("graph_overview", {})])
    assert names(notes / ".tovlex") == ["graph.tvx"]
