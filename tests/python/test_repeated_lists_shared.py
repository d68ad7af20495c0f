"""A long list bound once and copied into many rows is held once: the rows share its items until
one of them writes its copy. Rows that each hold a long text or list of their own are charged by
what they hold as a step keeps them, so such a statement ends at the collection ceiling instead of
out of memory. Both are probed in a child process under an address-space cap far below what the
copies would take."""
import json
import subprocess
import sys
import textwrap

import pytest

import tovlex
from address_space import child_env

MILLION = "WITH range(1, 1000000) AS l "
TEXT = "a" * 1024  # a text long enough to be shared by its copies
CEILING = "exceeding the safety ceiling of 10000000 collection items"

# (query, params, expected rows, or the label of the ceiling's refusal)
CASES = [
    # a bound list of a million items copied into 200 rows
    (MILLION + "UNWIND range(1, 200) AS x RETURN count(*) AS n", {}, [{"n": 200}]),
    (MILLION + "UNWIND range(1, 200) AS x RETURN size(l) AS n", {}, [{"n": 1000000}] * 200),
    (MILLION + "UNWIND range(1, 200) AS x WITH l, x RETURN sum(size(l)) AS n", {},
     [{"n": 200000000}]),
    (MILLION + "UNWIND range(1, 200) AS x WITH l, x ORDER BY x DESC RETURN x, size(l) AS n LIMIT 1",
     {}, [{"x": 200, "n": 1000000}]),
    (MILLION + "UNWIND range(1, 3) AS x UNWIND l AS y RETURN count(y) AS n", {}, [{"n": 3000000}]),
    (MILLION + "UNWIND range(1, 200) AS x WITH collect(l) AS c RETURN size(c) AS n", {},
     "collect()"),
    # one row's copy changed, the other rows still share theirs
    (MILLION + "UNWIND range(1, 200) AS x WITH x, CASE WHEN x = 7 THEN l + [0] ELSE l END AS m"
     " RETURN sum(size(m)) AS n, max(m[-1]) AS top, min(m[-1]) AS bottom", {},
     [{"n": 200000001, "top": 1000000, "bottom": 0}]),
    # a map of many entries bound once
    ("WITH $m AS m UNWIND range(1, 200) AS x WITH m, x RETURN count(m) AS n",
     {"m": {f"k{i}": i for i in range(200000)}}, [{"n": 200}]),
    # rows each holding a list or a text of their own
    (MILLION + "UNWIND range(1, 200) AS x WITH x, l + [x] AS m RETURN sum(size(m)) AS n", {},
     "projection"),
    ("UNWIND range(1, 2000000) AS x WITH x, $s + toString(x) AS s RETURN count(s) AS n",
     {"s": TEXT}, "projection"),
    ("UNWIND range(1, 2000000) AS x WITH x, $s + toString(x) AS s ORDER BY x DESC"
     " RETURN count(s) AS n", {"s": TEXT}, "projection"),
    ("UNWIND range(1, 2000000) AS x WITH x ORDER BY $s + toString(x) RETURN count(*) AS n",
     {"s": TEXT}, "ORDER BY"),
    ("UNWIND range(1, 2000000) AS x RETURN count(DISTINCT $s + toString(x)) AS n",
     {"s": TEXT}, "an aggregate's DISTINCT"),
    ("UNWIND range(1, 2000000) AS x WITH x % 3 AS k, count(DISTINCT $s + toString(x)) AS c"
     " RETURN sum(c) AS n", {"s": TEXT}, "an aggregate's DISTINCT"),
    ("UNWIND range(1, 2000000) AS x WITH DISTINCT $s + toString(x) AS s RETURN count(s) AS n",
     {"s": TEXT}, "projection"),
    ("UNWIND range(1, 2000000) AS x RETURN DISTINCT $s + toString(x) AS s", {"s": TEXT},
     "projection"),
    ("MATCH (p:P) UNWIND range(1, 4000) AS x WITH DISTINCT $s + toString(x) + p.t AS s"
     " RETURN count(s) AS n", {"s": TEXT}, "projection"),
    ("MATCH (p:P) MATCH (q:P) UNWIND range(1, 8) AS x WITH DISTINCT p.t + q.t + toString(x) AS s"
     " RETURN count(s) AS n", {}, "projection"),
    # a WITH whose WHERE keeps the rows, over rows handed on by the steps below it
    ("MATCH (p:P) UNWIND range(1, 4000) AS x WITH p, x, $s + toString(x) AS s WHERE x > 0"
     " RETURN count(s) AS n", {"s": TEXT}, "projection"),
    ("UNWIND range(1, 2000000) AS x WITH $s + toString(x) AS s, count(*) AS c"
     " RETURN count(s) AS n", {"s": TEXT}, "grouping"),
    # the value each group's min() or max() keeps
    ("UNWIND range(1, 2000000) AS x WITH x, max($s + toString(x)) AS m RETURN count(m) AS n",
     {"s": TEXT}, "max()"),
    ("WITH range(1, 4000) AS l MATCH (p:P) UNWIND l AS x WITH p, x, min($s + toString(x)) AS m"
     " RETURN count(m) AS n", {"s": TEXT}, "min()"),
    ("UNWIND range(1, 2000000) AS x WITH x ORDER BY x DESC WITH x, max($s + toString(x)) AS m"
     " RETURN count(m) AS n", {"s": TEXT}, "max()"),
    ("UNWIND range(1, 2000000) AS x RETURN $s + toString(x) AS s UNION RETURN 'a' AS s",
     {"s": TEXT}, "projection"),
    ("UNWIND range(1, 2000000) AS x WITH collect($s + toString(x)) AS l RETURN size(l) AS n",
     {"s": TEXT}, "collect()"),
    ("UNWIND range(1, 2000000) AS x WITH x, reduce(s='', i IN range(1, 64) | s + 'abcdefgh')"
     " + toString(x) AS s RETURN count(s) AS n", {}, None),
    # few such rows answer; a long text the rows share is not charged once per row
    ("UNWIND range(1, 200) AS x WITH x, $s + toString(x) AS s RETURN count(s) AS n, "
     "sum(size(s)) AS m", {"s": TEXT}, [{"n": 200, "m": 200 * 1024 + 9 + 90 * 2 + 101 * 3}]),
    ("UNWIND range(1, 200) AS x WITH x ORDER BY $s + toString(x) DESC RETURN collect(x)[0..2]"
     " AS n", {"s": TEXT}, [{"n": [99, 98]}]),
    ("UNWIND range(1, 300) AS x RETURN count(DISTINCT $s + toString(x % 7)) AS n",
     {"s": TEXT}, [{"n": 7}]),
    # one value kept at a time: a max() or min() replaced on every row is charged once
    ("UNWIND range(1, 2000000) AS x RETURN size(max(toString(1000000 + x) + $s)) AS n,"
     " size(min(toString(4000000 - x) + $s)) AS m", {"s": TEXT}, [{"n": 1031, "m": 1031}]),
    ("UNWIND range(1, 2000000) AS x WITH x % 3 AS k, max(toString(1000000 + x) + $s) AS m"
     " RETURN sum(size(m)) AS n", {"s": TEXT}, [{"n": 3 * 1031}]),
    ("MATCH (p:P) WITH p.t AS t UNWIND range(1, 2000) AS x WITH t, x RETURN count(t) AS n", {},
     [{"n": 1000000}]),
]

