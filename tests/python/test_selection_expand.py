"""KnowledgeGraph.expand(hops): growing the current selection by undirected hops."""

import pytest

import tovlex

native = tovlex.tovlex


def chain_graph():
    # 1 -> 2 -> 3 -> 4 (the middle link of another type), 5 -> 1, and 6 on its own.
    g = tovlex.KnowledgeGraph()
    for n in range(1, 7):
        g.cypher("CREATE (:N {id: $i, title: $t})", params={"i": n, "t": f"n{n}"})
    for s, t, rel in [(1, 2, "E"), (2, 3, "F"), (3, 4, "E"), (5, 1, "E")]:
        g.cypher(f"MATCH (a:N {{id: $s}}), (b:N {{id: $t}}) CREATE (a)-[:{rel}]->(b)",
                 params={"s": s, "t": t})
    return g


@pytest.mark.parametrize("start, args, expected", [
    # Both directions, every relationship type; the default is one hop.
    ([1], (), {1, 2, 5}),
    ([1], (0,), {1}),
    ([1], (1,), {1, 2, 5}),
    ([1], (2,), {1, 2, 3, 5}),
    ([4], (2,), {2, 3, 4}),
    # More hops than the component is wide stops at the component.
    ([1], (10,), {1, 2, 3, 4, 5}),
    ([6], (3,), {6}),
    ([4, 6], (1,), {3, 4, 6}),
])
def test_expand_reaches_the_nodes_within_hops(start, args, expected):
    g = chain_graph()
    selected = g.select("N").where({"id": {"in": start}})
    grown = selected.expand(*args)
    ids = grown.ids()
    assert len(ids) == len(set(ids))
    assert set(ids) == expected
    assert grown.len() == len(expected)
    assert set(selected.expand(hops=args[0] if args else None).ids()) == expected


def test_expand_returns_a_new_handle_with_its_plan_step_and_leaves_the_source_alone():
    g = chain_graph()
    src = g.select("N").where({"id": 1})
    before_state = native._selection_state(src)
    before_plan = native._plan_steps(src)
    grown = src.expand(2)
    assert set(grown.ids()) == {1, 2, 3, 5}
    assert src.ids() == [1]
    assert native._selection_state(src) == before_state
    assert native._plan_steps(src) == before_plan
    assert native._plan_steps(grown) == before_plan + [("EXPAND", 4)]
    assert "EXPAND" in grown.explain()
    # The graph itself is only read.
    assert g.cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 6}]
    assert g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list() == [{"c": 4}]


def test_expand_merges_the_groups_of_the_current_level_into_one():
    g = chain_graph()
    src = g.select("N")
    idx = dict(zip(src.ids(), src.indices()))
    # A level grouped under two parents, as a traversal leaves it; node 4 is under both.
    native._selection_state(src, select={idx[1]: [idx[4], idx[6]], idx[2]: [idx[4]]})
    assert sorted(src.ids()) == [4, 4, 6]
    levels = native._selection_state(src)["levels"]

    kept = src.expand(0)
    assert sorted(kept.ids()) == [4, 6]
    assert native._selection_state(kept)["levels"] == levels
    assert native._plan_steps(kept)[-1] == ("EXPAND", 2)

    grown = src.expand()
    assert sorted(grown.ids()) == [3, 4, 6]
    assert sorted(src.ids()) == [4, 4, 6]


def test_expand_of_an_empty_selection_stays_empty():
    g = chain_graph()
    empty = g.select("N").where({"id": 99}).expand(3)
    assert empty.ids() == []
    assert native._plan_steps(empty)[-1] == ("EXPAND", 0)
    # A handle that has selected nothing yet grows nothing either.
    assert g.expand().ids() == []
    assert tovlex.KnowledgeGraph().expand(2).ids() == []


@pytest.mark.parametrize("hops, error", [
    (-1, OverflowError),
    ("2", TypeError),
    (1.5, TypeError),
])
def test_expand_refuses_a_hop_count_that_is_not_a_non_negative_integer(hops, error):
    g = chain_graph()
    src = g.select("N").where({"id": 1})
    with pytest.raises(error) as info:
        src.expand(hops)
    assert "while processing 'hops'" in info.value.__notes__
    assert src.ids() == [1]
