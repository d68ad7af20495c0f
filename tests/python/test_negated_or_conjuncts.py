"""A negated OR in a WHERE stands for the negations of its sides, each a conjunct that is checked
as soon as the variables it reads are bound; of the comma-separated patterns that start alike,
the shorter is matched first. The rows, their order and the first error stay those of the plain
plan, on every storage."""
import pytest

from exact_rows import (assert_rows_of_the_plain_roads, build_people, explain_names, exact_rows,
                        graphs_on_every_storage)


g = graphs_on_every_storage(build_people)

LONG_AND_SHORT = ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(d:Person), "
                  "(a:Person)-[:BOUGHT]->(p:Product) ")

ROWS = [
    # Sides that read different variables of one MATCH, nulls among them.
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:LIVES_IN]->(c:City) "
    "WHERE NOT (b.score IN [0.0] OR c.id = 2 OR a.age = 23) RETURN a.id, b.id, c.id",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE NOT (a.nick = 'beta' OR b.age > 22) "
    "RETURN a.id, b.id",
    # Nested ORs, and a negated OR beside other conjuncts.
    "MATCH (a:Person)-[:KNOWS]->(b:Person) "
    "WHERE a.id <> 3 AND NOT ((a.nick = 'alpha' OR b.nick = 'beta') OR a.id = b.id) "
    "RETURN a.id, b.id",
    # A negated AND or XOR is no conjunction: left as written.
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE NOT (a.nick = 'beta' AND b.age > 22) "
    "RETURN a.id, b.id",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE NOT (a.nick = 'beta' XOR b.age > 22) "
    "RETURN a.id, b.id",
    # Only the null side: the negation stays null and drops every row.
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE NOT (b.score IS NOT NULL) "
    "AND NOT (b.score IN [1.5] OR a.id = 99) RETURN a.id, b.id",
    # An OPTIONAL MATCH keeps its rows that miss; a WHERE after WITH; a negated OR under OR.
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person), (b)-[:LIVES_IN]->(c:City) "
    "WHERE NOT (b.age IS NULL OR c.id = 1) RETURN a.id, b.id, c.id",
    "MATCH (a:Person) WITH a, a.age AS x WHERE NOT (x IS NULL OR a.nick = 'beta') RETURN a.id, x",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id = 1 OR NOT (b.id = 2 OR b.id = 3) "
    "RETURN a.id, b.id",
    # Patterns that start at one node: the short one first, its conjuncts checked before the
    # long one multiplies its rows; repeated bindings (2 -> 3 twice, 4 -> 4) and products
    # without a category among them.
    LONG_AND_SHORT + "WHERE NOT (p.category IS NOT NULL OR d.id = b.id) RETURN a.id, b.id, d.id, p.id",
    LONG_AND_SHORT + "WHERE NOT (p.category = 'c1' OR c.id = 2) RETURN a.id, b.id, c.id, d.id, p.id",
    LONG_AND_SHORT + "RETURN a.id, count(*) AS n ORDER BY a.id",
    # Row order that shows: written order as the plain plan has it.
    "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:LIVES_IN]->(x:City) "
    "WHERE NOT (x.id = 1 OR c.nick = 'alpha') RETURN a.id, b.id, c.id, x.id",
    # An existence test among the sides.
    "MATCH (a:Person), (a)-[:LIVES_IN]->(c:City) "
    "WHERE NOT (EXISTS { MATCH (a)-[:KNOWS*1..2]->(z:Person) WHERE z.nick IS NULL } OR c.id = 2) "
    "RETURN a.id, c.id",
]


@pytest.mark.parametrize("query", ROWS)
def test_rows_are_those_of_the_plain_plan(g, query):
    assert_rows_of_the_plain_roads(g, query)


def outcome(g, query, **options):
    try:
        return ("rows", exact_rows(g.cypher(query, **options)))
    except Exception as error:  # the same error, by kind and text
        return ("error", type(error).__name__, str(error))


# A negated OR stops at its first true side; a false or null one lets it go on to the next.
ERRORS = [
    ("MATCH (a:Person) WHERE NOT (a.age > 0 OR 1 / 0 = 1) RETURN a.id", "error"),
    ("MATCH (a:Person) WHERE NOT (a.id > 0 OR 1 / 0 = 1) RETURN a.id", "rows"),
    ("MATCH (a:Person) WHERE NOT (a.id > 100 OR 1 / 0 = 1) RETURN a.id", "error"),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:LIVES_IN]->(c:City) "
     "WHERE NOT (c.id >= 1 OR b.id / 0 = 1) RETURN a.id", "rows"),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:LIVES_IN]->(c:City) "
     "WHERE NOT (c.id = 1 OR b.id / 0 = 1) RETURN a.id", "error"),
]


@pytest.mark.parametrize("query,kind", ERRORS)
def test_the_first_error_is_that_of_the_plain_plan(g, query, kind):
    got = outcome(g, query)
    assert got[0] == kind
    assert got == outcome(g, query, disable_optimizer=True)
    assert got == outcome(g, query, streaming=False)


def test_explain_names_the_split_and_the_early_check(g):
    query = LONG_AND_SHORT + "WHERE NOT (p.category IS NOT NULL OR d.id = b.id) RETURN a.id"
    assert explain_names(g, query, "split_negated_or")
    assert explain_names(g, query, "reorder_match_patterns")
    # The product's conjunct is met right after the short pattern, not after the long one.
    assert explain_names(g, query, "Filter after pattern 1 of 2 (reads p): NOT p.category IS NOT NULL")
