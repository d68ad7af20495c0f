"""Reopening vaults: okf.fingerprint, okf.open with its graph cache and okf.rebuild_if_changed,
over small vaults in tmp_path. Times are set with os.utime, never waited for."""

import fcntl
import hashlib
import os

import pytest

import tovlex
from tovlex import _tovlex_okf as okf

from test_vault_build import rows, vault

NOTES = {"a.md": "---\ntitle: A\n---\nalpha body\n", "b.md": "---\ntitle: B\n---\nbeta body\n"}


def cache_of(root):
    return os.path.join(root, ".tovlex", "graph.tvx")


def ids(g):
    return sorted(r["id"] for r in rows(g, "MATCH (n) RETURN n.id AS id"))


def touch(path, seconds, nanos=0):
    os.utime(path, ns=(seconds * 10**9 + nanos, seconds * 10**9 + nanos))


class Model:
    """A deterministic embedder that remembers every text it was asked for."""
    dimension = 4
    model_name = "m"

    def __init__(self):
        self.texts = []

    def embed(self, texts):
        self.texts.extend(texts)
        return [[b / 255.0 + 0.01 for b in hashlib.sha256(t.encode()).digest()[:4]]
                for t in texts]


# ---- open and its cache ---------------------------------------------------------------------

def test_the_cache_is_written_once_reused_and_rewritten_when_the_vault_moves_on(tmp_path):
    root = vault(tmp_path, NOTES)
    g = okf.open(root)
    assert ids(g) == ["a", "b"]
    cache = cache_of(root)
    first = os.stat(cache)
    again = okf.open(root)
    assert ids(again) == ["a", "b"]
    assert os.stat(cache).st_ino == first.st_ino and os.stat(cache).st_mtime_ns == first.st_mtime_ns

    touch(os.path.join(root, "a.md"), 1_700_000_000)
    okf.open(root)
    touched = os.stat(cache)
    assert touched.st_ino != first.st_ino

    # Only the options changed: the cached graph has no bodies, so it does not stand for this.
    g = okf.open(root, with_body=True)
    assert os.stat(cache).st_ino != touched.st_ino
    assert rows(g, "MATCH (n {id: 'a'}) RETURN n.body AS b") == [{"b": "alpha body"}]


def test_opening_through_a_link_to_the_folder_reuses_the_cache(tmp_path):
    root = vault(tmp_path / "v", NOTES)
    link = tmp_path / "link"
    link.symlink_to(root, target_is_directory=True)
    okf.open(root)
    before = os.stat(cache_of(root)).st_ino
    assert ids(okf.open(link)) == ["a", "b"]
    assert os.stat(cache_of(root)).st_ino == before


@pytest.mark.parametrize("cache, writes", [(None, True), (True, True), (False, False)])
def test_cache_none_and_true_are_the_default_and_false_writes_nothing(tmp_path, cache, writes):
    root = vault(tmp_path, NOTES)
    for _ in range(2):
        assert ids(okf.open(root, cache=cache)) == ["a", "b"]
    assert os.path.exists(cache_of(root)) == writes
    assert os.path.exists(os.path.join(root, ".tovlex")) == writes


def test_a_cache_path_of_the_callers_choice(tmp_path):
    root = vault(tmp_path / "v", NOTES)
    target = tmp_path / "elsewhere" / "g.tvx"
    okf.open(root, cache=target)
    assert target.is_file() and not os.path.exists(os.path.join(root, ".tovlex"))
    inode = target.stat().st_ino
    okf.open(root, cache=str(target))
    assert target.stat().st_ino == inode
    with pytest.raises(TypeError) as err:
        okf.open(root, cache=0)
    assert "cache" not in str(err.value)


