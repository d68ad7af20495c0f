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
    out = g.cypher("MATCH (n) RETURN labels(n) AS l, properties(n) AS p, n.title AS t, "
                   "n.id AS i").to_list()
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


# Shapes the whole-statement path takes (a pattern variable, a label given twice over, literals
# only) beside shapes it leaves to the clauses (a property read of another variable, a list
# that holds a non-map): each gives what one statement per row gives.
SHAPES = [
    ("UNWIND $rows AS r CREATE (n:T {k: r.k, v: r.v})", [{"k": 1, "v": "a"}, {"k": 2}]),
    ("UNWIND $rows AS r CREATE (:T {c: 1, d: 'x'})", [{"k": 1}, {"k": 2}, {}]),
    ("UNWIND $rows AS r CREATE (:T:U {k: r.k, k: r.v})", [{"k": 1, "v": 9}, {"k": 2}]),
    ("UNWIND $rows AS r CREATE (:T {k: r.k, t: toString(r.k)})", [{"k": 1}, {"k": 2}]),
]


@pytest.mark.parametrize("statement, rows", SHAPES)
def test_statement_shapes_give_what_one_statement_per_row_gives(statement, rows):
    batched, single = tovlex.KnowledgeGraph(), tovlex.KnowledgeGraph()
    stats = batched.cypher(statement, params={"rows": rows}).stats
    for row in rows:
        single.cypher(statement, params={"rows": [row]})
    assert stats["nodes_created"] == len(rows)
    assert snapshot(batched) == snapshot(single)


def outcome(g, statement, rows, **options):
    try:
        g.cypher(statement, params={"rows": rows}, **options)
    except Exception as e:  # the kind and text of the failure are what is compared
        return (type(e).__name__, str(e), snapshot(g))
    return ("ok", snapshot(g))


@pytest.mark.parametrize("rows, options", [
    # a list that holds a non-map: left to the clauses, whatever `r.k` of an integer gives
    ([{"k": 1}, 5], {}),
    ([{"k": 1}, None, {"k": 2}], {}),
    # a list of maps past the work budget fails before anything is written
    ([{"k": i} for i in range(20)], {"max_work_units": 10}),
])
def test_lists_the_statement_path_refuses_end_as_the_clauses_end(rows, options):
    g, reference = tovlex.KnowledgeGraph(), tovlex.KnowledgeGraph()
    for each in (g, reference):
        each.cypher("CREATE (:T {k: 100})")
    got = outcome(g, "UNWIND $rows AS r CREATE (:T {k: r.k})", rows, **options)
    # The same statement with a WITH between the clauses always runs clause by clause.
    expected = outcome(reference, "UNWIND $rows AS r WITH r CREATE (:T {k: r.k})", rows, **options)
    assert got == expected
    if options:
        assert got[0] != "ok" and "max_work_units" in got[1]
        assert len(got[2]) == 1


def test_a_duplicate_primary_key_fails_whole_and_the_log_replays_the_rest(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path, durable="full")
    g.cypher("CALL db.cdc.enable()")
    rows = [{"id": i, "name": f"n{i}", "x": i * 0.5} for i in range(50)]
    with pytest.raises(Exception, match="duplicate id in a durable graph"):
        g.cypher("UNWIND $rows AS r CREATE (:N {id: r.id, name: r.name, x: r.x})",
                 params={"rows": rows + [{"id": 3, "name": "again", "x": 0.0}]})
    assert g.cypher("MATCH (n:N) RETURN count(n) AS c").to_list() == [{"c": 0}]
    stats = g.cypher("UNWIND $rows AS r CREATE (:N {id: r.id, name: r.name, x: r.x})",
                     params={"rows": rows}).stats
    assert stats["nodes_created"] == 50
    changes = g.cypher("CALL db.cdc.query()").to_list()
    assert [(c["nodeId"], c["state"]["after"]["title"]) for c in changes] == [
        (i, f"n{i}") for i in range(50)]
    before = snapshot(g)
    del g
    reopened = tovlex.open(path)
    assert snapshot(reopened) == before
    assert reopened.cypher("MATCH (n:N {id: 7}) RETURN n.title AS t").to_list() == [{"t": "n7"}]


