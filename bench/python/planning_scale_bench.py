"""Planning time of statements of many clauses: does it grow in proportion to the clauses?

Shapes of statement (`--shape`), each of N clauses (N = 1,000, 2,000, 4,000, 10,000 by default),
over a graph of one node:

    match        MATCH (a) MATCH (a) ... RETURN count(*)
    unwind       UNWIND [1] AS x0 UNWIND [1] AS x1 ... RETURN count(*)
    distinct     MATCH (a0) MATCH (a1) ... RETURN count(*)            (a variable per clause)
    with         MATCH (a) WITH a AS a WITH a AS a ... RETURN count(*)
    with_rename  WITH 1 AS x0 WITH x0 AS x1 ... RETURN count(*)
    varlen       MATCH (a0)-[*1..2]->(b0) MATCH (a1)-[*1..2]->(b1) ... RETURN count(*)
    varpath      MATCH (a0)-[*1..2]->(a1)-[*1..2]->(a2) ... RETURN count(*)  (one pattern of N-2 hops)
    hops0        MATCH (a0:A)-[*0..1]-(a1)-[*0..1]-(a2) ... RETURN count(*)  (each walk finds the node itself)
    scaled       MATCH (a0) MATCH (a1) ... RETURN count(*) * 2
    comma        MATCH (a0), (a1), (a2), ... RETURN count(*)           (one MATCH of N-1 patterns)
    comma_label  MATCH (a0:A), (a1:A), ... RETURN count(*)
    comma_rel    MATCH (a0)-[:R]->(b0), (a1)-[:R]->(b1), ... RETURN count(*)
    comma_types  MATCH (a0)-[:R0]->(b0), (a1)-[:R1]->(b1), ... RETURN count(*)  (a type per pattern)
    comma_joined MATCH (b0:A), (b0), (c0), (b1:A), (b1), (c1), ... RETURN count(*)
                 (a pattern repeating the one before it, and one apart, by turns)
    comma_chain  MATCH (a0)-[*0..1]->(a1), (a1)-[*0..1]->(a2), ... RETURN count(*)
                 (each pattern starting where the one before ends)
    with_items   MATCH (a:A) WITH a.id AS x0, a.id AS x1, ... RETURN count(*)  (one WITH of N-1 columns)
    collect      UNWIND [1] AS x0 WITH collect(x0) AS l1 UNWIND l1 AS x1 ... RETURN count(*)
                 (N/2 pairs of an UNWIND of the list the WITH before it collected)
    matchwhere   MATCH (a:A) MATCH (b1:A) WHERE b1.id = a.id MATCH (b2:A) WHERE ... RETURN count(*)
    counted      MATCH (a:A) WITH a, count(*) AS c0 WITH a, count(*) AS c1 ... RETURN count(*)
    dropping     MATCH (a:A) WITH a, a.id AS y0 WITH a, a.id AS y1 ... RETURN count(*)
    optional     MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b0) OPTIONAL MATCH (a)-[:R]->(b1) ... RETURN count(*)
    optional_turns  MATCH (a:A) MATCH (a) OPTIONAL MATCH (b1:A) MATCH (a) OPTIONAL MATCH (b3:A) ... RETURN count(*)

Each text is new to the plan cache (a distinct alias per run), so every call is planned; the
graph is tiny, so the call is nearly all planning. Beside it the same text with
`disable_optimizer=True` (parsed, checked, not rewritten), and its EXPLAIN (parsed and planned,
not run, with the passes that changed the plan told apart). Per shape and size: the best of
`--repeat` calls, the time per clause, and the ratio of each size's time to the smallest size's,
which stays near the ratio of their clauses when planning is linear. Peak RSS of the whole run at
the end.

    PYTHONPATH=build/<dir>/pkg python bench/python/planning_scale_bench.py [--sizes 1000,2000,4000,10000] [--repeat 3] [--shape match,unwind,distinct,with,with_rename,varlen,varpath,hops0,scaled,comma,comma_label,comma_rel,comma_types,comma_joined,comma_chain,with_items,collect,matchwhere,counted,dropping,optional,optional_turns]
"""

import argparse
import resource
import time

import tovlex


def _match(n):
    return "MATCH (a)" + " MATCH (a)" * (n - 2)


def _unwind(n):
    return " ".join(f"UNWIND [1] AS x{i}" for i in range(n - 1))


def _distinct(n):
    return " ".join(f"MATCH (a{i})" for i in range(n - 1))


def _with(n):
    return "MATCH (a)" + " WITH a AS a" * (n - 2)


def _with_rename(n):
    return "WITH 1 AS x0" + "".join(f" WITH x{i} AS x{i + 1}" for i in range(n - 2))


def _varlen(n):
    return " ".join(f"MATCH (a{i})-[*1..2]->(b{i})" for i in range(n - 1))


def _varpath(n):
    return "MATCH (a0)" + "".join(f"-[*1..2]->(a{i + 1})" for i in range(n - 2))


def _comma(n):
    return "MATCH " + ", ".join(f"(a{i})" for i in range(n - 1))


