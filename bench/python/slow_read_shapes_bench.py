"""Four read shapes once far behind Kùzu, and their near variants, beside Kùzu in one run.

The graphs are those of query_shapes_bench.py (Persons, Companies, Products and Cities joined by
seven relationship types, skewed degrees, properties missing on 10 to 40 % of the nodes) at the
scale each shape was seen slow at: an OPTIONAL MATCH of two hops from a node bound by the first
MATCH and grouped, two MATCHes of two hops each under a disjunction across both patterns, two
patterns of one City with an OPTIONAL MATCH and a COUNT subquery per row, and a chain of three
hops joined to one more hop under a grouping. Each is run as written and in the variants that
keep or drop what its plan leans on: each side of an OR alone, AND in place of OR, the OPTIONAL
MATCH as a MATCH, count(DISTINCT ...). Later shapes, each seen slow as written, follow them:
a later MATCH whose WHERE holds a COUNT { } beside a condition on the first MATCH's far node, an
OPTIONAL MATCH counted under keys and extremes of the rows before it, an OPTIONAL MATCH after an
arithmetic join, and a WITH whose WHERE reads both an OPTIONAL MATCH's node and an alias of the
rows before it. A shape's parameters go to both engines; a collected list is compared in any
order (neither engine fixes it).

Each engine runs in a process of its own, `--rounds` times, taking turns; a query's best time
over every call is kept and its answers must agree across rounds and engines. In Cypher no
relationship appears twice in one match of a MATCH clause; Kùzu does not apply that rule, so it
gets the same question with the rule written out (`id(q1) <> id(q2)`). Goal: every query within
2x of Kùzu's time.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/slow_read_shapes_bench.py \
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
from join_bench import canonical_rows, fmt  # noqa: E402

# --- optional_two_hops (scale 2) -------------------------------------------------------------
_OPT_HEAD = "MATCH (n0:Product)<-[:BOUGHT]-(n1:Person) "
_OPT_TAIL = "(n1)-[r0:BOUGHT]->(n2:Product)-[:MAKES]-(n3:Company) WHERE n3.name IS NOT NULL "
_OPT_RET = "RETURN n1.active AS c0, min(n3.id) AS c1, count(*) AS c2 ORDER BY c1, c2 DESC, c0 DESC"
_OPT_DISTINCT = ("RETURN n1.active AS c0, min(n3.id) AS c1, count(DISTINCT n3.id) AS c2 "
                 "ORDER BY c1, c2 DESC, c0 DESC")

# --- disjunction_two_matches (scale 1) -------------------------------------------------------
_DIS_T = ("MATCH (n0:Person)-[:LIVES_IN]->(n1:City)<-[:LIVES_IN]-(n2:Person) "
          "MATCH (n0)-[:BOUGHT]-(n3:Product)<-[:BOUGHT]-(n4:Person) WHERE {} ")
_DIS_P = ("MATCH (n0:Person)-[q1:LIVES_IN]->(n1:City)<-[q2:LIVES_IN]-(n2:Person) WHERE id(q1) <> id(q2) "
          "MATCH (n0)-[q3:BOUGHT]-(n3:Product)<-[q4:BOUGHT]-(n4:Person) WHERE id(q3) <> id(q4) AND ({}) ")
_DIS_LEFT = "(n1.name <> 'bo15' AND n0.age >= 66)"
_DIS_RIGHT = "(n3.name = 'Eve0' AND n2 <> n4)"


def _dis_p(cond):
    """Kùzu's text of the disjunction query: it compares nodes by their ids."""
    return _DIS_P.format(cond.replace("n2 <> n4", "id(n2) <> id(n4)"))


_DIS_RET = "RETURN n0.id AS c0, count(*) AS c1 ORDER BY c1, c0"
_DIS_DISTINCT = "RETURN n0.id AS c0, count(DISTINCT n4.id) AS c1 ORDER BY c1, c0"

# --- city_pairs_count_subquery (scale 2) -----------------------------------------------------
_CITY_T = "MATCH (n0:City)<-[:LIVES_IN]-(n1:Person), (n0)<-[:LIVES_IN]-(n2:Person) WHERE n2.name >= n1.name "
_CITY_P = ("MATCH (n0:City)<-[q1:LIVES_IN]-(n1:Person), (n0)<-[q2:LIVES_IN]-(n2:Person) "
           "WHERE n2.name >= n1.name AND id(q1) <> id(q2) ")
