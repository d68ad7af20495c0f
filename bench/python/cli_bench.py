"""The command line against the sqlite3 shell, both as separate processes on the same rows.

  export    `tovlex query g.tvx "MATCH (p:P) RETURN ..." --format csv` printing every row to a
            pipe, against `sqlite3 -csv db "SELECT ..."` printing the same rows
  lookups   a `tovlex session` answering point lookups by id, one JSON line each, against the
            same SELECTs piped into the sqlite3 shell (the table keyed by id)

Both sides start their process inside the timing (interpreter and module start for tovlex, the
shell for sqlite3), read their file from the page cache, and write to a pipe that the benchmark
drains. One run each, the outputs checked for the same row count.

Usage: python bench/python/cli_bench.py [rows] [lookups]
"""

import os
import random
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
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    lookups = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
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

        t_query, out = timed_run([sys.executable, "-m", "tovlex", "query", graph,
                                  "MATCH (p:P) RETURN p.id AS id, p.name AS name, p.age AS age",
                                  "--format", "csv"])
        assert out.count(b"\n") == rows + 1, out[:200]
        t_sqlite, out = timed_run(["sqlite3", "-csv", "-header", db,
                                   "SELECT id, name, age FROM p"])
        assert out.count(b"\n") == rows + 1

        rnd = random.Random(7)
        ids = [rnd.randrange(rows) for _ in range(lookups)]
        session_in = "".join(
            f'{{"op":"query","query":"MATCH (p:P {{id: {i}}}) RETURN p.name AS name"}}\n'
            for i in ids).encode()
        sql_in = "".join(f"SELECT name FROM p WHERE id = {i};\n" for i in ids).encode()
        t_session, out = timed_run([sys.executable, "-m", "tovlex", "session", graph],
                                   session_in)
        assert out.count(b'"ok":true') == lookups, out[:300]
        t_shell, out = timed_run(["sqlite3", db], sql_in)
        assert out.count(b"\n") == lookups

    print(f"rows {rows:,}, lookups {lookups:,}, sqlite3 {sqlite_version}, "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"export   tovlex query --format csv {t_query:7.3f} s   sqlite3 -csv {t_sqlite:7.3f} s"
          f"   ratio {t_query / t_sqlite:.2f}")
    print(f"lookups  tovlex session          {t_session:7.3f} s   sqlite3 shell {t_shell:7.3f} s"
          f"   ratio {t_session / t_shell:.2f}")


if __name__ == "__main__":
    main()
