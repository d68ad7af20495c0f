"""A graph file kept inside the vault it was built from (a cache the caller names, a build's
output): the vault's walk leaves it and the files beside it out, so writing it never makes the
vault look changed, and a note whose name merely holds `.tvx` still counts."""
import os
import subprocess
import sys

from tovlex import _tovlex_okf as okf

from test_vault_build import vault

NOTES = {"a.md": "---\ntitle: A\n---\nalpha body\n", "b.md": "---\ntitle: B\n---\nbeta body\n"}


def test_a_cache_inside_the_vault_is_reused(tmp_path):
    root = vault(tmp_path / "v", NOTES)
    cache = os.path.join(root, "cache.tvx")
    okf.open(root, cache=cache)
    first = os.stat(cache)
    okf.open(root, cache=cache)
    assert os.stat(cache).st_ino == first.st_ino, "the second open rebuilt the vault"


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


def test_a_build_written_into_the_vault_is_current_after_it(tmp_path):
    root = vault(tmp_path / "v", NOTES)
    out = os.path.join(root, "x.tvx")
    cli = [sys.executable, "-m", "tovlex", "okf"]
    built = subprocess.run(cli + ["build", root, "-o", out], capture_output=True, text=True,
                           timeout=60)
    assert built.returncode == 0, built
    status = subprocess.run(cli + ["status", root, "--graph", out], capture_output=True, text=True,
                            timeout=60)
    assert status.returncode == 0 and status.stdout.startswith("current "), status