_CITY_OPT = "MATCH (n0)-[:LIVES_IN]-(n3:Person) WHERE n3.score = n3.age "
_CITY_RET = ("RETURN COUNT { MATCH (n0)<-[:LIVES_IN]-(:Person) } AS c0, n3.age AS c1, n1.active AS c2 "
             "ORDER BY c0, c1, c2 DESC")
_CITY_DISTINCT = ("RETURN COUNT { MATCH (n0)<-[:LIVES_IN]-(:Person) } AS c0, "
                  "count(DISTINCT n1.active) AS c1 ORDER BY c0, c1")

# --- chain_joined_grouped (scale 1) ----------------------------------------------------------
_CHAIN_T = ("MATCH (n0:Person)-[r0:LIVES_IN]->(n1:City)<-[r1:LIVES_IN]-(n2:Person)-[:BOUGHT]-(n3:Product) "
            "WHERE {} MATCH (n0)-[:LIVES_IN]->(n4:City) WHERE r1.w <= 6 ")
_CHAIN_P = ("MATCH (n0:Person)-[r0:LIVES_IN]->(n1:City)<-[r1:LIVES_IN]-(n2:Person)-[:BOUGHT]-(n3:Product) "
            "WHERE ({}) AND id(r0) <> id(r1) MATCH (n0)-[:LIVES_IN]->(n4:City) WHERE r1.w <= 6 ")
_CHAIN_W = "(n0.score * 7) < -0.5"
_CHAIN_RET = "RETURN n2.id AS c0, size(n4.region) AS c1, min(n3.name) AS c2"
_CHAIN_DISTINCT = "RETURN n2.id AS c0, size(n4.region) AS c1, count(DISTINCT n3.name) AS c2"

# --- distinct_after_exists (scale 2) ---------------------------------------------------------
_EXI_T = ("MATCH (n0:Product)<-[r0:MAKES]-(n1:Company) WHERE n1.revenue IS NOT NULL "
          "MATCH (n0)<-[r1:BOUGHT]-(n2:Person), (n2)-[:KNOWS]-(n3:Person) "
          "WHERE EXISTS { MATCH (n2)-[:WORKS_AT]->(:Company) } ")
_EXI_RET = ("RETURN DISTINCT (n3.score - n2.level) AS c0, coalesce(n3.name, 'mia7') AS c1, n2.active AS c2 "
            "ORDER BY c0, c1 DESC, c2 DESC LIMIT 18")

# --- comma_named_person (scale 2) ------------------------------------------------------------
_NAMED_T = ("MATCH (n0:Person)-[:LIVES_IN]->(n1:City)<-[r0:LIVES_IN]-(n2:Person)-[r1:LIVES_IN]->(n3:City), "
            "(n0)-[:KNOWS]->(n4:Person {name: 'Omar24'}) ")
_NAMED_P = ("MATCH (n0:Person)-[q0:LIVES_IN]->(n1:City)<-[r0:LIVES_IN]-(n2:Person)-[r1:LIVES_IN]->(n3:City), "
            "(n0)-[:KNOWS]->(n4:Person {name: 'Omar24'}) "
            "WHERE id(q0) <> id(r0) AND id(q0) <> id(r1) AND id(r0) <> id(r1) ")
_NAMED_RET = "RETURN n0.score = -0.96 AS c0, n3.name AS c1"

# --- with_arithmetic_xor (scale 2) -----------------------------------------------------------
_XOR_T = ("MATCH (n0:City)<-[:LIVES_IN]-(n1:Person)-[:BOUGHT]->(n2:Product)<-[:BOUGHT]-(n3:Person), "
          "(n0)<-[r0:LIVES_IN]-(n4:Person) ")
_XOR_P = ("MATCH (n0:City)<-[q0:LIVES_IN]-(n1:Person)-[q1:BOUGHT]->(n2:Product)<-[q2:BOUGHT]-(n3:Person), "
          "(n0)<-[r0:LIVES_IN]-(n4:Person) WHERE id(q0) <> id(r0) AND id(q1) <> id(q2) ")
_XOR_RET = ("WITH (n0.area + n1.age) AS w0 WHERE ((w0 = 0.67 AND w0 IS NOT NULL) XOR (w0 <= 0.62 AND w0 > -0.45)) "
            "RETURN w0 AS c0 ORDER BY c0")