CHILD = textwrap.dedent("""
    import json, sys
    import tovlex
    from address_space import address_space_left
    cases = json.loads(sys.stdin.read())
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 500) AS i CREATE (:P {i: i, t: $t + toString(i)})",
             params={"t": "b" * 600})
    out = []
    for query, params in cases:
        with address_space_left(1536 << 20):
            try:
                out.append(g.cypher(query, params=params, timeout_ms=0).to_list())
            except MemoryError as e:
                out.append("MemoryError " + str(e))
            except tovlex.CypherError as e:
                out.append(str(e))
    print(json.dumps(out))
""")


def test_rows_copying_a_long_list_hold_it_once_and_rows_holding_their_own_are_charged():
    run = subprocess.run([sys.executable, "-c", CHILD],
                         input=json.dumps([[q, p] for q, p, _ in CASES]), capture_output=True, text=True, timeout=600, env=child_env())
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    for (query, _, expected), answer in zip(CASES, out):
        if expected is None or isinstance(expected, str):
            assert isinstance(answer, str) and "Query materialized" in answer \
                and CEILING in answer, (query, str(answer)[:300])
            if expected is not None:
                assert f"while executing {expected}," in answer, (query, answer[:300])
        else:
            assert answer == expected, (query, str(answer)[:300])


LONG = list(range(40))  # past the length from which copies share their items


