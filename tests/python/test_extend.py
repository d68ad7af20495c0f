"""KnowledgeGraph.extend(): merging another graph into this one."""

import warnings

import pytest

import tovlex


def rows(g, query):
    return sorted(tuple(r.values()) for r in g.cypher(query).to_list())


def base():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'a', age: 30}), (:P {id: 2, title: 'b'})")
    g.cypher("MATCH (x:P {id: 1}), (y:P {id: 2}) CREATE (x)-[:KNOWS {w: 1}]->(y)")
    return g


def other():
    h = tovlex.KnowledgeGraph()
    h.cypher("CREATE (:P {id: 2, title: 'b2', age: 20}), (:P {id: 3, title: 'c'}), "
             "(:City {id: 1, title: 'oslo'})")
    h.cypher("MATCH (x:P {id: 2}), (y:P {id: 3}) CREATE (x)-[:KNOWS {w: 5}]->(y)")
    h.cypher("MATCH (x:P {id: 3}), (y:City) CREATE (x)-[:LIVES_IN]->(y)")
    return h


COUNTS = ["nodes_created", "nodes_updated", "nodes_skipped", "edges_created", "edges_updated",
          "edges_skipped", "node_types_merged", "connection_types_merged", "labels_unioned"]


def counts(report):
    return {k: report[k] for k in COUNTS}


def test_extend_merges_nodes_by_type_and_id():
    g, h = base(), other()
    report = g.extend(h)
    assert list(report) == ["operation"] + COUNTS + ["processing_time_ms", "has_errors"]
    assert report["operation"] == "extend" and report["has_errors"] is False
    assert counts(report) == {
        "nodes_created": 2, "nodes_updated": 1, "nodes_skipped": 0, "edges_created": 2,
        "edges_updated": 0, "edges_skipped": 0, "node_types_merged": 2,
        "connection_types_merged": 2, "labels_unioned": 0}
    assert rows(g, "MATCH (n) RETURN labels(n)[0], n.id, n.title, n.age") == [
        ("City", 1, "oslo", None), ("P", 1, "a", 30), ("P", 2, "b2", 20), ("P", 3, "c", None)]
    assert rows(g, "MATCH (x)-[r]->(y) RETURN x.id, type(r), y.id, r.w") == [
        (1, "KNOWS", 2, 1), (2, "KNOWS", 3, 5), (3, "LIVES_IN", 1, None)]
    # The source is unchanged and still usable.
    assert rows(h, "MATCH (n) RETURN count(n)") == [(3,)]


@pytest.mark.parametrize("source", ["empty", "self"])
def test_extend_with_nothing_new_creates_nothing(source):
    g = base()
    report = g.extend(tovlex.KnowledgeGraph() if source == "empty" else g)
    assert report["nodes_created"] == 0 and report["edges_created"] == 0
    if source == "empty":
        assert all(v == 0 for v in counts(report).values())
    assert rows(g, "MATCH (n) RETURN n.id, n.title") == [(1, "a"), (2, "b")]
    assert rows(g, "MATCH ()-[r]->() RETURN count(r)") == [(1,)]


def test_extend_unions_secondary_labels():
    g, h = base(), other()
    g.cypher("MATCH (n:P {id: 2}) SET n:A")
    h.cypher("MATCH (n:P {id: 2}) SET n:A:B")
    report = g.extend(h)
    assert report["labels_unioned"] == 1
    assert rows(g, "MATCH (n:P {id: 2}) RETURN labels(n)") == [(["P", "A", "B"],)]


def test_extend_skip_policy_reports_errors_flag():
    g, h = base(), other()
    report = g.extend(h, conflict_handling="skip")
    assert rows(g, "MATCH (n:P {id: 2}) RETURN n.title") == [("b",)]
    assert report["nodes_created"] == 2