def test_a_cache_held_by_another_holder_is_left_and_the_fresh_graph_returned(tmp_path):
    root = vault(tmp_path, NOTES)
    okf.open(root)
    cache = cache_of(root)
    before = os.stat(cache)
    (tmp_path / "c.md").write_text("---\ntitle: C\n---\n")
    with open(cache + ".lock", "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert ids(okf.open(root)) == ["a", "b", "c"]
        after = os.stat(cache)
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    # Released: the next open brings the cache up to date.
    okf.open(root)
    assert os.stat(cache).st_ino != before.st_ino


@pytest.mark.parametrize("damage", [
    lambda data: b"",
    lambda data: data[:len(data) // 2],
    lambda data: b"TVX1" + b"\xff" * 200,
    lambda data: data[:40] + bytes(b ^ 0x5A for b in data[40:80]) + data[80:],
])
def test_a_damaged_cache_is_read_as_none_and_replaced(tmp_path, damage):
    root = vault(tmp_path, NOTES)
    okf.open(root)
    cache = cache_of(root)
    with open(cache, "rb") as f:
        data = f.read()
    with open(cache, "wb") as f:
        f.write(damage(data))
    assert ids(okf.open(root)) == ["a", "b"]
    assert ids(tovlex.load(cache)) == ["a", "b"]


def test_a_cache_folder_that_is_a_link_is_neither_read_nor_written(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    root = vault(tmp_path / "v", NOTES)
    os.symlink(outside, os.path.join(root, ".tovlex"))
    assert ids(okf.open(root)) == ["a", "b"]
    assert list(outside.iterdir()) == []


def test_open_binds_the_embedder_and_fills_the_declared_targets(tmp_path):
    root = vault(tmp_path, {".tovlex/vault.yaml": "tovlex_vault: 1\nembed: {Note: body}\n",
                            **NOTES})
    model = Model()
    g = okf.open(root, dialect="obsidian", embedder=model)
    assert sorted(model.texts) == ["alpha body", "beta body"]
    assert g.node_embedding("Note", "body", "a") is not None
    with pytest.raises(AttributeError):
        okf.open(root, embedder=object())


# ---- fingerprint ----------------------------------------------------------------------------

def test_the_fingerprint_follows_what_a_build_reads(tmp_path):
    root = vault(tmp_path, {**NOTES, ".tovlex/vault.yaml": "tovlex_vault: 1\n"})
    tovlex_dir = os.path.join(root, ".tovlex")
    fp = {d: okf.fingerprint(root, dialect=d) for d in ("okf", "obsidian")}
    assert fp["okf"] == okf.fingerprint(root) == okf.fingerprint(root, dialect="okf")
    assert all(0 <= v < 2**64 for v in fp.values())

    # The cache's own files never count.
    okf.open(root, dialect="obsidian")
    for name in ("graph.tvx", "graph.tvx.lock", "graph.tvx.lock-owner", "graph.tvx.tmp.9.9",
                 "export-manifest.json"):
        with open(os.path.join(tovlex_dir, name), "ab") as f:
            f.write(b"x")
    assert {d: okf.fingerprint(root, dialect=d) for d in fp} == fp

    # The declaration counts under obsidian only.
    touch(os.path.join(tovlex_dir, "vault.yaml"), 1_600_000_000)
    assert okf.fingerprint(root, dialect="okf") == fp["okf"]
    assert okf.fingerprint(root, dialect="obsidian") != fp["obsidian"]

    # A note's time to the nanosecond, its name and its presence count under every dialect.
    note = os.path.join(root, "a.md")
    touch(note, 1_700_000_000, 1)
    one = okf.fingerprint(root)
    touch(note, 1_700_000_000, 2)
    assert okf.fingerprint(root) not in (one, fp["okf"])
    os.rename(note, os.path.join(root, "z.md"))
    assert okf.fingerprint(root) != one


def test_a_built_graph_carries_the_fingerprint_of_its_directory(tmp_path):
    root = vault(tmp_path, NOTES)
    for d in ("okf", "obsidian"):
        assert okf.build(root, dialect=d).source_fingerprint == okf.fingerprint(root, dialect=d)


def test_fingerprint_fails_as_a_build_would(tmp_path):
    missing = str(tmp_path / "nope")
    with pytest.raises(RuntimeError, match="^OKF bundle path does not exist: "):
        okf.fingerprint(missing)
    root = vault(tmp_path / "v", {".tovlex/vault.yaml": "tovlex_vault: 2\n"})
    with pytest.raises(RuntimeError):
        okf.fingerprint(root, dialect="obsidian")
    assert isinstance(okf.fingerprint(root), int)  # okf does not read the declaration


# ---- rebuild_if_changed ---------------------------------------------------------------------

def test_rebuild_only_when_the_directory_or_the_options_changed(tmp_path):
    root = vault(tmp_path, NOTES)
    g = okf.build(root)
    assert okf.rebuild_if_changed(g) is None
    (tmp_path / "c.md").write_text("---\ntitle: C\n---\n")
    fresh = okf.rebuild_if_changed(g)
    assert ids(fresh) == ["a", "b", "c"] and ids(g) == ["a", "b"]
    assert okf.rebuild_if_changed(fresh) is None
    # The graph has no bodies; asking for them is a different reading, not an unchanged one.
    bodies = okf.rebuild_if_changed(fresh, with_body=True)
    assert rows(bodies, "MATCH (n {id: 'a'}) RETURN n.body AS b") == [{"b": "alpha body"}]
    assert okf.rebuild_if_changed(bodies, with_body=True) is None


def test_rebuild_refuses_graphs_it_cannot_refresh(tmp_path):
    with pytest.raises(RuntimeError) as err:
        okf.rebuild_if_changed(tovlex.KnowledgeGraph())
    assert str(err.value) == (
        "this graph carries no source_root: it was not built by okf::build, or it was saved by a "
        "version that did not record one. Build the directory with okf::build instead.")
    g = okf.build(vault(tmp_path, NOTES), dialect="obsidian")
    with pytest.raises(RuntimeError, match="^this graph was built with dialect `obsidian`, and "
                                           "the rebuild asks for `loose`"):
        okf.rebuild_if_changed(g, dialect="loose")
    assert okf.rebuild_if_changed(g) is None  # refreshed as obsidian
    with pytest.raises(TypeError):
        okf.rebuild_if_changed("not a graph")


def test_a_rebuild_keeps_vectors_and_inherits_the_embedder(tmp_path):
    root = vault(tmp_path, {".tovlex/vault.yaml": "tovlex_vault: 1\nembed: {Note: body}\n",
                            **NOTES})
    model = Model()
    g = okf.open(root, dialect="obsidian", embedder=model, cache=False)
    old_a = g.node_embedding("Note", "body", "a")
    model.texts.clear()
    with open(os.path.join(root, "b.md"), "w") as f:
        f.write("---\ntitle: B\n---\nbeta body, edited\n")
    fresh = okf.rebuild_if_changed(g)
    # Only the edited note went to the model; the other kept its vector.
    assert model.texts == ["beta body, edited"]
    assert fresh.node_embedding("Note", "body", "a") == old_a
    assert fresh.node_embedding("Note", "body", "b") != g.node_embedding("Note", "body", "b")
    # The inherited embedder is bound to the new graph: its next rebuild uses it again.
    model.texts.clear()
    (tmp_path / "c.md").write_text("---\ntitle: C\n---\ngamma\n")
    okf.rebuild_if_changed(fresh)
    assert model.texts == ["gamma"]
