"""The junction edge a chain step declares: the build turns its table into relationships
between consecutive rows, carrying their position as step_index."""

import json

from tovlex import tovlex as native


def test_chain_builds_next_visit_relationships(tmp_path):
    (tmp_path / "visits.csv").write_text(
        "id,patient,visited\n"
        "v1,p2,2024-03-01\n"
        "v2,p1,2024-01-05\n"
        "v3,p2,2024-01-10\n"
        "v4,p1,2024-02-01\n"
        "v5,p2,2024-02-11\n")
    bp = {"nodes": {"Visit": {"csv": "visits.csv", "pk": "id"}},
          "compute": [{"op": "chain", "from": "Visit", "group_by": ["patient"],
                       "order_by": "visited", "edge": "NEXT_VISIT"}]}
    p = tmp_path / "bp.json"
    p.write_text(json.dumps(bp))
    g, _ = native.from_blueprint_native(str(p))
    got = g.cypher(
        "MATCH (a:Visit)-[r:NEXT_VISIT]->(b:Visit) "
        "RETURN a.id AS a, b.id AS b, r.step_index AS i ORDER BY a, b").to_list()
    assert got == [
        {"a": "v2", "b": "v4", "i": 0},
        {"a": "v3", "b": "v5", "i": 0},
        {"a": "v5", "b": "v1", "i": 1},
    ]
