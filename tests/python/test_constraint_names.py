"""A constraint name stays with the declaration it was given to."""
import pytest

import tovlex


def constraints(g):
    return sorted((r["name"], r["type"]) for r in g.cypher("SHOW CONSTRAINTS").to_list())


@pytest.mark.parametrize("second", [
    "CREATE CONSTRAINT c FOR (n:P) REQUIRE n.k IS NOT NULL",
    "CREATE CONSTRAINT c FOR (n:P) REQUIRE n.k IS NODE KEY",
    "CREATE CONSTRAINT c FOR (n:P) REQUIRE n.j IS UNIQUE",
])
def test_a_taken_name_refuses_another_declaration(second):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, k: 1, j: 1})")
    g.cypher("CREATE CONSTRAINT c FOR (n:P) REQUIRE n.k IS UNIQUE")
    before = constraints(g)
    with pytest.raises(tovlex.KgError, match="a constraint named 'c' already exists on P.k"):
        g.cypher(second)
    assert constraints(g) == before
    # The name still withdraws the declaration it was given to.
    g.cypher("DROP CONSTRAINT c")
    assert constraints(g) == []
    g.cypher("CREATE (:P {id: 2, k: 1})")