def _nodes_in_order(g):
    # Internal node order decides the order of a plain scan: compared as it comes.
    return g.cypher("MATCH (n) RETURN id(n) AS node, labels(n) AS l, properties(n) AS p, "
                    "n.title AS t, n.id AS i").to_list()


@pytest.mark.parametrize("create, rows", [
    # more rows than are written in one batch, an index and a text index kept up
    ("CREATE (:T {id: r.id, name: r.name, v: r.v})",
     [{"id": i, "name": f"n{i}", "v": i % 7 if i % 5 else None} for i in range(9000)]),
    # automatic ids and made-up titles read the node count between queued nodes
    ("CREATE (:T {v: r.v})", [{"v": i} if i % 3 else {} for i in range(30)]),
    ("CREATE (:T {id: r.id, v: r.v})",
     [{"id": i, "v": i} if i % 4 else {"v": i} for i in range(30)]),
    # values that may name graph elements
    ("CREATE (:T {v: r.v, w: r.w})", [{"v": [i, "x"], "w": {"a": i}} for i in range(20)]),
    # rows of scalars queued as the list holds them, between which lists come, and
    # the title from `title` when there is no `name`
    ("CREATE (:T {title: r.t, id: r.id, v: r.v})",
     [{"id": i, "v": [i] if i % 7 == 3 else ([f"s{i}"] if i % 11 == 5 else i), "t": f"t{i}"}
      for i in range(3000)]),
    # a column that changes its kind part-way through a batch
    ("CREATE (:T {id: r.id, v: r.v})",
     [{"id": i, "v": [i, f"s{i}", i * 0.5, True, None][i % 5] if i > 10 else i}
      for i in range(40)]),
    # the same in a batch long enough to fill its columns side by side, beside a column of
    # nulls and one that keeps its kind
    ("CREATE (:T {id: r.id, v: r.v, w: r.w, name: r.name})",
     [{"id": i, "v": i if i < 3000 else f"s{i}", "w": None, "name": f"n{i}"}
      for i in range(4500)]),
])
def test_batches_give_the_nodes_indexes_and_file_of_one_create_per_row(tmp_path, create, rows):
    # The statement as it is, the same statement run clause by clause (a WITH between them),
    # and one CREATE per row.
    def build(way, cdc):
        g = tovlex.KnowledgeGraph()
        if cdc:
            g.cypher("CALL db.cdc.enable()")
        g.cypher("CREATE (:T {id: 100000, name: 'first', v: 0, w: 0})")
        g.cypher("CREATE INDEX FOR (n:T) ON (n.v)")
        g.build_text_index("T", "name")
        if way == "single":
            names = {name for row in rows for name in row}
            statement = create.replace("r.", "$")
            for row in rows:
                g.cypher(statement, params={name: row.get(name) for name in names})
        else:
            head = "UNWIND $rows AS r " + ("WITH r " if way == "clauses" else "")
            stats = g.cypher(head + create, params={"rows": rows}).stats
            assert stats["nodes_created"] == len(rows)
        return g

    graphs = [build(way, True) for way in ("statement", "clauses", "single")]
    nodes = [_nodes_in_order(g) for g in graphs]
    assert nodes[0] == nodes[1] == nodes[2]
    for g in graphs:
        assert g.cypher("MATCH (n:T) WHERE n.v = 3 RETURN count(n) AS c").to_list() == [
            {"c": sum(1 for r in rows if r.get("v") == 3)}]
    changes = [[(c["operation"], c["nodeId"], c["state"]["after"]["properties"])
                for c in g.cypher("CALL db.cdc.query()").to_list()] for g in graphs]
    assert changes[0] == changes[1] == changes[2]
    # Saved without the change feed (each feed has an epoch of its own in the file); the
    # single statements leave other counters in it than one statement does.
    files = []
    for way in ("statement", "clauses"):
        path = tmp_path / f"{way}.tvx"
        build(way, False).save(str(path))
        files.append(path.read_bytes())
    assert files[0] == files[1]


