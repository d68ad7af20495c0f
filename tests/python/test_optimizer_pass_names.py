"""cypher_pass_names(): the optimizer passes in execution order, the list that
KnowledgeGraph.cypher(disabled_passes=...) checks names against."""

import pytest

import tovlex

DOC = (
    "Names of every Cypher optimizer pass, in execution order. Useful for\n"
    "the `disabled_passes=` kwarg of `KnowledgeGraph.cypher()` and for\n"
    "bisection scripts. The list is the source of truth — names that\n"
    "aren't here will be rejected by `cypher(..., disabled_passes=[...])`."
)


def test_names_in_execution_order():
    names = tovlex.cypher_pass_names()
    assert isinstance(names, list) and all(isinstance(n, str) for n in names)
    assert len(names) == len(set(names)) == 45
    assert names[0] == "optimize_nested_queries"
    assert names[-1] == "mark_skip_target_type_check"
    assert (names[4], names[6]) == ("push_where_into_match.1", "push_where_into_match.2")


def test_each_call_returns_a_new_list():
    first = tovlex.cypher_pass_names()
    first.clear()
    assert len(tovlex.cypher_pass_names()) == 45


def test_signature_doc_and_export():
    fn = tovlex.cypher_pass_names
    assert fn.__text_signature__ == "()"
    assert fn.__doc__ == DOC
    assert "cypher_pass_names" in tovlex.__all__
    with pytest.raises(TypeError):
        fn(True)


def test_listed_names_are_exactly_the_ones_cypher_accepts():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:N {v: 1}), (:N {v: 2}), (:N {v: 3})")
    query = "MATCH (n:N) WHERE n.v = 1 OR n.v = 3 RETURN n.v AS v ORDER BY v"
    for name in tovlex.cypher_pass_names():
        assert g.cypher(query, disabled_passes=[name]).to_list() == [{"v": 1}, {"v": 3}], name

    # The refusal sends the user to the function; what it lists is what the check accepts.
    for name in ["Fold_Or_To_In", "push_where_into_match", "fold_or_to_in "]:
        with pytest.raises(ValueError) as info:
            g.cypher(query, disabled_passes=["fold_or_to_in", name])
        assert str(info.value) == (f"Unknown optimizer pass: {name}. See "
                                   "`tovlex.cypher_pass_names()` for valid names.")
        assert name not in tovlex.cypher_pass_names()
