"""An algorithm method given a relationship type or a weight property the graph does not hold
says so, with the warning the CALL procedures give; a damping factor outside [0, 1] is refused.
Well-spelled arguments stay silent."""

import math
import warnings

import pytest

import tovlex

from exact_rows import graph_on


def build(g):
    """A chain of 12 courses joined by REQUIRES (weight w, a text t), and one TEACHES."""
    g.cypher("UNWIND range(1, 12) AS i CREATE (:Course {id: i})")
    g.cypher("MATCH (a:Course), (b:Course) WHERE b.id = a.id + 1 "
             "CREATE (a)-[:REQUIRES {w: 1.0 * a.id, t: 'heavy'}]->(b)")
    g.cypher("CREATE (:Teacher {id: 1})")
    g.cypher("MATCH (t:Teacher), (c:Course {id: 1}) CREATE (t)-[:TEACHES]->(c)")
    return g


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def g(request, tmp_path_factory):
    return graph_on(request.param, tmp_path_factory, build)


def warned(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        answer = call()
    return answer, [str(w.message) for w in caught]


# Each method over a misspelled type, as the user calls it.
TYPED = {
    "shortest_path": lambda g, t: g.shortest_path("Course", 1, "Course", 12, connection_types=t),
    "shortest_path_length": lambda g, t: g.shortest_path_length("Course", 1, "Course", 12,
                                                                connection_types=t),
    "shortest_path_ids": lambda g, t: g.shortest_path_ids("Course", 1, "Course", 12,
                                                          connection_types=t),
    "all_paths": lambda g, t: g.all_paths("Course", 1, "Course", 3, connection_types=t),
    "are_connected": lambda g, t: g.are_connected("Course", 1, "Course", 12, connection_types=t),
    "shortest_path_lengths_from": lambda g, t: g.shortest_path_lengths_from(
        "Course", 1, max_hops=3, connection_types=t),
    "shortest_path_lengths_batch": lambda g, t: g.shortest_path_lengths_batch(
        "Course", [(1, 12)], connection_types=t),
    "pagerank": lambda g, t: g.pagerank(connection_types=t),
    "degree_centrality": lambda g, t: g.degree_centrality(connection_types=t),
    "closeness_centrality": lambda g, t: g.closeness_centrality(connection_types=t),
    "betweenness_centrality": lambda g, t: g.betweenness_centrality(connection_types=t),
    "label_propagation": lambda g, t: g.label_propagation(connection_types=t),
    "louvain_communities": lambda g, t: g.louvain_communities(connection_types=t),
}


@pytest.mark.parametrize("method", list(TYPED))
def test_a_misspelled_relationship_type_is_warned(g, method):
    _, said = warned(lambda: TYPED[method](g, ["REQUIRE"]))
    assert said == [f"{method}() references unknown relationship type 'REQUIRE' — the graph has "
                    "no such edge type, so the scoped subgraph has no edges of it. Did you mean "
                    "'REQUIRES'?"], said
    # The right name, and a list naming a type the graph holds beside it, stay silent.
    _, said = warned(lambda: TYPED[method](g, ["REQUIRES"]))
    assert said == []


def test_the_method_and_the_procedure_warn_alike(g):
    _, said = warned(lambda: g.pagerank(connection_types=["REQUIRE"]))
    call = g.cypher("CALL pagerank({connection_types: ['REQUIRE']}) YIELD node RETURN count(*) AS c")
    assert call.warnings == ["CALL " + said[0]]
    _, said = warned(lambda: g.louvain_communities(weight_property="nope"))
    call = g.cypher("CALL louvain({weight_property: 'nope'}) YIELD node RETURN count(*) AS c")
    assert call.warnings == ["CALL louvain()" + said[0][len("louvain_communities()"):]]


@pytest.mark.parametrize("prop, warns", [("nope", True), ("t", True), ("w", False)],
                         ids=["absent", "text", "number"])
def test_a_weight_property_no_relationship_holds_a_number_in_is_warned(g, prop, warns):
    _, said = warned(lambda: g.louvain_communities(weight_property=prop))
    if not warns:
        assert said == []
        return
    assert len(said) == 1, said
    assert said[0].startswith(f"louvain_communities() weight_property '{prop}': no relationship "
                              "holds a number in it, so every relationship weighs 1.0"), said


@pytest.mark.parametrize("damping", [1.5, -0.1, float("nan"), float("inf")])
def test_a_damping_factor_outside_zero_to_one_is_refused(g, damping):
    with pytest.raises(ValueError, match="damping_factor must be a number from 0 to 1"):
        g.pagerank(damping_factor=damping)
    if math.isfinite(damping):  # the procedure's config is a literal
        with pytest.raises(tovlex.KgError, match="damping_factor must be a number from 0 to 1"):
            g.cypher(f"CALL pagerank({{damping_factor: {damping}}}) YIELD node RETURN count(*) AS c")


@pytest.mark.parametrize("damping", [0.0, 0.85, 1.0])
def test_the_damping_factors_at_the_ends_are_taken(g, damping):
    scores = [r["score"] for r in g.pagerank(damping_factor=damping).to_list()]
    assert len(scores) == 13 and all(math.isfinite(s) for s in scores)
