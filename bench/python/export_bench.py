"""GraphML, GEXF and D3 JSON export of the seeded social graph, tovlex beside NetworkX.

The graph is the one of social_graph.py cut to about 200,000 nodes (persons, cities, interests)
and 1,000,000 relationships (every LIVES_IN, then KNOWS up to the total). Each engine runs in a
child process of its own, loads the same rows and writes each format to a file once; the table
gives the time of the export call and the peak resident memory it added over what the loaded
graph already held.

NetworkX writes with write_graphml, write_gexf, and json.dumps of node_link_data.

The tabular exports run beside Kùzu: tovlex's export_csv (a CSV file per type and the reload
blueprint) and its SQL script (export(format='sqlite'), with the time sqlite3 takes to import
it), against Kùzu writing the same five tables with COPY (MATCH ...) TO '....csv'.

    python bench/python/export_bench.py                       # the full size, one run
    python bench/python/export_bench.py --nodes 20000 --relationships 100000
    python bench/python/export_bench.py --formats d3 --no-tabular   # D3 beside NetworkX only
"""

import argparse
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import social_graph  # noqa: E402
from proc_memory import reset_peak_rss, rss_kib  # noqa: E402

FORMATS = ["graphml", "gexf", "d3"]
ENGINES = ("tovlex", "networkx", "kuzu")


def build_rows(nodes, relationships, seed):
    # Persons plus their cities (1 per 100) and interests (1 per 50, at most 2,000) make `nodes`.
    scale = nodes
    while scale + max(4, scale // 100) + max(16, min(2_000, scale // 50)) > nodes:
        scale -= 1
    g = social_graph.generate(scale, seed)
    knows = g.knows[: max(0, relationships - len(g.lives_in))]
    return {"persons": g.persons, "cities": g.cities, "interests": g.interests,
            "knows": knows, "lives_in": g.lives_in}


def measure(fn):
    reset_peak_rss()
    base = rss_kib("VmRSS")
    start = time.perf_counter()
    fn()
    seconds = time.perf_counter() - start
    return seconds, max(0, rss_kib("VmHWM") - base) / 1024.0


def run_tovlex(rows, out_dir, tabular=True):
    import pandas as pd
    import tovlex

    kg = tovlex.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame(rows["persons"], columns=["id", "name", "age"]), "Person", "id",
                 "name")
    kg.add_nodes(pd.DataFrame(rows["cities"], columns=["id", "name", "country", "population"]),
                 "City", "id", "name")
    kg.add_nodes(pd.DataFrame(rows["interests"], columns=["id", "name"]), "Interest", "id",
                 "name")
    kg.add_relationships(pd.DataFrame(rows["knows"], columns=["src", "dst", "since"]), "KNOWS",
                         "Person", "src", "Person", "dst")
    kg.add_relationships(pd.DataFrame(rows["lives_in"], columns=["src", "dst"]), "LIVES_IN",
                         "Person", "src", "City", "dst")
    result = {"version": tovlex.__version__}
    for fmt in FORMATS:
        path = os.path.join(out_dir, f"tovlex.{fmt}")
        seconds, mib = measure(lambda: kg.export(path, format=fmt))
        result[fmt] = (seconds, mib, os.path.getsize(path))
    if not tabular:
        return result
    csv_dir = os.path.join(out_dir, "tovlex_csv")
    seconds, mib = measure(lambda: kg.export_csv(csv_dir))
    result["csv_dir"] = (seconds, mib, tree_bytes(csv_dir))
    sql_path = os.path.join(out_dir, "tovlex.sql")
    seconds, mib = measure(lambda: kg.export(sql_path, format="sqlite"))
    result["sql"] = (seconds, mib, os.path.getsize(sql_path))
    result["sqlite_import"] = sqlite_import_seconds(sql_path, os.path.join(out_dir, "g.db"))
    return result


def tree_bytes(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)


def sqlite_import_seconds(script, db_path):
    import sqlite3

    with open(script) as f:
        text = f.read()
    start = time.perf_counter()
    con = sqlite3.connect(db_path)
    con.executescript(text)
    con.close()
    return time.perf_counter() - start


def run_kuzu(rows, out_dir):
    import csv

    import kuzu

    db = kuzu.Database(":memory:")
    c = kuzu.Connection(db)
    c.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, PRIMARY KEY (id))")
    c.execute("CREATE NODE TABLE City(id INT64, name STRING, country STRING, "
              "population INT64, PRIMARY KEY (id))")
    c.execute("CREATE NODE TABLE Interest(id INT64, name STRING, PRIMARY KEY (id))")
    c.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, since INT64)")
    c.execute("CREATE REL TABLE LIVES_IN(FROM Person TO City)")
    # Kùzu's bulk path is COPY FROM a file (as in peer_bench.py).
    tables = [
        ("Person", [[p["id"], p["name"], p["age"]] for p in rows["persons"]]),
        ("City", [[x["id"], x["name"], x["country"], x["population"]] for x in rows["cities"]]),
        ("Interest", [[i["id"], i["name"]] for i in rows["interests"]]),
        ("KNOWS", rows["knows"]),
        ("LIVES_IN", rows["lives_in"]),
    ]
    load_dir = os.path.join(out_dir, "kuzu_load")
    os.makedirs(load_dir)
    for table, table_rows in tables:
        path = os.path.join(load_dir, table + ".csv")
        with open(path, "w", newline="") as f:
            csv.writer(f).writerows(table_rows)
        c.execute(f"COPY {table} FROM '{path}' (HEADER=false)")
    out = os.path.join(out_dir, "kuzu_csv")
    os.makedirs(out)
    queries = {
        "Person": "MATCH (n:Person) RETURN n.id, n.name, n.age",
        "City": "MATCH (n:City) RETURN n.id, n.name, n.country, n.population",
        "Interest": "MATCH (n:Interest) RETURN n.id, n.name",
        "KNOWS": "MATCH (a:Person)-[r:KNOWS]->(b:Person) RETURN a.id, b.id, r.since",
        "LIVES_IN": "MATCH (a:Person)-[:LIVES_IN]->(b:City) RETURN a.id, b.id",
    }

    def copy_all():
        for table, query in queries.items():
            c.execute(f"COPY ({query}) TO '{os.path.join(out, table + '.csv')}' (HEADER=true)")

    seconds, mib = measure(copy_all)
    return {"version": kuzu.__version__, "csv_dir": (seconds, mib, tree_bytes(out))}


