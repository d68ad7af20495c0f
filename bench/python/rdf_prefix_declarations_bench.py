"""CPU time of load_rdf over Turtle files of many @prefix lines (and one statement), at doubling
sizes: the time should about double with the lines.

    .venv/bin/python bench/python/rdf_prefix_declarations_bench.py [largest]
"""
import os
import sys
import tempfile
import time

import tovlex


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    sizes = []
    n = 25_000
    while n <= largest:
        sizes.append(n)
        n *= 2
    with tempfile.TemporaryDirectory() as d:
        previous = None
        for n in sizes:
            path = os.path.join(d, f"p{n}.ttl")
            with open(path, "w") as f:
                for i in range(n):
                    f.write(f"@prefix p{i}: <http://example.org/ns{i}/> .\n")
                f.write("p1:a p2:b p3:c .\n")
            start = time.process_time()
            tovlex.load_rdf(path)
            spent = time.process_time() - start
            ratio = f"  x{spent / previous:.1f}" if previous else ""
            print(f"{n:>9} prefixes  {spent:7.3f} s CPU{ratio}")
            previous = spent


if __name__ == "__main__":
    main()
