"""Spatial join of tovlex against shapely's STRtree and against tovlex's own unfused plan.

A seeded grid of district polygons (default 1,000, each a jittered 12-vertex ring inside its own
grid cell, so neighbours may touch but never overlap) and random shop points (default 100,000)
are loaded into a tovlex graph (District with a WKT geometry, Shop with a latitude/longitude
location). The script times, in the same run:

    fused     MATCH (d:District), (s:Shop) WHERE contains(d, s) RETURN d.name, count(s)
    unfused   the same query with disabled_passes=["fuse_spatial_join"] (a cross product)
    shapely   STRtree(shops).query(districts, predicate="contains")

and checks that all three find the same number of (district, shop) pairs.

    python bench/python/spatial_join_bench.py                 # full size
    python bench/python/spatial_join_bench.py --scale 0.1     # a tenth of districts and shops
    python bench/python/spatial_join_bench.py --no-unfused    # skip the cross product
"""

import argparse
import math
import random
import time

import pandas as pd
import shapely
import tovlex

QUERY = "MATCH (d:District), (s:Shop) WHERE contains(d, s) RETURN d.name AS name, count(s) AS n"


def district_rings(count, rng):
    cols = max(1, int(math.sqrt(count * 1.6)))
    rows = math.ceil(count / cols)
    cell_w = 10.0 / cols
    cell_h = 6.0 / rows
    rings = []
    for i in range(count):
        cx = 5.0 + (i % cols + 0.5) * cell_w
        cy = 55.0 + (i // cols + 0.5) * cell_h
        ring = []
        for k in range(12):
            a = 2 * math.pi * k / 12
            r = rng.uniform(0.3, 0.5)
            ring.append((cx + r * cell_w * math.cos(a), cy + r * cell_h * math.sin(a)))
        ring.append(ring[0])
        rings.append(ring)
    return rings


def wkt_of(ring):
    return "POLYGON((" + ",".join(f"{x!r} {y!r}" for x, y in ring) + "))"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--no-unfused", action="store_true")
    args = ap.parse_args()
    n_districts = max(1, int(1000 * args.scale))
    n_shops = max(1, int(100_000 * args.scale))
    rng = random.Random(args.seed)
    rings = district_rings(n_districts, rng)
    shops = [(rng.uniform(55.0, 61.0), rng.uniform(5.0, 15.0)) for _ in range(n_shops)]

    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n_districts),
                              "name": [f"D{i}" for i in range(n_districts)],
                              "wkt": [wkt_of(r) for r in rings]}), "District", "id")
    g.add_nodes(pd.DataFrame({"id": range(n_shops),
                              "lat": [p[0] for p in shops], "lon": [p[1] for p in shops]}),
                "Shop", "id")
    g.set_spatial("District", geometry="wkt")
    g.set_spatial("Shop", location=("lat", "lon"))

    def run(**options):
        t0 = time.perf_counter()
        rows = g.cypher(QUERY, **options).to_list()
        return time.perf_counter() - t0, sum(r["n"] for r in rows)

    run()  # warm the plan and the per-query caches' code paths
    fused_s, fused_pairs = min((run() for _ in range(3)), key=lambda t: t[0])

    polygons = [shapely.Polygon(r) for r in rings]
    points = shapely.points([p[1] for p in shops], [p[0] for p in shops])
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        # The tree over the shops, probed with each district: the district contains the shop.
        tree = shapely.STRtree(points)
        pairs = tree.query(polygons, predicate="contains")
        elapsed = time.perf_counter() - t0
        best = elapsed if best is None else min(best, elapsed)
    shapely_pairs = pairs.shape[1]

    print(f"districts={n_districts} shops={n_shops}")
    print(f"tovlex fused    {fused_s * 1000:9.1f} ms  pairs={fused_pairs}")
    print(f"shapely STRtree {best * 1000:9.1f} ms  pairs={shapely_pairs}")
    print(f"fused / shapely = {fused_s / best:.2f}")
    assert fused_pairs == shapely_pairs, (fused_pairs, shapely_pairs)
    if not args.no_unfused:
        unfused_s, unfused_pairs = run(disabled_passes=["fuse_spatial_join"],
                                       max_work_units=n_districts * n_shops + 1)
        print(f"tovlex unfused  {unfused_s * 1000:9.1f} ms  pairs={unfused_pairs}")
        assert unfused_pairs == fused_pairs, (unfused_pairs, fused_pairs)


if __name__ == "__main__":
    main()
