"""What repeated saves of a disk graph leave on disk, and what they and a reopen cost.

Builds the seeded graph of social_graph.py in memory, converts it into a directory with
`enable_disk_mode(path)`, then runs `--saves` rounds of one small write and `save()`. Reported:
the bytes of the directory after the conversion and after the saves, the generations left, the
median and slowest save, and the median reopen (`tovlex.load`) of the directory, which also
removes the generations nobody holds any more.

    PYTHONPATH=build/dev/pkg python bench/python/disk_generations_bench.py [--scale 20000] [--saves 37]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import gc
import os
import statistics
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_bench  # noqa: E402
import social_graph  # noqa: E402

import tovlex  # noqa: E402


def dir_bytes(path):
    seen = set()
    total = 0
    for root, _dirs, files in os.walk(path):
        for f in files:
            try:
                st = os.lstat(os.path.join(root, f))
            except FileNotFoundError:
                continue
            if (st.st_dev, st.st_ino) not in seen:
                seen.add((st.st_dev, st.st_ino))
                total += st.st_size
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=int, default=20000)
    ap.add_argument("--saves", type=int, default=37)
    ap.add_argument("--reopens", type=int, default=5)
    args = ap.parse_args()

    social = social_graph.generate(args.scale, 42)
    engine = peer_bench.TovlexEngine()
    engine.load(social)
    g = engine.kg
    with tempfile.TemporaryDirectory(prefix="tovlex_gen_bench_") as base:
        d = os.path.join(base, "g")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            g.enable_disk_mode(d)
        converted = dir_bytes(d)
        times = []
        for i in range(args.saves):
            g.cypher("MATCH (p:Person {id: $i}) SET p.touched = $i", params={"i": i})
            t = time.perf_counter()
            g.save()
            times.append(time.perf_counter() - t)
        after = dir_bytes(d)
        left = sorted(n for n in os.listdir(os.path.join(d, "generations")) if n.startswith("gen_"))
        del g
        gc.collect()
        reopen = []
        for _ in range(args.reopens):
            t = time.perf_counter()
            r = tovlex.load(d)
            reopen.append(time.perf_counter() - t)
            del r
            gc.collect()
        print(f"scale {args.scale}: {len(social.persons)} persons, "
              f"{social.relationship_count()} relationships")
        print(f"after enable_disk_mode: {converted / 1e6:.2f} MB")
        print(f"after {args.saves} saves: {after / 1e6:.2f} MB, {len(left)} generations left")
        print(f"save: median {statistics.median(times) * 1e3:.1f} ms, slowest {max(times) * 1e3:.1f} ms")
        print(f"reopen: median {statistics.median(reopen) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