def _comma_label(n):
    return "MATCH " + ", ".join(f"(a{i}:A)" for i in range(n - 1))


def _comma_rel(n):
    return "MATCH " + ", ".join(f"(a{i})-[:R]->(b{i})" for i in range(n - 1))


def _comma_types(n):
    return "MATCH " + ", ".join(f"(a{i})-[:R{i}]->(b{i})" for i in range(n - 1))


def _comma_joined(n):
    groups = (n - 1) // 3
    return "MATCH " + ", ".join(f"(b{i}:A), (b{i}), (c{i})" for i in range(groups))


def _comma_chain(n):
    return "MATCH " + ", ".join(f"(a{i})-[*0..1]->(a{i + 1})" for i in range(n - 1))


def _with_items(n):
    return "MATCH (a:A) WITH " + ", ".join(f"a.id AS x{i}" for i in range(n - 1))


def _hops0(n):
    return "MATCH (a0:A)" + "".join(f"-[*0..1]-(a{i + 1})" for i in range(n - 2))


def _collect(n):
    pairs = (n - 2) // 2
    return "UNWIND [1] AS x0" + "".join(f" WITH collect(x{i}) AS l{i + 1} UNWIND l{i + 1} AS x{i + 1}"
                                        for i in range(pairs))


def _matchwhere(n):
    pairs = (n - 2) // 2
    return "MATCH (a:A)" + "".join(f" MATCH (b{i}:A) WHERE b{i}.id = a.id" for i in range(pairs))


def _counted(n):
    return "MATCH (a:A)" + "".join(f" WITH a, count(*) AS c{i}" for i in range(n - 2))


def _dropping(n):
    return "MATCH (a:A)" + "".join(f" WITH a, a.id AS y{i}" for i in range(n - 2))


def _optional(n):
    return "MATCH (a:A)" + "".join(f" OPTIONAL MATCH (a)-[:R]->(b{i})" for i in range(n - 2))


def _optional_turns(n):
    return "MATCH (a:A)" + "".join(f" OPTIONAL MATCH (b{i}:A)" if i % 2 else " MATCH (a)" for i in range(n - 2))


# Every statement but the RETURN, and the count it answers over the one node (a
# variable-length pattern finds no relationship to walk).
SHAPES = {
    "match": (_match, 1),
    "unwind": (_unwind, 1),
    "distinct": (_distinct, 1),
    "with": (_with, 1),
    "with_rename": (_with_rename, 1),
    "varlen": (_varlen, 0),
    "varpath": (_varpath, 0),
    "hops0": (_hops0, 1),
    "scaled": (_distinct, 2),
    "comma": (_comma, 1),
    "comma_label": (_comma_label, 1),
    "comma_rel": (_comma_rel, 0),
    "comma_types": (_comma_types, 0),
    "comma_joined": (_comma_joined, 1),
    "comma_chain": (_comma_chain, 1),
    "with_items": (_with_items, 1),
    "collect": (_collect, 1),
    "matchwhere": (_matchwhere, 1),
    "counted": (_counted, 1),
    "dropping": (_dropping, 1),
    "optional": (_optional, 1),
    "optional_turns": (_optional_turns, 1),
}


def statement(shape, n, tag):
    count = "count(*) * 2" if shape == "scaled" else "count(*)"
    return SHAPES[shape][0](n) + f" RETURN {count} AS c{tag}"


def best_of(g, shape, n, repeat, options, counter, explain=False):
    best = None
    for _ in range(repeat):
        counter[0] += 1
        q = statement(shape, n, counter[0])
        t = time.perf_counter()
        if explain:
            steps = g.cypher("EXPLAIN " + q).to_list()
            elapsed = time.perf_counter() - t
            assert steps, q[:80]
        else:
            rows = g.cypher(q, **options).to_list()
            elapsed = time.perf_counter() - t
            assert list(rows[0].values()) == [SHAPES[shape][1]], rows
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,2000,4000,10000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--shape", default="match,unwind",
                    help="comma-separated, of: " + ", ".join(SHAPES) + " (or all)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    shapes = list(SHAPES) if args.shape == "all" else args.shape.split(",")
    for shape in shapes:
        if shape not in SHAPES:
            ap.error(f"unknown shape {shape!r}")
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1})")
    counter = [0]
    print(f"{'shape':<13}{'clauses':>9}{'planned s':>12}{'us/clause':>11}{'x smallest':>12}{'plain s':>10}"
          f"{'explain s':>11}")
    for shape in shapes:
        first = None
        for n in sizes:
            planned = best_of(g, shape, n, args.repeat, {}, counter)
            plain = best_of(g, shape, n, args.repeat, {"disable_optimizer": True}, counter)
            explained = best_of(g, shape, n, args.repeat, {}, counter, explain=True)
            first = first or (n, planned)
            ratio = planned / first[1]
            print(f"{shape:<13}{n:>9,}{planned:>12.4f}{planned / n * 1e6:>11.1f}"
                  f"{ratio:>8.2f} ({n / first[0]:.0f}x){plain:>10.4f}{explained:>11.4f}", flush=True)
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
