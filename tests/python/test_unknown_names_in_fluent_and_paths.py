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


def test_a_known_node_type_is_not_warned_of(graph):
    _, said = caught_warnings(lambda: (
        graph.select("Course").ids(),
        graph.shortest_path("Course", 5, "Course", 0, via_types=["Course"]),
        graph.select("Course").traverse("REQUIRES", target_type="Course").ids()))
    assert not [w for w in said if "unknown node label" in w], said
