"""A MATCH of two patterns whose WHERE has a conjunct the first pattern answers and another that
may fail: the rows on which the first is false or null never pass, but they still go on so that
the failing conjunct raises where it does when the patterns are matched whole. Many such rows
bind what the later pattern and the other conjuncts read alike; they must keep the answer and
the first error of the plain plan, whichever row of a repeated binding raises."""
import pytest

from exact_rows import assert_rows_of_the_plain_roads, explain_names, graphs_on_every_storage


def build(g):
    # Persons 1-8 (k = 0 on person 7 only: 1 / k fails there; k missing on 8); companies 1-4 with
    # sectors 'a', 'z', missing, missing; cities 1-2. Each person knows the next two and works at
    # one company (only persons known by those of the companies without a sector are 7 and 8);
    # persons 1-6 live in city 1, 7 and 8 in city 2.
    g.cypher("UNWIND range(1, 8) AS i CREATE (:Person {id: i, "
             "k: CASE i WHEN 7 THEN 0 WHEN 8 THEN null ELSE i END})")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Company {id: i, "
             "sector: CASE i WHEN 1 THEN 'a' WHEN 2 THEN 'z' ELSE null END})")
    g.cypher("UNWIND range(1, 2) AS i CREATE (:City {id: i})")
    g.cypher("UNWIND range(1, 8) AS i MATCH (a:Person {id: i}), (b:Person) "
             "WHERE b.id IN [i % 8 + 1, (i + 1) % 8 + 1] CREATE (a)-[:KNOWS]->(b)")
    g.cypher("UNWIND range(1, 8) AS i MATCH (a:Person {id: i}), "
             "(c:Company {id: [2, 1, 1, 1, 1, 3, 4, 3][i - 1]}) CREATE (a)-[:WORKS_AT]->(c)")
    g.cypher("UNWIND range(1, 8) AS i MATCH (a:Person {id: i}), (t:City {id: CASE WHEN i < 7 THEN 1 ELSE 2 END}) "
             "CREATE (a)-[:LIVES_IN]->(t)")
    return g


g = graphs_on_every_storage(build)

TWO = ("MATCH (a:Person)<-[:KNOWS]-(b:Person)-[:WORKS_AT]->(c:Company), "
       "(a)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(d:Person) ")

# WHERE clauses whose first conjunct is answered after the first pattern: the rest may fail.
ANSWERED = [
    # the rows of city 2 reach person 7 only from rows where the sector is null
    "WHERE c.sector > 'm' AND 1 / d.k > 0 RETURN d.id AS x, count(DISTINCT c.id) AS y",
    "WHERE c.sector > 'm' AND 1 / d.k > 0 AND a.id < 7 RETURN d.id AS x, count(*) AS y",
    # a conjunct that cannot fail before the one that may
    "WHERE c.sector < 'm' AND d.k IS NOT NULL AND 1 / (d.k - 7) > -5 RETURN d.id AS x, b.id AS y",
    # the failing conjunct reads only the first pattern's variables and the later one's
    "WHERE c.sector = 'z' AND 10 / (a.k - 8 + d.k) >= 0 RETURN a.id AS x, d.id AS y",
    # none can fail on this graph: the rows of the plain plan
    "WHERE c.sector > 'm' AND 1 / (d.k + 1) >= 0 RETURN d.id AS x, count(*) AS y",
    "WHERE c.sector > 'm' AND d.k + a.k > 4 RETURN a.id AS x, d.id AS y, count(*) AS z",
    # the checked conjunct after one that may fail: a false value must not stop it
    "WHERE 1 / (d.k + 1) > 0 AND c.sector > 'm' RETURN d.id AS x, count(*) AS y",
    "WHERE c.sector IS NULL OR c.sector > 'm' AND 1 / d.k > 0 RETURN d.id AS x, count(*) AS y",
    # an EXISTS that may fail
    "WHERE c.sector > 'm' AND EXISTS { MATCH (d)-[:KNOWS]->(e:Person) WHERE 1 / (e.k + 1) > 0 } "
    "RETURN d.id AS x, count(*) AS y",
    "WHERE c.sector > 'm' AND EXISTS { MATCH (d)-[:KNOWS]->(e:Person) WHERE 1 / e.k > 0 } "
    "RETURN d.id AS x, count(*) AS y",
]


def outcome(g, query, **options):
    """The rows of `query` in order, or the message of the error it raises."""
    try:
        return ("rows", [tuple(r.items()) for r in g.cypher(query, **options).to_list()])
    except Exception as e:  # the message says which row failed
        return ("error", type(e).__name__, str(e))


@pytest.mark.parametrize("where", ANSWERED)
def test_rows_kept_only_for_errors_keep_the_plain_answer_and_first_error(g, where):
    query = TWO + where
    got = outcome(g, query)
    if got[0] == "error":
        assert got == outcome(g, query, disable_optimizer=True)
        assert got == outcome(g, query, streaming=False)
    else:
        assert_rows_of_the_plain_roads(g, query)


def test_a_failure_reached_only_through_a_null_check_still_raises(g):
    query = TWO + ANSWERED[0]
    assert outcome(g, query)[0] == "error"
    # false drops the row before the failing conjunct: nothing raises
    assert outcome(g, TWO + "WHERE c.sector > 'm' AND c.sector IS NOT NULL AND 1 / d.k > 0 "
                         "RETURN d.id AS x")[0] == "rows"


def test_explain_names_the_check_that_keeps_rows_only_for_errors(g):
    assert explain_names(g, TWO + ANSWERED[0], "Filter after pattern 1 of 2 (reads c): c.sector > m")
