"""load_ntriples into a disk graph from a multi-stream bzip2 dump, beside Kùzu building an
on-disk database from the equivalent CSV files, and the bzip2 decoding alone beside `bzip2 -dc`
and Python's bz2 module.

    .venv/bin/python bench/python/ntriples_disk_bench.py [--lines 10000000] [--workdir DIR]
        [--only disk,decode,decode1,bzip2,pybz2,kuzu]

The dump is the Wikidata-shaped one of ntriples_bench.py (lines grouped by subject, labels in
three languages, dates, quantities, item-valued claims, some to items outside the dump, lines of
non-item subjects), compressed like the real dumps: one bzip2 stream per 900 KB of text, the
streams concatenated. Every run is a process of its own reporting its time and peak resident
memory (VmHWM):

- disk: KnowledgeGraph(storage="disk", path=...).load_ntriples(dump.nt.bz2), the whole load up
  to the published generation; bytes on disk are those of the graph directory afterwards.
- decode / decode1: the same load into a memory graph of a copy of the dump whose subjects are
  no items (the reader drops every line), so the time is the parallel decoding plus the line
  scan; decode1 runs pinned to one processor.
- bzip2: `bzip2 -dc > /dev/null`; pybz2: bz2.open(...).read in 1 MiB pieces: one thread of
  bzip2 decoding each, the figures the parallel decoding's speed-up is given over (the last
  line, beside the decode threads of the plan). The reader alone, without the line scan, and
  its decoder on one thread are compared by the WholeFile benchmarks of
  bench/cpp/bz2_decode_bench.cpp.
- kuzu: Kùzu COPYing the node and relationship CSVs into a new on-disk database (the two COPY
  statements are timed; bytes on disk are the database's).

Peer: kuzu 0.11.3 (pip install into .venv; benchmark only).
"""

import argparse
import bz2
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntriples_bench import dir_bytes, generate, peak_rss_kib, run_kuzu_like  # noqa: E402

STREAM_TEXT = 900_000


def compress_piece(piece):
    return bz2.compress(piece, 9)


def multistream(src, dst, replace=None):
    with open(src, "rb") as f:
        data = f.read()
    if replace:
        data = data.replace(*replace)
    pieces = [data[i:i + STREAM_TEXT] for i in range(0, len(data), STREAM_TEXT)]
    with multiprocessing.Pool(8) as pool, open(dst, "wb") as out:
        for c in pool.imap(compress_piece, pieces, chunksize=4):
            out.write(c)
    return len(pieces)


def run_disk(path, workdir):
    import tovlex
    d = tempfile.mkdtemp(prefix="ntd_", dir=workdir)
    g = tovlex.KnowledgeGraph(storage="disk", path=os.path.join(d, "g"))
    start = time.perf_counter()
    stats = g.load_ntriples(path)
    seconds = time.perf_counter() - start
    out = {"seconds": seconds, "entities": stats["entities"], "edges": stats["edges"],
           "triples": stats["triples_scanned"], "peak_rss_mib": peak_rss_kib() / 1024}
    del g
    out["disk_bytes"] = dir_bytes(d)
    shutil.rmtree(d, ignore_errors=True)
    return out


def run_decode(path):
    import tovlex
    g = tovlex.KnowledgeGraph()
    start = time.perf_counter()
    g.load_ntriples(path)
    return {"seconds": time.perf_counter() - start}


def run_pybz2(path):
    start = time.perf_counter()
    n = 0
    with bz2.open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            n += len(b)
    return {"seconds": time.perf_counter() - start, "bytes": n}


def run_kuzu(workdir):
    out = run_kuzu_like("kuzu", workdir)
    out["peak_rss_mib"] = peak_rss_kib() / 1024
    return out


