"""UNWIND $rows AS r CREATE (...): one statement over many rows leaves the graph, the counters, the
indexes and the change log as one CREATE per row does."""

import pytest

import tovlex

ROW_SETS = [
    # mixed kinds under one name, nulls dropped, a row with fewer names than the others
    ("CREATE (:T {k: r.k, v: r.v, w: r.w})",
     [{"k": 1, "v": "a", "w": 1.5}, {"k": 2, "v": None, "w": 3}, {"k": 3, "v": True},
      {"k": 4, "v": [1, 2], "w": None}, {"k": 5, "v": "e", "w": -0.0}]),
    # the title from `name`, an extra label, an explicit id
    ("CREATE (:P:Extra {id: r.id, name: r.name, n: r.n})",
     [{"id": 10, "name": "Ann", "n": 1}, {"id": 11, "name": None, "n": 2}, {"id": 12, "name": "Cy"}]),
    # a literal beside the row's values, and maps of changing shape (the first row names every
    # property: a later statement of its own may not bring a new one to a known type)
    ("CREATE (:Q {src: 'csv', a: r.a, b: r.b})",
     [{"a": 1, "b": 0}, {"b": 2}, {"a": 3, "b": 4}, {}, {"b": "x", "a": None}]),
]


def snapshot(g):
    out = g.cypher("MATCH (n) RETURN labels(n) AS l, properties(n) AS p, n.title AS t").to_list()
    return sorted(out, key=repr)


@pytest.mark.parametrize("create, rows", ROW_SETS)
def test_one_statement_equals_one_create_per_row(create, rows):
    batched, single = tovlex.KnowledgeGraph(), tovlex.KnowledgeGraph()
    for g in (batched, single):
        g.cypher("CALL db.cdc.enable()")
    stats = batched.cypher("UNWIND $rows AS r " + create, params={"rows": rows}).stats
    total = {}
    names = {name for row in rows for name in row}
    for row in rows:
        # A missing name reads as null either way; the single statements spell it out.
        full = {name: row.get(name) for name in names}
        statement = create.replace("r.", "$")
        for key, value in single.cypher(statement, params=full).stats.items():
            total[key] = total.get(key, 0) + value
    assert stats == total
    assert snapshot(batched) == snapshot(single)
    changes = [
        [(c["operation"], c["nodeType"], c["state"]["after"]["properties"]) for c in
         g.cypher("CALL db.cdc.query()").to_list()] for g in (batched, single)]
    assert changes[0] == changes[1] and len(changes[0]) == len(rows)


def test_rows_after_create_keep_their_order_and_bindings():
    g = tovlex.KnowledgeGraph()
    rows = [{"k": i, "tag": f"t{i}"} for i in range(5)]
    out = g.cypher("UNWIND $rows AS r CREATE (n:T {k: r.k}) RETURN n.k AS k, r.tag AS tag",
                   params={"rows": rows}).to_list()
    assert out == [{"k": i, "tag": f"t{i}"} for i in range(5)]


def test_a_unique_violation_leaves_the_graph_unchanged_and_indexes_follow():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE CONSTRAINT FOR (n:T) REQUIRE n.k IS UNIQUE")
    g.cypher("CREATE INDEX FOR (n:T) ON (n.v)")
    g.cypher("CREATE (:T {k: 0, v: 'kept'})")
    with pytest.raises(tovlex.ConstraintViolationError):
        g.cypher("UNWIND $rows AS r CREATE (:T {k: r.k, v: r.v})",
                 params={"rows": [{"k": 1, "v": "a"}, {"k": 2, "v": "b"}, {"k": 1, "v": "c"}]})
    assert g.cypher("MATCH (n:T) RETURN n.k AS k, n.v AS v").to_list() == [{"k": 0, "v": "kept"}]
    assert g.cypher("MATCH (n:T) WHERE n.v = 'a' RETURN n.k AS k").to_list() == []
    g.cypher("UNWIND $rows AS r CREATE (:T {k: r.k, v: r.v})",
             params={"rows": [{"k": i, "v": f"v{i % 3}"} for i in range(1, 10)]})
    found = g.cypher("MATCH (n:T) WHERE n.v = 'v1' RETURN n.k AS k ORDER BY k").to_list()
    assert found == [{"k": 1}, {"k": 4}, {"k": 7}]
