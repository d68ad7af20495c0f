"""Agent output of the command line: a 100,000-row query printed with `--format agent` (the
envelope built, the byte budget applied and the whole result retained in the on-disk cache),
beside the same query with `--format json` and beside `sqlite3 -json` printing the same rows.

All three start their process inside the timing (interpreter and module start for tovlex, the
shell for sqlite3), read their file from the page cache and write to a pipe the benchmark drains.
The agent run's cache is a fresh private directory. One run each.

Then the cache fills: the agent query runs `fills` times in a row into the same cache (each run
retains its whole result, so the cache reaches its byte limit and evicts from then on), each run
timed beside a json run taken just before it, and at the end `response expand` of the first
handle still retained (`--path /rows/5 --response-full`) is timed from the full cache. The fill
sequence runs `sequences` times, each into a fresh cache, and every figure is the median over
the sequences (the machine is shared: one run alone can catch another process's burst). Aim:
agent / json within 2 at every fill.

Usage: python bench/python/cli_agent_bench.py [rows] [fills] [sequences]
"""

import json
import os
import sqlite3
import statistics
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


def agent_handle(out):
    return json.loads(json.loads(out)["content"][0]["text"])["response_budget"]["result_id"]


def fill_cache(graph, query, env, cache, fills):
    """Agent runs one after another into one cache; (fill, entries before, agent s, json s)."""
    env = dict(env, TOVLEX_AGENT_CACHE_DIR=cache)
    lines = []
    handles = []
    for fill in range(1, fills + 1):
        entries = os.path.join(cache, "entries")
        before = len(os.listdir(entries)) if os.path.isdir(entries) else 0
        t_json, _ = timed_run([sys.executable, "-m", "tovlex", "query", graph, query,
                               "--format", "json"], env)
        t_agent, out = timed_run([sys.executable, "-m", "tovlex", "query", graph, query,
                                  "--format", "agent"], env)
        handles.append(agent_handle(out))
        lines.append((fill, before, t_agent, t_json))
    kept = [h for h in handles if os.path.exists(os.path.join(cache, "entries", f"{h}.json"))]
    t_expand, out = timed_run([sys.executable, "-m", "tovlex", "response", "expand", kept[0],
                               "--path", "/rows/5", "--response-full"], env)
    assert b'"isError":false' in out, out[:300]
    return lines, t_expand, len(os.listdir(os.path.join(cache, "entries")))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    fills = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    sequences = int(sys.argv[3]) if len(sys.argv) > 3 else 3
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
        handle = agent_handle(out)
        record = os.path.join(cache, "entries", f"{handle}.json")
        record_bytes = os.path.getsize(record)
        assert len(json.loads(open(record).read())["envelope"]["rows"]) == rows
        t_sqlite, out = timed_run(["sqlite3", "-json", db, "SELECT id, name, age FROM p"])
        assert len(json.loads(out)) == rows
        runs = [fill_cache(graph, query, env, os.path.join(tmp, f"filled-{k}"), fills)
                for k in range(sequences)]
        filled = []
        for i in range(fills):
            at = [r[0][i] for r in runs]
            filled.append((at[0][0], statistics.median(a[1] for a in at),
                           statistics.median(a[2] for a in at),
                           statistics.median(a[3] for a in at)))
        t_expand = statistics.median(r[1] for r in runs)
        left = runs[0][2]

    print(f"rows {rows:,}, sqlite3 {version}, load {os.getloadavg()[0]:.1f}")
    print(f"tovlex --format agent {t_agent:6.3f} s (record {os.path.basename(record)})")
    print(f"tovlex --format json  {t_json:6.3f} s   agent / json {t_agent / t_json:.2f}")
    print(f"sqlite3 -json         {t_sqlite:6.3f} s   agent / sqlite3 {t_agent / t_sqlite:.2f}")
    print(f"cache filling ({record_bytes:,}-byte records), medians of {sequences} sequences:")
    print("fill  entries before  agent s  json s  agent / json")
    for fill, before, t_a, t_j in filled:
        print(f"{fill:4}  {before:14g}  {t_a:7.3f}  {t_j:6.3f}  {t_a / t_j:12.2f}")
    worst = max(t_a / t_j for _, _, t_a, t_j in filled)
    print(f"worst agent / json {worst:.2f} (aim 2); response expand --path /rows/5 "
          f"--response-full from the full cache ({left} entries) {t_expand:.3f} s")


if __name__ == "__main__":
    main()
