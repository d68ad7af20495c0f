"""Change data capture: the write cost of capture and the cost of reading the change log.

No benchmark peer offers change capture, so capture off is the same-run baseline. Each mode
creates --nodes nodes with one CREATE statement per batch of --batch nodes
(`UNWIND $rows AS r CREATE (:N {id: r.id, name: r.name})`) on a fresh graph, --rounds times,
best round kept:

  off        no capture
  cdc-off    CALL db.cdc.enable({enrichment: 'off'})   (after-images only)
  cdc-full   CALL db.cdc.enable({enrichment: 'full'})  (before and after images)

Then a log of 65,536 events (1/8 of them of type Hit) is read whole by `db.cdc.query` with one
selector ({nodeType: 'Hit'}), best of --rounds.

    PYTHONPATH=build/dev/pkg python bench/python/cdc_capture_bench.py [--nodes 200000]
        [--batch 1000] [--rounds 3]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from bench_timing import best_of  # noqa: E402

import tovlex  # noqa: E402

CREATE = "UNWIND $rows AS r CREATE (:N {id: r.id, name: r.name})"


def load(mode, nodes, batch):
    g = tovlex.KnowledgeGraph()
    if mode != "off":
        g.cypher("CALL db.cdc.enable({enrichment: '%s', capacity: %d})"
                 % (mode.split("-")[1], max(nodes, 1)))
    for start in range(0, nodes, batch):
        rows = [{"id": i, "name": f"node {i}"} for i in range(start, min(start + batch, nodes))]
        g.cypher(CREATE, params={"rows": rows})
    return g


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=200_000)
    ap.add_argument("--batch", type=int, default=1_000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    times = {}
    for mode in ("off", "cdc-off", "cdc-full"):
        times[mode], g = best_of(lambda: load(mode, args.nodes, args.batch), args.rounds)
        if mode != "off":
            assert g.cypher("CALL db.cdc.status()")[0]["current"] == args.nodes
    print(f"{args.nodes:,} node CREATEs in batches of {args.batch:,} (best of {args.rounds}):")
    for mode, t in times.items():
        print(f"  {mode:<9} {t:8.3f} s   {t / times['off']:.2f}x of capture off")

    g = tovlex.KnowledgeGraph()
    g.cypher("CALL db.cdc.enable()")
    events = 65_536
    for start in range(0, events, 1_024):
        rows = [{"id": i, "name": f"node {i}"} for i in range(start, start + 1_024)]
        g.cypher("UNWIND $rows AS r CREATE (:N {id: r.id, name: r.name})",
                 params={"rows": [r for r in rows if r["id"] % 8]})
        g.cypher("UNWIND $rows AS r CREATE (:Hit {id: r.id, name: r.name})",
                 params={"rows": [r for r in rows if r["id"] % 8 == 0]})
    query = ("CALL db.cdc.query({selectors: [{nodeType: 'Hit'}]}) YIELD seq "
             "RETURN count(*) AS c")
    t, result = best_of(lambda: g.cypher(query)[0]["c"], args.rounds)
    assert result == events // 8, result
    print(f"db.cdc.query over {events:,} events, one selector, {result:,} rows: {t * 1000:.1f} ms")


if __name__ == "__main__":
    main()
