"""A misspelled node type, relationship property or sort key is named back with a suggestion
where it is read, as Cypher's MATCH names an unknown label or property."""
import warnings

import pytest

import tovlex


@pytest.fixture(scope="module")
def graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 5) AS i CREATE (:Course {id: i, name: 'c' + toString(i)})")
    g.cypher("MATCH (a:Course), (b:Course) WHERE b.id = a.id - 1 "
             "CREATE (a)-[:REQUIRES {position: a.id}]->(b)")
    return g


def caught_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in caught]


# (entry, call with the misspelled type, what it answers): the entries that take a node type and
# answered "nothing" in silence (compare() refuses an unknown target type itself).
NODE_TYPE_ENTRIES = {
    "shortest_path(via_types)": (lambda g: g.shortest_path("Course", 5, "Course", 0,
                                                           via_types=["Cours"]), None),
    "shortest_path_ids(via_types)": (lambda g: g.shortest_path_ids("Course", 5, "Course", 0,
                                                                   via_types=["Cours"]), None),
    "shortest_path_length(via_types)": (lambda g: g.shortest_path_length(
        "Course", 5, "Course", 0, via_types=["Cours"]), None),
    "all_paths(via_types)": (lambda g: g.all_paths("Course", 5, "Course", 0,
                                                   via_types=["Cours"]), []),
    "are_connected(via_types)": (lambda g: g.are_connected("Course", 5, "Course", 0,
                                                           via_types=["Cours"]), False),
    "select()": (lambda g: g.select("Cours").ids(), []),
    "node()": (lambda g: g.node("Cours", 1), None),
    "exists()": (lambda g: g.exists("Cours", 1), False),
    "traverse(target_type)": (lambda g: g.select("Course").traverse(
        "REQUIRES", target_type="Cours").ids(), []),
}


@pytest.mark.parametrize("entry", sorted(NODE_TYPE_ENTRIES))
def test_an_unknown_node_type_is_named_with_a_suggestion(graph, entry):
    call, answer = NODE_TYPE_ENTRIES[entry]
    try:
        result, said = caught_warnings(lambda: call(graph))
    except (ValueError, tovlex.ArgumentError) as refused:
        pytest.fail(f"{entry} refused: {refused}")
    assert result == answer
    assert [w for w in said if w.startswith(f"{entry} references unknown node label 'Cours'")
            and w.endswith("Did you mean 'Course'?")], said


# (entry, call with the misspelled type, the refusal's start): the entries that refuse a type the
# graph does not hold name the close one it does.
REFUSING_ENTRIES = {
    "properties()": (lambda g: g.properties("Cours"), "Node type 'Cours' not found."),
    "sample()": (lambda g: g.sample("Cours"), "Node type 'Cours' not found."),
    "neighbors_schema()": (lambda g: g.neighbors_schema("Cours"), "Node type 'Cours' not found."),
    "set_parent_type()": (lambda g: g.copy().set_parent_type("Cours", "Course"),
                          "Node type 'Cours' not found."),
    "add_label()": (lambda g: g.copy().add_label("Cours", [1], "X"),
                    "Node type 'Cours' does not exist in the graph."),
    "set_node_embeddings()": (lambda g: g.copy().set_node_embeddings("Cours", "name", {1: [1.0]}),
                              "Node type 'Cours' does not exist in the graph."),
    "embedding_diagnostics()": (lambda g: g.embedding_diagnostics(node_type="Cours"),
                                "Node type 'Cours' does not exist in the graph."),
    "traverse()": (lambda g: g.select("Course").traverse("REQUIRE"),
                   "Connection type 'REQUIRE' does not exist in graph. Did you mean 'REQUIRES'?"),
    "shortest_path_lengths_from(target_type)": (
        lambda g: g.shortest_path_lengths_from("Course", 0, target_type="Cours"),
        "Unknown target_type 'Cours'."),
}


@pytest.mark.parametrize("entry", sorted(REFUSING_ENTRIES))
def test_a_refused_node_type_is_named_with_a_suggestion(graph, entry):
    call, start = REFUSING_ENTRIES[entry]
    with pytest.raises((ValueError, tovlex.ArgumentError)) as refused:
        call(graph)
    text = str(refused.value)
    assert start in text and ("Did you mean 'Course'?" in text or "Did you mean" in start), text


