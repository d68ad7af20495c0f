"""An error raised in the condition of an EXISTS { } or COUNT { } subquery is the statement's error,
whichever way the subquery is answered: the walk over a bound node's relationships (the bound
node written bare) or the pattern matcher (the bound node carrying its label again, a named
relationship walked backwards, a variable-length hop, a second pattern). Only a real non-match
is false, and a match that makes the condition true answers EXISTS whatever order the matches
come in. Every form runs on the optimized, the plain and the parallel plan, on memory, mapped and
disk graphs, and every way of writing the pattern must give the same answer.

The fixture: persons 1 and 2 each know a node on which the condition fails (10, v = 0) and one on
which it holds (11, v = 1), in either order; 3 knows only node 10; 4 knows no one; 6 knows only
node 13, on which the condition is false.
"""
import subprocess
import sys

import pytest

import tovlex
from exact_rows import graphs_on_every_storage
from mcp_calls import call_tools


def build(g):
    g.cypher("CREATE (a1:P {id: 1, v: 1}), (a2:P {id: 2, v: 1}), (a3:P {id: 3, v: 1}), "
             "(a4:P {id: 4, v: 1}), (a6:P {id: 6, v: 1}), "
             "(b:P {id: 10, v: 0, s: 'x', l: [1]}), (c:P:Q {id: 11, v: 1, s: 'x', l: [1]}), "
             "(d:P {id: 13, v: -1, s: 'x', l: [2]}), "
             "(a1)-[:K {w: 0}]->(b), (a1)-[:K {w: 1}]->(c), (a2)-[:K {w: 1}]->(c), "
             "(a2)-[:K {w: 0}]->(b), (a3)-[:K {w: 0}]->(b), (a6)-[:K {w: 2}]->(d)")
    return g


g = graphs_on_every_storage(build)

# Ways of writing "a knows b" for a row that binds a: the first is answered by the walk, the
# others (or some of them) by the pattern matcher.
HEADS = [
    "(a)-[:K]->(b)",
    "(a:P)-[:K]->(b)",
    "(a:P)-[:K]->(b:P)",
    "(a)-[r:K]->(b)",
    "(a:P)-[r:K]->(b)",
    "(b)<-[:K]-(a:P)",
    "(a:P)-[:K*1..1]->(b)",
    "(a:P)-[:K]->(b), (b:P)",
]

PLANS = [{}, {"disable_optimizer": True}, {"parallel": True, "streaming": False}]

# Conditions that fail on node 10 and hold on node 11, with the failure's text.
FAILING_CONDITIONS = [
    ("1 / b.v > 0", "Integer division by zero"),
    ("b.l[CASE WHEN b.v = 0 THEN 'k' ELSE 0 END] = 1", "String index requires a map"),
    ("size(range(1, 2, b.v)) > 0", "range() step must not be zero"),
    ("b.s =~ CASE WHEN b.v = 0 THEN '(' ELSE '.*' END", "Invalid regular expression '('"),
]

# Statements over person 3, whose one match fails the condition; {h} is the pattern, {c} the
# condition.
FAILING_FORMS = [
    "MATCH (a:P) WHERE a.id = 3 AND EXISTS {{ MATCH {h} WHERE {c} }} RETURN a.id AS x",
    "MATCH (a:P) WHERE a.id = 3 AND EXISTS {{ {h} WHERE {c} }} RETURN a.id AS x",
    "MATCH (a:P) WHERE a.id = 3 AND NOT EXISTS {{ MATCH {h} WHERE {c} }} RETURN a.id AS x",
    "MATCH (a:P {{id: 3}}) RETURN EXISTS {{ MATCH {h} WHERE {c} }} AS x",
    "MATCH (a:P {{id: 3}}) WITH a, EXISTS {{ MATCH {h} WHERE {c} }} AS e RETURN e AS x",
    "MATCH (a:P {{id: 3}}) RETURN CASE WHEN EXISTS {{ MATCH {h} WHERE {c} }} THEN 1 ELSE 0 END AS x",
    "MATCH (a:P)-[:K]->(z) WHERE a.id = 3 AND EXISTS {{ MATCH {h} WHERE {c} }} RETURN z.id AS x",
    "MATCH (y:P {{id: 4}}) OPTIONAL MATCH (a:P) WHERE a.id = 3 AND EXISTS {{ MATCH {h} WHERE {c} }} "
    "RETURN a.id AS x",
    "MATCH (a:P) WHERE a.id = 3 WITH a WHERE EXISTS {{ MATCH {h} WHERE {c} }} RETURN a.id AS x",
    "MATCH (a:P) WHERE a.id = 3 RETURN [y IN [1] WHERE EXISTS {{ MATCH {h} WHERE {c} }}] AS x",
    "MATCH (a:P {{id: 3}}) RETURN COUNT {{ MATCH {h} WHERE {c} }} AS x",
    "MATCH (a:P) WHERE a.id = 3 AND COUNT {{ MATCH {h} WHERE {c} }} > 0 RETURN a.id AS x",
    # Over every person: 1 and 2 find a match that holds, 3 does not.
    "MATCH (a:P) WHERE EXISTS {{ MATCH {h} WHERE {c} }} RETURN a.id AS x",
]


def outcome(g, query, plan):
    try:
        return ("rows", tuple(sorted(map(repr, g.cypher(query, **plan).to_list()))))
    except tovlex.CypherError as e:
        return ("error", str(e))


