"""Durable commits: tovlex's write-ahead log against SQLite in WAL mode, one row per commit.

Each engine commits --commits one-row transactions into a fresh file in one temporary directory
(so both write to the same disk), in --rounds alternating rounds, at two durability levels:

  full     tovlex.open(path, durable='full')    vs  sqlite3 journal_mode=WAL, synchronous=FULL
  normal   tovlex.open(path, durable='normal')  vs  sqlite3 journal_mode=WAL, synchronous=NORMAL

tovlex commits with `g.cypher("CREATE (:N {id: $i, name: $n})", params=...)`; SQLite with
`INSERT INTO n VALUES (?, ?)` followed by `commit()`. Both pay their per-statement overhead: the
ratio compares whole commits as an application sees them. Then a log of --replay-frames frames
is written at 'normal' and timed on reopen (the replay of every frame onto an empty graph).

    PYTHONPATH=build/dev/pkg python bench/python/wal_commit_bench.py [--commits 2000]
        [--replay-frames 100000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import os
import sqlite3
import tempfile
import time

import tovlex


class TovlexWriter:
    def __init__(self, directory, level):
        self.g = tovlex.open(os.path.join(directory, f"t-{level}.tvx"), durable=level)
        self.next = 0

    def commit(self, n):
        start = time.perf_counter()
        for _ in range(n):
            i = self.next
            self.g.cypher("CREATE (:N {id: $i, name: $n})", params={"i": i, "n": f"node {i}"})
            self.next += 1
        return time.perf_counter() - start


class SqliteWriter:
    def __init__(self, directory, level):
        self.con = sqlite3.connect(os.path.join(directory, f"s-{level}.db"), isolation_level=None)
        self.con.execute("PRAGMA journal_mode=WAL")
        self.con.execute(f"PRAGMA synchronous={level.upper()}")
        self.con.execute("CREATE TABLE n (id INTEGER PRIMARY KEY, name TEXT)")
        self.next = 0

    def commit(self, n):
        start = time.perf_counter()
        for _ in range(n):
            i = self.next
            self.con.execute("BEGIN")
            self.con.execute("INSERT INTO n VALUES (?, ?)", (i, f"node {i}"))
            self.con.execute("COMMIT")
            self.next += 1
        return time.perf_counter() - start


def commit_rates(directory, level, commits, rounds):
    """Commits per second of both engines, taken in alternating rounds so that a disk whose speed
    drifts during the run (other writers on a shared machine) weighs on both alike."""
    engines = [TovlexWriter(directory, level), SqliteWriter(directory, level)]
    seconds = [0.0, 0.0]
    per_round = max(1, commits // rounds)
    for _ in range(rounds):
        for k, engine in enumerate(engines):
            seconds[k] += engine.commit(per_round)
    total = per_round * rounds
    return total / seconds[0], total / seconds[1]


def replay_time(directory, frames):
    path = os.path.join(directory, "replay.tvx")
    g = tovlex.open(path, durable="normal")
    for i in range(frames):
        g.cypher("CREATE (:N {id: $i, name: $n})", params={"i": i, "n": f"node {i}"})
    del g
    start = time.perf_counter()
    g = tovlex.open(path, durable="normal")
    elapsed = time.perf_counter() - start
    count = g.cypher("MATCH (n:N) RETURN count(n) AS c").to_list()[0]["c"]
    assert count == frames, count
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--commits", type=int, default=2000)
    parser.add_argument("--replay-frames", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("TOVLEX_TMPDIR")) as directory:
        print(f"{'level':8} {'tovlex commits/s':>18} {'sqlite commits/s':>18} {'ratio':>8}")
        for level in ("full", "normal"):
            t, s = commit_rates(directory, level, args.commits, args.rounds)
            print(f"{level:8} {t:18.0f} {s:18.0f} {t / s:8.2f}")
        if args.replay_frames:
            seconds = replay_time(directory, args.replay_frames)
            print(f"replay of {args.replay_frames} frames: {seconds:.2f} s")


if __name__ == "__main__":
    main()
