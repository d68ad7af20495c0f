"""Peak memory of weighted and unweighted community runs and lightest paths on a disk graph.

One seeded graph of --nodes nodes and --degree x --nodes relationships with a float weight `w` is
built in memory and moved onto disk (`enable_disk_mode`), then closed. Each question then runs in
a process of its own that opens the directory with `tovlex.open(dir, storage="disk")`, resets the
kernel's peak-RSS counter after the open and reports the peak resident memory of the call:

  louvain            g.louvain_communities()
  louvain_w          g.louvain_communities(weight_property="w")
  leiden_w           CALL leiden({weight_property: 'w'}) ... count(DISTINCT community)
  path_w             g.shortest_path_length("N", 0, "N", nodes // 2, weight_property="w")
  path               the same without a weight

The unweighted run is the peer of the weighted one: a weighted run may need the flat rows'
weights beyond it (8 bytes per half-relationship), not a copy of each record it reads. The
memory graph's Louvain run in a process of its own is given for scale.

    PYTHONPATH=build/<dir>/pkg python bench/python/weighted_disk_memory_bench.py
        [--nodes 300000] [--degree 9]
"""

import argparse
import json
import subprocess
import sys
import tempfile
import time

QUESTIONS = ["louvain", "louvain_w", "leiden_w", "path", "path_w"]


def build(path, n, degree, storage):
    import numpy as np
    import pandas as pd
    import tovlex

    rng = np.random.default_rng(5)
    m = degree * n
    a = rng.integers(0, n, m)
    b = (a + rng.integers(1, 200, m)) % n
    e = pd.DataFrame({"a": a, "b": b, "w": rng.random(m) + 0.5}).drop_duplicates(["a", "b"])
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(n)}), "N", "id")
    g.add_relationships(e, "E", "N", "a", "N", "b")
    if storage == "disk":
        g.enable_disk_mode(path)
        g.close()
        return None
    return g


def child(path, n, question, degree):
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    from proc_memory import reset_peak_rss, rss_kib
    import tovlex

    if question == "memory_louvain":
        g = build(path, n, degree, "memory")
        question = "louvain"
    else:
        g = tovlex.open(path, storage="disk")
    calls = {
        "louvain": lambda: g.louvain_communities()["num_communities"],
        "louvain_w": lambda: g.louvain_communities(weight_property="w")["num_communities"],
        "leiden_w": lambda: g.cypher("CALL leiden({weight_property: 'w'}) YIELD community "
                                     "RETURN count(DISTINCT community) AS c").to_list()[0]["c"],
        "path": lambda: g.shortest_path_length("N", 0, "N", n // 2),
        "path_w": lambda: g.shortest_path_length("N", 0, "N", n // 2, weight_property="w"),
    }
    before = rss_kib("VmRSS")
    reset = reset_peak_rss()
    t = time.perf_counter()
    answer = calls[question]()
    seconds = time.perf_counter() - t
    print(json.dumps({"answer": answer, "seconds": seconds, "rss_before_mib": before / 1024,
                      "peak_mib": rss_kib("VmHWM") / 1024, "after_mib": rss_kib("VmRSS") / 1024,
                      "peak_reset": reset}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=300000)
    ap.add_argument("--degree", type=int, default=9)
    ap.add_argument("--child", nargs=2)
    ap.add_argument("--path")
    args = ap.parse_args()
    if args.child:
        child(args.path, args.nodes, args.child[0], args.degree)
        return
    path = tempfile.mkdtemp() + "/g"
    t = time.perf_counter()
    subprocess.run([sys.executable, "-c",
                    f"import sys; sys.path.insert(0, {__file__.rsplit('/', 1)[0]!r}); "
                    f"import weighted_disk_memory_bench as b; b.build({path!r}, {args.nodes}, "
                    f"{args.degree}, 'disk')"], check=True)
    print(f"built {args.nodes} nodes, about {args.degree * args.nodes} relationships on disk in "
          f"{time.perf_counter() - t:.1f} s")
    print("| question | answer | seconds | RSS after open (MiB) | peak (MiB) | after (MiB) |")
    print("|---|---:|---:|---:|---:|---:|")
    for q in QUESTIONS + ["memory_louvain"]:
        out = subprocess.run([sys.executable, __file__, "--child", q, "x", "--path", path,
                              "--nodes", str(args.nodes), "--degree", str(args.degree)],
                             capture_output=True, text=True, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"| {q} | {r['answer']} | {r['seconds']:.2f} | {r['rss_before_mib']:.0f} | "
              f"{r['peak_mib']:.0f} | {r['after_mib']:.0f} |", flush=True)


if __name__ == "__main__":
    main()
