"""Steps that keep their rows (a full sort, DISTINCT, grouping, a WITH over rows built whole, the
rows a RETURN hands back) keep millions of short rows of a few scalars. Under an address-space
cap of 2 GiB each statement over nine million such rows either answers, as a plain Python model
says, or ends with the text of the row ceiling or of the memory left to the process: never
MemoryError. Without a cap, ten million short rows (the row ceiling) still pass."""
import json
import subprocess
import sys
import textwrap

import pytest

from address_space import child_env

# 3,000 x 3,000: nine million rows of one integer, x running over 3001 .. 9003000 once each.
UNWOUND = "UNWIND range(1, 3000) AS a UNWIND range(1, 3000) AS b WITH a * 3000 + b AS x "
MATCHED = "MATCH (n:N) MATCH (m:N) WITH n.i * 3000 + m.i AS x "
XS = [a * 3000 + b for a in range(1, 3001) for b in range(1, 3001)]

# (statement after the rows are made, how the answer is read, the model's answer)
KEEPING = [
    ("RETURN x", "count", len(XS)),
    ("WITH x ORDER BY x DESC RETURN x", "first_and_count", [max(XS), len(XS)]),
    ("WITH x ORDER BY x DESC WITH x RETURN count(x) AS c", "rows", [{"c": len(XS)}]),
    ("WITH DISTINCT x RETURN count(x) AS c", "rows", [{"c": len(set(XS))}]),
    ("RETURN x % 9000000 AS k, count(*) AS n", "count", len({x % 9000000 for x in XS})),
    ("WITH x WHERE x % 2 = 0 RETURN count(*) AS c", "rows", [{"c": sum(1 for x in XS if x % 2 == 0)}]),
]

# The texts a statement may end with instead of its answer.
ENDINGS = ("exceeding the memory left to this process under its address-space limit",
           "exceeding the safety ceiling of 10000000 rows")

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


@pytest.mark.parametrize("storage", ["memory", "mapped", "durable", "disk"])
@pytest.mark.parametrize("prefix", [UNWOUND, MATCHED], ids=["unwound", "matched"])
def test_kept_short_rows_answer_or_end_clearly_under_a_cap(storage, prefix, tmp_path):
    cases = [[prefix + tail, read] for tail, read, _ in KEEPING]
    out = run_child(storage, tmp_path, 2 << 30, cases)
    for (query, _), (_, _, want), got in zip(cases, KEEPING, out):
        assert "memory_error" not in got, (query, got)
        if "answer" in got:
            assert got["answer"] == want, (query, str(got)[:300])
        else:
            assert any(text in got["error"] for text in ENDINGS), (query, got["error"][:400])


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