@pytest.mark.parametrize("query, expected", [
    ("WITH $l AS a WITH a, a + [99] AS b RETURN size(a) AS n, size(b) AS m, b[-1] AS r",
     {"n": 40, "m": 41, "r": 99}),
    ("WITH $l AS a RETURN size(reduce(acc = a, i IN range(1, 3) | acc + [i])) AS n,"
     " size(a) AS m, a[-1] AS r", {"n": 43, "m": 40, "r": 39}),
    ("WITH $l AS a WITH a, reverse(a) AS b RETURN a[0] AS n, b[0] AS m, 0 AS r",
     {"n": 0, "m": 39, "r": 0}),
    ("WITH $l AS a WITH a, [x IN a | x * 2] AS b RETURN a[5] AS n, b[5] AS m, size(b) AS r",
     {"n": 5, "m": 10, "r": 40}),
    ("WITH [$l, $l] AS l WITH l, l[0] + [-1] AS t RETURN size(l[0]) AS n, size(l[1]) AS m,"
     " t[-1] AS r", {"n": 40, "m": 40, "r": -1}),
    ("UNWIND range(1, 3) AS x WITH x, $l + [x] AS t RETURN collect(t[-1]) AS n,"
     " count(DISTINCT t) AS m, count(DISTINCT $l) AS r", {"n": [1, 2, 3], "m": 3, "r": 1}),
    ("WITH $l AS a, $l + [] AS b RETURN a = b AS n, a = b + [0] AS m, a[0..2] + b[-2..] AS r",
     {"n": True, "m": False, "r": [0, 1, 38, 39]}),
    ("UNWIND [$l, $l + [], $l + [1]] AS a RETURN count(DISTINCT a) AS n,"
     " size(collect(DISTINCT a)) AS m, 0 AS r", {"n": 2, "m": 2, "r": 0}),
])
def test_a_changed_copy_of_a_long_list_leaves_the_others_alone(query, expected):
    g = tovlex.KnowledgeGraph()
    assert g.cypher(query, params={"l": LONG}).to_list() == [expected]


def test_grouping_and_ordering_by_shared_long_lists():
    g = tovlex.KnowledgeGraph()
    rows = g.cypher("UNWIND range(1, 6) AS x WITH CASE WHEN x % 2 = 0 THEN $l ELSE $l + [x % 3] END"
                    " AS k, x RETURN k[-1] AS last, count(*) AS n ORDER BY k", params={"l": LONG})
    assert rows.to_list() == [{"last": 39, "n": 3}, {"last": 0, "n": 1}, {"last": 1, "n": 1},
                              {"last": 2, "n": 1}]


def new_graph(storage, tmp_path):
    if storage == "memory":
        return tovlex.KnowledgeGraph()
    if storage == "mapped":
        return tovlex.KnowledgeGraph(storage="mapped")
    if storage == "durable":
        return tovlex.open(str(tmp_path / "g.tvx"), durable="normal")
    return tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))


def saved_and_reopened(storage, tmp_path, g):
    if storage == "disk":
        g.save(str(tmp_path / "g"))
        g.close()
        return tovlex.open(str(tmp_path / "g"), storage="disk")
    g.save(str(tmp_path / "g.tvx"))
    g.close()
    if storage == "durable":
        return tovlex.open(str(tmp_path / "g.tvx"), durable="normal")
    return tovlex.load(str(tmp_path / "g.tvx"))


@pytest.mark.parametrize("storage", ["memory", "mapped", "durable", "disk"])
def test_a_list_property_stored_from_a_shared_copy_changes_alone(tmp_path, storage):
    g = new_graph(storage, tmp_path)
    g.cypher("WITH $l AS l UNWIND range(1, 3) AS i CREATE (:T {i: i, l: l})", params={"l": LONG})
    g.cypher("MATCH (n:T {i: 2}) SET n.l = n.l + [-1]")
    g.cypher("MATCH (n:T {i: 3}) SET n += {l: n.l[0..5]}")
    g.cypher("MATCH (a:T {i: 1}) CREATE (:T {i: 4, l: a.l})")
    g.cypher("MATCH (n:T {i: 4}) SET n.l = reverse(n.l)")
    expected = [{"i": 1, "n": 40, "r": 39}, {"i": 2, "n": 41, "r": -1}, {"i": 3, "n": 5, "r": 4},
                {"i": 4, "n": 40, "r": 0}]
    read = "MATCH (n:T) RETURN n.i AS i, size(n.l) AS n, n.l[-1] AS r ORDER BY i"
    assert g.cypher(read).to_list() == expected
    g = saved_and_reopened(storage, tmp_path, g)
    assert g.cypher(read).to_list() == expected
    g.close()
