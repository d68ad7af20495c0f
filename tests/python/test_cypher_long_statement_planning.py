"""Statements of many clauses: their answers stay right, and planning them stops at the
statement's limits as running them does: the deadline (timeout_ms) and Ctrl-C. The interrupt
probe runs in a child process that is sent SIGINT from outside while it plans."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tovlex

from console_scripts import installed_console_script


def match_chain(n):
    return "MATCH (a)" + " MATCH (a)" * n + " RETURN count(*) AS x"


def unwind_chain(n):
    return " ".join(f"UNWIND [1, 2] AS x{i}" if i < 3 else f"UNWIND [1] AS x{i}" for i in range(n)) + \
        " RETURN count(*) AS x"


def distinct_match_chain(n):
    # A variable per MATCH: three over both nodes, the rest over one; the count multiplies.
    return " ".join(f"MATCH (a{i}:A)" if i < 3 else f"MATCH (a{i}:A {{id: 1}})" for i in range(n)) + \
        " RETURN count(*) AS x"


def with_chain(n):
    return "MATCH (a:A)" + " WITH a AS a" * n + " RETURN count(*) AS x"


def renaming_with_chain(n):
    return "UNWIND [1, 2] AS x0" + "".join(f" WITH x{i} AS x{i + 1}" for i in range(n)) + \
        f" RETURN sum(x{n}) AS x"


def var_length_chain(n):
    # No relationships: each walk is the one of no hop, from a node to itself.
    return " ".join(f"MATCH (a{i}:A)-[*0..1]-(b{i})" if i < 3 else f"MATCH (a{i}:A {{id: 1}})-[*0..1]-(b{i})"
                    for i in range(n)) + " RETURN count(*) AS x"


def comma_patterns(n):
    # One MATCH of n patterns: three over both nodes, the rest over one; the count multiplies.
    return "MATCH " + ", ".join(f"(a{i}:A)" if i < 3 else f"(a{i}:A {{id: 1}})" for i in range(n)) + \
        " RETURN count(*) AS x"


def comma_walks(n):
    # The same, each pattern a walk of no hop from its node.
    return "MATCH " + ", ".join(f"(a{i}:A)-[*0..1]-(b{i})" if i < 3 else f"(a{i}:A {{id: 1}})-[*0..1]-(b{i})"
                                for i in range(n)) + " RETURN count(*) AS x"


def comma_hops(n):
    # Patterns of one hop each, over a graph with no relationship.
    return "MATCH " + ", ".join(f"(a{i})-[:R]->(b{i})" for i in range(n)) + " RETURN count(*) AS x"


def scaled_chain(n, where):
    # MATCHes of a variable each over the node of id 1, but one in the middle over both under
    # `where`; the count is scaled, so a weight of 0 would show.
    return " ".join(f"MATCH (a{i}:A {{id: 1}})" if i != n // 2 else f"MATCH (a{i}:A) WHERE {where}"
                    for i in range(n)) + " RETURN count(*) * 2 AS x"


def collect_chain(n):
    # Each WITH collects the list the UNWIND after it unwinds again: two rows all along.
    return "UNWIND [1, 2] AS x0" + "".join(f" WITH collect(x{i}) AS l{i + 1} UNWIND l{i + 1} AS x{i + 1}"
                                           for i in range(n)) + " RETURN count(*) AS x"


def union_chain(n):
    # n parts, reading node 1 and node 2 by turns: each part is planned once, not once per part
    # before it.
    return " UNION ALL ".join(f"MATCH (a:A {{id: {1 + i % 2}}}) RETURN a.id AS id" for i in range(n))


def hoisted_where_chain(n):
    # Each WITH's WHERE goes before its projection; (1, 1), (1, 2) and (2, 2) pass every one.
    return "MATCH (a:A), (b:A)" + "".join(f" WITH a, b WHERE a.id <= b.id MATCH (c{i}:A) WHERE c{i}.id = a.id"
                                          for i in range(n)) + " RETURN count(*) AS x"


def counted_with_chain(n):
    # Each WITH counts the rows of each node again: one row per node all along.
    return "MATCH (a:A)" + "".join(f" WITH a, count(*) AS c{i}" for i in range(n)) + " RETURN count(*) AS x"


def dropping_with_chain(n):
    # Each WITH passes the node on with a value nothing reads.
    return "MATCH (a:A)" + "".join(f" WITH a, a.id AS y{i}" for i in range(n)) + " RETURN count(*) AS x"


def where_chain(n):
    # Every MATCH binds the node of a's id again, checked by its WHERE: one row per node.
    return "MATCH (a:A)" + "".join(f" MATCH (b{i}:A) WHERE b{i}.id = a.id" for i in range(n)) + \
        " RETURN count(*) AS x"


@pytest.fixture(scope="module")
def graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1}), (:A {id: 2})")
    return g


@pytest.mark.parametrize("query, rows", [
    # Every MATCH (a) binds the same node again: one row per node.
    (match_chain(3000), [{"x": 2}]),
    # Three lists of two, the rest of one: 2 * 2 * 2 rows.
    (unwind_chain(3000), [{"x": 8}]),
    ("MATCH (a:A)" + " MATCH (a)-[:R*0..1]-(a)" * 500 + " RETURN a.id AS id ORDER BY id", [{"id": 1}, {"id": 2}]),
    ("MATCH (a:A)" + " WITH a" * 2000 + " RETURN count(a) AS x", [{"x": 2}]),
    ("MATCH (a:A)" + " MATCH (a) WHERE a.id = 1" * 2000 + " RETURN count(*) AS x", [{"x": 1}]),
    ("MATCH (a:A) WITH count(*) AS c0" + "".join(f" WITH c{i} + 1 AS c{i + 1}" for i in range(2000)) +
     " RETURN c2000 AS x", [{"x": 2002}]),
    (distinct_match_chain(3000), [{"x": 8}]),
    (with_chain(3000), [{"x": 2}]),
    (renaming_with_chain(3000), [{"x": 3}]),
    (var_length_chain(3000), [{"x": 8}]),
    # Every WITH but one passes both names; the one that drops `b` makes the last MATCH bind it
    # anew, doubling the rows, however many WITHs stand around it.
    ("MATCH (a:A), (b:A)" + " WITH a, b" * 1000 + " WITH a" + " WITH a" * 1000 + " MATCH (b:A) RETURN count(*) AS x",
     [{"x": 8}]),
    # One pattern of 2,000 variable-length hops, each of no hop here; then again ending on the
    # node it starts from.
    ("MATCH (a0:A)" + "".join(f"-[*0..1]-(a{i + 1})" for i in range(2000)) + " RETURN count(*) AS x", [{"x": 2}]),
    ("MATCH (a0:A)" + "".join(f"-[*0..1]-(a{i + 1})" for i in range(2000)) + "-[*0..1]-(a0) RETURN count(*) AS x",
     [{"x": 2}]),
    (comma_patterns(3000), [{"x": 8}]),
    (comma_walks(3000), [{"x": 8}]),
    (comma_hops(3000), [{"x": 0}]),
    (scaled_chain(3000, "a1500.id = 2"), [{"x": 2}]),
    (scaled_chain(3000, "rand() < 2"), [{"x": 4}]),
    # Its filter is a chain of ten thousand conditions, reordered by cost without a frame for each.
    (scaled_chain(10000, "a5000.id = 2"), [{"x": 2}]),
    (collect_chain(2000), [{"x": 2}]),
    (where_chain(2000), [{"x": 2}]),
    # OPTIONAL MATCHes of a variable each, finding nothing: one row per node all along.
    ("MATCH (a:A)" + "".join(f" OPTIONAL MATCH (a)-[:R]->(b{i})" for i in range(3000)) + " RETURN count(*) AS x",
     [{"x": 2}]),
    # MATCH (a) again and an OPTIONAL MATCH of node 1 by turns, counted through.
    ("MATCH (a:A)" + "".join(f" OPTIONAL MATCH (b{i}:A {{id: 1}})" if i % 2 else " MATCH (a)" for i in range(3000)) +
     " RETURN count(*) AS x", [{"x": 2}]),
    # The same with a later MATCH joined to the one before it at a node and its WHERE reading it.
    ("MATCH (a:A)" + "".join(f" MATCH (a)-[:R*0..1]-(b{i}) WHERE b{i}.id >= 1" for i in range(1500)) +
     " RETURN count(*) AS x", [{"x": 2}]),
    # Near the limit of 512 nested parts.
    (union_chain(500), [{"id": 1}, {"id": 2}] * 250),
    (hoisted_where_chain(500), [{"x": 3}]),
    (counted_with_chain(2000), [{"x": 2}]),
    (dropping_with_chain(2000), [{"x": 2}]),
    # A constant folded over a product of thousands of counts.
    (distinct_match_chain(3000).replace("count(*)", "count(*) * (1 + 1)"), [{"x": 16}]),
])
@pytest.mark.parametrize("options", [{}, {"disable_optimizer": True}])
def test_a_statement_of_many_clauses_answers_as_written(graph, query, rows, options):
    assert graph.cypher(query, **options).to_list() == rows


def mixed_comma_patterns(groups, r_patterns):
    # One MATCH of groups of three patterns: (b:B), (b) joined to it by its variable, and a lone
    # (c:A) apart (over both A nodes in the first three groups, over one after); the first group's
    # b reached by an S hop as well, and `r_patterns` patterns of one R hop apart among them,
    # every tenth group.
    parts = ["(x:A)-[:S]->(b0)"]
    for i in range(groups):
        parts += [f"(b{i}:B)", f"(b{i})", f"(c{i}:A)" if i < 3 else f"(c{i}:A {{id: 1}})"]
        if i % 10 == 5 and i // 10 < r_patterns:
            parts.append(f"(p{i})-[:R]->(q{i})")
    return "MATCH " + ", ".join(parts) + " RETURN count(*) AS x"


@pytest.fixture(scope="module")
def related_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a1:A {id: 1}), (a2:A {id: 2}), (b:B {id: 3}), (a1)-[:R]->(a2), (a2)-[:R]->(a1), "
             "(a1)-[:S]->(b)")
    return g


@pytest.mark.parametrize("groups, r_patterns, count", [
    # The joined pair matches once per group, each of the first lone nodes twice.
    (1000, 0, 8),
    # Each R pattern apart takes one of the two R relationships, never the one another took.
    (1000, 1, 16),
    (1000, 2, 16),
    (1000, 3, 0),
])
@pytest.mark.parametrize("options", [{}, {"disable_optimizer": True}])
def test_a_long_match_of_patterns_apart_and_joined_counts_as_they_multiply(related_graph, groups, r_patterns,
                                                                            count, options):
    query = mixed_comma_patterns(groups, r_patterns)
    assert related_graph.cypher(query, **options).to_list() == [{"x": count}]


TYPES = 2000


@pytest.fixture(scope="module")
def typed_graph():
    # One relationship of each type T0 ... T1999, one of type U, and two of type R.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE " + ", ".join(f"(:A)-[:T{i}]->(:B)" for i in range(TYPES)) +
             ", (:A)-[:U]->(:B), (r1:A)-[:R]->(r2:B), (r2)-[:R]->(r1)")
    return g


def typed_patterns(extra=()):
    # A pattern per type, then the extra ones.
    return "MATCH " + ", ".join([f"(a{i})-[:T{i}]->(b{i})" for i in range(TYPES)] + list(extra)) + \
        " RETURN count(*) AS x"


@pytest.mark.parametrize("query, count", [
    # Each pattern has its one relationship.
    (typed_patterns(), 1),
    # A second pattern of one of the types finds it taken.
    (typed_patterns(["(x)-[:T5]->(y)"]), 0),
    (typed_patterns(["(x)-[:T5|T7]->(y)"]), 0),
    # Patterns of any type take the three relationships no other pattern takes (U and both R),
    # each a different one.
    (typed_patterns(["(x)-->(y)"]), 3),
    (typed_patterns(["(x)-->(y)", "(p)-->(q)"]), 6),
    (typed_patterns([f"(x{i})-->(y{i})" for i in range(4)]), 0),
    # Patterns of one shared type: the two R relationships go to the first two, in both ways.
    (typed_patterns([f"(c{i})-[:R]->(d{i})" for i in range(2)]), 2),
    (typed_patterns([f"(c{i})-[:R]->(d{i})" for i in range(3)]), 0),
    # A pattern joined to one of another type by its node.
    (typed_patterns(["(a7)-[:T7|U]->(z)"]), 0),
    (typed_patterns(["(a7)<-[:T7]-(z)"]), 0),
    (typed_patterns(["(a7:A), (b7:B)"]), 1),
])
@pytest.mark.parametrize("options", [{}, {"disable_optimizer": True}])
def test_a_long_match_of_patterns_by_type_counts_each_relationship_once(typed_graph, query, count, options):
    assert typed_graph.cypher(query, **options).to_list() == [{"x": count}]


@pytest.mark.parametrize("options", [{}, {"disable_optimizer": True}])
def test_a_failing_condition_among_many_counted_matches_still_fails(graph, options):
    # The MATCHes around it are counted apart; the condition is still evaluated on its rows.
    with pytest.raises(tovlex.CypherExecutionError, match="division by zero"):
        graph.cypher(scaled_chain(3000, "1 / (a1500.id - 1) = 1"), **options).to_list()


@pytest.mark.parametrize("query", [match_chain(20000), unwind_chain(20000), distinct_match_chain(20000),
                                   with_chain(20000), renaming_with_chain(20000), var_length_chain(20000),
                                   comma_patterns(20000), comma_walks(20000), comma_hops(20000),
                                   scaled_chain(20000, "a10000.id = 2"), collect_chain(10000),
                                   where_chain(20000), counted_with_chain(20000),
                                   dropping_with_chain(20000)])
@pytest.mark.parametrize("prefix", ["", "EXPLAIN "])
def test_a_statement_whose_planning_outlasts_its_deadline_reports_the_timeout(graph, query, prefix):
    # EXPLAIN runs nothing: the timeout can only come from the planning.
    with pytest.raises(tovlex.CypherTimeoutError):
        graph.cypher(prefix + query, timeout_ms=1).to_list()
    # The deadline ended only that statement.
    assert graph.cypher("MATCH (a:A) RETURN count(a) AS x").to_list() == [{"x": 2}]


def test_a_deadline_stops_the_planning_of_one_pattern_of_many_hops_promptly(graph):
    # The pass that counts parts apart judges each way of cutting the pattern; planning and
    # running the whole of this one takes about half a second on the development machine (7 s
    # before the cuts that meet the rest by a walk were turned down first), its deadline 100 ms.
    query = "MATCH (a0:A)" + "".join(f"-[*0..1]-(a{i + 1})" for i in range(3000)) + " RETURN count(*) AS x"
    start = time.thread_time()  # the work, which a loaded machine does not stretch
    with pytest.raises(tovlex.CypherTimeoutError):
        graph.cypher(query, timeout_ms=100).to_list()
    assert time.thread_time() - start < 3


@pytest.mark.parametrize("query", [comma_patterns(20000), comma_hops(20000), scaled_chain(20000, "a10000.id = 2"),
                                   collect_chain(10000), where_chain(20000), counted_with_chain(20000),
                                   "MATCH (a0:A)" + "".join(f"-[*0..1]-(a{i + 1})" for i in range(20000)) +
                                   " RETURN count(*) AS x"])
def test_a_short_deadline_stops_the_planning_of_a_long_statement_promptly(graph, query):
    start = time.thread_time()
    with pytest.raises(tovlex.CypherTimeoutError):
        graph.cypher(query, timeout_ms=50).to_list()
    assert time.thread_time() - start < 1.5


# Each shape as long as one statement may be (its tokens near the limit): planned and run in full,
# each takes about a second or more on the development machine, most of it in the passes.
LONGEST = [(dropping_with_chain, 50000), (counted_with_chain, 50000), (with_chain, 120000),
           (renaming_with_chain, 80000), (collect_chain, 40000), (where_chain, 35000),
           (distinct_match_chain, 35000), (match_chain, 120000), (comma_hops, 35000),
           (scaled_chain, 35000)]


@pytest.mark.parametrize("shape, clauses", LONGEST, ids=[shape.__name__ for shape, _ in LONGEST])
def test_the_deadline_ends_the_planning_of_the_longest_statements_midway(graph, shape, clauses):
    # A deadline of 100 ms falls inside a pass; the pass stops there, not at its end, and the
    # call gives up well before the statement would have been planned and run in full.
    query = shape(clauses, "a1.id = 2") if shape is scaled_chain else shape(clauses)
    start = time.thread_time()
    with pytest.raises(tovlex.CypherTimeoutError):
        graph.cypher(query, timeout_ms=100).to_list()
    assert time.thread_time() - start < 3
    assert graph.cypher("MATCH (a:A) RETURN count(a) AS x").to_list() == [{"x": 2}]


CHILD = textwrap.dedent("""
    import signal
    import sys
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1})")
    n = int(sys.argv[1])
    if sys.argv[2] == "match":
        body = "MATCH (a)" + " MATCH (a)" * n
    elif sys.argv[2] == "dropping with":
        body = "MATCH (a:A)" + "".join(f" WITH a, a.id AS y{i}" for i in range(n))
    else:
        body = "MATCH (a:A)" + "".join(f" WITH a, count(*) AS c{i}" for i in range(n))
    # An interrupt that comes between two calls reaches this handler, which lets it pass: the
    # child waits for the next.
    signal.signal(signal.SIGINT, lambda *_: None)
    print("planning", flush=True)
    # EXPLAIN parses and plans and runs nothing; each text is new to the plan cache, so every
    # call plans it again, until an interrupt comes while one plans.
    calls = 0
    try:
        while True:
            calls += 1
            g.cypher("EXPLAIN " + body + f" RETURN count(*) AS x{calls}")
    except KeyboardInterrupt as e:
        # The signals still on their way find the child ending: they are let pass.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print("interrupted:", e, flush=True)