def child(kind, path, workdir):
    if kind == "disk":
        out = run_disk(path, workdir)
    elif kind == "decode":
        out = run_decode(path)
    elif kind == "pybz2":
        out = run_pybz2(path)
    else:
        out = run_kuzu(workdir)
    out.setdefault("peak_rss_mib", peak_rss_kib() / 1024)
    print(json.dumps(out))


def spawn(kind, path, workdir, pin=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "--path", path,
           "--workdir", workdir]
    if pin is not None:
        cmd = ["taskset", "-c", pin] + cmd
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": (proc.stderr or proc.stdout).strip().splitlines()[-1:]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=10_000_000)
    ap.add_argument("--workdir")
    ap.add_argument("--only", default="disk,decode,decode1,bzip2,pybz2,kuzu")
    ap.add_argument("--child")
    ap.add_argument("--path")
    args = ap.parse_args()
    if args.child:
        child(args.child, args.path, args.workdir)
        return
    workdir = args.workdir or tempfile.mkdtemp(prefix="ntdb_")
    os.makedirs(workdir, exist_ok=True)
    dump = os.path.join(workdir, "dump.nt.bz2")
    decode = os.path.join(workdir, "decode.nt.bz2")
    meta = os.path.join(workdir, "counts.json")
    if not os.path.exists(meta):
        t = time.perf_counter()
        counts = generate(args.lines, workdir)
        counts["streams"] = multistream(os.path.join(workdir, "dump.nt"), dump)
        multistream(os.path.join(workdir, "dump.nt"), decode,
                    (b"<http://www.wikidata.org/entity/", b"<http://www.wikidata.org/entitx/"))
        counts["compressed_bytes"] = os.path.getsize(dump)
        counts["text_bytes"] = os.path.getsize(os.path.join(workdir, "dump.nt"))
        with open(meta, "w") as f:
            json.dump(counts, f)
        print(f"generated in {time.perf_counter() - t:.1f}s", file=sys.stderr)
    counts = json.load(open(meta))
    print(json.dumps({"dump": counts, "load_average": os.getloadavg(),
                      "cpus": len(os.sched_getaffinity(0))}))
    only = args.only.split(",")
    results = {}
    for kind in only:
        if kind == "disk":
            results[kind] = spawn("disk", dump, workdir)
        elif kind == "decode":
            results[kind] = spawn("decode", decode, workdir)
        elif kind == "decode1":
            results[kind] = spawn("decode", decode, workdir, pin=str(min(os.sched_getaffinity(0))))
        elif kind == "bzip2":
            t = time.perf_counter()
            subprocess.run(f"bzip2 -dc {dump} > /dev/null", shell=True, check=True)
            results[kind] = {"seconds": time.perf_counter() - t}
        elif kind == "pybz2":
            results[kind] = spawn("pybz2", dump, workdir)
        elif kind == "kuzu":
            results[kind] = spawn("kuzu", "", workdir)
        r = results[kind]
        if "seconds" in r and kind in ("disk",):
            r["triples_per_s"] = counts["lines"] / r["seconds"]
        if "seconds" in r and kind in ("decode", "decode1", "bzip2", "pybz2"):
            r["text_mib_per_s"] = counts["text_bytes"] / r["seconds"] / 2**20
        print(json.dumps({kind: r}), flush=True)
    # The parallel decoding's speed-up over one thread: the load pinned to one processor, and the
    # two single-threaded bzip2 decoders (both libbz2) over the same dump, beside the number of
    # decode threads the reader's plan gives this process (its processors less two).
    if "seconds" in results.get("decode", {}):
        cpus = len(os.sched_getaffinity(0))
        speedup = {"decode_threads": cpus - 2 if cpus >= 5 else 2}
        for one in ("decode1", "bzip2", "pybz2"):
            if "seconds" in results.get(one, {}):
                speedup[f"over_{one}"] = results[one]["seconds"] / results["decode"]["seconds"]
        print(json.dumps({"speedup": speedup}), flush=True)


if __name__ == "__main__":
    main()
