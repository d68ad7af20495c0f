"""Relationship loads under declared NOT NULL constraints: judged on the values each
relationship holds after the load, so the conflict policy decides whether a row with a missing
cell is refused."""

import warnings

import pytest

import tovlex

pd = pytest.importorskip("pandas")


def graph():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "P", "id")
    g.add_relationships(pd.DataFrame({"s": [1], "t": [2], "w": [3]}), "R", "P", "s", "P", "t")
    g.cypher("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS NOT NULL")
    return g


def load(g, policy):
    frame = pd.DataFrame({"s": [1], "t": [2], "w": pd.Series([None], dtype="Int64")})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return g.add_relationships(frame, "R", "P", "s", "P", "t", conflict_handling=policy)


def test_update_keeps_the_stored_value():
    g = graph()
    load(g, "update")
    assert g.cypher("MATCH ()-[r:R]->() RETURN r.w AS w").to_list() == [{"w": 3}]


def test_replace_is_refused_and_writes_nothing():
    g = graph()
    with pytest.raises(tovlex.ConstraintViolationError) as err:
        load(g, "replace")
    # The text and class of the same violation in a Cypher CREATE.
    with pytest.raises(tovlex.ConstraintViolationError) as cypher_err:
        g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R]->(b)")
    assert str(err.value) == str(cypher_err.value)
    assert g.cypher("MATCH ()-[r:R]->() RETURN r.w AS w").to_list() == [{"w": 3}]


@pytest.mark.parametrize(
    "rows, refused",
    [
        # every row brings a well-typed cell: loads whatever it merges into
        ({"s": [1, 2], "t": [2, 1], "w": [5, 6]}, False),
        # a missing cell on the stored pair keeps the stored value
        ({"s": [1, 2], "t": [2, 1], "w": [None, 6]}, False),
        # a missing cell on a new pair leaves that relationship without the property
        ({"s": [1, 2], "t": [2, 1], "w": [5, None]}, True),
        # an earlier row of the same new pair gives the value a later empty cell keeps
        ({"s": [2, 2], "t": [1, 1], "w": [7, None]}, False),
        # a complete row of the wrong type
        ({"s": [1, 2], "t": [2, 1], "w": [5, "six"]}, True),
    ],
)
def test_update_on_a_known_type_judges_the_merged_values(rows, refused):
    g = graph()
    g.cypher("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS :: INTEGER")
    w = rows["w"]
    column = pd.Series(w, dtype="object") if any(isinstance(v, str) for v in w) else pd.Series(w, dtype="Int64")
    frame = pd.DataFrame({"s": rows["s"], "t": rows["t"], "w": column})
    before = g.cypher("MATCH ()-[r:R]->() RETURN count(r) AS n, sum(r.w) AS total").to_list()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if refused:
            with pytest.raises(tovlex.ConstraintViolationError):
                g.add_relationships(frame, "R", "P", "s", "P", "t", conflict_handling="update")
            after = g.cypher("MATCH ()-[r:R]->() RETURN count(r) AS n, sum(r.w) AS total").to_list()
            assert after == before
        else:
            g.add_relationships(frame, "R", "P", "s", "P", "t", conflict_handling="update")
            assert g.cypher("MATCH ()-[r:R]->() RETURN count(r) AS n").to_list() == [{"n": 2}]


@pytest.mark.parametrize("fresh_type", [False, True])
@pytest.mark.parametrize(
    "policy, cells, refused, stored",
    [
        # a later row of the new pair brings the value the first lacked
        ("update", [None, 4], False, 4),
        ("update", [4, None], False, 4),
        # under replace the relationship holds its last row's cells
        ("replace", [None, 4], False, 4),
        ("replace", [4, None], True, None),
        ("update", [None, None], True, None),
    ],
)
def test_rows_of_one_new_pair_are_judged_on_the_final_values(fresh_type, policy, cells, refused,
                                                              stored):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "P", "id")
    if not fresh_type:
        g.add_relationships(pd.DataFrame({"s": [1], "t": [2], "w": [3]}), "R", "P", "s", "P", "t")
    g.cypher("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS NOT NULL")
    frame = pd.DataFrame({"s": [2, 2], "t": [3, 3], "w": pd.Series(cells, dtype="Int64")})
    before = g.cypher("MATCH ()-[r:R]->() RETURN count(r) AS n").to_list()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if refused:
            with pytest.raises(tovlex.ConstraintViolationError):
                g.add_relationships(frame, "R", "P", "s", "P", "t", conflict_handling=policy)
            assert g.cypher("MATCH ()-[r:R]->() RETURN count(r) AS n").to_list() == before
            return
        g.add_relationships(frame, "R", "P", "s", "P", "t", conflict_handling=policy)
    rows = g.cypher("MATCH (:P {id: 2})-[r:R]->(:P {id: 3}) RETURN r.w AS w").to_list()
    assert rows == [{"w": stored}]