# --- optional_two_hops_far (scale 2) ---------------------------------------------------------
_FAR_T = ("MATCH (n0:Person)-[r0:KNOWS]-(n1:Person) "
          "OPTIONAL MATCH (n1)-[r1:LIVES_IN]->(n2:City)<-[r2:LIVES_IN]-(n3:Person) WHERE {}")
_FAR_W = "((NOT (n3.active) AND n3.nick STARTS WITH 'a') AND (n2.id - 5) >= 577) "
_FAR_RET = ("RETURN size(n1.nick) AS c0, r0.w AS c1, sum((r0.w + 1)) AS c2, count(*) AS c3 "
            "ORDER BY c3, c2 DESC, c0 DESC, c1 LIMIT 16")

# --- grouping_over_a_join (scale 2) ----------------------------------------------------------
_JOIN_T = ("MATCH (n0:Person)-[r0:BOUGHT]->(n1:Product)<-[:BOUGHT]-(n2:Person)-[r1:BOUGHT]->(n3:Product), "
           "(n1)<-[r2:BOUGHT]-(n4:Person) ")
_JOIN_P = ("MATCH (n0:Person)-[r0:BOUGHT]->(n1:Product)<-[q0:BOUGHT]-(n2:Person)-[r1:BOUGHT]->(n3:Product), "
           "(n1)<-[r2:BOUGHT]-(n4:Person) WHERE id(r0) <> id(q0) AND id(r0) <> id(r1) AND id(r0) <> id(r2) "
           "AND id(q0) <> id(r1) AND id(q0) <> id(r2) AND id(r1) <> id(r2) ")
_JOIN_RET = "WITH n1.category AS w0, sum(n4.score) AS w1 RETURN w0 AS c0, min(w0) AS c1"

# --- var_length_count_subquery (scale 2) -----------------------------------------------------
_VAR_MID = ("MATCH (n1)-[:LIVES_IN]->(n3:City) WHERE ((n0.id < 2997 OR COUNT {{ MATCH (n3)<-[:LIVES_IN]-(x4:Person) "
            "WHERE x4.active }} <> 4) AND (n2.score <= $p0 AND n2.age <= 69)) "
            "WITH n2.active AS w0, n3, count(*) AS w1 WHERE (n3.id >= 148 OR n3.population IS NULL) "
            "MATCH (n3)<-[:LOCATED_IN]-(n5:Company) "
            "RETURN n5.revenue AS c0, count(*) AS c1, {} AS c2, count(DISTINCT w0) AS c3")
_VAR_T = "MATCH (n0:Person)-[r0:KNOWS]->(n1:Person)<-[:KNOWS*1..2]-(n2:Person) " + _VAR_MID.format("collect(n5.sector)")
# The peers collect no values to null, Cypher to [].
_VAR_P = ("MATCH (n0:Person)-[r0:KNOWS]->(n1:Person)<-[q1:KNOWS* TRAIL 1..2]-(n2:Person) "
          "WHERE NOT list_contains(properties(rels(q1), '_id'), id(r0)) "
          + _VAR_MID.format("coalesce(collect(n5.sector), [])"))

# --- optional_two_hops_weighted (scale 2) ----------------------------------------------------
_WEIGHT_T = ("MATCH (n0:Product)<-[:BOUGHT {{w: 5}}]-(n1:Person) "
             "OPTIONAL MATCH (n0)<-[r0:BOUGHT]-(n2:Person)-[{}:BOUGHT]->(n3:Product) {}"
             "RETURN n0.id AS c0, abs(n0.id) AS c1, count(n3) AS c2, (max(n0.price) - min(n0.price)) AS c3")

# --- optional_after_arithmetic_join (scale 2) ------------------------------------------------
_ARJ_HEAD = ("MATCH (n0:Person)-[:BOUGHT]->(n1:Product) MATCH (n1)<-[:BOUGHT]-(n2:Person) "
             "WHERE (n0.id - n2.score) = 1526 ")
_ARJ_OPT = ("OPTIONAL MATCH (n0)-[{}:BOUGHT]->(n3:Product)<-[r0:BOUGHT]-(n4:Person) "
            "WHERE ({}n3.name <= $p0 AND n3.stock < 23) ")
_ARJ_RET = "RETURN n3.name AS c0, n3.recalled AS c1, {} AS c2 ORDER BY c1, c2 DESC, c0"

