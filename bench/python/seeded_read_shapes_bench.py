"""Five read shapes of the random comparison once far behind Kùzu, each on the graph it was seen
slow on, beside Kùzu in one run.

The graphs are those of query_shapes_bench.py, each shape at its own seed and scale:

- later_match_condition_on_first (seed 1013, scale 2): a later MATCH's WHERE holds an equality on
  a node the first MATCH binds (and the later one binds again), beside a condition on its own
  node, under a grouping cut by ORDER BY ... LIMIT and grouped again.
- city_neighbours_count (seed 1013, scale 2): a person's city and the people living there and
  whom they know, counted, with conditions on both MATCHes.
- distinct_after_var_length (seed 1012, scale 1): DISTINCT over a product and a property of a
  node a variable-length hop reaches, two purchases from it.
- distinct_end_pairs (seed 1012, scale 1): DISTINCT over a property of each end of a chain of two
  hops.
- city_pairs_grouped (seed 1016, scale 2): a chain of three LIVES_IN hops grouped by properties
  of two of its nodes, with count(DISTINCT ...) beside count(*).

Each engine runs in a process of its own per graph, `--rounds` times, taking turns; a query's
best time over every call is kept and its answers must agree across rounds and engines. In
Cypher no relationship appears twice in one match of a MATCH clause; Kùzu does not apply that
rule, so it gets the same question with the rule written out (`id(q1) <> id(q2)`, a TRAIL hop).
Goal: every query within 2x of Kùzu's time.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/seeded_read_shapes_bench.py \
        --peer-python .venv-peers/bin/python
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import query_shapes_bench as shapes  # noqa: E402
from join_bench import fmt, loaded_engine  # noqa: E402
from slow_read_shapes_bench import answer  # noqa: E402

_LATER = ("MATCH (n0:Product)<-[:BOUGHT]-(n1:Person) MATCH (n1)-[{}:LIVES_IN]->(n2:City)<-[{}:LIVES_IN]-(n1) "
          "WHERE ({}n1.id = 420 AND (n2.area IS NOT NULL OR (n2.id + 3) < 55)) "
          "WITH n0.recalled AS w0, n2, count(*) AS w1, max(n0.category) AS w2 "
          "ORDER BY w0, n2.id DESC, w1 DESC, w2 DESC LIMIT 25 "
          "WHERE (n2.coastal = false OR (n2.population > 860763 AND n2.population >= 272049)) "
          "RETURN w1 AS c0, count(*) AS c1, min(n2.coastal) AS c2 ORDER BY c0, c2 DESC, c1 DESC LIMIT 21")

_NEIGHBOURS = ("MATCH (n0:Product)<-[:BOUGHT]-(n1:Person) WHERE (n1.level IS NULL OR n1.score IS NOT NULL) "
               "MATCH (n1)-[r0:LIVES_IN]-(n2:City)<-[r1:LIVES_IN]-(n3:Person)-[r2:KNOWS]->(n4:Person) "
               "WHERE ({}n2.population IS NULL AND r2.w IS NOT NULL) RETURN count(*) AS c0")

_VAR = ("MATCH (n0:Person)-[{}:KNOWS*{}1..2]-(n1:Person)-[{}:BOUGHT]-(n2:Product)<-[r0:BOUGHT]-(n3:Person) {}"
        "WITH n2, size(n1.nick) AS w0 RETURN DISTINCT n2.id AS c0, w0 AS c1")

_PAIRS = ("MATCH (n0:City)<-[r0:LIVES_IN]-(n1:Person)-[r1:KNOWS]->(n2:Person) "
          "RETURN DISTINCT n0.name AS c0, n2.name AS c1")

_GROUPED = ("MATCH (n0:City)<-[{}:LIVES_IN]-(n1:Person)-[r0:LIVES_IN]-(n2:City)<-[r1:LIVES_IN]-(n3:Person) "
            "WHERE {}n2.population > $p0 RETURN coalesce(n2.area, 557.25) AS c0, n1.level AS c1, count(*) AS c2, "
            "(max(n1.score) - min(n1.score)) AS c3, count(DISTINCT n0) AS c4")

# (key, seed, scale, tovlex text, Kùzu's text[, parameters])
QUERIES = [
    ("later_match_condition_on_first", 1013, 2, _LATER.format("", "", ""),
     _LATER.format("q1", "q2", "id(q1) <> id(q2) AND ")),
    ("city_neighbours_count", 1013, 2, _NEIGHBOURS.format(""), _NEIGHBOURS.format("id(r0) <> id(r1) AND ")),
    ("distinct_after_var_length", 1012, 1, _VAR.format("", "", "", ""),
     _VAR.format("q1", " TRAIL ", "q2", "WHERE id(q2) <> id(r0) ")),
    ("distinct_end_pairs", 1012, 1, _PAIRS, _PAIRS),
    ("city_pairs_grouped", 1016, 2, _GROUPED.format("", ""),
     _GROUPED.format("q0", "id(q0) <> id(r0) AND id(q0) <> id(r1) AND id(r0) <> id(r1) AND "), {"p0": 500000}),
]


def run_worker(args):
    """Times this engine's queries of one graph; the report as a dict."""
    report = {"engine": args.worker, "times": {}, "answers": {}, "errors": {}}
    engine = loaded_engine(report, lambda: shapes.ENGINE_CLASSES[args.worker](args.timeout),
                           lambda: shapes.generate(args.scale, args.seed))
    if engine is None:
        return report
    for key, seed, scale, text, peer_text, *params in QUERIES:
        if (seed, scale) != (args.seed, args.scale) or (args.only and key not in args.only.split(",")):
            continue
        q = text if args.worker == "tovlex" else peer_text
        best, rows = float("inf"), None
        try:
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                rows = engine.fetch(q, *params)
                best = min(best, time.perf_counter() - t0)
        except Exception as e:  # an engine that refuses a query is reported, not fatal
            report["errors"][key] = f"{type(e).__name__}: {e}"[:300]
            continue
        report["times"][key] = best
        report["answers"][key] = answer(rows, " ORDER BY " in text)
    return report


