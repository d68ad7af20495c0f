"""A planning pass that rebuilds the clause list asks questions about the statement (may this
arithmetic fail? what range does this property hold?) whose answers come from the whole
statement. The statement below is planned in a child process, since a pass that reads the list
it is rebuilding ends the process, and its count must be that of a plain model of the graph, on
every storage, planned for one thread or for several.

The graph: 20 cities (region 'north' for even ids, 'south' for odd; area 1.5 * id), 60 persons,
each living in city id % 20 + 1 and knowing persons (7 * id) % 60 + 1 and (id + 3) % 60 + 1."""
import json
import subprocess
import sys

import pytest

CHILD_SECONDS = 120

BUILD = [
    "UNWIND range(1, 20) AS i CREATE (:City {id: i, "
    "region: CASE i % 2 WHEN 0 THEN 'north' ELSE 'south' END, area: i * 1.5})",
    "UNWIND range(1, 60) AS i CREATE (:Person {id: i})",
    "MATCH (p:Person), (c:City) WHERE c.id = p.id % 20 + 1 CREATE (p)-[:LIVES_IN]->(c)",
    "MATCH (a:Person), (b:Person) WHERE b.id = (a.id * 7) % 60 + 1 OR b.id = (a.id + 3) % 60 + 1 "
    "CREATE (a)-[:KNOWS]->(b)",
]

CHAIN = ("MATCH (n0:City)<-[:LIVES_IN]-(n1:Person)<-[:KNOWS]-(n2:Person)-[:KNOWS]-(n3:Person) "
         "WHERE (n0.region {op} 'north' AND n3.id <= {top}) MATCH (n0)-[:LIVES_IN]-(n4:Person) "
         "WITH (n0.id - n0.area) AS w0 WHERE w0 IN {values} RETURN count(*) AS c")

# (region comparison, highest n3.id, the values w0 may take): the first is the statement as it
# was found; -5.0 is w0 of city 10 (north) and -2.5 of city 5 (south).
CASES = [(">=", 233, [0.98]), (">=", 233, [0.98, -5.0]), ("=", 30, [-5.0, -2.5]), ("<", 233, [-2.5])]

CHILD = r"""
import json, sys, tovlex
storage, path, build, queries = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
g = tovlex.KnowledgeGraph(storage="disk", path=path) if storage == "disk" else tovlex.KnowledgeGraph(storage=storage)
for text in build:
    g.cypher(text)
out = []
for q in queries:
    out.append([g.cypher(q).to_list(), g.cypher(q, parallel=True).to_list()])
print(json.dumps(out))
"""


def model_count(op, top, values):
    cities = {i: ("north" if i % 2 == 0 else "south", i * 1.5) for i in range(1, 21)}
    lives = {p: p % 20 + 1 for p in range(1, 61)}
    knows = sorted({(a, b) for a in range(1, 61) for b in range(1, 61)
                    if b == (a * 7) % 60 + 1 or b == (a + 3) % 60 + 1})
    compare = {">=": lambda x, y: x >= y, "=": lambda x, y: x == y, "<": lambda x, y: x < y}[op]
    count = 0
    for c, (region, area) in cities.items():
        if not compare(region, "north") or (c - area) not in values:
            continue
        residents = [p for p, home in lives.items() if home == c]
        rows = 0
        for n1 in residents:
            for k1, (n2, to) in enumerate(knows):
                if to != n1:
                    continue
                # n2 -[:KNOWS]- n3 either way, over a relationship other than the first one.
                for k2, (a, b) in enumerate(knows):
                    if k2 == k1 or n2 not in (a, b):
                        continue
                    n3 = b if a == n2 else a
                    rows += n3 <= top
        count += rows * len(residents)
    return count


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_chain_with_an_arithmetic_with_plans_and_counts_like_the_model(storage, tmp_path):
    queries = [CHAIN.format(op=op, top=top, values=values) for op, top, values in CASES]
    done = subprocess.run([sys.executable, "-c", CHILD, storage, str(tmp_path / "g"),
                           json.dumps(BUILD), json.dumps(queries)],
                          capture_output=True, text=True, timeout=CHILD_SECONDS)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    got = json.loads(done.stdout.strip().splitlines()[-1])
    for (op, top, values), query, (one, several) in zip(CASES, queries, got):
        want = [{"c": model_count(op, top, values)}]
        assert one == want, query
        assert several == want, query


@pytest.fixture(scope="module")
def graph_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("planned") / "g.tvx"
    code = ("import json, sys, tovlex; g = tovlex.KnowledgeGraph()\n"
            "for text in json.loads(sys.argv[2]): g.cypher(text)\n"
            "g.save(sys.argv[1])")
    subprocess.run([sys.executable, "-c", code, str(path), json.dumps(BUILD)], check=True, timeout=CHILD_SECONDS)
    return path


def test_the_command_line_plans_and_counts_like_the_model(graph_file):
    op, top, values = CASES[0]
    done = subprocess.run([sys.executable, "-m", "tovlex", "query", str(graph_file),
                           CHAIN.format(op=op, top=top, values=values), "--format", "json"],
                          capture_output=True, text=True, timeout=CHILD_SECONDS)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert json.loads(done.stdout) == [{"c": model_count(op, top, values)}]


def test_the_mcp_query_tool_plans_and_counts_like_the_model(graph_file, tmp_path):
    from mcp_calls import call_tools
    op, top, values = CASES[0]
    [(text, is_error)] = call_tools(tmp_path, ["--graph", str(graph_file)],
                                    [("cypher_query", {"query": CHAIN.format(op=op, top=top, values=values)})])
    assert not is_error, text
    assert text.startswith(f"1 row(s):\nc\n{model_count(op, top, values)}\n"), text
