"""Reopening a vault: okf.fingerprint and an okf.open that finds its cache current (Loaded),
beside a fresh okf.build of the same generated obsidian vault (the vault of
vault_build_bench.py), all in one process and one run.

The aim: the fingerprint under 3% and a Loaded open under 15% of the build.

    .venv/bin/python bench/python/vault_open_bench.py [notes] [rounds]
"""

import importlib.util
import os
import shutil
import sys
import tempfile
import time

NOTES = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3

_spec = importlib.util.spec_from_file_location(
    "vault_build_bench", os.path.join(os.path.dirname(__file__), "vault_build_bench.py"))


def make_vault(root, n):
    saved = sys.argv
    sys.argv = [saved[0]]  # the other script reads its own arguments at import
    try:
        module = importlib.util.module_from_spec(_spec)
        _spec.loader.exec_module(module)
    finally:
        sys.argv = saved
    module.make_vault(root, n)


def best(fn):
    times = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), times


def main():
    from tovlex import _tovlex_okf as okf
    work = tempfile.mkdtemp(prefix="vault_open_bench.")
    try:
        root = os.path.join(work, "vault")
        os.makedirs(root)
        make_vault(root, NOTES)
        build, build_all = best(lambda: okf.build(root, dialect="obsidian"))
        fingerprint, fp_all = best(lambda: okf.fingerprint(root, dialect="obsidian"))
        t = time.perf_counter()
        okf.open(root, dialect="obsidian")
        first_open = time.perf_counter() - t
        cache = os.path.join(root, ".tovlex", "graph.tvx")
        inode = os.stat(cache).st_ino
        loaded, loaded_all = best(lambda: okf.open(root, dialect="obsidian"))
        assert os.stat(cache).st_ino == inode, "a Loaded open rewrote the cache"
        size = os.path.getsize(cache) / 2**20
        print(f"notes {NOTES}, rounds {ROUNDS}, load {os.getloadavg()[0]:.1f}")
        print(f"okf.build                  {build:8.3f} s  {['%.3f' % x for x in build_all]}")
        print(f"okf.fingerprint            {fingerprint:8.3f} s  {['%.3f' % x for x in fp_all]}"
              f"  {fingerprint / build:6.2%} of the build (aim < 3%)")
        print(f"okf.open, first (Rebuilt)  {first_open:8.3f} s  cache {size:.1f} MiB")
        print(f"okf.open, Loaded           {loaded:8.3f} s  {['%.3f' % x for x in loaded_all]}"
              f"  {loaded / build:6.2%} of the build (aim < 15%)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