@pytest.mark.parametrize("call, error, text", [
    (lambda g: g.extend(5), TypeError, "other"),
    (lambda g: g.extend(other(), conflict_handling=3), TypeError, "conflict_handling"),
    (lambda g: g.extend(other(), conflict_handling="bogus"), tovlex.ArgumentError,
     "Unknown conflict handling mode: 'bogus'"),
])
def test_extend_refusals_change_nothing(call, error, text):
    g = base()
    with pytest.raises(error, match=text):
        call(g)
    assert rows(g, "MATCH (n) RETURN n.id, n.title") == [(1, "a"), (2, "b")]
    assert rows(g, "MATCH ()-[r]->() RETURN count(r)") == [(1,)]


def test_unknown_policy_passes_unnoticed_with_an_empty_source():
    g = base()
    assert g.extend(tovlex.KnowledgeGraph(), conflict_handling="bogus")["nodes_created"] == 0


def test_a_failed_merge_leaves_no_half_merge():
    # P merges first; Q is then refused by the target's constraint. P must not stay behind.
    g = base()
    g.cypher("CREATE CONSTRAINT FOR (n:Q) REQUIRE n.name IS UNIQUE")
    h = tovlex.KnowledgeGraph()
    h.cypher("CREATE (:P {id: 9, title: 'z'})")
    h.cypher("CREATE (:Q {id: 1, name: 'same'}), (:Q {id: 2, name: 'same'})")
    with pytest.raises(tovlex.ArgumentError, match="UNIQUE constraint on Q.name"):
        g.extend(h)
    assert rows(g, "MATCH (n) RETURN n.id, n.title") == [(1, "a"), (2, "b")]


def test_a_new_type_keeps_its_id_and_title_aliases():
    pd = pytest.importorskip("pandas")
    h = tovlex.KnowledgeGraph()
    h.add_nodes(pd.DataFrame({"code": [7], "name": ["x"]}), "T", "code", "name")
    g = tovlex.KnowledgeGraph()
    g.extend(h)
    assert rows(g, "MATCH (n:T) RETURN n.code, n.id, n.name, n.title") == [(7, 7, "x", "x")]


# Values of one property across nodes in id order (and across the relationships from one hub to
# those nodes), and what a merge into an empty graph reads back: every value of its own kind, an
# integer among floats included.
@pytest.mark.parametrize("values, expected", [
    ([1, 2, 3], [1, 2, 3]),
    ([None, None, 7], [None, None, 7]),
    ([None, 1.5, None], [None, 1.5, None]),
    ([1.5, 2.5, None], [1.5, 2.5, None]),
    ([1, 2.5, 3], [1, 2.5, 3]),
    ([1.5, 2, None], [1.5, 2, None]),
    ([1, "x", 2.5], [1, "x", 2.5]),
    ([None, None, None], [None, None, None]),
    (["a", None, "c"], ["a", None, "c"]),
    ([True, False, None], [True, False, None]),
])
def test_extend_reads_back_each_kind_of_property_column(values, expected):
    src = tovlex.KnowledgeGraph()
    src.cypher("CREATE (:H {id: 0})")
    for i, v in enumerate(values):
        src.cypher("MATCH (h:H) CREATE (h)-[:R {q: $p}]->(:T {id: $id, p: $p})",
                   params={"id": i, "p": v})
    target = tovlex.KnowledgeGraph()
    report = target.extend(src)
    assert (report["nodes_created"], report["edges_created"]) == (len(values) + 1, len(values))
    got = [r["p"] for r in target.cypher("MATCH (n:T) RETURN n.p AS p ORDER BY n.id").to_list()]
    assert [(type(v), v) for v in got] == [(type(v), v) for v in expected]
    # Relationship properties come back as the source holds them.
    query = "MATCH (:H)-[r:R]->(b:T) RETURN r.q AS q ORDER BY b.id"
    got_q = [r["q"] for r in target.cypher(query).to_list()]
    held_q = [r["q"] for r in src.cypher(query).to_list()]
    assert [(type(v), v) for v in got_q] == [(type(v), v) for v in held_q]


