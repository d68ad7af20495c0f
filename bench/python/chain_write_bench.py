"""create_relationships over a selection chain against add_relationships of the same pairs, and
add_properties with a mean aggregate against pandas groupby().mean().

Chain: A nodes (default 1,000), each with B children (default 10 each), each B with C children
(default 100 each: 1,000,000 C nodes). Timed per round on a fresh copy of the graph:

    chain   g.select('A').traverse('HAS').traverse('HAS').create_relationships('ROOT')
    loader  g.add_relationships(frame of the same (A, C) id pairs, 'ROOT', 'A', ..., 'C', ...)

Aggregate: F fields (default 1,000) with 100,000 wells (a random float depth); on the chain
t = g.select('Field').traverse('HAS'), made once:

    add_properties  t.add_properties({'Field': {'avg_depth': 'mean(depth)'}})
    pandas          wells.groupby('field').depth.mean()

Results are checked (relationship counts; the means within 1e-9 relative). Each timing is the
best of R rounds (default 3). Goals: chain within 1.5x of the loader; add_properties ahead of
pandas.

    .venv/bin/python bench/python/chain_write_bench.py
    .venv/bin/python bench/python/chain_write_bench.py --a 100 --b 10 --c 100 --wells 10000
"""

import argparse
import random
import sys
import time

import tovlex

from bench_timing import best_of


def fmt(seconds):
    return f"{seconds * 1e3:.1f} ms"


def timed_on_copies(base, rounds, fn):
    """Best time of fn over `rounds` fresh copies (the copy is not timed). fn takes a list
    holding the copy and pops it, so the handles it chains are the copy's only holders and the
    write lands in place."""
    best = float("inf")
    result = None
    for _ in range(rounds):
        box = [base.copy()]
        start = time.perf_counter()
        result = fn(box)
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--a", type=int, default=1000)
    ap.add_argument("--b", type=int, default=10, help="B children per A")
    ap.add_argument("--c", type=int, default=100, help="C children per B")
    ap.add_argument("--fields", type=int, default=1000)
    ap.add_argument("--wells", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=42)
    args = ap.parse_args()
    try:
        import pandas as pd
    except ImportError as e:
        print(f"chain_write_bench: needs pandas ({e})")
        return 0

    # ---- chain against loader ----
    na, nb = args.a, args.a * args.b
    nc = nb * args.c
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(na)}), "A", "id")
    g.add_nodes(pd.DataFrame({"id": range(nb)}), "B", "id")
    g.add_nodes(pd.DataFrame({"id": range(nc)}), "C", "id")
    b_parent = [i // args.b for i in range(nb)]
    c_parent = [i // args.c for i in range(nc)]
    g.add_relationships(pd.DataFrame({"s": b_parent, "t": range(nb)}), "HAS", "A", "s", "B", "t")
    g.add_relationships(pd.DataFrame({"s": c_parent, "t": range(nc)}), "HAS", "B", "s", "C", "t")
    pairs = pd.DataFrame({"s": [b_parent[p] for p in c_parent], "t": range(nc)})

    def chain(box):
        h = box.pop().select("A").traverse("HAS", direction="outgoing").traverse("HAS",
                                                                        direction="outgoing")
        return h.create_relationships("ROOT")

    def loader(box):
        h = box.pop()
        h.add_relationships(pairs, "ROOT", "A", "s", "C", "t")
        return h

    count = "MATCH ()-[r:ROOT]->() RETURN count(r) AS n"
    t_chain, out_chain = timed_on_copies(g, args.rounds, chain)
    t_loader, out_loader = timed_on_copies(g, args.rounds, loader)
    made_chain = [dict(r) for r in out_chain.cypher(count)][0]["n"]
    made_loader = [dict(r) for r in out_loader.cypher(count)][0]["n"]
    if made_chain != nc or made_loader != nc:
        print(f"mismatch: chain made {made_chain}, loader {made_loader}, expected {nc}")
        return 1
    del out_chain, out_loader, g, pairs

    # ---- aggregate against pandas ----
    rng = random.Random(args.seed)
    nf, nw = args.fields, args.wells
    depth = [rng.uniform(100, 3000) for _ in range(nw)]
    field_of = [i % nf for i in range(nw)]
    wells = pd.DataFrame({"id": range(nw), "field": field_of, "depth": depth})
    f = tovlex.KnowledgeGraph()
    f.add_nodes(pd.DataFrame({"id": range(nf)}), "Field", "id")
    f.add_nodes(wells[["id", "depth"]], "Well", "id")
    f.add_relationships(wells[["field", "id"]], "HAS", "Field", "field", "Well", "id")

    # The chain is made once; it is then the graph's only holder, so every call writes in place
    # (a later call overwrites the values of the one before).
    t = f.select("Field").traverse("HAS")
    del f
    spec = {"Field": {"avg_depth": "mean(depth)"}}
    t_enrich, _ = best_of(lambda: t.add_properties(spec) and None, args.rounds)
    t_pandas, means = best_of(lambda: wells.groupby("field").depth.mean(), args.rounds)
    got = {r["i"]: r["m"] for r in t.cypher("MATCH (n:Field) RETURN n.id AS i, n.avg_depth AS m")}
    bad = [k for k, v in means.items() if abs(got[k] - v) > 1e-9 * abs(v)]
    if bad:
        print(f"mismatch of the means for fields {bad[:5]}")
        return 1

    print(f"chain: {na:,} A -> {nb:,} B -> {nc:,} C, best of {args.rounds}")
    print(f"  create_relationships chain   {fmt(t_chain):>12}")
    print(f"  add_relationships            {fmt(t_loader):>12}")
    print(f"  chain / loader               {t_chain / t_loader:>12.2f}   (goal: at most 1.5)")
    print(f"aggregate: {nf:,} fields, {nw:,} wells, best of {args.rounds}")
    print(f"  add_properties mean(depth)   {fmt(t_enrich):>12}")
    print(f"  pandas groupby().mean()      {fmt(t_pandas):>12}")
    print(f"  tovlex / pandas              {t_enrich / t_pandas:>12.2f}   (goal: below 1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
