"""A graph file kept inside the vault it was built from (a cache the caller names, a build's
output, under any name): the vault's walk leaves it and the files beside it out, so writing it
never makes the vault look changed, and a note whose name merely holds `.tvx` still counts."""
import os
import subprocess
import sys

import pytest

import tovlex
from tovlex import _tovlex_okf as okf

from test_vault_build import vault

NOTES = {"a.md": "---\ntitle: A\n---\nalpha body\n", "b.md": "---\ntitle: B\n---\nbeta body\n"}


# Where a caller keeps its own graph inside the vault: any name, any folder, `.tovlex` too.
OWN_PLACES = ["cache.tvx", "graph.bin", "sub/g.db", ".tovlex/kept.tvx"]


@pytest.mark.parametrize("place", OWN_PLACES)
def test_a_cache_inside_the_vault_is_reused(tmp_path, place):
    root = vault(tmp_path / "v", {**NOTES, "sub/c.md": "---\ntitle: C\n---\n", ".tovlex/x": ""})
    cache = os.path.join(root, place)
    # Under obsidian every file of the vault counts, `.tovlex` too.
    for dialect in ("okf", "obsidian"):
        okf.open(root, cache=cache, dialect=dialect)
        first = os.stat(cache)
        okf.open(root, cache=cache, dialect=dialect)
        assert os.stat(cache).st_ino == first.st_ino, (dialect, "the second open rebuilt the vault")


def test_graph_files_in_the_vault_leave_the_fingerprint_as_it_was(tmp_path):
    root = vault(tmp_path / "v", NOTES)
    before = okf.fingerprint(root, dialect="obsidian")
    for name in ("x.tvx", "x.tvx-wal", "x.tvx.lock", "x.tvx.lock-owner", "x.tvx.tmp.12.3",
                 "sub/y.tvx"):
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"graph bytes")
    assert okf.fingerprint(root, dialect="obsidian") == before
    # A note is a note whatever its name holds, and so is any other attachment.
    for name in ("x.tvx.md", "data.tvx.csv"):
        with open(os.path.join(root, name), "w") as f:
            f.write("text\n")
        now = okf.fingerprint(root, dialect="obsidian")
        assert now != before, name
        before = now


def okf_cli(*args, cwd):
    out = subprocess.run([sys.executable, "-m", "tovlex", "okf", *args], capture_output=True,
                         text=True, timeout=60, cwd=cwd)
    return out.returncode, out.stdout


@pytest.mark.parametrize("place", OWN_PLACES)
def test_a_build_written_into_the_vault_is_current_after_it(tmp_path, place):
    vault(tmp_path / "v", {**NOTES, "sub/c.md": "---\ntitle: C\n---\n", ".tovlex/x": ""})
    counted = "MATCH (n) RETURN count(n) AS n"
    want = okf.build(str(tmp_path / "v"), dialect="obsidian").cypher(counted).to_list()
    out = os.path.join("v", place)   # as a user types it, relative to where the command runs
    for _ in range(2):               # a build over its own earlier output too
        assert okf_cli("build", "v", "-o", out, cwd=tmp_path) == (0, f"wrote {out}\n")
        status, said = okf_cli("status", "v", "--graph", out, cwd=tmp_path)
        assert status == 0 and said.startswith("current "), said
    # The graph holds the notes, and nothing read from its own file.
    assert tovlex.load(str(tmp_path / out)).cypher(counted).to_list() == want
    # A cache `okf open` keeps there: the second open loads it.
    cache = os.path.join("v", os.path.dirname(place), "open-" + os.path.basename(place))
    assert okf_cli("open", "v", "--cache", cache, cwd=tmp_path) == (0, f"rebuilt  {cache}\n")
    assert okf_cli("open", "v", "--cache", cache, cwd=tmp_path) == (0, f"loaded   {cache}\n")
