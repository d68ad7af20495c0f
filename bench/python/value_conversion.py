"""Python values into engine values and back, against the json module as a baseline.

Converts a list of dicts with five scalar fields to engine values and back to Python objects
through the package's private round-trip aid, and does the same data through json.dumps and
json.loads in the same run. Prints objects per second for both and their ratio; absolute times
on a shared machine are noise, the ratio is the figure to watch.

    PYTHONPATH=build/<dir>/pkg python bench/python/value_conversion.py [--rows N] [--repeat K]
"""

import argparse
import json
import time

from tovlex import tovlex as native


def make_rows(n):
    return [
        {"id": i, "name": f"node-{i}", "score": i * 0.5, "active": i % 2 == 0, "group": i % 97}
        for i in range(n)
    ]


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    rows = make_rows(args.rows)
    back = native._roundtrip_value(rows)
    assert back == rows, "round trip changed the data"

    tovlex_s = best_of(args.repeat, lambda: native._roundtrip_value(rows))
    json_s = best_of(args.repeat, lambda: json.loads(json.dumps(rows)))

    print(f"rows: {args.rows:,} dicts of 5 scalar fields, best of {args.repeat}")
    print(f"tovlex Python -> Value -> Python: {args.rows / tovlex_s:12,.0f} objects/s ({tovlex_s:.3f} s)")
    print(f"json.dumps -> json.loads:         {args.rows / json_s:12,.0f} objects/s ({json_s:.3f} s)")
    print(f"ratio (tovlex / json): {json_s / tovlex_s:.2f}x")


if __name__ == "__main__":
    main()
