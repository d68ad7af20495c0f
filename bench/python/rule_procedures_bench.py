"""The graph-check procedures against Kùzu answering the same questions with aggregation queries.

A seeded graph of Person and Company nodes joined by LINK relationships (1,000,000 nodes and
5,000,000 relationships by default, a share of them repeated pairs), with an ontology declaring
LINK's domain Person and a cardinality of 1 to 8 outgoing LINKs per Person. Three questions:

- parallel pairs: CALL parallel_edges({edge: 'LINK'}), counted; Kùzu groups LINK by its two
  ends and keeps the groups of two or more;
- orphan persons: CALL orphan_node({type: 'Person'}), counted; Kùzu counts the persons without
  a LINK in either direction (NOT EXISTS);
- the audit: CALL ontology_audit() with its domain and cardinality rows; Kùzu answers each
  check with one aggregation query and its time is the sum of the two.

Each engine runs in a process of its own, builds the same rows from the seed and loads them its
users' way (tovlex: add_nodes / add_relationships from pandas frames; Kùzu: COPY from CSV). The
table gives the best of --repeat runs and tovlex's time divided by Kùzu's (below 1 means tovlex is
faster); the ratio is shown only when both gave the same answer.

    PYTHONPATH=build/dev/pkg python bench/python/rule_procedures_bench.py [--nodes 1000000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_timing  # noqa: E402

CARD_MIN, CARD_MAX = 1, 8
QUESTIONS = [("parallel", "parallel pairs"), ("orphans", "orphan persons"),
             ("audit", "audit: domain + cardinality")]


def generate(nodes, edges, seed):
    """Person ids 0..persons-1, Company ids after them; LINK rows as (src, dst) arrays: distinct
    random pairs first, then `repeats` rows (a twentieth) repeating some of them."""
    rng = np.random.default_rng(seed)
    persons = nodes * 4 // 5
    fresh = edges - edges // 20
    keys = np.unique(rng.integers(0, nodes * nodes, fresh + fresh // 100, dtype=np.int64))
    keys = rng.permutation(keys)[:fresh]
    src, dst = keys // nodes, keys % nodes
    again = rng.integers(0, len(keys), edges - len(keys))
    return persons, np.concatenate([src, src[again]]), np.concatenate([dst, dst[again]]), len(keys)


def split_by_types(persons, src, dst):
    """((source type, target type), frame of src, dst) for the four type pairs."""
    out = []
    for s_type, s_mask in (("Person", src < persons), ("Company", src >= persons)):
        for t_type, t_mask in (("Person", dst < persons), ("Company", dst >= persons)):
            keep = s_mask & t_mask
            out.append(((s_type, t_type), pd.DataFrame({"src": src[keep], "dst": dst[keep]})))
    return out


def run_tovlex(args, persons, src, dst, distinct):
    import tovlex

    kg = tovlex.KnowledgeGraph()
    start = time.perf_counter()
    kg.add_nodes(pd.DataFrame({"id": np.arange(0, persons)}), "Person", "id")
    kg.add_nodes(pd.DataFrame({"id": np.arange(persons, args.nodes)}), "Company", "id")
    # The loader keeps one relationship per (source, target, type); the repeated rows are
    # created through Cypher.
    for (s_type, t_type), frame in split_by_types(persons, src[:distinct], dst[:distinct]):
        kg.add_relationships(frame, "LINK", s_type, "src", t_type, "dst")
    for (s_type, t_type), frame in split_by_types(persons, src[distinct:], dst[distinct:]):
        pairs = [{"s": int(a), "t": int(b)} for a, b in zip(frame["src"], frame["dst"])]
        for i in range(0, len(pairs), 50_000):
            kg.cypher(f"UNWIND $rows AS r MATCH (a:{s_type} {{id: r.s}}), (b:{t_type} {{id: r.t}}) "
                      "CREATE (a)-[:LINK]->(b)", params={"rows": pairs[i:i + 50_000]})
    load = time.perf_counter() - start
    kg.define_ontology({"classes": {"Person": {}, "Company": {}}, "relationships": {
        "LINK": {"domain": "Person", "cardinality": {"min": CARD_MIN, "max": CARD_MAX}}}})

    def parallel():
        r = kg.cypher("CALL parallel_edges({edge: 'LINK'}) YIELD a, b, count "
                      "RETURN count(*) AS pairs, sum(count) AS edges").to_list()[0]
        return [r["pairs"], r["edges"]]

    def orphans():
        return kg.cypher("CALL orphan_node({type: 'Person'}) YIELD node "
                         "RETURN count(*) AS n").to_list()[0]["n"]

    def audit():
        return [r["violations"] for r in
                kg.cypher("CALL ontology_audit() YIELD rule, violations").to_list()]

    return load, {"parallel": parallel, "orphans": orphans, "audit": audit}


def run_kuzu(args, persons, src, dst, distinct):
    import kuzu

    db = kuzu.Database(":memory:")
    conn = kuzu.Connection(db)

    def rows(query):
        result = conn.execute(query)
        out = []
        while result.has_next():
            out.append(result.get_next())
        return out

    start = time.perf_counter()
    conn.execute("CREATE NODE TABLE Person(id INT64, PRIMARY KEY (id))")
    conn.execute("CREATE NODE TABLE Company(id INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE LINK(FROM Person TO Person, FROM Person TO Company, "
                 "FROM Company TO Person, FROM Company TO Company)")
    with tempfile.TemporaryDirectory(prefix="rule_bench_") as scratch:
        for name, ids in (("Person", np.arange(0, persons)),
                          ("Company", np.arange(persons, args.nodes))):
            path = os.path.join(scratch, name + ".csv")
            pd.DataFrame({"id": ids}).to_csv(path, index=False, header=False)
            conn.execute(f"COPY {name} FROM '{path}' (HEADER=false)")
        for (s_type, t_type), frame in split_by_types(persons, src, dst):
            path = os.path.join(scratch, f"LINK_{s_type}_{t_type}.csv")
            frame.to_csv(path, index=False, header=False)
            conn.execute(f"COPY LINK FROM '{path}' (HEADER=false, from='{s_type}', "
                         f"to='{t_type}')")
    load = time.perf_counter() - start

    def parallel():
        r = rows("MATCH (a)-[:LINK]->(b) WITH a, b, count(*) AS c WHERE c >= 2 "
                 "RETURN count(*), sum(c)")[0]
        return [int(r[0]), int(r[1])]

    def orphans():
        return int(rows("MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)-[:LINK]-() } "
                        "RETURN count(*)")[0][0])

    def audit():
        domain = rows("MATCH (:Company)-[r:LINK]->() RETURN count(r)")[0][0]
        cardinality = rows(f"MATCH (p:Person) OPTIONAL MATCH (p)-[r:LINK]->() "
                           f"WITH p, count(r) AS c WHERE c < {CARD_MIN} OR c > {CARD_MAX} "
                           "RETURN count(*)")[0][0]
        return [int(domain), int(cardinality)]

    return load, {"parallel": parallel, "orphans": orphans, "audit": audit}


def worker(args):
    persons, src, dst, distinct = generate(args.nodes, args.edges, args.seed)
    report = {"engine": args.worker, "times": {}, "answers": {}}
    try:
        load, questions = (run_tovlex if args.worker == "tovlex" else run_kuzu)(
            args, persons, src, dst, distinct)
    except ImportError as e:
        report["missing"] = str(e)
        return report
    report["load"] = load
    for key, fn in questions.items():
        seconds, answer = bench_timing.best_of(fn, args.repeat)
        report["times"][key] = seconds
        report["answers"][key] = answer
    return report


def spawn(engine, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", engine, "--nodes",
           str(args.nodes), "--edges", str(args.edges), "--seed", str(args.seed), "--repeat",
           str(args.repeat)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-5:])
        return {"engine": engine, "failed": f"exit {proc.returncode}: {tail}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--worker")
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(args)))
        return

    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    print(f"graph-check procedures, {stamp}: {args.nodes} nodes, {args.edges} LINK relationships")
    own, peer = spawn("tovlex", args), spawn("kuzu", args)
    for r in (own, peer):
        if "missing" in r or "failed" in r:
            print(f"{r['engine']}: {r.get('missing') or r.get('failed')}")
    if "times" not in own or "times" not in peer:
        return
    print(f"{'question':<30}{'tovlex':>10}{'kuzu':>10}{'ratio':>8}  answer")
    print(f"{'load':<30}{own['load']:>9.2f}s{peer['load']:>9.2f}s")
    for key, label in QUESTIONS:
        t, p = own["times"][key], peer["times"][key]
        same = own["answers"][key] == peer["answers"][key]
        ratio = f"{t / p:.2f}" if same else "DIFF"
        print(f"{label:<30}{t * 1000:>8.1f}ms{p * 1000:>8.1f}ms{ratio:>8}  "
              f"{own['answers'][key]}" + ("" if same else f" vs {peer['answers'][key]}"))


if __name__ == "__main__":
    main()
