"""collect(), list and map literals and reduce() charge the collection budget with what a value
holds (the bytes of its texts, the items of the lists and maps inside it), not one item per value:
200 copies of an 8 MiB text or a million 16-item lists are refused at the budget's ceiling with the
"Query materialized …" message, in an address space far below what they would take."""
import json
import subprocess
import sys
import textwrap

import pytest

import tovlex
from address_space import child_env

MIB = 1 << 20
CEILING = "exceeding the safety ceiling of 10000000 collection items"

COPIES = ", ".join(["$s"] * 200)
ENTRIES = ", ".join(f"k{i}: $s" for i in range(200))
# each refused at the ceiling, by what built it
TOO_LARGE = [
    ("UNWIND range(1, 200) AS x RETURN size(collect($s)) AS n", "collect()"),
    ("UNWIND range(1, 200) AS x RETURN size(collect([x, $s])) AS n", None),
    (f"RETURN size([{COPIES}]) AS n", "a list literal"),
    (f"RETURN size([[{COPIES}]]) AS n", "a list literal"),
    (f"RETURN size({{{ENTRIES}}}) AS n", "a map literal"),
    ("RETURN size(reduce(acc = {l: []}, i IN range(1, 200) | {l: acc.l + [$s]}).l) AS n", None),
    ("RETURN size(reduce(acc = [[]], i IN range(1, 200) | [acc[0] + [$s]])[0]) AS n", None),
]

CHILD = textwrap.dedent("""
    import json, sys
    import tovlex
    from address_space import address_space_left
    cases = json.loads(sys.argv[1])
    g = tovlex.KnowledgeGraph()
    s = "x" * (8 << 20)
    out = []
    for query in cases:
        with address_space_left(640 << 20):
            try:
                out.append(repr(g.cypher(query, params={"s": s}, timeout_ms=0).to_list()))
            except MemoryError as e:
                out.append("MemoryError " + str(e))
            except tovlex.CypherError as e:
                out.append(str(e))
    print(json.dumps(out))
""")


def test_values_holding_too_much_are_refused_at_the_ceiling_within_bounded_memory():
    run = subprocess.run([sys.executable, "-c", CHILD, json.dumps([q for q, _ in TOO_LARGE])],
                         capture_output=True, text=True, timeout=240, env=child_env())
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    for (query, label), answer in zip(TOO_LARGE, out):
        assert "Query materialized" in answer and CEILING in answer, (query, answer[:300])
        if label:
            assert f"while executing {label}," in answer, (query, answer[:300])


def test_collected_lists_are_charged_for_their_items():
    g = tovlex.KnowledgeGraph()
    sixteen = ", ".join(["x"] * 16)
    with pytest.raises(tovlex.CypherError, match=f"Query materialized .* collect\\(\\), {CEILING}"):
        g.cypher(f"UNWIND range(1, 1000000) AS x RETURN size(collect([{sixteen}])) AS n",
                 timeout_ms=0)
    # under an explicit budget the message is the budget's
    with pytest.raises(tovlex.CypherError,
                       match="Query consumed .* collect\\(\\), exceeding the max_work_units budget of 5000"):
        g.cypher("UNWIND range(1, 100) AS x RETURN size(collect($s)) AS n",
                 params={"s": "y" * 4096}, max_work_units=5000)


@pytest.mark.parametrize("query, params, expected", [
    # texts and lists well within the budget are built as before
    ("UNWIND range(1, 1000) AS x RETURN size(collect($s)) AS n", {"s": "z" * 1024}, 1000),
    ("RETURN size([$s, $s, $s]) AS n", {"s": "z" * MIB}, 3),
    ("RETURN size(reduce(acc = {l: []}, i IN range(1, 1000) | {l: acc.l + [i]}).l) AS n", {}, 1000),
    ("RETURN size(reduce(acc = {l: []}, i IN range(1, 50) | {l: acc.l + [$s]}).l) AS n",
     {"s": "z" * 4096}, 50),
    ("UNWIND range(1, 200000) AS x WITH collect([x, x + 1]) AS l RETURN size(l) AS n", {}, 200000),
    # a literal's own items are fixed by the statement: many rows of small lists are not refused
    ("UNWIND range(1, 3000000) AS x RETURN count([x, toString(x), {a: x}]) AS n", {}, 3000000),
])
def test_values_within_the_budget_are_answered(query, params, expected):
    g = tovlex.KnowledgeGraph()
    assert g.cypher(query, params=params, timeout_ms=0).to_list() == [{"n": expected}]
