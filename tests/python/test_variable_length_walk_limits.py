"""A variable-length relationship over a small graph with many cycles makes more paths than memory
holds: 60 papers and 240 citations give tens of billions of trails of up to ten steps. The walk
ends with the row ceiling's or the collection budget's message, at the deadline or at Ctrl-C,
never out of memory; a count(*) over one chain is walked without building its rows, whatever the
range of its variable-length part.

The memory probes run in a child process whose address space is capped a little above what it
maps before the statement."""
import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

import tovlex
from address_space import child_env

CHILD_SECONDS = 240

PAPERS = textwrap.dedent("""
    import random
    import tovlex

    def papers(storage="memory", path=None):
        g = (tovlex.KnowledgeGraph(storage="disk", path=path) if storage == "disk"
             else tovlex.KnowledgeGraph(storage=storage))
        rnd = random.Random(7)
        g.cypher("UNWIND range(100, 159) AS i CREATE (:Paper {id: 'P' + toString(i)})")
        pairs = [[f"P{rnd.randrange(100, 160)}", f"P{rnd.randrange(100, 160)}"] for _ in range(240)]
        g.cypher("UNWIND $p AS e MATCH (a:Paper {id: e[0]}), (b:Paper {id: e[1]}) "
                 "CREATE (a)-[:CITES]->(b)", params={"p": pairs})
        return g
""")

CYCLIC = [
    ("MATCH p=(a:Paper {id: 'P149'})-[*]-(b) RETURN count(p) AS n", {}),
    ("MATCH p=(a:Paper {id: 'P149'})-[*]-(b) RETURN length(p) AS l LIMIT 3", {}),
    ("MATCH p=(a:Paper {id: 'P149'})-[*2..10]-(b:Paper) RETURN p", {}),
    ("MATCH (a:Paper {id: 'P149'})-[r*]-(b) RETURN size(r) AS s", {}),
    # the same walk inside a COUNT subquery and joined to another pattern
    ("MATCH (x:Paper {id: 'P149'}) RETURN COUNT { MATCH (x)-[r*]-(b) WHERE size(r) > 0 } AS n", {}),
    ("MATCH (x:Paper {id: 'P100'}), (a:Paper {id: 'P149'})-[r*]-(b) RETURN count(r) AS n", {}),
    ("MATCH (a:Paper)-[*]-(b:Paper) RETURN count(*)", {"timeout_ms": 2000}),
    ("MATCH (a:Paper)-[*]-(b:Paper) RETURN count(*)", {"max_work_units": 100000}),
    ("MATCH p=(a:Paper {id: 'P149'})-[*]-(b) RETURN count(p) AS n", {"max_work_units": 100000}),
]

CHILD = PAPERS + textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[3])
    from address_space import address_space_left
    storage, path, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[4])
    g = papers(storage, path)
    g.cypher("MATCH (a:Paper {id: 'P149'})-[*1..2]-(b) RETURN count(*)").to_list()
    out = []
    for query, options in cases:
        with address_space_left(768 << 20):
            try:
                g.cypher(query, **options).to_list()
                out.append("answered")
            except MemoryError as e:
                out.append("MemoryError " + str(e))
            except tovlex.CypherError as e:
                out.append(str(e))
    print(json.dumps(out))
""")


def run_child(code, *args):
    run = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                         timeout=CHILD_SECONDS, env=child_env())
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("storage", ["memory", "disk"])
def test_walks_over_many_cycles_end_at_a_limit_within_bounded_memory(storage, tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    out = run_child(CHILD, storage, str(tmp_path / "g"), here, json.dumps(CYCLIC))
    for (query, options), answer in zip(CYCLIC, out):
        if "timeout_ms" in options:
            assert "timed out" in answer, (query, answer)
        elif "max_work_units" in options:
            assert "exceeding the max_work_units budget of 100000" in answer, (query, answer)
        else:
            assert answer.startswith("Cypher execution error: Query materialized"), (query, answer)
            assert "exceeding the safety ceiling" in answer, (query, answer)


INTERRUPTED = PAPERS + textwrap.dedent("""
    import os, signal, threading
    g = papers()
    timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        g.cypher("MATCH (a:Paper)-[*]-(b:Paper) RETURN count(*)", timeout_ms=0).to_list()
        print('["answered"]')
    except KeyboardInterrupt:
        print('["interrupted"]')
""")


def test_ctrl_c_ends_a_count_walked_over_many_cycles():
    assert run_child(INTERRUPTED) == ["interrupted"]


def plan_of(g, query):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query).to_list()]


def trails(edges, start, lo, hi, directed):
    """The number of walks from `start` of lo..hi steps that never use a relationship twice,
    with the node each ends at (a plain model of the graph: a list of (source, target))."""
    ends = []

    def go(node, used, depth):
        if depth >= lo:
            ends.append(node)
        if depth == hi:
            return
        for i, (s, t) in enumerate(edges):
            if i in used:
                continue
            if s == node:
                go(t, used | {i}, depth + 1)
            elif not directed and t == node:
                go(s, used | {i}, depth + 1)

    go(start, frozenset(), 0)
    return ends


def small_cyclic_graph():
    rnd = random.Random(11)
    nodes = list(range(7))
    edges = [(rnd.choice(nodes), rnd.choice(nodes)) for _ in range(11)] + [(2, 2)]
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 6) AS i CREATE (:N {k: i, even: i % 2 = 0})")
    g.cypher("UNWIND $e AS e MATCH (a:N {k: e[0]}), (b:N {k: e[1]}) CREATE (a)-[:R]->(b)",
             params={"e": [list(e) for e in edges]})
    return g, nodes, edges


@pytest.mark.parametrize("arrow, lo, hi", [
    ("-[*]-", 1, 10), ("-[*]->", 1, 10), ("-[*3..9]-", 3, 9), ("<-[*0..12]-", 0, 12),
])
def test_a_count_over_a_long_range_is_walked_and_matches_a_plain_count(arrow, lo, hi):
    g, nodes, edges = small_cyclic_graph()
    directed = arrow.endswith("->") or arrow.startswith("<-")
    flipped = [(t, s) for s, t in edges] if arrow.startswith("<-") else edges
    query = f"MATCH (a:N){arrow}(b:N) WHERE b.even RETURN count(*) AS c"
    assert plan_of(g, query)[0] == "FusedMatchReturnAggregate"
    expected = sum(1 for a in nodes for b in trails(flipped, a, lo, hi, directed) if b % 2 == 0)
    assert g.cypher(query).to_list() == [{"c": expected}]


def test_a_walk_deeper_than_the_thread_stack_is_counted():
    # one chain of 60,000 relationships walked from its first node to every later one
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 60000) AS i CREATE (:C {id: i})")
    g.cypher("UNWIND range(0, 59999) AS i MATCH (a:C {id: i}), (b:C {id: i + 1}) "
             "CREATE (a)-[:NEXT]->(b)", timeout_ms=0)
    query = "MATCH (a:C {id: 0})-[:NEXT*1..100000]->(b) RETURN count(*) AS c"
    assert plan_of(g, query)[0] == "FusedMatchReturnAggregate"
    assert g.cypher(query, timeout_ms=0).to_list() == [{"c": 60000}]
