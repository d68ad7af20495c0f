"""Settling id collisions along a chain of front-matter ids under the obsidian dialect.

Two notes `p/n.md` and `q/n.md` share the id `n`; then `r000000.md` claims `p/n`, `r000001.md`
claims `r000000`, and so on, so every settled collision moves one more note onto its path and
frees the next claim. The aim: `okf.validate` grows linearly with the chain (time per note about
the same at every length).

    .venv/bin/python bench/python/vault_id_chain_bench.py [notes ...]
"""

import os
import shutil
import sys
import tempfile
import time

from tovlex import okf


def make_chain(root, n):
    for folder in ("p", "q"):
        os.makedirs(os.path.join(root, folder))
        with open(os.path.join(root, folder, "n.md"), "w") as f:
            f.write("x\n")
    claim = "p/n"
    for i in range(n):
        name = f"r{i:06d}"
        with open(os.path.join(root, name + ".md"), "w") as f:
            f.write(f"---\nid: {claim}\n---\n")
        claim = name


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [2000, 8000, 32000]
    for n in sizes:
        root = tempfile.mkdtemp(prefix="tovlex-chain-")
        try:
            make_chain(root, n)
            best = None
            for _ in range(3):
                start = time.perf_counter()
                report = okf.validate(root, dialect="obsidian")
                took = time.perf_counter() - start
                best = took if best is None else min(best, took)
            assert report.counts["concepts"] == n + 2
            print(f"{n:>7} notes: {best * 1000:8.1f} ms, {best / n * 1e6:6.1f} us per note, "
                  f"{len(report.errors)} collisions reported")
        finally:
            shutil.rmtree(root)


if __name__ == "__main__":
    main()
