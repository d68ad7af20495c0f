"""Saving a reopened disk graph after a few additions: the sealed save (the opened generation's
segments shared, the additions written as a new segment) beside a full rewrite of the same graph.

A disk graph of N nodes (default 1,000,000: N/2 pairs of :N nodes, each pair joined by an :R
relationship with a property) is built in memory and converted with enable_disk_mode(path). Then, for k in 1 and 1,000, the graph is
reopened, k new nodes are added with k - 1 relationships (with a property) among them, and it is
saved twice: into its own directory (the sealed save) and, from a second reopen with the same
additions, into a fresh directory (a full rewrite, nothing to share). Before that, the handle that
converted the graph saves it again unchanged, then after 1 and after 1,000 new nodes (the
creating handle continues on the generation it published, so these saves seal too). Reported per
save: wall time and the bytes written, counted as the sizes of the new generation's files that
are not hard links shared with an earlier generation.

    PYTHONPATH=build/dev/pkg python bench/python/disk_seal_bench.py [--nodes 1000000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import gc
import os
import shutil
import tempfile
import time
import warnings

import tovlex


def current_generation(d):
    with open(os.path.join(d, "CURRENT")) as f:
        return os.path.join(d, "generations", f.read().strip())


def written_bytes(gen):
    """Bytes and count of the generation's files that are its own (not linked from another)."""
    total = files = shared = 0
    for root, _dirs, names in os.walk(gen):
        for name in names:
            st = os.lstat(os.path.join(root, name))
            if st.st_nlink == 1:
                total += st.st_size
                files += 1
            else:
                shared += st.st_size
    return total, files, shared


def largest_written(gen, count=6):
    """The largest files of the generation that are its own, as (relative path, bytes)."""
    out = []
    for root, _dirs, names in os.walk(gen):
        for name in names:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if st.st_nlink == 1:
                out.append((os.path.relpath(path, gen), st.st_size))
    return sorted(out, key=lambda x: -x[1])[:count]


def add(g, base, k):
    """k new :N nodes, each but the first linked to the one before it by an :R with a property."""
    g.cypher("UNWIND range($lo, $hi) AS i CREATE (:N {id: i})", params={"lo": base, "hi": base + k - 1},
             timeout_ms=0)
    g.cypher("UNWIND range($lo, $hi) AS i MATCH (a:N {id: i}), (b:N {id: i - 1}) "
             "CREATE (a)-[:R {w: i}]->(b)", params={"lo": base + 1, "hi": base + k - 1},
             timeout_ms=0)


def reopened(d):
    gc.collect()
    return tovlex.load(d)


def timed_save(g, target=None):
    start = time.perf_counter()
    if target is None:
        g.save()
    else:
        g.save(target)
    return time.perf_counter() - start


def report(label, k, seconds, d, details):
    """One table row for the save just made into `d`, and its largest own files."""
    gen = current_generation(d)
    own, files, shared = written_bytes(gen)
    segs = sorted(n for n in os.listdir(gen)
                  if n.startswith("seg_") and os.path.isdir(os.path.join(gen, n)))
    print(f"| {label} ({', '.join(segs)}) | {k:,} | {seconds:.2f} | {own:,} | {files} | "
          f"{shared:,} |")
    details.append((f"{label}, {k:,}", largest_written(gen)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    args = ap.parse_args()
    where = tempfile.mkdtemp(prefix="disk_seal_bench_")
    try:
        d = os.path.join(where, "g")
        start = time.perf_counter()
        # Built in memory and converted: the first generation is written by enable_disk_mode.
        g = tovlex.KnowledgeGraph()
        g.cypher("UNWIND range(0, $n) AS i CREATE (:N {id: 2 * i})-[:R {w: i}]->(:N {id: 2 * i + 1})",
                 params={"n": args.nodes // 2 - 1}, timeout_ms=0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            g.enable_disk_mode(d)
        built = time.perf_counter() - start
        base_bytes = written_bytes(current_generation(d))[0]
        print(f"{args.nodes:,} nodes, {args.nodes // 2:,} relationships; built and saved in "
              f"{built:.1f} s, first generation {base_bytes / 1e6:.1f} MB")
        print("| save | added nodes | seconds | bytes written | files written | bytes shared |")
        print("|---|---:|---:|---:|---:|---:|")
        next_id = args.nodes
        details = []
        # The converting handle itself: unchanged, then after additions.
        for k in (0, 1, 1000):
            if k:
                add(g, next_id, k)
                next_id += k
            report("creating handle", k, timed_save(g), d, details)
        del g
        for k in (1, 1000):
            g = reopened(d)
            add(g, next_id, k)
            report("sealed", k, timed_save(g), d, details)
            del g
            # The same graph and additions written whole into a fresh directory.
            g = reopened(d)
            fresh = os.path.join(where, f"full_{k}")
            # The additions above are already in the reopened graph: add a twin batch so the
            # full rewrite writes as many new nodes as the seal did, on top.
            add(g, next_id + k, k)
            seconds = timed_save(g, fresh)
            own, files, shared = written_bytes(current_generation(fresh))
            print(f"| full rewrite | {k:,} | {seconds:.2f} | {own:,} | {files} | {shared:,} |")
            del g
            gc.collect()
            shutil.rmtree(fresh, ignore_errors=True)
            next_id += k
        for k, files in details:
            print(f"largest files written by the save ({k}): " +
                  ", ".join(f"{name} {size:,}" for name, size in files))
    finally:
        gc.collect()
        shutil.rmtree(where, ignore_errors=True)


if __name__ == "__main__":
    main()
