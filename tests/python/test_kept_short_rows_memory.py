"""Steps that keep their rows (a full sort, a WITH whose WHERE keeps rows over rows built whole)
keep millions of short rows of a few scalars, each row a few pointers and one small block: three
million of them answer under an address-space cap of 1 GiB, on every storage, as a plain Python
model says. Without a cap, ten million short rows (the row ceiling) still pass, and one row more
ends with the ceiling's text."""
import json
import subprocess
import sys
import textwrap

import pytest

from address_space import child_env

# 1,000 x 3,000: three million rows of one integer, x running over 3001 .. 3003000 once each.
UNWOUND = "UNWIND range(1, 1000) AS a UNWIND range(1, 3000) AS b WITH a * 3000 + b AS x "
MATCHED = "MATCH (n:N) MATCH (m:N) WHERE m.i <= 1000 WITH m.i * 3000 + n.i AS x "
XS = [a * 3000 + b for a in range(1, 1001) for b in range(1, 3001)]

# (statement after the rows are made, how the answer is read, the model's answer)
KEEPING = [
    ("WITH x ORDER BY x DESC RETURN x", "first_and_count", [max(XS), len(XS)]),
    ("WITH x ORDER BY x DESC WITH x RETURN count(x) AS c", "rows", [{"c": len(XS)}]),
    ("WITH x WHERE x % 2 = 0 RETURN count(*) AS c", "rows", [{"c": sum(1 for x in XS if x % 2 == 0)}]),
]

CHILD = textwrap.dedent("""
    import json, os, sys
    import tovlex
    from address_space import address_space_left
    storage, folder, cap, cases = sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])
    if storage == "durable":
        g = tovlex.open(os.path.join(folder, "g.tvx"), durable="normal")
    elif storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=os.path.join(folder, "g"))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(1, 3000) AS i CREATE (:N {i: i})")
    out = []
    for query, read in cases:
        def run():
            result = g.cypher(query, timeout_ms=0)
            if read == "count":
                return sum(1 for _ in result)
            if read == "first_and_count":
                first, n = None, 0
                for row in result:
                    if first is None:
                        first = row["x"]
                    n += 1
                return [first, n]
            return result.to_list()
        try:
            if cap:
                with address_space_left(cap):
                    answer = run()
            else:
                answer = run()
            out.append({"answer": answer})
        except MemoryError as e:
            out.append({"memory_error": str(e)})
        except tovlex.CypherError as e:
            out.append({"error": str(e)})
    print(json.dumps(out))
""")


def run_child(storage, folder, cap, cases):
    run = subprocess.run([sys.executable, "-c", CHILD, storage, str(folder), str(cap),
                          json.dumps(cases)],
                         capture_output=True, text=True, timeout=1800, env=child_env())
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


# Three million kept rows fit under 1 GiB of address space (a row of one integer was over 300
# bytes, and the sort alone ran out of memory well above that cap).
@pytest.mark.parametrize("prefix, storage", [(UNWOUND, "memory")] + [
    (MATCHED, storage) for storage in ["memory", "mapped", "durable", "disk"]],
    ids=["unwound-memory", "matched-memory", "matched-mapped", "matched-durable", "matched-disk"])
def test_three_million_kept_short_rows_answer_under_a_cap(prefix, storage, tmp_path):
    cases = [[prefix + tail, read] for tail, read, _ in KEEPING]
    out = run_child(storage, tmp_path, 1 << 30, cases)
    for (query, _), (_, _, want), got in zip(cases, KEEPING, out):
        assert got == {"answer": want}, (query, str(got)[:300])


# The list of b is made once: only the rows count against the ceiling, not the items of lists.
TEN_MILLION = "WITH range(1, 4000) AS bs UNWIND range(1, 2500) AS a UNWIND bs AS b "


# Ten million short rows are the most the row ceiling lets pass; one more fails with its text.
def test_ten_million_short_rows_still_pass(tmp_path):
    cases = [
        [TEN_MILLION + "WITH a * 4000 + b AS x "
         "WITH x ORDER BY x DESC WITH x RETURN count(x) AS c", "rows"],
        [TEN_MILLION + "WITH a * 4000 + b AS x "
         "WITH x WHERE x > 0 RETURN count(*) AS c", "rows"],
        [TEN_MILLION.replace("2500", "2501") + "WITH a * 4000 + b AS x "
         "WITH x WHERE x > 0 RETURN count(*) AS c", "rows"],
    ]
    out = run_child("memory", tmp_path, 0, cases)
    assert out[0] == {"answer": [{"c": 10_000_000}]}, str(out[0])[:300]
    assert out[1] == {"answer": [{"c": 10_000_000}]}, str(out[1])[:300]
    assert "exceeding the safety ceiling of 10000000 rows" in out[2].get("error", ""), \
        str(out[2])[:300]


# 3,000 x 3,000: nine million rows of one integer, x running over 3001 .. 9003000 once each.
NINE_UNWOUND = "UNWIND range(1, 3000) AS a UNWIND range(1, 3000) AS b WITH a * 3000 + b AS x "
NINE_MATCHED = "MATCH (n:N) MATCH (m:N) WITH m.i * 3000 + n.i AS x "
NINE = 9_000_000

# (statement after the rows are made, how the answer is read, the model's answer, the address
# space left): a full sort, DISTINCT and grouping each keep all nine million rows (x % 9000000 is
# a different key per row), and each fits under 2 GiB. The sort holds the rows once; DISTINCT
# keeps a key per row next to the rows, grouping a key, a state and an output row per group, and
# the table the grouping's rows become is made as they go (DISTINCT needed 2.3 GiB and grouping
# 2.3 to 3.1 GiB: arrays that doubled as they grew, a list per key, the first row's bindings kept
# per group, and the rows held beside their table).
KEEPING_NINE = [
    ("WITH x ORDER BY x DESC WITH x RETURN count(x) AS c", "rows", [{"c": NINE}], 2 << 30),
    ("WITH DISTINCT x RETURN count(x) AS c", "rows", [{"c": NINE}], 2 << 30),
    ("RETURN x % 9000000 AS k, count(*) AS n", "count", NINE, 2 << 30),
]


# Nine million kept rows of one integer answer under a cap: a row holds its values and one
# pointer per binding for the name, not a copy of the name; a sort moves the rows in place.
@pytest.mark.parametrize("prefix, storage", [(NINE_UNWOUND, "memory")] + [
    (NINE_MATCHED, storage) for storage in ["memory", "mapped", "durable", "disk"]],
    ids=["unwound-memory", "matched-memory", "matched-mapped", "matched-durable", "matched-disk"])
@pytest.mark.parametrize("tail, read, want, cap", KEEPING_NINE, ids=["sort", "distinct", "grouping"])
def test_nine_million_kept_rows_answer_under_a_cap(prefix, storage, tail, read, want, cap,
                                                   tmp_path):
    out = run_child(storage, tmp_path, cap, [[prefix + tail, read]])
    assert out == [{"answer": want}], (prefix + tail, str(out)[:300])


# A range of nine million items is one list, past the collection ceiling: the statement ends with
# the ceiling's text before it holds anything, under the cap as without it.
@pytest.mark.parametrize("tail", [case[0] for case in KEEPING_NINE],
                         ids=["sort", "distinct", "grouping"])
def test_a_nine_million_item_range_ends_with_the_collection_ceiling(tail, tmp_path):
    out = run_child("memory", tmp_path, 2 << 30,
                    [["UNWIND range(1, 9000000) AS x " + tail, "count"]])
    assert "exceeding the 256 MiB collection safety limit" in out[0].get("error", ""), str(out)[:300]
