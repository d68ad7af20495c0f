"""A statement asked again with other parameter values answers for the values it is given.

Plans built for a call with parameters are reused by later calls with the same parameter names
and kinds when planning used none of the values. Each statement below runs over a sequence of
values (repeats included, so that later calls meet a stored plan) and every answer is compared
with the plain plan's, which is planned afresh on every call. Some statements are planned from
their values (a WHERE moved into the pattern as a bound, an id resolved to its node, a label from
a parameter) and must never be answered with the plan of another value.
"""

import pandas as pd
import pytest

import tovlex


@pytest.fixture(scope="module")
def g():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(30), "name": [f"p{i % 9}" for i in range(30)],
                              "age": [10 + (i * 7) % 60 for i in range(30)],
                              "score": [(i % 8) / 4 for i in range(30)]}), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": range(100, 104), "name": ["a", "b", "c", "d"]}), "City", "id")
    g.add_relationships(pd.DataFrame({"src": range(30), "dst": [(i * 5) % 30 for i in range(30)]}),
                        "KNOWS", "Person", "src", "Person", "dst")
    g.add_relationships(pd.DataFrame({"src": range(30), "dst": [100 + i % 4 for i in range(30)]}),
                        "LIVES_IN", "Person", "src", "City", "dst")
    return g


def rows(result):
    return [repr(list(r.items())) for r in result.to_list()]


CASES = [
    ("MATCH (p:Person {id: $id}) RETURN p.name AS n, p.age AS a",
     [{"id": 1}, {"id": 2}, {"id": 999}, {"id": 1}, {"id": 2.0}, {"id": "1"}, {"id": None}]),
    ("MATCH (p:Person) WHERE p.age > $a RETURN count(*) AS c",
     [{"a": 10}, {"a": 40}, {"a": 90}, {"a": 40}, {"a": -5}, {"a": 40.5}]),
    ("MATCH (p:Person) WHERE p.age > $a AND p.score < $s RETURN count(*) AS c, sum(p.age) AS t",
     [{"a": 20, "s": 1.0}, {"a": 50, "s": 0.5}, {"a": 20, "s": 1.0}, {"a": 0, "s": 2}]),
    ("MATCH (a)-[:KNOWS]->({id: $id}) RETURN count(a) AS c",
     [{"id": 0}, {"id": 5}, {"id": 7}, {"id": 0}, {"id": 999}]),
    ("MATCH (p:Person) WHERE p.name = $n RETURN p.id AS id ORDER BY id",
     [{"n": "p1"}, {"n": "p2"}, {"n": "zz"}, {"n": "p1"}]),
    ("MATCH (p:Person) RETURN p.id AS id ORDER BY id LIMIT $k", [{"k": 1}, {"k": 3}, {"k": 1}]),
    ("MATCH (p:Person) RETURN p.id AS id ORDER BY id SKIP $s LIMIT 2", [{"s": 0}, {"s": 4}]),
    ("MATCH (p:Person) WHERE p.id IN [$x, $y] RETURN p.id AS id ORDER BY id",
     [{"x": 1, "y": 2}, {"x": 3, "y": 29}, {"x": 1, "y": 2}]),
    ("MATCH (n:$t) RETURN count(n) AS c", [{"t": "Person"}, {"t": "City"}, {"t": "Person"}]),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City {id: $c}) RETURN p.id AS id ORDER BY id",
     [{"c": 100}, {"c": 101}, {"c": 100}]),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.age >= $lo RETURN c.id AS id, "
     "avg(p.age) AS a ORDER BY id", [{"lo": 30}, {"lo": 60}, {"lo": 30}]),
    ("RETURN $x + 1 AS v, $x AS x", [{"x": 1}, {"x": 2}, {"x": 1.5}, {"x": "a"}, {"x": True},
                                     {"x": None}]),
    ("MATCH (p:Person) WHERE p.score >= $s RETURN max(p.age) AS m", [{"s": 1}, {"s": 0.25}]),
]


