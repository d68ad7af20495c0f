"""create_relationships / create_connections: relationships made from a selection chain, and
connection_types."""

import math
import warnings

import pytest

import tovlex


def rows(handle, query):
    return [dict(r) for r in handle.cypher(query)]


def chain_graph():
    # a1 -> b1 -> c1, a1 -> b2 -> c1 (c1 reached twice from one A), a2 -> b3 -> c2,
    # a2 -> b4 (a B without a C below it).
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, title: 'a1', x: 1, shared: 'from a1'}), "
             "(:A {id: 2, title: 'a2', x: 2, shared: 'from a2'})")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:B {id: 10 + i, title: 'b' + toString(i)})")
    g.cypher("CREATE (:C {id: 21, title: 'c1', depth: 3, shared: 'from c1'}), "
             "(:C {id: 22, title: 'c2', depth: 4})")
    for s, t in [("a1", "b1"), ("a1", "b2"), ("a2", "b3"), ("a2", "b4"),
                 ("b1", "c1"), ("b2", "c1"), ("b3", "c2")]:
        g.cypher(f"MATCH (x {{title: '{s}'}}), (y {{title: '{t}'}}) CREATE (x)-[:HAS]->(y)")
    return g


def walk(g):
    return g.select("A").traverse("HAS", direction="outgoing").traverse("HAS",
                                                                        direction="outgoing")


def made(handle, rel="LINK"):
    return sorted((r["s"], r["t"]) for r in rows(
        handle, f"MATCH (s)-[:{rel}]->(t) RETURN s.title AS s, t.title AS t"))


def quiet(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


@pytest.mark.parametrize("spelling", ["create_relationships", "create_connections"])
@pytest.mark.parametrize("kwargs, expected, created", [
    # Every C to its A ancestor; c1 is reached along two paths from a1: one relationship.
    ({}, [("a1", "c1"), ("a2", "c2")], 1 + 1),
    ({"source_type": "A"}, [("a1", "c1"), ("a2", "c2")], 2),
    ({"source_type": "B"}, [("b1", "c1"), ("b2", "c1"), ("b3", "c2")], 3),
    ({"source_type": "A", "target_type": "B"},
     [("a1", "b1"), ("a1", "b2"), ("a2", "b3"), ("a2", "b4")], 4),
])
def test_chain_connects_each_target_to_its_ancestor(spelling, kwargs, expected, created):
    g = chain_graph()
    out = quiet(lambda: getattr(walk(g), spelling)("LINK", **kwargs))
    assert made(out) == expected
    report = out.last_report()
    assert report["operation"] == "create_connections"
    assert report["connections_created"] == created


# The second staging of (a1, c1) meets the relationship the first one made.
@pytest.mark.parametrize("policy", ["update", "skip", "sum"])
def test_a_pair_reached_twice_is_one_relationship(policy):
    g = chain_graph()
    out = quiet(lambda: walk(g).create_relationships("LINK", conflict_handling=policy))
    assert rows(out, "MATCH (:A {title: 'a1'})-[e:LINK]->(:C) RETURN count(e) AS n") == [{"n": 1}]
    assert out.last_report()["connections_created"] == 2


def crossed_chain_graph():
    # The second A's branch is met first: a2 -> b1 -> c1, a1 -> b2 -> {c2, c3}, and c3 is also
    # under b3 of a1 (the pair (a1, c3) is reached twice).
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, title: 'a1'}), (:A {id: 2, title: 'a2'})")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:B {id: 10 + i, title: 'b' + toString(i)})")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:C {id: 20 + i, title: 'c' + toString(i)})")
    for s, t in [("a2", "b1"), ("a1", "b2"), ("a1", "b3"),
                 ("b1", "c1"), ("b2", "c2"), ("b2", "c3"), ("b3", "c3")]:
        g.cypher(f"MATCH (x {{title: '{s}'}}), (y {{title: '{t}'}}) CREATE (x)-[:HAS]->(y)")
    return g


# Relationships are numbered in the order their pairs are met, whether the pairs come ordered by
# source or not, and a pair reached twice stays one relationship under every policy.
@pytest.mark.parametrize("policy", ["update", "replace", "skip", "preserve", "sum"])
@pytest.mark.parametrize("make, expected", [
    (chain_graph, [(7, "a1", "c1"), (8, "a2", "c2")]),
    (crossed_chain_graph, [(7, "a2", "c1"), (8, "a1", "c2"), (9, "a1", "c3")]),
])
def test_relationships_numbered_in_the_order_met(policy, make, expected):
    out = quiet(lambda: walk(make()).create_relationships("LINK", conflict_handling=policy))
    got = rows(out, "MATCH (s)-[r:LINK]->(t) RETURN id(r) AS i, s.title AS s, t.title AS t")
    assert sorted((r["i"], r["s"], r["t"]) for r in got) == expected
    assert out.last_report()["connections_created"] == len(expected)


