"""The command line against the sqlite3 shell, both as separate processes on the same rows.

  export    `tovlex query g.tvx "MATCH (p:P) RETURN ..." --format csv` printing every row to a
            pipe, against `sqlite3 -csv db "SELECT ..."` printing the same rows
  lookups   a `tovlex session` answering point lookups by id, one JSON line each, against the
            same SELECTs piped into the sqlite3 shell (the table keyed by id)

Both sides start their process inside the timing (interpreter and module start for tovlex, the
shell for sqlite3), read their file from the page cache, and write to a pipe that the benchmark
drains. Each output is checked for the expected row count.

A processor of a shared virtual machine can run at half speed for seconds at a time, so one pair
of runs says little: `--runs N` (default 5) times each command N times, tovlex and sqlite3 taking
turns in alternating order after one untimed run of each, and prints every pair, then the
medians and the best times.

Usage: python bench/python/cli_bench.py [rows] [lookups] [--runs N]
"""

import argparse
import os
import random
import statistics
import sqlite3
import subprocess
import sys
import tempfile
import time

import pandas as pd

import tovlex


def timed_run(cmd, stdin_bytes=None):
    start = time.perf_counter()
    out = subprocess.run(cmd, input=stdin_bytes, capture_output=True, check=True)
    return time.perf_counter() - start, out.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("lookups", nargs="?", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=5,
                        help="time each command N times, the two engines taking turns")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    rows, lookups = args.rows, args.lookups
    with tempfile.TemporaryDirectory() as tmp:
        frame = pd.DataFrame({"id": range(rows), "name": [f"name-{i}" for i in range(rows)],
                              "age": [i % 97 for i in range(rows)]})
        graph = os.path.join(tmp, "g.tvx")
        g = tovlex.KnowledgeGraph()
        g.add_nodes(frame, "P", "id")
        g.save(graph)
        del g
        db = os.path.join(tmp, "g.db")
        con = sqlite3.connect(db)
        con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT, age INTEGER)")
        con.executemany("INSERT INTO p VALUES (?, ?, ?)", frame.itertuples(index=False))
        con.commit()
        con.close()
        sqlite_version = subprocess.run(["sqlite3", "--version"], capture_output=True,
                                        text=True).stdout.split()[0]

        rnd = random.Random(7)
        ids = [rnd.randrange(rows) for _ in range(lookups)]
        session_in = "".join(
            f'{{"op":"query","query":"MATCH (p:P {{id: {i}}}) RETURN p.name AS name"}}\n'
            for i in ids).encode()
        sql_in = "".join(f"SELECT name FROM p WHERE id = {i};\n" for i in ids).encode()

        def tovlex_export():
            t, out = timed_run([sys.executable, "-m", "tovlex", "query", graph,
                                "MATCH (p:P) RETURN p.id AS id, p.name AS name, p.age AS age",
                                "--format", "csv"])
            assert out.count(b"\n") == rows + 1, out[:200]
            return t

        def sqlite_export():
            t, out = timed_run(["sqlite3", "-csv", "-header", db, "SELECT id, name, age FROM p"])
            assert out.count(b"\n") == rows + 1
            return t

        def tovlex_session():
            t, out = timed_run([sys.executable, "-m", "tovlex", "session", graph], session_in)
            assert out.count(b'"ok":true') == lookups, out[:300]
            return t

        def sqlite_shell():
            t, out = timed_run(["sqlite3", db], sql_in)
            assert out.count(b"\n") == lookups
            return t

        pairs = {"export": (tovlex_export, sqlite_export),
                 "lookups": (tovlex_session, sqlite_shell)}
        # One untimed run of every command first: the first process after the data is built
        # runs slower whichever it is (the pages just freed by this process are handed out
        # again), and alternating would put that cost on tovlex alone.
        for ours, theirs in pairs.values():
            ours()
            theirs()
        times = {name: ([], []) for name in pairs}
        for r in range(args.runs):
            for name, (ours, theirs) in pairs.items():
                if r % 2 == 0:
                    times[name][0].append(ours())
                    times[name][1].append(theirs())
                else:
                    times[name][1].append(theirs())
                    times[name][0].append(ours())

    print(f"rows {rows:,}, lookups {lookups:,}, sqlite3 {sqlite_version}, "
          f"load {os.getloadavg()[0]:.1f}, {args.runs} run(s) each, taking turns")
    labels = {"export": ("tovlex query --format csv", "sqlite3 -csv"),
              "lookups": ("tovlex session", "sqlite3 shell")}
    for name in pairs:
        ours, theirs = times[name]
        ours_label, theirs_label = labels[name]
        print(f"{name:8} {ours_label:25} " + " ".join(f"{t:6.3f}" for t in ours) + " s")
        print(f"{'':8} {theirs_label:25} " + " ".join(f"{t:6.3f}" for t in theirs) + " s")
        print(f"{'':8} {'ratio per run':25} " +
              " ".join(f"{a / b:6.2f}" for a, b in zip(ours, theirs)))
        m_ours, m_theirs = statistics.median(ours), statistics.median(theirs)
        print(f"{'':8} median {m_ours:.3f} s against {m_theirs:.3f} s, ratio "
              f"{m_ours / m_theirs:.2f}; best {min(ours):.3f} s against {min(theirs):.3f} s, "
              f"ratio {min(ours) / min(theirs):.2f}")


if __name__ == "__main__":
    main()