def outcomes(g, form, heads, condition=""):
    return {(head, repr(plan)): outcome(g, form.format(h=head, c=condition), plan)
            for head in heads for plan in PLANS}


@pytest.mark.parametrize("condition,message", FAILING_CONDITIONS)
@pytest.mark.parametrize("form", FAILING_FORMS)
def test_a_failing_condition_is_the_statements_error(g, form, condition, message):
    got = outcomes(g, form, HEADS, condition)
    # The same error whichever way the pattern is written and planned.
    assert len(set(got.values())) == 1, got
    kind, text = next(iter(got.values()))
    assert kind == "error" and text.startswith("Cypher execution error: " + message), got


def test_a_statement_that_writes_reports_the_error(g):
    for head in HEADS:
        for plan in PLANS[:2]:
            with pytest.raises(tovlex.CypherError, match="Integer division by zero"):
                g.cypher(f"MATCH (a:P) WHERE a.id = 3 AND EXISTS {{ MATCH {head} WHERE 1 / b.v > 0 }} "
                         "SET a.hit = true RETURN a.id", **plan).to_list()


@pytest.mark.parametrize("form,heads,expected", [
    # A match that holds answers the subquery, before or after one that fails.
    ("MATCH (a:P) WHERE a.id IN [1, 2] AND EXISTS {{ MATCH {h} WHERE 1 / b.v > 0 }} RETURN a.id AS x",
     HEADS, [1, 2]),
    ("MATCH (a:P) WHERE a.id IN [1, 2] AND EXISTS {{ MATCH {h} WHERE 1 / r.w > 0 }} RETURN a.id AS x",
     ["(a)-[r:K]->(b)", "(a:P)-[r:K]->(b)", "(b)<-[r:K]-(a:P)", "(a:P)-[r:K]->(b:P)"], [1, 2]),
    ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 6] AND NOT EXISTS {{ MATCH {h} WHERE 1 / b.v > 0 }} "
     "RETURN a.id AS x", HEADS, [4, 6]),
    ("MATCH (a:P) WHERE a.id IN [1, 2] RETURN a.id AS x, EXISTS {{ MATCH {h} WHERE 1 / b.v > 0 }} AS e",
     HEADS, [(1, True), (2, True)]),
    # No match at all, or only matches on which the condition is false: a real non-match.
    ("MATCH (a:P) WHERE a.id IN [4, 6] AND EXISTS {{ MATCH {h} WHERE 1 / b.v > 0 }} RETURN a.id AS x",
     HEADS, []),
    ("MATCH (a:P) WHERE a.id IN [4, 6] RETURN a.id AS x, COUNT {{ MATCH {h} WHERE 1 / b.v > 0 }} AS n",
     HEADS, [(4, 0), (6, 0)]),
    # An outer condition that is false first: the subquery is never evaluated for person 3.
    ("MATCH (a:P) WHERE a.id <> 3 AND EXISTS {{ MATCH {h} WHERE 1 / b.v > 0 }} RETURN a.id AS x",
     HEADS, [1, 2]),
    ("MATCH (a:P) RETURN a.id AS x, "
     "CASE WHEN a.id IN [4, 6] THEN COUNT {{ MATCH {h} WHERE 1 / b.v > 0 }} END AS n",
     HEADS, [(1, None), (2, None), (3, None), (4, 0), (6, 0), (10, None), (11, None), (13, None)]),
    # The pattern never reaches node 10, on which the condition would fail.
    ("MATCH (a:P) WHERE EXISTS {{ MATCH {h} WHERE 1 / b.v > 0 }} RETURN a.id AS x",
     ["(a)-[:K]->(b:Q)", "(a:P)-[:K]->(b:Q)", "(a)-[:K]->(b {v: 1})", "(a:P)-[:K]->(b:P {v: 1})",
      "(a)-[r:K {w: 1}]->(b)", "(a:P)-[:K]->(b:Q), (b:P)"], [1, 2]),
    # Functions that give null for an argument they cannot take raise nothing.
    ("MATCH (a:P) WHERE EXISTS {{ MATCH {h} WHERE toInteger(b.s) > 0 OR b.v - 'x' > 0 }} "
     "RETURN a.id AS x", HEADS, []),
])
def test_subqueries_that_answer(g, form, heads, expected):
    got = outcomes(g, form, heads)
    assert len(set(got.values())) == 1, got
    kind, _ = next(iter(got.values()))
    assert kind == "rows", got
    first = g.cypher(form.format(h=heads[0])).to_list()
    assert sorted(tuple(r.values()) if len(r) > 1 else r["x"] for r in first) == expected


LABELLED = "MATCH (a:P) WHERE EXISTS { MATCH (a:P)-[:K]->(b) WHERE 1 / b.v > 0 } RETURN a.id"


def test_the_command_line_reports_the_error(tmp_path):
    path = tmp_path / "g.tvx"
    build(tovlex.KnowledgeGraph()).save(str(path))
    out = subprocess.run([sys.executable, "-m", "tovlex", "query", str(path), LABELLED],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode != 0
    assert "Integer division by zero" in out.stderr + out.stdout


def test_the_mcp_query_tool_reports_the_error(tmp_path):
    path = tmp_path / "g.tvx"
    build(tovlex.KnowledgeGraph()).save(str(path))
    [(text, is_error)] = call_tools(tmp_path, ["--graph", str(path)], [("cypher_query", {"query": LABELLED})])
    assert is_error
    assert "Integer division by zero" in text