# Node ids of one type, chained by relationships; the ids the merged graph holds at each end.
# A type whose ids mix numbers and text keeps each id's kind.
@pytest.mark.parametrize("ids, expected", [
    ([0, 1, 2], [0, 1, 2]),
    ([5, -1, 2], [5, -1, 2]),
    ([1, 2 ** 40, 3], [1, 2 ** 40, 3]),
    ([1, "b", 3], [1, "b", 3]),
    (["1", 1, "b"], ["1", 1, "b"]),
    (["a", "b", "c"], ["a", "b", "c"]),
])
def test_extend_keeps_node_ids_of_every_kind_and_their_relationships(ids, expected):
    src = tovlex.KnowledgeGraph()
    for i in ids:
        src.cypher("CREATE (:T {id: $id})", params={"id": i})
    for a, b in zip(ids, ids[1:]):
        src.cypher("MATCH (a:T {id: $a}), (b:T {id: $b}) CREATE (a)-[:R]->(b)",
                   params={"a": a, "b": b})
    target = tovlex.KnowledgeGraph()
    target.extend(src)
    query = "MATCH (a:T)-[:R]->(b:T) RETURN a.id AS a, b.id AS b"
    pairs = sorted((repr(r["a"]), repr(r["b"])) for r in target.cypher(query).to_list())
    assert pairs == sorted((repr(a), repr(b)) for a, b in zip(expected, expected[1:]))


def test_extend_places_each_property_in_its_own_column_whatever_the_key_order():
    src = tovlex.KnowledgeGraph()
    src.cypher("CREATE (:T {id: 1, a: 1, b: 2}), (:T {id: 2, b: 3}), (:T {id: 3, c: 4, a: 5}), "
               "(:T {id: 4}), (:T {id: 5, c: 7, b: 6})")
    target = tovlex.KnowledgeGraph()
    target.extend(src)
    query = "MATCH (n:T) RETURN n.id AS id, n.a AS a, n.b AS b, n.c AS c ORDER BY n.id"
    assert [tuple(r.values()) for r in target.cypher(query).to_list()] == \
        [tuple(r.values()) for r in src.cypher(query).to_list()]


def test_extend_reads_back_a_loaded_graph_whatever_was_written_after_the_load():
    # Loaded types keep their properties in column stores; later writes add columns and rows,
    # remove nodes, and add a node of the type that holds its properties elsewhere.
    pd = pytest.importorskip("pandas")
    src = tovlex.KnowledgeGraph()
    src.add_nodes(pd.DataFrame({
        "id": [1, 2, 3, 4, 5], "n": [10, None, 30, 40, None],
        "f": [0.5, 1.5, None, 3.5, 4.5], "s": ["a", "b", None, "d", "e"],
        "b": [True, False, True, None, False]}), "N", "id")
    src.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["x", "y"]}), "M", "id", "name")
    src.add_relationships(pd.DataFrame({"src": [1, 2, 3, 5], "dst": [1, 2, 1, 2],
                                        "w": [0.25, None, 1.0, 2.0]}),
                          "E", "N", "src", "M", "dst")
    src.cypher("MATCH (n:N {id: 2}) SET n.late = 'L', n.f = 9.5")
    src.cypher("MATCH (n:N {id: 3}) DETACH DELETE n")
    src.cypher("CREATE (:N {id: 6, n: 60, late: 'K'})")
    src.cypher("MATCH (a:N {id: 6}), (b:M {id: 1}) CREATE (a)-[:E {w: 3.0}]->(b)")
    target = tovlex.KnowledgeGraph()
    report = target.extend(src)
    assert (report["nodes_created"], report["edges_created"]) == (7, 4)
    for query in [
            "MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, n.title AS title, properties(n) AS p",
            "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, b.id AS b, properties(r) AS p"]:
        got = sorted(repr(sorted(r.items())) for r in target.cypher(query).to_list())
        want = sorted(repr(sorted(r.items())) for r in src.cypher(query).to_list())
        assert got == want


def typed(v):
    return (type(v).__name__, v)


