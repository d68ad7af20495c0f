"""mode() keeps every distinct value it meets, with its text, until the group ends: what it keeps
is charged to the collection budget as count(DISTINCT) charges what it remembers, so two million
texts of 1 KiB end at the ceiling with the collection message instead of out of memory."""
import json
import subprocess
import sys
import textwrap

import pytest

import tovlex
from address_space import child_env

CEILING = "exceeding the safety ceiling of 10000000 collection items"

CHILD = textwrap.dedent("""
    import json, sys
    import tovlex
    from address_space import address_space_left
    g = tovlex.KnowledgeGraph()
    out = []
    for query in json.loads(sys.argv[1]):
        with address_space_left(1536 << 20):
            try:
                out.append(repr(g.cypher(query, params={"s": "x" * 1024}, timeout_ms=0).to_list()))
            except MemoryError as e:
                out.append("MemoryError " + str(e))
            except tovlex.CypherError as e:
                out.append(str(e))
    print(json.dumps(out))
""")

MANY = [
    ("UNWIND range(1, 2000000) AS x RETURN size(mode($s + toString(x))) AS n", "mode()"),
    ("UNWIND range(1, 2000000) AS x RETURN x % 2 AS k, size(mode($s + toString(x))) AS n",
     "mode()"),
    # with DISTINCT the values are remembered twice, and refused by the first that passes
    ("UNWIND range(1, 2000000) AS x RETURN size(mode(DISTINCT $s + toString(x))) AS n", None),
    ("UNWIND range(1, 2000000) AS x RETURN count(DISTINCT $s + toString(x)) AS n",
     "an aggregate's DISTINCT"),
]


def test_many_distinct_values_end_at_the_ceiling_within_bounded_memory():
    run = subprocess.run([sys.executable, "-c", CHILD, json.dumps([q for q, _ in MANY])],
                         capture_output=True, text=True, timeout=300, env=child_env())
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    for (query, label), answer in zip(MANY, out):
        assert "Query materialized" in answer and CEILING in answer, (query, answer[:300])
        if label:
            assert f"while executing {label}," in answer, (query, answer[:300])


def test_an_explicit_budget_ends_mode_with_its_own_message():
    g = tovlex.KnowledgeGraph()
    with pytest.raises(tovlex.CypherError,
                       match=r"Query consumed .* mode\(\), exceeding the max_work_units budget of 5000"):
        g.cypher("UNWIND range(1, 1000) AS x RETURN mode($s + toString(x)) AS m",
                 params={"s": "y" * 1024}, max_work_units=5000)


@pytest.mark.parametrize("query, expected", [
    # repeated values are kept once: a long text met many times costs its bytes once
    ("UNWIND range(1, 100000) AS x RETURN size(mode($s + toString(x % 3))) AS m", 1025),
    ("UNWIND range(1, 10) AS x RETURN mode(x % 3) AS m", 1),
    ("UNWIND [2, 1, 1, 2, 3] AS x RETURN mode(x) AS m", 1),
    ("UNWIND ['b', 'a', null, 'b'] AS x RETURN mode(x) AS m", "b"),
    ("UNWIND [3, 3, 1, 2] AS x RETURN mode(DISTINCT x) AS m", 1),
    ("UNWIND [null, null] AS x RETURN mode(x) AS m", None),
])
def test_mode_answers_as_before(query, expected):
    g = tovlex.KnowledgeGraph()
    assert g.cypher(query, params={"s": "z" * 1024}, timeout_ms=0).to_list() == [{"m": expected}]
