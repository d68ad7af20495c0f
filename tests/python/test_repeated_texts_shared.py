"""A long text that rows repeat is held once: the rows of UNWIND, a list of copies of it and the
rows an expansion makes from one row share its bytes, so a statement that repeats an 8 MiB text
hundreds of times either answers or is refused at the collection ceiling, in an address space far
below what separate copies would take. Writing to one copy leaves the others as they were."""
import json
import subprocess
import sys
import textwrap

import pytest

import tovlex
from address_space import child_env

EIGHT_MIB = "WITH reduce(s = 'a', i IN range(1, 23) | s + s) AS s "
CEILING = "exceeding the safety ceiling of 10000000 collection items"
COPIES = ", ".join(["s"] * 200)

# (query after s is built, expected rows, or the label of the refusal)
CASES = [
    ("UNWIND range(1, 200) AS x WITH collect(s) AS l RETURN size(l)", "collect()"),
    (f"RETURN size([{COPIES}]) AS n", "a list literal"),
    ("UNWIND range(1, 200) AS x RETURN sum(size(s)) AS n", [{"n": 200 * (8 << 20)}]),
    ("WITH [s, s, s, s] AS l UNWIND range(1, 200) AS x UNWIND l AS t RETURN count(t) AS n",
     [{"n": 800}]),
    ("MATCH (p:P) WITH s, p ORDER BY p.i DESC RETURN count(size(s)) AS n", [{"n": 300}]),
    # one row's copy changed, the other rows still share theirs
    ("UNWIND range(1, 200) AS x WITH x, CASE WHEN x = 7 THEN s + 'xyz' ELSE s END AS t"
     " RETURN max(size(t)) AS n, sum(size(t)) AS m", [{"n": (8 << 20) + 3, "m": 200 * (8 << 20) + 3}]),
]

CHILD = textwrap.dedent("""
    import json, sys
    import tovlex
    from address_space import address_space_left
    cases = json.loads(sys.argv[1])
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 300) AS i CREATE (:P {i: i})")
    out = []
    for query in cases:
        with address_space_left(640 << 20):
            try:
                out.append(g.cypher(query, timeout_ms=0).to_list())
            except MemoryError as e:
                out.append("MemoryError " + str(e))
            except tovlex.CypherError as e:
                out.append(str(e))
    print(json.dumps(out))
""")


def test_rows_repeating_a_long_text_hold_one_copy():
    queries = [EIGHT_MIB + q for q, _ in CASES]
    run = subprocess.run([sys.executable, "-c", CHILD, json.dumps(queries)],
                         capture_output=True, text=True, timeout=240, env=child_env())
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    for (query, expected), answer in zip(CASES, out):
        if isinstance(expected, str):
            assert isinstance(answer, str) and "Query materialized" in answer and CEILING in answer \
                and f"while executing {expected}," in answer, (query, str(answer)[:300])
        else:
            assert answer == expected, (query, str(answer)[:300])


LONG = "abc" * 200  # past the length from which copies share their bytes


@pytest.mark.parametrize("query, expected", [
    # appending to one copy leaves the copy it came from alone
    ("WITH $s AS a WITH a, a + 'x' AS b RETURN size(a) AS n, size(b) AS m, right(b, 2) AS r",
     {"n": 600, "m": 601, "r": "cx"}),
    ("WITH $s AS a RETURN size(reduce(acc = a, i IN range(1, 3) | acc + 'y')) AS n, size(a) AS m,"
     " right(a, 1) AS r", {"n": 603, "m": 600, "r": "c"}),
    ("UNWIND range(1, 3) AS x WITH $s + toString(x) AS t RETURN collect(right(t, 2)) AS n,"
     " count(DISTINCT t) AS m, 0 AS r", {"n": ["c1", "c2", "c3"], "m": 3, "r": 0}),
    ("WITH [$s, $s] AS l WITH l, l[0] + '!' AS t RETURN size(l[0]) AS n, size(l[1]) AS m,"
     " right(t, 2) AS r", {"n": 600, "m": 600, "r": "c!"}),
])
def test_a_changed_copy_of_a_long_text_leaves_the_others_alone(query, expected):
    g = tovlex.KnowledgeGraph()
    assert g.cypher(query, params={"s": LONG}).to_list() == [expected]


def test_a_long_text_stored_from_a_shared_copy_reads_back_whole():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 3) AS i CREATE (:T {i: i, t: $s + toString(i)})", params={"s": LONG})
    g.cypher("MATCH (n:T {i: 2}) SET n.t = n.t + '#'")
    rows = g.cypher("MATCH (n:T) RETURN n.i AS i, size(n.t) AS n, right(n.t, 2) AS r ORDER BY i")
    assert rows.to_list() == [{"i": 1, "n": 601, "r": "c1"}, {"i": 2, "n": 602, "r": "2#"},
                              {"i": 3, "n": 601, "r": "c3"}]
