"""Aggregates whose expressions print alike stay apart: ORDER BY, HAVING and a WITH then RETURN
each read the value of the aggregate they name, never one that merely shares its text."""

import pytest

import tovlex

# Group 1 holds the flags true, true, false; group 2 holds false three times.
ROWS = "UNWIND [[1, true], [1, true], [2, false], [2, false], [2, false], [1, false]] AS p "

# (id, first aggregate, second aggregate, first's value per group, second's value per group).
# Each pair renders to one text ("sum(CASE)", "[x IN p WHERE ...]", parentheses dropped,
# 'p[1]' printed without quotes) while computing different values.
PAIRS = [
    ("case",
     "sum(CASE WHEN p[1] THEN 1 ELSE 0 END)", "sum(CASE WHEN p[1] THEN 0 ELSE 1 END)",
     {1: 2, 2: 0}, {1: 1, 2: 3}),
    ("comprehension",
     "sum(size([x IN p WHERE x = true]))", "sum(size([x IN p WHERE x = false]))",
     {1: 2, 2: 0}, {1: 1, 2: 3}),
    ("parentheses",
     "sum(p[0] - (4 - p[0]))", "sum(p[0] - 4 - p[0])",
     {1: -6, 2: 0}, {1: -12, 2: -12}),
    ("nested map with a string",
     "count(DISTINCT {m: {v: p[1]}})", "count(DISTINCT {m: {v: 'p[1]'}})",
     {1: 2, 2: 1}, {1: 1, 2: 1}),
    ("string and number literal",
     "sum(coalesce(p[2], 1))", "sum(coalesce(p[2], '1'))",
     {1: 3, 2: 3}, {1: 0, 2: 0}),
]


@pytest.fixture(scope="module")
def g():
    return tovlex.KnowledgeGraph()


def ordered(values, second):
    # ORDER BY <second> DESC, k DESC
    return sorted(values, key=lambda k: (second[k], k), reverse=True)


@pytest.mark.parametrize("name,first,second,first_values,second_values", PAIRS,
                         ids=[p[0] for p in PAIRS])
def test_order_by_names_the_aggregate_itself(g, name, first, second, first_values,
                                             second_values):
    # The ordered aggregate is unaliased; the other one, aliased, shares its text.
    r = g.cypher(f"{ROWS}RETURN p[0] AS k, {first} AS f, {second} "
                 f"ORDER BY {second} DESC, k DESC")
    assert r.columns[:2] == ["k", "f"]
    keys = ordered([1, 2], second_values)
    assert [row["k"] for row in r.to_list()] == keys
    assert [row["f"] for row in r.to_list()] == [first_values[k] for k in keys]
    assert [row[r.columns[2]] for row in r.to_list()] == [second_values[k] for k in keys]


@pytest.mark.parametrize("name,first,second,first_values,second_values", PAIRS,
                         ids=[p[0] for p in PAIRS])
def test_order_by_checks_tell_alike_aggregates_apart(g, name, first, second, first_values,
                                                    second_values):
    # Ordering by an aliased aggregate's expression asks for the alias, even when an unaliased
    # aggregate prints the same; an aggregate that is not projected at all is refused.
    with pytest.raises(tovlex.SchemaError, match="projected as 'f'"):
        g.cypher(f"{ROWS}RETURN p[0] AS k, {first} AS f, {second} ORDER BY {first}")
    with pytest.raises(tovlex.SchemaError, match="cannot compute the aggregate"):
        g.cypher(f"{ROWS}RETURN p[0] AS k, {first} ORDER BY {second}")


@pytest.mark.parametrize("name,first,second,first_values,second_values", PAIRS,
                         ids=[p[0] for p in PAIRS])
def test_having_reads_the_aggregate_it_names(g, name, first, second, first_values,
                                             second_values):
    for aggregate, values in ((second, second_values), (first, first_values)):
        # Both items aliased, the other one listed first.
        other = first if aggregate == second else second
        r = g.cypher(f"{ROWS}RETURN p[0] AS k, {other} AS o, {aggregate} AS a "
                     f"HAVING {aggregate} = {values[2]}")
        assert [row["k"] for row in r.to_list()] == [k for k in (1, 2) if values[k] == values[2]]
        assert all(row["a"] == values[2] for row in r.to_list())


@pytest.mark.parametrize("name,first,second,first_values,second_values", PAIRS,
                         ids=[p[0] for p in PAIRS])
def test_with_then_return_keeps_each_value(g, name, first, second, first_values,
                                           second_values):
    r = g.cypher(f"{ROWS}WITH p[0] AS k, {first} AS f, {second} AS s "
                 f"WHERE s >= {min(second_values.values())} "
                 f"RETURN k, f, s ORDER BY s DESC, k DESC")
    keys = ordered([1, 2], second_values)
    assert r.to_list() == [{"k": k, "f": first_values[k], "s": second_values[k]} for k in keys]
    # The hidden keys never surface as columns of a later `*`.
    r = g.cypher(f"{ROWS}WITH p[0] AS k, {first} AS f, {second} AS s RETURN * ORDER BY k")
    assert sorted(r.columns) == ["f", "k", "s"]
    assert r.to_list() == [{"k": k, "f": first_values[k], "s": second_values[k]} for k in (1, 2)]


@pytest.mark.parametrize("query,expected", [
    # A WHERE after an aggregating WITH reads the alias it names.
    (ROWS + "WITH p[0] AS k, sum(CASE WHEN p[1] THEN 1 ELSE 0 END) AS t, "
            "sum(CASE WHEN p[1] THEN 0 ELSE 1 END) AS f WHERE f > 1 RETURN k, t, f",
     [{"k": 2, "t": 0, "f": 3}]),
    # An aggregate whose text names it exactly keeps working under that text.
    (ROWS + "RETURN p[0] AS k, count(*) ORDER BY count(*) DESC, k",
     [{"k": 1, "count(*)": 3}, {"k": 2, "count(*)": 3}]),
    (ROWS + "RETURN p[0] AS k, count(*) AS c, collect(p[1]) AS fl HAVING count(*) = 3 "
            "AND size(collect(p[1])) = 3",
     [{"k": 1, "c": 3, "fl": [True, True, False]}, {"k": 2, "c": 3, "fl": [False] * 3}]),
    # Grouped by a plain variable, the aggregation may stream and take the ORDER BY ... LIMIT.
    (ROWS + "WITH p[0] AS k, p[1] AS b RETURN k, sum(CASE WHEN b THEN 1 ELSE 0 END) AS t, "
            "sum(CASE WHEN b THEN 0 ELSE 1 END) "
            "ORDER BY sum(CASE WHEN b THEN 0 ELSE 1 END) DESC LIMIT 1",
     [{"k": 2, "t": 0, "sum(CASE)": 3}]),
    # A global aggregate: one row, both values kept apart.
    (ROWS + "RETURN sum(CASE WHEN p[1] THEN 1 ELSE 0 END) AS t, "
            "sum(CASE WHEN p[1] THEN 0 ELSE 1 END) AS f HAVING sum(CASE WHEN p[1] THEN 0 "
            "ELSE 1 END) = 4",
     [{"t": 2, "f": 4}]),
])
def test_single_statements(g, query, expected):
    assert g.cypher(query).to_list() == expected