# --- optional_null_filtered (scale 1) --------------------------------------------------------
_NUL_T = ("MATCH (n0:Product)<-[:MAKES]-(n1:Company)-[:MAKES]->(n2:Product), (n1)-[:MAKES]->(n3:Product) ")
_NUL_P = ("MATCH (n0:Product)<-[q1:MAKES]-(n1:Company)-[q2:MAKES]->(n2:Product), (n1)-[q3:MAKES]->(n3:Product) "
          "WHERE id(q1) <> id(q2) AND id(q1) <> id(q3) AND id(q2) <> id(q3) ")
_NUL_RET = ("OPTIONAL MATCH (n3)<-[:BOUGHT]-(n4:Person) WITH n4, n2.name AS w0 "
            "WHERE ((n4.name IS NULL AND w0 < 'Dana4') AND n4.name <= 'Bob30') "
            "RETURN count(DISTINCT n4) AS c0 ORDER BY c0")

# (key, scale, tovlex text, Kùzu's text[, parameters])
QUERIES = [
    ("distinct_after_exists", 2, _EXI_T + _EXI_RET, None),
    ("comma_named_person", 2, _NAMED_T + _NAMED_RET, _NAMED_P + _NAMED_RET),
    ("with_arithmetic_xor", 2, _XOR_T + _XOR_RET, _XOR_P + _XOR_RET),
    ("optional_two_hops_far", 2, _FAR_T.format(_FAR_W) + _FAR_RET,
     _FAR_T.format("id(r1) <> id(r2) AND " + _FAR_W) + _FAR_RET),
    ("grouping_over_a_join", 2, _JOIN_T + _JOIN_RET, _JOIN_P + _JOIN_RET),
    ("optional_two_hops", 2, _OPT_HEAD + "OPTIONAL MATCH " + _OPT_TAIL + _OPT_RET, None),
    ("optional_two_hops/as_match", 2, _OPT_HEAD + "MATCH " + _OPT_TAIL + _OPT_RET, None),
    ("optional_two_hops/distinct", 2, _OPT_HEAD + "OPTIONAL MATCH " + _OPT_TAIL + _OPT_DISTINCT, None),
    ("disjunction_two_matches", 1, _DIS_T.format(f"({_DIS_LEFT} OR {_DIS_RIGHT})") + _DIS_RET,
     _dis_p(f"({_DIS_LEFT} OR {_DIS_RIGHT})") + _DIS_RET),
    ("disjunction_two_matches/left", 1, _DIS_T.format(_DIS_LEFT) + _DIS_RET,
     _dis_p(_DIS_LEFT) + _DIS_RET),
    ("disjunction_two_matches/right", 1, _DIS_T.format(_DIS_RIGHT) + _DIS_RET,
     _dis_p(_DIS_RIGHT) + _DIS_RET),
    ("disjunction_two_matches/and", 1, _DIS_T.format(f"({_DIS_LEFT} AND {_DIS_RIGHT})") + _DIS_RET,
     _dis_p(f"({_DIS_LEFT} AND {_DIS_RIGHT})") + _DIS_RET),
    ("disjunction_two_matches/distinct", 1, _DIS_T.format(f"({_DIS_LEFT} OR {_DIS_RIGHT})") + _DIS_DISTINCT,
     _dis_p(f"({_DIS_LEFT} OR {_DIS_RIGHT})") + _DIS_DISTINCT),
    ("city_pairs_count_subquery", 2, _CITY_T + "OPTIONAL " + _CITY_OPT + _CITY_RET,
     _CITY_P + "OPTIONAL " + _CITY_OPT + _CITY_RET),
    ("city_pairs_count_subquery/as_match", 2, _CITY_T + _CITY_OPT + _CITY_RET,
     _CITY_P + _CITY_OPT + _CITY_RET),
    ("city_pairs_count_subquery/distinct", 2, _CITY_T + "OPTIONAL " + _CITY_OPT + _CITY_DISTINCT,
     _CITY_P + "OPTIONAL " + _CITY_OPT + _CITY_DISTINCT),
    ("chain_joined_grouped", 1, _CHAIN_T.format(_CHAIN_W) + _CHAIN_RET,
     _CHAIN_P.format(_CHAIN_W) + _CHAIN_RET),
    ("chain_joined_grouped/distinct", 1, _CHAIN_T.format(_CHAIN_W) + _CHAIN_DISTINCT,
     _CHAIN_P.format(_CHAIN_W) + _CHAIN_DISTINCT),
    ("var_length_count_subquery", 2, _VAR_T, _VAR_P, {"p0": -0.38}),
    ("optional_two_hops_weighted", 2, _WEIGHT_T.format("", ""), _WEIGHT_T.format("q1", "WHERE id(r0) <> id(q1) ")),
    # The peers sum no values to null, Cypher to 0.
    ("optional_after_arithmetic_join", 2, _ARJ_HEAD + _ARJ_OPT.format("", "") + _ARJ_RET.format("sum(n3.id)"),
     _ARJ_HEAD + _ARJ_OPT.format("q1", "id(q1) <> id(r0) AND ") + _ARJ_RET.format("coalesce(sum(n3.id), 0)"),
     {"p0": "Zoe9"}),
    ("optional_null_filtered", 1, _NUL_T + _NUL_RET, _NUL_P + _NUL_RET),
]


