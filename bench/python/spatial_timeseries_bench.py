"""Per-call cost of the geodesic radius filter and of the bulk time-series load, each against a
plain Python or pandas way to the same answer.

near_point_m: N located `Site` nodes (default 100,000) with latitude and longitude spread over
Europe; one call keeps those within R metres (default 300 km) of a center:

    tovlex        g.select('Site').near_point_m(lat, lon, R)
    geographiclib [i for i, (a, b) in enumerate(points)
                   if Geodesic.WGS84.Inverse(lat, lon, a, b, Geodesic.DISTANCE)['s12'] <= R]

add_timeseries: a long DataFrame of ROWS rows (default 1,000,000) over NODES `Station` nodes
(default 10,000), columns fk, year, month and two float channels, rows shuffled:

    tovlex  g.add_timeseries('Station', data=df, fk='fk', time_key=['year', 'month'],
                             channels=['rain', 'temp'])
    pandas  df.sort_values(['year', 'month'], kind='stable')
              .groupby('fk')[['year', 'month', 'rain', 'temp']].agg(list)

Both sides must find the same nodes (and, for the load, the same per-node series). Each timing is
the best of R rounds (default 3) of one call; the ratio is tovlex/peer (goal: below 1).

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/python/spatial_timeseries_bench.py
"""

import argparse
import random

import pandas

import tovlex

from bench_timing import best_of

try:
    from geographiclib.geodesic import Geodesic
except ImportError:  # the peer is optional: its column shows n/a
    Geodesic = None

BATCH = 10_000


def bench_near_point_m(nodes, radius, rounds, rng):
    points = [(rng.uniform(36.0, 70.0), rng.uniform(-10.0, 30.0)) for _ in range(nodes)]
    g = tovlex.KnowledgeGraph()
    for lo in range(0, nodes, BATCH):
        g.cypher("UNWIND $rows AS r CREATE (:Site {id: r[0], latitude: r[1], longitude: r[2]})",
                 params={"rows": [[i, a, b] for i, (a, b) in enumerate(points[lo:lo + BATCH], lo)]})
    sel = g.select("Site")
    center = (52.0, 10.0)
    t_ours, kept = best_of(lambda: sel.near_point_m(*center, radius), rounds)
    ours = sorted(kept.ids())
    print(f"near_point_m over {nodes:,} nodes, radius {radius:,.0f} m: {len(ours):,} kept")
    print(f"  tovlex near_point_m       {t_ours * 1e3:9.1f} ms")
    if Geodesic is None:
        print("  geographiclib loop              n/a (geographiclib not installed)")
        return
    geod = Geodesic.WGS84

    def plain():
        return [i for i, (a, b) in enumerate(points)
                if geod.Inverse(center[0], center[1], a, b, Geodesic.DISTANCE)["s12"] <= radius]

    t_peer, theirs = best_of(plain, rounds)
    assert ours == theirs, "the two ways keep different nodes"
    print(f"  geographiclib loop        {t_peer * 1e3:9.1f} ms   tovlex/peer {t_ours / t_peer:.3f}")


def bench_add_timeseries(rows, nodes, rounds, rng):
    per_node = rows // nodes
    fk, year, month = [], [], []
    for n in range(nodes):
        for k in range(per_node):
            fk.append(n)
            year.append(1990 + k // 12)
            month.append(k % 12 + 1)
    order = list(range(len(fk)))
    rng.shuffle(order)
    df = pandas.DataFrame({
        "fk": [fk[i] for i in order],
        "year": [year[i] for i in order],
        "month": [month[i] for i in order],
        "rain": [rng.random() for _ in order],
        "temp": [rng.uniform(-20, 30) for _ in order],
    })
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Station {id: i})", params={"n": nodes})

    def ours():
        return g.add_timeseries("Station", data=df, fk="fk", time_key=["year", "month"],
                                channels=["rain", "temp"])

    def peer():
        return (df.sort_values(["year", "month"], kind="stable")
                .groupby("fk")[["year", "month", "rain", "temp"]].agg(list))

    t_ours, report = best_of(ours, rounds)
    t_peer, grouped = best_of(peer, rounds)
    assert report == {"nodes_loaded": nodes, "total_records": len(df), "total_rows": len(df)}
    for n in (0, nodes // 2, nodes - 1):
        series = g.timeseries(n)
        assert series["channels"]["rain"] == grouped.loc[n, "rain"]
        assert [k[:7] for k in series["keys"]] == [
            f"{y:04d}-{m:02d}" for y, m in zip(grouped.loc[n, "year"], grouped.loc[n, "month"])]
    print(f"add_timeseries of {len(df):,} rows over {nodes:,} nodes")
    print(f"  tovlex add_timeseries     {t_ours * 1e3:9.1f} ms")
    print(f"  pandas sort+groupby(list) {t_peer * 1e3:9.1f} ms   tovlex/peer {t_ours / t_peer:.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=100_000, help="located nodes for near_point_m")
    ap.add_argument("--radius", type=float, default=300_000.0)
    ap.add_argument("--rows", type=int, default=1_000_000, help="rows of the time-series frame")
    ap.add_argument("--stations", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    bench_near_point_m(args.nodes, args.radius, args.rounds, rng)
    bench_add_timeseries(args.rows, args.stations, args.rounds, rng)


if __name__ == "__main__":
    main()
