"""One chain of three hops, aggregated in every form a RETURN may take, answers as the plain plan.

The chain walks persons to a city, to the others living there and on to every city those live
in: counts alone, several of them, counts inside expressions, min/max/sum/avg of each
variable's properties, with and without grouping keys, under conditions on each variable and
with a COUNT subquery in them. A condition or an aggregate that fails on some row fails as the
plain plan does (or not at all where the plain plan never meets that row). Each query runs on
memory, mapped and disk graphs, with the optimizer, without the counted-parts pass, and without
any optimizer.
"""

import pytest

from exact_rows import assert_rows_of_the_plain_roads, build_people, exact_rows, graphs_on_every_storage

PASS = "weigh_count_only_parts"


def build(g):
    build_people(g)
    # Cities get populations (city 3 none); persons 1, 2, 3 and 6 live in a second city too, so
    # that a person reached through one LIVES_IN has another one to walk on.
    g.cypher("MATCH (c:City) WHERE c.id < 3 SET c.population = 1000 * c.id, c.area = 1.5 * c.id")
    g.cypher("UNWIND [[1, 3], [2, 1], [3, 3], [6, 2]] AS e MATCH (a:Person {id: e[0]}), (c:City {id: e[1]}) "
             "CREATE (a)-[:LIVES_IN {w: e[0]}]->(c)")
    return g


g = graphs_on_every_storage(build)

CHAIN = "MATCH (n0:Person)-[r0:LIVES_IN]->(n1:City)<-[r1:LIVES_IN]-(n2:Person)-[r2:LIVES_IN]-(n3:City) "

RETURNS = [
    "count(*) AS c0",
    "count(*) * 1 AS c1",
    "count(*) + 3 AS c",
    "count(*) AS c0, (count(*) * 1) AS c1",
    "count(*) AS c0, count(n3) AS c1, count(n0.age) AS c2",
    "count(*) AS c0, min(n3.population) AS m",
    "count(*) AS c0, max(n0.age) AS m, min(n2.nick) AS k",
    "count(*) AS c0, sum(n0.age) AS s",
    "sum(n3.population) AS s, avg(n1.area) AS a",
    "avg(n2.age) AS a, count(*) * 2 - 1 AS c",
    "max(n0.age) AS m",
    "n1.id AS k, count(*) AS c0",
    "n3.id AS k, count(*) AS c, max(n0.age) AS m, sum(n2.age) AS s",
    "n0.nick AS k, count(*) + 1 AS c",
    "count(DISTINCT n3) AS d, count(*) AS c",
    "n3 AS k, count(*) AS c, sum(n0.age) AS s",
    "id(n1) AS k, min(n3.population) AS m, sum(n2.age) AS s",
    "n2.age AS k, count(*) * 2 AS c",
]

CONDITIONS = [
    "",
    "WHERE NOT (n2.age < 23) ",
    "WHERE n0.id <> n2.id ",
    "WHERE n3.population > 1000 OR n1.id = 1 ",
    "WHERE (COUNT { MATCH (n1)<-[:LIVES_IN]-(x4:Person) WHERE x4.id > 5 } < 2 XOR NOT (n2.age < 23)) ",
]


@pytest.mark.parametrize("where", CONDITIONS)
@pytest.mark.parametrize("ret", RETURNS)
def test_every_aggregate_form_gives_the_plain_rows(g, where, ret):
    query = CHAIN + where + "RETURN " + ret
    plain = exact_rows(g.cypher(query, disable_optimizer=True))
    assert plain, "the fixture must give the chain rows"
    assert exact_rows(g.cypher(query)) == plain
    assert exact_rows(g.cypher(query, disabled_passes=[PASS])) == plain
    assert_rows_of_the_plain_roads(g, query)


# Conditions and aggregate arguments that divide by zero on some rows: person 8 lives nowhere and
# city 3 has no population, so some are never met by the plain plan and some are.
FAILING = [
    "WHERE 10 / (n0.id - 8) > 0 RETURN count(*) AS c0, count(*) * 1 AS c1",
    "WHERE 10 / (n0.id - 1) > 0 RETURN count(*) AS c0",
    "WHERE 10 / (n3.id - 3) > 0 RETURN count(*) AS c0, min(n3.population) AS m",
    "WHERE 10 / (n2.id - 9) > 0 RETURN count(*) + 3 AS c",
    "WHERE 10 / (n2.id - 6) > 0 RETURN n1.id AS k, count(*) AS c0",
    "RETURN count(*) AS c0, sum(10 / (n3.id - 3)) AS s",
    "RETURN count(*) AS c0, max(10 / (n0.id - 8)) AS m",
    "RETURN count(*) AS c0, min(10 / (n2.id - 2)) AS m",
]


@pytest.mark.parametrize("tail", FAILING)
def test_a_failing_condition_or_aggregate_fails_as_the_plain_plan(g, tail):
    query = CHAIN + tail
    try:
        plain = exact_rows(g.cypher(query, disable_optimizer=True))
    except Exception as error:
        for options in ({}, {"disabled_passes": [PASS]}):
            with pytest.raises(Exception) as got:
                g.cypher(query, **options).to_list()
            assert str(got.value) == str(error)
        return
    assert exact_rows(g.cypher(query)) == plain
    assert exact_rows(g.cypher(query, disabled_passes=[PASS])) == plain