def test_skip_leaves_existing_relationships_untouched():
    g = chain_graph()
    g.cypher("MATCH (a {title: 'a1'}), (c {title: 'c1'}) CREATE (a)-[:LINK {w: 7}]->(c)")
    out = quiet(lambda: walk(g).create_relationships(
        "LINK", conflict_handling="skip", properties={"A": ["x"]}))
    assert rows(out, "MATCH (s)-[e:LINK]->(t) RETURN s.title AS s, e.w AS w, e.x AS x "
                     "ORDER BY s") == [{"s": "a1", "w": 7, "x": None}, {"s": "a2", "w": None, "x": 2}]
    assert out.last_report()["connections_created"] == 1
    # update merges the copied property into the stored relationship
    out = quiet(lambda: walk(g).create_relationships("LINK", properties={"A": ["x"]}))
    assert rows(out, "MATCH (s {title: 'a1'})-[e:LINK]->() RETURN e.w AS w, e.x AS x") == [
        {"w": 7, "x": 1}]


@pytest.mark.parametrize("properties, expected", [
    ({"A": ["x"]}, {"x": 1}),
    ({"A": ["x", "missing"]}, {"x": 1}),
    # the target's value wins for a name both endpoints carry; an empty list copies the stored
    # properties, not the built-in id and title
    ({"A": [], "C": ["shared"]}, {"x": 1, "shared": "from c1"}),
    ({"C": []}, {"depth": 3, "shared": "from c1"}),
    ({"C": ["title"]}, {"title": "c1"}),
    ({}, {}),
])
def test_endpoint_properties_copied(properties, expected):
    g = chain_graph()
    out = quiet(lambda: walk(g).create_relationships("LINK", properties=properties))
    rel = rows(out, "MATCH ({title: 'a1'})-[e:LINK]->({title: 'c1'}) RETURN properties(e) AS p")
    assert len(rel) == 1
    assert {k: v for k, v in rel[0]["p"].items() if k != "type"} == expected


def test_shared_graph_warns_and_leaves_the_original_alone():
    g = chain_graph()
    with pytest.warns(UserWarning, match=r"create_relationships\('LINK'\) was called on a chained "
                                         r"graph view") as caught:
        out = walk(g).create_connections("LINK")
    assert "The original graph variable will NOT see these edges." in str(caught[0].message)
    assert made(g) == []
    assert made(out) == [("a1", "c1"), ("a2", "c2")]


def test_sole_holder_writes_in_place_without_warning():
    h = walk(chain_graph())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = h.create_relationships("LINK")
    assert made(h) == made(out) == [("a1", "c1"), ("a2", "c2")]


def test_warning_as_error_writes_nothing():
    g = chain_graph()
    h = walk(g)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning):
            h.create_relationships("LINK")
    assert made(g) == made(h) == []
    assert g.connection_types() == g.relationship_types()
    assert "LINK" not in [t["type"] for t in h.connection_types()]


def person_company_person():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'p'})-[:AT]->(:Company {id: 2, title: 'co'})"
             "<-[:AT]-(:Person {id: 3, title: 'q'})")
    return g.select("Person").where({"title": "p"}).traverse("AT").traverse("AT")