@pytest.mark.parametrize("query, values", CASES)
def test_each_call_answers_for_its_own_values(g, query, values):
    for params in values:
        plain = rows(g.cypher(query, params=params, disable_optimizer=True))
        assert rows(g.cypher(query, params=params)) == plain, params
        assert rows(g.cypher(query, params=params)) == plain, params


def test_missing_and_extra_parameters_are_checked_on_every_call(g):
    query = "MATCH (p:Person {id: $id}) RETURN p.name AS n"
    assert g.cypher(query, params={"id": 3}).to_list() == [{"n": "p3"}]
    with pytest.raises(tovlex.CypherExecutionError, match=r"Missing parameter: \$id"):
        g.cypher(query, params={"other": 3})
    assert g.cypher(query, params={"id": 4, "other": 1}).to_list() == [{"n": "p4"}]


def test_a_change_of_the_graph_is_seen_by_the_next_call():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, v: 10}), (:P {id: 2, v: 20})")
    query = "MATCH (p:P {id: $id}) RETURN p.v AS v"
    assert g.cypher(query, params={"id": 1}).to_list() == [{"v": 10}]
    g.cypher("MATCH (p:P {id: 1}) SET p.v = 11")
    g.cypher("CREATE (:P {id: 3, v: 30})")
    assert g.cypher(query, params={"id": 1}).to_list() == [{"v": 11}]
    assert g.cypher(query, params={"id": 3}).to_list() == [{"v": 30}]


def test_threads_asking_one_statement_with_values_of_other_kinds_get_their_own_answers(g):
    # The threads share the cached statement and plans while each passes ids of its own kind
    # (an integer, a float, a text, an id no node has); an answer bound to another thread's
    # values would differ from the one planned afresh.
    from concurrent.futures import ThreadPoolExecutor

    query = "MATCH (p:Person {id: $id}) RETURN p.name AS n, p.age AS a"
    kinds = [int, float, str, lambda i: i + 1000]
    expected = [[rows(g.cypher(query, params={"id": kind(i)}, disable_optimizer=True))
                 for i in range(30)] for kind in kinds]
    assert expected[0][3] != [] and expected[3][3] == []

    def ask(k):
        return [(i, got) for _ in range(40) for i in range(30)
                if (got := rows(g.cypher(query, params={"id": kinds[k](i)}))) != expected[k][i]]

    with ThreadPoolExecutor(len(kinds)) as pool:
        assert list(pool.map(ask, range(len(kinds)))) == [[]] * len(kinds)


def test_threads_alternating_near_identical_statements_get_each_ones_answer(g):
    # Texts that differ in one character (a column name, a compared value), a prefix of another,
    # and one too long for the remembered hash of the last text, asked in turn by several threads
    # at once, each in its own order: every answer is the one its own text gives.
    from concurrent.futures import ThreadPoolExecutor

    long_name = "x" * 5000
    texts = [
        "MATCH (p:Person {id: $id}) RETURN p.age AS a",
        "MATCH (p:Person {id: $id}) RETURN p.age AS b",
        "MATCH (p:Person {id: $id}) RETURN p.name AS a",
        "MATCH (p:Person {id: $id}) RETURN p.age AS a, p.name AS n",
        f"MATCH (p:Person {{id: $id}}) WHERE p.name <> '{long_name}' RETURN p.age AS a",
        f"MATCH (p:Person {{id: $id}}) WHERE p.name = '{long_name}' RETURN p.age AS a",
    ]
    expected = {(t, i): rows(g.cypher(t, params={"id": i}, disable_optimizer=True))
                for t in texts for i in range(0, 30, 7)}
    assert len({repr(v) for v in expected.values()}) > len(texts)

    def ask(shift):
        order = texts[shift:] + texts[:shift]
        return [(t[-40:], i) for _ in range(30) for t in order for i in range(0, 30, 7)
                if rows(g.cypher(t, params={"id": i})) != expected[(t, i)]]

    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(ask, range(4))) == [[]] * 4