""")


@pytest.mark.parametrize("shape, clauses", [("match", 60000), ("counted with", 20000), ("dropping with", 50000)])
def test_sigint_while_a_long_statement_is_planned_interrupts_it(shape, clauses):
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(clauses), shape], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "planning"
        # The child plans again and again, nearly all its time inside the planning call, which
        # the engine must end with its own interrupt; a planner that read no cancel flag would
        # plan on, call after call, and never answer. Signals are sent until the child ends (a
        # few hundred at most, against one that never would), one that lands between two calls
        # passing by.
        for _ in range(600):
            os.kill(child.pid, signal.SIGINT)
            try:
                child.wait(timeout=0.1)
                break
            except subprocess.TimeoutExpired:
                pass
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (out.strip(), child.returncode) == ("interrupted: Query interrupted", 0)


def test_ctrl_c_while_the_shell_plans_a_long_statement_of_a_read_file_cancels_it(tmp_path):
    graph = tmp_path / "one.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1})")
    g.save(str(graph))
    script = tmp_path / "long.cypher"
    script.write_text("MATCH (a)" + " MATCH (a)" * 100000 + " RETURN count(*) AS x;\n")
    child = subprocess.Popen([installed_console_script("tovlex"), str(graph)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out = []
    echoed = threading.Event()

    def read_out():
        for line in child.stdout:
            out.append(line)
            if "RETURN count(*) AS x" in line:
                echoed.set()

    reader = threading.Thread(target=read_out)
    reader.start()
    try:
        child.stdin.write(f".read {script}\n")
        child.stdin.flush()
        # The shell shows the statement, then plans it (seconds for 100,000 clauses).
        assert echoed.wait(60)
        child.send_signal(signal.SIGINT)
        child.stdin.close()
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        reader.join()
    text = "".join(out)
    assert "query cancelled" in text and "(1 row)" not in text, text[-300:]