@pytest.mark.parametrize("make, kwargs, error, message", [
    (tovlex.KnowledgeGraph, {}, "ArgumentError",
     "Invalid argument: source level (0) must be before target level (0)"),
    (tovlex.KnowledgeGraph, {"source_type": "X"}, "ArgumentError",
     "Invalid argument: source_type 'X' not found in traversal chain. Available: []"),
    (lambda: walk(chain_graph()), {"source_type": "X"}, "ArgumentError",
     "Invalid argument: source_type 'X' not found in traversal chain. "
     "Available: [\"A\", \"B\", \"C\"]"),
    (lambda: walk(chain_graph()), {"target_type": "Y"}, "ArgumentError",
     "Invalid argument: target_type 'Y' not found in traversal chain. "
     "Available: [\"A\", \"B\", \"C\"]"),
    (lambda: walk(chain_graph()), {"source_type": "C", "target_type": "A"}, "ArgumentError",
     "Invalid argument: source level (2) must be before target level (0)"),
    # a type met on several levels names its lowest
    (person_company_person, {"target_type": "Person"}, "ArgumentError",
     "Invalid argument: source level (0) must be before target level (0)"),
    (lambda: walk(chain_graph()), {"conflict_handling": "Update"}, "ArgumentError",
     "Invalid argument: Unknown conflict handling mode: 'Update'. Valid: 'update' (default), "
     "'replace', 'skip', 'preserve', 'sum'"),
    (lambda: walk(chain_graph()), {"conflict_handling": "merge"}, "ArgumentError",
     "Invalid argument: Unknown conflict handling mode: 'merge'. Valid: 'update' (default), "
     "'replace', 'skip', 'preserve', 'sum'"),
    (lambda: walk(chain_graph()), {"properties": {"A": "x"}}, "TypeError", None),
    (lambda: walk(chain_graph()), {"properties": ["A"]}, "TypeError", "properties"),
    (lambda: walk(chain_graph()), {"properties": {1: ["x"]}}, "TypeError", None),
    (lambda: walk(chain_graph()), {"keep_selection": "yes"}, "TypeError", "keep_selection"),
    (lambda: walk(chain_graph()), {"source_type": 3}, "TypeError", "source_type"),
])
def test_refusals_write_nothing(make, kwargs, error, message):
    h = make()
    with pytest.raises(Exception) as caught:
        quiet(lambda: h.create_relationships("LINK", **kwargs))
    assert type(caught.value).__name__ == error
    if message is not None:
        texts = [str(caught.value), *getattr(caught.value, "__notes__", [])]
        assert any(message in t for t in texts)
    assert made(h) == []


def test_connection_type_required():
    with pytest.raises(TypeError):
        tovlex.KnowledgeGraph().create_relationships()
    with pytest.raises(TypeError):
        tovlex.KnowledgeGraph().create_relationships(5)


def test_empty_chain_when_target_level_is_empty():
    g = chain_graph()
    h = g.select("A").traverse("HAS", where={"title": "none"})
    out = quiet(lambda: h.create_relationships("LINK"))
    assert made(out) == []
    assert out.last_report()["connections_created"] == 0


def test_keep_selection_reuses_the_chain():
    g = chain_graph()
    out = quiet(lambda: walk(g).create_relationships("LINK", keep_selection=True))
    again = out.create_relationships("OTHER", source_type="B")
    assert made(again, "OTHER") == [("b1", "c1"), ("b2", "c1"), ("b3", "c2")]
    fresh = quiet(lambda: out.create_relationships("THIRD"))
    with pytest.raises(Exception, match=r"source level \(0\) must be before target level \(0\)"):
        quiet(lambda: fresh.create_relationships("FOURTH"))


def test_every_endpoint_type_pair_is_registered():
    # The target level holds nodes of two types: both pairs are recorded for the type.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, title: 'a'})-[:HAS]->(:B {id: 2, title: 'b'}), "
             "(:A {id: 3, title: 'a3'})-[:HAS]->(:D {id: 4, title: 'd'})")
    out = quiet(lambda: g.select("A").traverse("HAS").create_relationships("LINK"))
    link = [t for t in out.connection_types() if t["type"] == "LINK"]
    assert link == [{"type": "LINK", "count": 2, "source_types": ["A"],
                     "target_types": ["B", "D"]}]
    assert out.connection_types() == out.relationship_types()


def test_report_history_keeps_the_ten_newest():
    h = walk(chain_graph())
    for i in range(11):
        h = quiet(lambda: h.create_relationships(f"R{i}", keep_selection=True))
    history = h.report_history()
    assert len(history) == 10
    assert all(r["operation"] == "create_connections" for r in history)


def test_connections_is_relationships():
    h = walk(chain_graph())
    assert h.connections() == h.relationships()
    assert h.connections(parent_info=True) == h.relationships(parent_info=True)


@pytest.mark.parametrize("declare, kwargs, refused", [
    # NOT NULL on a property the new relationships do not bring
    ("REQUIRE r.depth IS NOT NULL", {}, True),
    # ... and brought, copied from the C end
    ("REQUIRE r.depth IS NOT NULL", {"properties": {"C": ["depth"]}}, False),
    # a copied value of the wrong declared type
    ("REQUIRE r.depth IS :: STRING", {"properties": {"C": ["depth"]}}, True),
])
def test_declared_relationship_constraints_hold_before_anything_is_written(declare, kwargs,
                                                                          refused):
    g = chain_graph()
    g.cypher(f"CREATE CONSTRAINT FOR ()-[r:LINK]-() {declare}")
    if refused:
        with pytest.raises(tovlex.ConstraintViolationError):
            quiet(lambda: walk(g).create_relationships("LINK", **kwargs))
        assert made(g) == []
    else:
        out = quiet(lambda: walk(g).create_relationships("LINK", **kwargs))
        assert made(out) == [("a1", "c1"), ("a2", "c2")]