@pytest.mark.parametrize("setup, bad_row, error", [
    ("CREATE CONSTRAINT FOR (n:T) REQUIRE n.v IS NOT NULL", {"id": 1, "v": None},
     tovlex.ConstraintViolationError),
    ("CREATE CONSTRAINT FOR (n:T) REQUIRE n.v IS :: INTEGER", {"id": 1, "v": "text"},
     tovlex.ConstraintViolationError),
])
def test_a_late_failure_writes_none_of_the_queued_nodes(setup, bad_row, error):
    g = tovlex.KnowledgeGraph()
    g.cypher(setup)
    g.cypher("CREATE (:T {id: 0, v: 0})")
    rows = [{"id": i, "v": i} for i in range(2, 5000)]
    with pytest.raises(error) as failure:
        g.cypher("UNWIND $rows AS r CREATE (:T {id: r.id, v: r.v})",
                 params={"rows": rows + [bad_row]})
    single = tovlex.KnowledgeGraph()
    single.cypher(setup)
    with pytest.raises(error) as expected:
        single.cypher("CREATE (:T {id: $id, v: $v})", params=bad_row)
    assert str(failure.value) == str(expected.value)
    assert g.cypher("MATCH (n:T) RETURN n.id AS i").to_list() == [{"i": 0}]
    g.cypher("UNWIND $rows AS r CREATE (:T {id: r.id, v: r.v})", params={"rows": rows})
    assert g.cypher("MATCH (n:T) RETURN count(n) AS c").to_list() == [{"c": len(rows) + 1}]


@pytest.mark.parametrize("storage", ["file", "disk"])
def test_batches_onto_stored_nodes_give_what_the_clauses_give(tmp_path, storage):
    # The type's store comes from a file (mapped) or lives on disk before the statement adds to it.
    base = "UNWIND range(0, 99) AS i CREATE (:T {id: i, name: 'n' + toString(i), v: i % 7})"
    if storage == "file":
        g = tovlex.KnowledgeGraph()
        g.cypher(base)
        g.save(str(tmp_path / "base.tvx"))
    rows = [{"id": 1000 + i, "name": f"m{i}", "v": i % 5} for i in range(5000)]
    results = []
    for k, way in enumerate(("", "WITH r ")):
        if storage == "file":
            # Each its own copy: the first one's log would replay into the second.
            copy = tmp_path / f"base{k}.tvx"
            copy.write_bytes((tmp_path / "base.tvx").read_bytes())
            g = tovlex.open(str(copy))
        else:
            g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / f"d{k}"))
            g.cypher(base)
        g.cypher("UNWIND $rows AS r " + way + "CREATE (:T {id: r.id, name: r.name, v: r.v})",
                 params={"rows": rows})
        assert g.cypher("MATCH (n:T) WHERE n.id = 1777 RETURN n.title AS t").to_list() == [
            {"t": "m777"}]
        results.append(_nodes_in_order(g))
        if storage == "file":
            g.save(str(tmp_path / f"out{k}.tvx"))
    assert results[0] == results[1]
    if storage == "file":
        assert (tmp_path / "out0.tvx").read_bytes() == (tmp_path / "out1.tvx").read_bytes()


@pytest.mark.parametrize("looked_up_before", [False, True])
def test_id_lookups_find_batched_nodes_whether_or_not_the_id_map_was_built(looked_up_before):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:T {id: i, v: i})")
    if looked_up_before:
        assert g.cypher("MATCH (n:T {id: 3}) RETURN n.v AS v").to_list() == [{"v": 3}]
    rows = [{"id": 10 + i, "v": i} for i in range(6000)]
    g.cypher("UNWIND $rows AS r CREATE (:T {id: r.id, v: r.v})", params={"rows": rows})
    for i in (3, 10, 4105, 6009):
        assert g.cypher("MATCH (n:T {id: $i}) RETURN n.v AS v", params={"i": i}).to_list() == [
            {"v": i if i < 10 else i - 10}]
    assert g.cypher("MATCH (n:T {id: 6010}) RETURN n.v AS v").to_list() == []
    # an automatic id lies above every id the batch wrote
    g.cypher("CREATE (:T {v: -1})")
    assert g.cypher("MATCH (n:T {v: -1}) RETURN n.id AS i").to_list() == [{"i": 6010}]