def spawn(engine, seed, scale, args):
    python = args.peer_python if engine != "tovlex" and args.peer_python else sys.executable
    cmd = [python, os.path.abspath(__file__), "--worker", engine, "--scale", str(scale),
           "--seed", str(seed), "--repeat", str(args.repeat), "--timeout", str(args.timeout),
           "--only", args.only]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-5:])
        return {"engine": engine, "failed": f"exit {proc.returncode}: {tail}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="best of N calls per round")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per query")
    parser.add_argument("--peer-python", default="",
                        help="the Python whose environment has kuzu (default: this one)")
    parser.add_argument("--only", default="", help="comma-separated shapes (default: all)")
    parser.add_argument("--seed", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--scale", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(run_worker(args)))
        return 0
    print(f"seeded read shapes: best of {args.repeat} in each of {args.rounds} round(s); "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}, "
          f"Python {platform.python_version()}", flush=True)
    times = {"tovlex": {}, "kuzu": {}}
    answers = {"tovlex": {}, "kuzu": {}}
    problems, versions = [], {}
    chosen = [q for q in QUERIES if not args.only or q[0] in args.only.split(",")]
    for seed, scale in sorted({(q[1], q[2]) for q in chosen}):
        for r in range(args.rounds):
            for engine in (["tovlex", "kuzu"] if r % 2 == 0 else ["kuzu", "tovlex"]):
                rep = spawn(engine, seed, scale, args)
                if "version" not in rep:
                    problems.append(f"{engine} at seed {seed}, scale {scale}: "
                                    f"{rep.get('failed', rep.get('missing'))}")
                    continue
                versions[engine] = rep["version"]
                for key, err in rep["errors"].items():
                    problems.append(f"{key}: {engine} refused it: {err}")
                for key, t in rep["times"].items():
                    times[engine][key] = min(t, times[engine].get(key, t))
                    seen = answers[engine].setdefault(key, rep["answers"][key])
                    if seen != rep["answers"][key]:
                        problems.append(f"{key}: {engine}'s answer changed between rounds")
    print(f"tovlex {versions.get('tovlex')}, Kùzu {versions.get('kuzu')}")
    print(f"{'query':<52}{'tovlex':>10}{'kuzu':>10}{'ratio':>9}  goal (2x)")
    met = 0
    for key, seed, scale, *_ in chosen:
        t, k = times["tovlex"].get(key), times["kuzu"].get(key)
        if t is None or k is None:
            continue
        same = answers["tovlex"][key] == answers["kuzu"][key]
        ok = t <= 2 * k
        met += ok
        print(f"{key + f' ({seed}, scale {scale})':<52}{fmt(t):>10}{fmt(k):>10}{t / k:>8.2f}x  "
              f"{'met' if ok else 'NOT met'}{'' if same else '  ANSWERS DIFFER'}")
    print(f"{met} of {len(chosen)} within 2x of Kùzu")
    for p in problems:
        print("PROBLEM", p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
