"""The shell's `.import` of a CSV file against the sqlite3 shell's `.import` of the same file.

Both run as separate processes fed their commands on standard input: `tovlex` (no subcommand,
an in-memory graph) with `.import rows.csv Row --id id`, and `sqlite3 db` with `.mode csv` and
`.import rows.csv rows` (a new table from the header). Process start is inside the timing on both
sides. One run each; the row counts are checked afterwards.

Usage: python bench/python/shell_import_bench.py [rows]
"""

import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time


def timed(cmd, stdin, cwd):
    start = time.perf_counter()
    out = subprocess.run(cmd, input=stdin.encode(), capture_output=True, cwd=cwd, check=True)
    return time.perf_counter() - start, out.stdout.decode(), out.stderr.decode()


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "rows.csv"), "w") as f:
            f.write("id,name,age,score,city\n")
            for i in range(rows):
                f.write(f"{i},name-{i},{rng.randrange(100)},{rng.random():.6f},"
                        f"city-{rng.randrange(500)}\n")
        t_tovlex, out, err = timed([sys.executable, "-m", "tovlex"],
                                   ".import rows.csv Row --id id\n.mode csv\n"
                                   "MATCH (n:Row) RETURN count(n) AS c;\n", tmp)
        assert f"imported {rows} Row node(s) from rows.csv" in out, (out, err)
        assert f"\nc\n{rows}\n" in out, out
        t_sqlite, out, err = timed(["sqlite3", "db"],
                                   ".mode csv\n.import rows.csv rows\nSELECT count(*) FROM rows;\n",
                                   tmp)
        assert out.strip() == str(rows), (out, err)
        version = sqlite3.sqlite_version
    print(f"rows={rows} columns=5")
    print(f"tovlex .import   {t_tovlex:.3f} s")
    print(f"sqlite3 {version} .import {t_sqlite:.3f} s")
    print(f"tovlex / sqlite3 {t_tovlex / t_sqlite:.2f}")


if __name__ == "__main__":
    main()