def answer(rows, ordered):
    """The rows as compared across rounds and engines; a collected list in any order."""
    def cell(v):
        return sorted(v, key=lambda x: json.dumps(x, sort_keys=True)) if isinstance(v, list) else v
    rows = [[cell(v) for v in r] for r in canonical_rows(rows, ordered)]
    return rows if ordered else sorted(rows, key=lambda r: json.dumps(r, sort_keys=True))


def run_worker(args):
    """Times this engine's queries of one scale; the report as a dict."""
    report = {"engine": args.worker, "times": {}, "answers": {}, "errors": {}}
    engine = None
    from join_bench import loaded_engine
    engine = loaded_engine(report, lambda: shapes.ENGINE_CLASSES[args.worker](args.timeout),
                           lambda: shapes.generate(args.scale, args.seed))
    if engine is None:
        return report
    for key, scale, text, peer_text, *params in QUERIES:
        if scale != args.scale or (args.only and key.split("/")[0] not in args.only.split(",")):
            continue
        q = text if args.worker == "tovlex" or peer_text is None else peer_text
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


def spawn(engine, scale, args):
    python = args.peer_python if engine != "tovlex" and args.peer_python else sys.executable
    cmd = [python, os.path.abspath(__file__), "--worker", engine, "--scale", str(scale),
           "--seed", str(args.seed), "--repeat", str(args.repeat), "--timeout", str(args.timeout),
           "--only", args.only]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-5:])
        return {"engine": engine, "failed": f"exit {proc.returncode}: {tail}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--repeat", type=int, default=3, help="best of N calls per round")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds per query")
    parser.add_argument("--peer-python", default="",
                        help="the Python whose environment has kuzu (default: this one)")
    parser.add_argument("--only", default="", help="comma-separated shapes (default: all)")
    parser.add_argument("--scale", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(run_worker(args)))
        return 0
    print(f"slow read shapes: seed {args.seed}, best of {args.repeat} in each of {args.rounds} "
          f"round(s); {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}, "
          f"Python {platform.python_version()}", flush=True)
    times = {"tovlex": {}, "kuzu": {}}
    answers = {"tovlex": {}, "kuzu": {}}
    problems, versions = [], {}
    for scale in sorted({q[1] for q in QUERIES}):
        for r in range(args.rounds):
            for engine in (["tovlex", "kuzu"] if r % 2 == 0 else ["kuzu", "tovlex"]):
                rep = spawn(engine, scale, args)
                if "version" not in rep:
                    problems.append(f"{engine} at scale {scale}: {rep.get('failed', rep.get('missing'))}")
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
    print(f"{'query':<40}{'tovlex':>10}{'kuzu':>10}{'ratio':>9}  goal (2x)")
    met = 0
    for key, scale, *_ in QUERIES:
        t, k = times["tovlex"].get(key), times["kuzu"].get(key)
        if t is None or k is None:
            continue
        same = answers["tovlex"][key] == answers["kuzu"][key]
        ok = t <= 2 * k
        met += ok
        print(f"{key + f' (scale {scale})':<40}{fmt(t):>10}{fmt(k):>10}{t / k:>8.2f}x  "
              f"{'met' if ok else 'NOT met'}{'' if same else '  ANSWERS DIFFER'}")
    print(f"{met} of {len(QUERIES)} within 2x of Kùzu")
    for p in problems:
        print("PROBLEM", p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