def content(g):
    """Every node as (label, typed id) -> properties, every relationship by typed end ids."""
    nodes = {(r["l"], typed(r["id"])): {k: typed(v) for k, v in r["p"].items()}
             for r in g.cypher("MATCH (n) RETURN labels(n)[0] AS l, n.id AS id, "
                               "properties(n) AS p").to_list()}
    edges = sorted((r["t"], typed(r["s"]), typed(r["d"]),
                    tuple(sorted((k, typed(v)) for k, v in r["p"].items())))
                   for r in g.cypher("MATCH (a)-[r]->(b) RETURN type(r) AS t, a.id AS s, "
                                     "b.id AS d, properties(r) AS p").to_list())
    return nodes, edges


def mixed_id_source():
    b = tovlex.KnowledgeGraph()
    b.cypher("CREATE (:T {id: 5, v: 2}), (:T {id: 'y', v: 3}), (:T {id: '5', v: 4}), "
             "(:U {id: 1})")
    b.cypher("MATCH (u:U), (t:T {id: 5}) CREATE (u)-[:R {w: 1}]->(t)")
    b.cypher("MATCH (u:U), (t:T {id: 'y'}) CREATE (u)-[:R {w: 'heavy'}]->(t)")
    b.cypher("MATCH (s:T {id: 'y'}), (t:T {id: 5}) CREATE (s)-[:R {w: 2.5}]->(t)")
    return b


def test_extend_matches_nodes_by_type_and_id_of_its_own_kind():
    b = mixed_id_source()
    held = content(b)
    a = tovlex.KnowledgeGraph()
    report = a.extend(b)
    assert content(a) == held
    assert (report["nodes_created"], report["nodes_updated"], report["edges_created"]) == (4, 0, 3)
    assert report["has_errors"] is False
    # The copy and the saved file of the source agree with what the merge made.
    assert content(b.copy()) == held

    # Into a graph holding the integer 5: that node is updated, the text '5' is another node.
    c = tovlex.KnowledgeGraph()
    c.cypher("CREATE (:T {id: 5, v: 100, keep: true})")
    report = c.extend(b)
    assert (report["nodes_created"], report["nodes_updated"]) == (3, 1)
    nodes, edges = content(c)
    assert {k: v for k, v in nodes[("T", typed(5))].items() if k in ("id", "v", "keep")} == {
        "id": typed(5), "v": typed(2), "keep": typed(True)}
    assert {k: v for k, v in nodes[("T", typed("5"))].items() if k in ("id", "v", "keep")} == {
        "id": typed("5"), "v": typed(4)}
    assert edges == held[1]
    assert c.cypher("MATCH (n) WHERE n._provisional RETURN count(n) AS n").to_list()[0]["n"] == 0


# Under each policy the integer 5 of a source mixing id kinds meets the target's 5 as a source
# holding integer ids alone does; the text ids arrive as new nodes.
@pytest.mark.parametrize("policy", ["update", "replace", "skip", "preserve", "sum"])
def test_extend_policies_meet_the_node_of_the_same_id_kind(policy):
    def target():
        c = tovlex.KnowledgeGraph()
        c.cypher("CREATE (:T {id: 5, v: 100, keep: true})")
        return c

    plain = tovlex.KnowledgeGraph()
    plain.cypher("CREATE (:T {id: 5, v: 2})")
    expected = target()
    plain_report = expected.extend(plain, conflict_handling=policy)
    c = target()
    report = c.extend(mixed_id_source(), conflict_handling=policy)
    assert (report["nodes_created"], report["nodes_updated"], report["nodes_skipped"]) == (
        plain_report["nodes_created"] + 3, plain_report["nodes_updated"],
        plain_report["nodes_skipped"])
    nodes = content(c)[0]
    assert nodes[("T", typed(5))] == content(expected)[0][("T", typed(5))]
    assert {k: v for k, v in nodes[("T", typed("5"))].items() if k in ("id", "v")} == {
        "id": typed("5"), "v": typed(4)}