def test_a_known_node_type_is_not_warned_of(graph):
    _, said = caught_warnings(lambda: (
        graph.select("Course").ids(),
        graph.shortest_path("Course", 5, "Course", 0, via_types=["Course"]),
        graph.select("Course").traverse("REQUIRES", target_type="Course").ids()))
    assert not [w for w in said if "unknown node label" in w], said


@pytest.fixture(scope="module")
def authors():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 3) AS i CREATE (:Author {id: i, name: 'a' + toString(i)})")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Paper {id: i, score: i * 1.5, total: 0})")
    g.cypher("MATCH (a:Author), (p:Paper) WHERE p.id % 3 = a.id % 3 "
             "CREATE (a)-[:AUTHORED {position: p.id}]->(p)")
    return g


def warnings_of(call):
    """The warnings a call gives, whether it then answers or refuses (nothing to count)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call()
        except (ValueError, tovlex.ArgumentError):
            pass
    return [str(w.message) for w in caught]


REL = ("property 'postion' which no AUTHORED relationship has", "Did you mean 'position'?")
NODE = ("property 'scroe' which no Paper node has", "Did you mean 'score'?")

# (the read, the call, the warning's words). Cypher's lint and the fluent filters word a
# relationship property as they word a node property.
MISSPELLED = {
    "cypher where": (lambda g: g.cypher(
        "MATCH (:Author)-[r:AUTHORED]->(p) WHERE r.postion = 1 RETURN p.id").warnings,
        ("WHERE references " + REL[0], REL[1])),
    "cypher pattern map": (lambda g: g.cypher(
        "MATCH (:Author)-[r:AUTHORED {postion: 1}]->(p) RETURN p.id").warnings,
        ("MATCH references " + REL[0], REL[1])),
    "cypher return": (lambda g: g.cypher(
        "MATCH (:Author)-[r:AUTHORED]->() RETURN r.postion").warnings, ("RETURN projects " + REL[0], REL[1])),
    "cypher return after with": (lambda g: g.cypher(
        "MATCH (:Author)-[r:AUTHORED]->() WITH r AS e RETURN e.postion").warnings,
        ("RETURN projects " + REL[0], REL[1])),
    "cypher map projection": (lambda g: g.cypher(
        "MATCH (:Author)-[r:AUTHORED]->() RETURN r {.postion} AS m").warnings,
        ("RETURN projects " + REL[0], REL[1])),
    "cypher map value": (lambda g: g.cypher(
        "MATCH (c:Paper) RETURN {s: c.scroe} AS m").warnings, ("RETURN projects " + NODE[0], NODE[1])),
    "cypher set map": (lambda g: g.cypher(
        "MATCH (c:Paper) WHERE c.id < 0 SET c += {total: c.scroe}").warnings,
        ("SET reads " + NODE[0], NODE[1])),
    "cypher set right side": (lambda g: g.cypher(
        "MATCH (c:Paper) WHERE c.id < 0 SET c.total = c.scroe + 1").warnings, ("SET reads " + NODE[0], NODE[1])),
    "traverse where_connection": (lambda g: caught_warnings(lambda: g.select("Author").traverse(
        "AUTHORED", where_connection={"postion": 1}).ids())[1],
        ("traverse(where_connection) references " + REL[0], REL[1])),
    "traverse sort_target": (lambda g: caught_warnings(lambda: g.select("Author").traverse(
        "AUTHORED", sort_target="scroe", limit=1).ids())[1],
        ("traverse(sort_target) references " + NODE[0], NODE[1])),
    "sort": (lambda g: caught_warnings(lambda: g.select("Paper").sort("scroe").ids())[1],
             ("sort() references " + NODE[0], NODE[1])),
    "statistics": (lambda g: warnings_of(lambda: g.select("Paper").statistics("scroe")),
                   ("statistics() references " + NODE[0], NODE[1])),
    "calculate": (lambda g: warnings_of(lambda: g.select("Paper").calculate("scroe * 2")),
        ("calculate() references " + NODE[0], NODE[1])),
    "count group_by": (lambda g: warnings_of(lambda: g.select("Paper").count(group_by="scroe")),
                       ("count(group_by) references " + NODE[0], NODE[1])),
    "unique_values": (lambda g: warnings_of(lambda: g.select("Paper").unique_values("scroe")),
                      ("unique_values() references " + NODE[0], NODE[1])),
    "get_properties": (lambda g: warnings_of(lambda: g.select("Paper").get_properties(["scroe"])),
                       ("get_properties() references " + NODE[0], NODE[1])),
    "collect_children": (lambda g: warnings_of(lambda: g.select("Author").traverse(
        "AUTHORED").collect_children("scroe")), ("collect_children(property) references " + NODE[0],
                                                 NODE[1])),
    "where_connected": (lambda g: warnings_of(lambda: g.select("Author").where_connected("AUTHORD")),
                        ("where_connected() references unknown relationship type 'AUTHORD'",
                         "Did you mean 'AUTHORED'?")),
}


@pytest.mark.parametrize("read", sorted(MISSPELLED))
def test_a_misspelled_property_is_named_with_a_suggestion(authors, read):
    call, (start, hint) = MISSPELLED[read]
    said = call(authors)
    assert [w for w in said if start in w and w.endswith(hint)], said


# The same reads spelled right say nothing.
SPELLED = [
    lambda g: g.cypher("MATCH (:Author)-[r:AUTHORED]->(p) WHERE r.position = 1 RETURN p.id").warnings,
    lambda g: g.cypher("MATCH (:Author)-[r:AUTHORED {position: 1}]->(p) RETURN r.position").warnings,
    lambda g: g.cypher("MATCH ()-[r:AUTHORED]->() WHERE r.position < 0 SET r.extra = 1 "
                       "RETURN r.extra").warnings,
    lambda g: g.cypher("MATCH (c:Paper) WHERE c.id < 0 SET c.total = c.score + 1").warnings,
    lambda g: g.cypher("MATCH (c:Paper) WHERE c.id < 0 SET c += {total: c.score} "
                       "RETURN c {.score, .total, s: c.score} AS m").warnings,
    lambda g: caught_warnings(lambda: g.select("Author").traverse(
        "AUTHORED", where_connection={"position": 1}, sort_target="score").ids())[1],
    lambda g: caught_warnings(lambda: g.select("Paper").sort("score").ids())[1],
    lambda g: caught_warnings(lambda: g.select("Paper").statistics("score"))[1],
    lambda g: caught_warnings(lambda: (g.select("Paper").count(group_by="score"),
                                       g.select("Paper").unique_values("score"),
                                       g.select("Paper").get_properties(["score", "type"]),
                                       g.select("Author").traverse("AUTHORED").collect_children(
                                           "score"),
                                       g.select("Author").where_connected("AUTHORED")))[1],
]


@pytest.mark.parametrize("call", SPELLED)
def test_a_name_the_graph_holds_is_not_warned_of(authors, call):
    assert not [w for w in call(authors) if "which no" in w or "unknown" in w]


# (condition on the misspelled property, rows it keeps of the four papers): the warning's words
# hold for each shape of condition.
WHERE_SHAPES = [("p.scroe = 1", 0), ("NOT p.scroe = 1", 0), ("p.scroe IS NULL", 4),
                ("p.scroe IS NOT NULL", 0), ("coalesce(p.scroe, 0) = 0", 4)]


@pytest.mark.parametrize("condition, kept", WHERE_SHAPES)
def test_the_where_warning_says_what_an_unknown_property_does(authors, condition, kept):
    r = authors.cypher(f"MATCH (p:Paper) WHERE {condition} RETURN count(*) AS c")
    assert r.to_list() == [{"c": kept}]
    assert r.warnings == [
        "WHERE references property 'scroe' which no Paper node has — every Paper node reads it "
        "as null, so a comparison with it keeps no row (and an IS NULL test holds for every "
        "row). Did you mean 'score'?"]