def run_networkx(rows, out_dir):
    import networkx as nx

    n, nc = len(rows["persons"]), len(rows["cities"])
    G = nx.DiGraph()
    G.add_nodes_from((p["id"], {"type": "Person", "title": p["name"], "age": p["age"]})
                     for p in rows["persons"])
    G.add_nodes_from((n + c["id"], {"type": "City", "title": c["name"], "country": c["country"],
                                    "population": c["population"]}) for c in rows["cities"])
    G.add_nodes_from((n + nc + i["id"], {"type": "Interest", "title": i["name"]})
                     for i in rows["interests"])
    G.add_edges_from((a, b, {"type": "KNOWS", "since": s}) for a, b, s in rows["knows"])
    G.add_edges_from((a, n + c, {"type": "LIVES_IN"}) for a, c in rows["lives_in"])

    def d3(path):
        with open(path, "w") as f:
            f.write(json.dumps(nx.node_link_data(G, edges="links")))

    writers = {"graphml": lambda p: nx.write_graphml(G, p), "gexf": lambda p: nx.write_gexf(G, p),
               "d3": d3}
    result = {"version": nx.__version__}
    for fmt in FORMATS:
        path = os.path.join(out_dir, f"networkx.{fmt}")
        seconds, mib = measure(lambda: writers[fmt](path))
        result[fmt] = (seconds, mib, os.path.getsize(path))
    return result


def child(engine, rows_path, out_dir, formats, tabular):
    FORMATS[:] = formats.split(",")
    with open(rows_path, "rb") as f:
        rows = pickle.load(f)
    if engine == "tovlex":
        result = run_tovlex(rows, out_dir, tabular == "1")
    else:
        result = {"networkx": run_networkx, "kuzu": run_kuzu}[engine](rows, out_dir)
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--relationships", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--formats", default=",".join(FORMATS),
                        help="comma-separated graph formats to write (default: %(default)s)")
    parser.add_argument("--no-tabular", action="store_true",
                        help="leave out export_csv, the SQL script and Kùzu")
    parser.add_argument("--child", nargs=5, metavar=("ENGINE", "ROWS", "OUT", "FORMATS", "TAB"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    FORMATS[:] = args.formats.split(",")
    tabular = not args.no_tabular
    rows = build_rows(args.nodes, args.relationships, args.seed)
    node_count = len(rows["persons"]) + len(rows["cities"]) + len(rows["interests"])
    rel_count = len(rows["knows"]) + len(rows["lives_in"])
    print(f"graph: {node_count:,} nodes, {rel_count:,} relationships (seed {args.seed})")
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        rows_path = os.path.join(tmp, "rows.pickle")
        with open(rows_path, "wb") as f:
            pickle.dump(rows, f)
        del rows
        for engine in ENGINES if tabular else ENGINES[:2]:
            out = subprocess.run([sys.executable, __file__, "--child", engine, rows_path, tmp,
                                  ",".join(FORMATS), "1" if tabular else "0"],
                                 check=True, capture_output=True, text=True)
            results[engine] = json.loads(out.stdout.strip().splitlines()[-1])
    t, x = results["tovlex"], results["networkx"]
    print(f"tovlex {t['version']}, NetworkX {x['version']}")
    print("| format | tovlex time | tovlex peak | NetworkX time | NetworkX peak | "
          "time NetworkX / tovlex | tovlex file |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for fmt in FORMATS:
        ts, tm, tb = t[fmt]
        xs, xm, _ = x[fmt]
        print(f"| {fmt} | {ts:.3f} s | {tm:.1f} MiB | {xs:.3f} s | {xm:.0f} MiB | "
              f"{xs / ts:.1f} | {tb / 1e6:.0f} MB |")
    if not tabular:
        return
    k = results["kuzu"]
    print()
    print(f"tabular exports beside Kùzu {k['version']} COPY (MATCH ...) TO of the same five tables")
    print("| export | tovlex time | tovlex peak | Kùzu COPY TO time | Kùzu peak | "
          "time Kùzu / tovlex | tovlex bytes |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    ks, km, _ = k["csv_dir"]
    for key, label in (("csv_dir", "export_csv(dir)"), ("sql", "SQL script")):
        ts, tm, tb = t[key]
        print(f"| {label} | {ts:.3f} s | {tm:.1f} MiB | {ks:.3f} s | {km:.0f} MiB | "
              f"{ks / ts:.2f} | {tb / 1e6:.0f} MB |")
    print(f"sqlite3 import of the SQL script: {t['sqlite_import']:.3f} s")


if __name__ == "__main__":
    main()
