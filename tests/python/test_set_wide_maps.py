"""A map of many keys written into one node (`SET n += $m`, `SET n = $m`, the usual way to store a
Python record) takes memory linear in the map, and a statement that fails after writing one leaves
the node and its type's properties as they were."""
import json
import subprocess
import sys
import textwrap

import pytest

import tovlex
from address_space import child_env

KEYS = 12_000

CHILD = textwrap.dedent("""
    import json, sys
    import tovlex
    from address_space import address_space_left
    storage, path, keys = sys.argv[1], sys.argv[2], int(sys.argv[3])
    g = (tovlex.KnowledgeGraph(storage="disk", path=path) if storage == "disk"
         else tovlex.KnowledgeGraph(storage=storage))
    g.cypher("CREATE (:P {id: 1})")
    m = {f"p{i}": "x" for i in range(keys)}
    out = []
    with address_space_left(256 << 20):
        for query in ["MATCH (n:P {id: 1}) SET n += $m", "CREATE (n:Q) SET n = $m"]:
            try:
                g.cypher(query, params={"m": m})
                out.append("written")
            except MemoryError as e:
                out.append("MemoryError " + str(e))
    out.append(g.cypher("MATCH (n:P {id: 1}) RETURN n.p0 AS a, n.p11999 AS b").to_list())
    out.append(g.cypher("MATCH (n:Q) RETURN n.p5000 AS a").to_list())
    print(json.dumps(out))
""")


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_map_of_many_keys_is_set_in_memory_linear_in_the_map(storage, tmp_path):
    run = subprocess.run([sys.executable, "-c", CHILD, storage, str(tmp_path / "g"), str(KEYS)],
                         capture_output=True, text=True, timeout=240, env=child_env())
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out == ["written", "written", [{"a": "x", "b": "x"}], [{"a": "x"}]]


def make(storage, tmp_path):
    if storage == "disk":
        return tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    return tovlex.KnowledgeGraph(storage=storage)


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_failing_statement_takes_back_every_column_a_wide_map_added(storage, tmp_path):
    g = make(storage, tmp_path)
    g.cypher("CREATE (:P {id: 1, a: 1}), (:P {id: 2, a: 2})")
    first = {f"p{i}": i for i in range(300)}
    g.cypher("MATCH (n:P {id: 1}) SET n += $m", params={"m": first})
    before = g.cypher("MATCH (n:P) RETURN n.id AS id, properties(n) AS p ORDER BY id").to_list()
    more = {f"q{i}": i for i in range(300)}
    # columns added for the first node, then for a second one, then a row of a new node, then
    # the failure
    with pytest.raises(tovlex.CypherError):
        g.cypher("MATCH (n:P {id: 1}) SET n += $m "
                 "WITH n MATCH (o:P {id: 2}) SET o = $m, o.extra = 'e' "
                 "CREATE (c:P {id: 3}) SET c.z = 1 WITH o RETURN o.q1 / (o.q1 - 1) AS boom",
                 params={"m": more})
    assert g.cypher("MATCH (n:P) RETURN n.id AS id, properties(n) AS p ORDER BY id").to_list() == before
    # the columns taken back leave room for the same names again
    g.cypher("MATCH (n:P {id: 2}) SET n += $m", params={"m": {"q7": "seven"}})
    assert g.cypher("MATCH (n:P) RETURN n.id AS id, n.q7 AS q ORDER BY id").to_list() == [
        {"id": 1, "q": None}, {"id": 2, "q": "seven"}]
