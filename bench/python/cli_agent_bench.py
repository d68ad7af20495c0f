"""Agent output of the command line: a 100,000-row query printed with `--format agent` (the
envelope built, the byte budget applied and the whole result retained in the on-disk cache),
beside the same query with `--format json` and beside `sqlite3 -json` printing the same rows.

All three start their process inside the timing (interpreter and module start for tovlex, the
shell for sqlite3), read their file from the page cache and write to a pipe the benchmark drains.
The agent run's cache is a fresh private directory. One run each.

Usage: python bench/python/cli_agent_bench.py [rows]
"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

import pandas as pd

import tovlex


def timed_run(cmd, env=None):
    start = time.perf_counter()
    out = subprocess.run(cmd, capture_output=True, check=True, env=env)
    return time.perf_counter() - start, out.stdout


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    with tempfile.TemporaryDirectory() as tmp:
        g = tovlex.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": range(rows), "name": [f"name-{i}" for i in range(rows)],
                                  "age": [i % 97 for i in range(rows)]}), "P", "id")
        graph = os.path.join(tmp, "g.tvx")
        g.save(graph)
        del g
        db = os.path.join(tmp, "g.db")
        con = sqlite3.connect(db)
        con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT, age INTEGER)")
        con.executemany("INSERT INTO p VALUES (?, ?, ?)",
                        ((i, f"name-{i}", i % 97) for i in range(rows)))
        con.commit()
        con.close()
        version = subprocess.run(["sqlite3", "--version"], capture_output=True,
                                 text=True).stdout.split()[0]
        query = "MATCH (p:P) RETURN p.id AS id, p.name AS name, p.age AS age"
        cache = os.path.join(tmp, "cache")
        env = dict(os.environ, TOVLEX_AGENT_CACHE_DIR=cache)

        t_json, out = timed_run([sys.executable, "-m", "tovlex", "query", graph, query,
                                 "--format", "json"], env)
        assert len(json.loads(out)) == rows
        t_agent, out = timed_run([sys.executable, "-m", "tovlex", "query", graph, query,
                                  "--format", "agent"], env)
        handle = json.loads(json.loads(out)["content"][0]["text"])["response_budget"]["result_id"]
        record = os.path.join(cache, "entries", f"{handle}.json")
        assert len(json.loads(open(record).read())["envelope"]["rows"]) == rows
        t_sqlite, out = timed_run(["sqlite3", "-json", db, "SELECT id, name, age FROM p"])
        assert len(json.loads(out)) == rows

    print(f"rows {rows:,}, sqlite3 {version}, load {os.getloadavg()[0]:.1f}")
    print(f"tovlex --format agent {t_agent:6.3f} s (record {os.path.basename(record)})")
    print(f"tovlex --format json  {t_json:6.3f} s   agent / json {t_agent / t_json:.2f}")
    print(f"sqlite3 -json         {t_sqlite:6.3f} s   agent / sqlite3 {t_agent / t_sqlite:.2f}")


if __name__ == "__main__":
    main()
