"""A property map of one pattern that reads a variable of another pattern of the same MATCH
((a)-[:K]->(b), (a)-[:K]->(c {name: b.name})) filters as the WHERE c.name = b.name does, under
every aggregate, DISTINCT and WITH after it, on every storage, with the default, the parallel and
the plain plan, through the command line and the MCP server. The expected answers come from a
matcher in plain Python over a plain model of the graph (relationships unique across the
patterns of one MATCH), not from the engine."""
import random
import subprocess
from collections import Counter

import pytest

import tovlex
from console_scripts import installed_console_script
from exact_rows import graph_on
from mcp_calls import call_tools

OPTIONS = ({}, {"parallel": True}, {"disable_optimizer": True})


# ---- the plain model and its matcher -------------------------------------------------------

class Model:
    """Nodes (all :P) as {id: {"name": ..., "v": ...}}, relationships (all :K) as a list of
    (source id, target id, w)."""

    def __init__(self, nodes, rels):
        self.nodes = nodes
        self.rels = rels

    def build(self, g):
        g.cypher("UNWIND $nodes AS n CREATE (:P {id: n.id, name: n.name, v: n.v})",
                 params={"nodes": [{"id": i, **p} for i, p in self.nodes.items()]})
        g.cypher("UNWIND $rels AS r MATCH (x:P {id: r.s}), (y:P {id: r.t}) "
                 "CREATE (x)-[:K {w: r.w}]->(y)",
                 params={"rels": [{"s": s, "t": t, "w": w} for s, t, w in self.rels]})
        return g

    def steps(self, node, direction, used):
        """(relationship index, far node) of each relationship at `node` not in `used`."""
        for k, (s, t, _) in enumerate(self.rels):
            if k in used:
                continue
            if direction in (">", "-") and s == node:
                yield k, t
            if direction in ("<", "-") and t == node and not (direction == "-" and s == node):
                yield k, s

    def trails(self, node, direction, lo, hi, used):
        """(relationship list, end node) of each trail of lo..hi relationships from `node`."""
        def go(at, path):
            if lo <= len(path):
                yield list(path), at
            if len(path) == hi:
                return
            for k, far in self.steps(at, direction, used | set(path)):
                yield from go(far, path + [k])
        yield from go(node, [])

    def walk(self, pattern, i, node, env, used):
        var = pattern[i][1]
        if var is not None:
            if var in env and env[var] != node:
                return
            env = {**env, var: node}
        if i == len(pattern) - 1:
            yield env, used
            return
        _, rvar, direction, lo, hi = pattern[i + 1]
        for path, end in self.trails(node, direction, lo, hi, used):
            nxt = dict(env)
            if rvar is not None:
                nxt[rvar] = ("rels", tuple(path)) if (lo, hi) != (1, 1) else ("rel", path[0])
            yield from self.walk(pattern, i + 2, end, nxt, used | set(path))

    def match(self, patterns, env=None):
        """The bindings of one MATCH of `patterns` (relationships unique across them)."""
        def go(p, env, used):
            if p == len(patterns):
                yield env
                return
            pattern = patterns[p]
            start = pattern[0][1]
            heads = [env[start]] if start in env else list(self.nodes)
            for node in heads:
                for e, u in self.walk(pattern, 0, node, env, used):
                    yield from go(p + 1, e, u)
        yield from go(0, env or {}, frozenset())

    def prop(self, env, var, key):
        value = env[var]
        if isinstance(value, tuple):
            return self.rels[value[1]][2]
        return value if key == "id" else self.nodes[value][key]

    def rows(self, shape):
        """The rows of a shape: its clauses in turn, each kept where its conditions hold."""
        out = [{}]
        for patterns, conditions in shape.clauses:
            nxt = []
            for env in out:
                for e in self.match(patterns, env):
                    if all(equal(self.prop(e, *x), self.prop(e, *y)) for x, y in conditions):
                        nxt.append(e)
            out = nxt
        return out


def equal(x, y):
    # a comparison with null is never true
    return x is not None and y is not None and x == y


def node(var):
    return ("node", var)


def rel(var=None, direction=">", lo=1, hi=1):
    return ("rel", var, direction, lo, hi)


class Shape:
    def __init__(self, text, *clauses):
        self.text = text
        self.clauses = clauses


A, B, C, X = node("a"), node("b"), node("c"), node("x")
# Each binds the nodes a, b and c; the conditions are those the maps make, as (var, key) pairs.
SHAPES = {
    "a-b, a-c {name: b.name}": Shape(
        "MATCH (a:P)-[:K]->(b:P), (a)-[:K]->(c:P {name: b.name})",
        ([[A, rel(), B], [A, rel(), C]], [(("c", "name"), ("b", "name"))])),
    "a-b, b-c {name: a.name}": Shape(
        "MATCH (a:P)-[:K]->(b:P), (b)-[:K]->(c:P {name: a.name})",
        ([[A, rel(), B], [B, rel(), C]], [(("c", "name"), ("a", "name"))])),
    "a-x-b, a-c {name: b.name}": Shape(
        "MATCH (a:P)-[:K]->(x:P)-[:K]->(b:P), (a)-[:K]->(c:P {name: b.name})",
        ([[A, rel(), X, rel(), B], [A, rel(), C]], [(("c", "name"), ("b", "name"))])),
    "a-*-b, a-c {name: b.name}": Shape(
        "MATCH (a:P)-[:K*1..2]->(b:P), (a)-[:K]->(c:P {name: b.name})",
        ([[A, rel(lo=1, hi=2), B], [A, rel(), C]], [(("c", "name"), ("b", "name"))])),
    "a=b, a-c {name: b.name}": Shape(
        "MATCH (a:P)-[:K]-(b:P), (a)-[:K]->(c:P {name: b.name})",
        ([[A, rel(direction="-"), B], [A, rel(), C]], [(("c", "name"), ("b", "name"))])),
    "a-b, c {name: b.name}-a": Shape(
        "MATCH (a:P)-[:K]->(b:P), (c:P {name: b.name})<-[:K]-(a)",
        ([[A, rel(), B], [A, rel(), C]], [(("c", "name"), ("b", "name"))])),
    "a-b, a-c {name: b.name, v: b.v}": Shape(
        "MATCH (a:P)-[:K]->(b:P), (a)-[:K]->(c:P {name: b.name, v: b.v})",
        ([[A, rel(), B], [A, rel(), C]], [(("c", "name"), ("b", "name")), (("c", "v"), ("b", "v"))])),
    "a-r-b, a-[w: r.w]-c": Shape(
        "MATCH (a:P)-[r:K]->(b:P), (a)-[:K {w: r.w}]->(c:P)",
        ([[A, rel("r"), B], [A, rel("s"), C]], [(("s", "w"), ("r", "w"))])),
    "a-b, a-[w: b.v]-c": Shape(
        "MATCH (a:P)-[:K]->(b:P), (a)-[:K {w: b.v}]->(c:P)",
        ([[A, rel(), B], [A, rel("s"), C]], [(("s", "w"), ("b", "v"))])),
    "a-b, a-*-c {name: b.name}": Shape(
        "MATCH (a:P)-[:K]->(b:P), (a)-[:K*1..2]->(c:P {name: b.name})",
        ([[A, rel(), B], [A, rel(lo=1, hi=2), C]], [(("c", "name"), ("b", "name"))])),
    "a-b, a-c-y {name: b.name}": Shape(
        "MATCH (a:P)-[:K]->(b:P), (a)-[:K]->(c:P)-[:K]->(y:P {name: b.name})",
        ([[A, rel(), B], [A, rel(), C, rel(), node("y")]], [(("y", "name"), ("b", "name"))])),
    "a-b, c {name: b.name}": Shape(
        "MATCH (a:P)-[:K]->(b:P), (c:P {name: b.name})",
        ([[A, rel(), B], [C]], [(("c", "name"), ("b", "name"))])),
    "a-b, a-c {name: b.name}, c-y {v: b.v}": Shape(
        "MATCH (a:P)-[:K]->(b:P), (a)-[:K]->(c:P {name: b.name}), (c)-[:K]->(y:P {v: b.v})",
        ([[A, rel(), B], [A, rel(), C], [C, rel(), node("y")]],
         [(("c", "name"), ("b", "name")), (("y", "v"), ("b", "v"))])),
    "a-b MATCH a-c {name: b.name}": Shape(
        "MATCH (a:P)-[:K]->(b:P) MATCH (a)-[:K]->(c:P {name: b.name})",
        ([[A, rel(), B]], []), ([[A, rel(), C]], [(("c", "name"), ("b", "name"))])),
}


def group(rows, key, value=None):
    out = Counter()
    for r in rows:
        out[key(r)] += 1 if value is None else value(r)
    return out


def _max(values):
    values = list(values)
    return max(values) if values else None


def _min(values):
    values = list(values)
    return min(values) if values else None


# (what follows the MATCH, its answer from the rows; `m` reads a property of a bound name)
RETURNS = {
    "rows": ("RETURN a.id AS a, b.id AS b, c.id AS c",
             lambda rs, m: [{"a": m(r, "a", "id"), "b": m(r, "b", "id"), "c": m(r, "c", "id")} for r in rs]),
    "count": ("RETURN count(*) AS n", lambda rs, m: [{"n": len(rs)}]),
    "grouped count": ("RETURN a.id AS a, count(*) AS n",
                      lambda rs, m: [{"a": k, "n": n} for k, n in group(rs, lambda r: m(r, "a", "id")).items()]),
    "grouped by the far end": ("RETURN c.id AS c, count(*) AS n",
                               lambda rs, m: [{"c": k, "n": n} for k, n in group(rs, lambda r: m(r, "c", "id")).items()]),
    "sum": ("RETURN sum(c.id) AS s", lambda rs, m: [{"s": sum(m(r, "c", "id") for r in rs)}]),
    "grouped sum": ("RETURN a.id AS a, sum(c.v) AS s",
                    lambda rs, m: [{"a": k, "s": s} for k, s in
                                   group(rs, lambda r: m(r, "a", "id"), lambda r: m(r, "c", "v")).items()]),
    "distinct": ("RETURN DISTINCT a.id AS a", lambda rs, m: [{"a": k} for k in {m(r, "a", "id") for r in rs}]),
    "distinct name": ("RETURN DISTINCT a.name AS k", lambda rs, m: [{"k": k} for k in {m(r, "a", "name") for r in rs}]),
    "with distinct": ("WITH DISTINCT a, b RETURN a.id AS a, b.id AS b",
                      lambda rs, m: [{"a": x, "b": y} for x, y in {(m(r, "a", "id"), m(r, "b", "id")) for r in rs}]),
    "max": ("RETURN max(c.id) AS x", lambda rs, m: [{"x": _max(m(r, "c", "id") for r in rs)}]),
    "min": ("RETURN min(a.id) AS x", lambda rs, m: [{"x": _min(m(r, "a", "id") for r in rs)}]),
    "min distinct": ("RETURN min(DISTINCT c.id) AS x", lambda rs, m: [{"x": _min({m(r, "c", "id") for r in rs})}]),
    "count distinct": ("RETURN count(DISTINCT c) AS n", lambda rs, m: [{"n": len({r["c"] for r in rs})}]),
    "with count": ("WITH a, count(*) AS x0 RETURN count(*) AS n", lambda rs, m: [{"n": len({r["a"] for r in rs})}]),
    "with sum": ("WITH b, sum(c.v) AS x0 RETURN max(x0) AS m, sum(x0) AS s, count(*) AS n",
                 lambda rs, m: (lambda per: [{"m": _max(per.values()), "s": sum(per.values()), "n": len(per)}])(
                     group(rs, lambda r: r["b"], lambda r: m(r, "c", "v")))),
}


def expected_answer(model, shape, ret):
    rows = model.rows(SHAPES[shape])
    return sorted(RETURNS[ret][1](rows, model.prop), key=repr)


def engine_answer(g, shape, ret, **options):
    query = SHAPES[shape].text + " " + RETURNS[ret][0]
    return sorted(g.cypher(query, **options).to_list(), key=repr)


# ---- the graph of the fault: four nodes, every lower id knows every higher ------------------

FOUR = Model({i: {"name": "n" + str(i % 2), "v": i} for i in range(1, 5)},
             [(x, y, x % 2) for x in range(1, 5) for y in range(1, 5) if x < y])


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def four(request, tmp_path_factory):
    return graph_on(request.param, tmp_path_factory, FOUR.build)


def test_the_rows_of_the_fault():
    rows = FOUR.rows(SHAPES["a-b, a-c {name: b.name}"])
    assert sorted((r["a"], r["b"], r["c"]) for r in rows) == [(1, 2, 4), (1, 4, 2)]


@pytest.mark.parametrize("ret", list(RETURNS))
@pytest.mark.parametrize("shape", list(SHAPES))
def test_the_answer_is_that_of_the_rows(four, shape, ret):
    expected = expected_answer(FOUR, shape, ret)
    for options in OPTIONS:
        assert engine_answer(four, shape, ret, **options) == expected, options


# ---- small random graphs, with missing names and repeated relationships ----------------------

def random_model(seed):
    rng = random.Random(seed)
    n = rng.randint(4, 7)
    nodes = {i: {"name": rng.choice(["n0", "n1", "n2", None]), "v": rng.randint(0, 3)}
             for i in range(1, n + 1)}
    rels = [(rng.randint(1, n), rng.randint(1, n), rng.randint(0, 3)) for _ in range(rng.randint(n, 3 * n))]
    return Model(nodes, rels)


@pytest.mark.parametrize("storage", ["memory", "disk"])
@pytest.mark.parametrize("seed", [11, 23, 47, 91])
def test_random_graphs_answer_as_their_rows(tmp_path_factory, storage, seed):
    model = random_model(seed)
    g = graph_on(storage, tmp_path_factory, model.build)
    for shape in SHAPES:
        for ret in RETURNS:
            expected = expected_answer(model, shape, ret)
            for options in OPTIONS:
                assert engine_answer(g, shape, ret, **options) == expected, (shape, ret, options)


# ---- the same join in other syntaxes: subqueries, incoming rows, OPTIONAL MATCH --------------

# (the statement around the MATCH `m`, its answer from the rows of `m`)
AROUND = {
    "COUNT subquery": ("RETURN COUNT { {m} } AS n", lambda rs: [{"n": len(rs)}]),
    "EXISTS subquery": ("RETURN EXISTS { {m} } AS n", lambda rs: [{"n": bool(rs)}]),
    "subquery per row": ("MATCH (a:P) RETURN sum(COUNT { {m} }) AS n", lambda rs: [{"n": len(rs)}]),
    "EXISTS per row": ("MATCH (a:P) WHERE EXISTS { {m} } RETURN count(*) AS n",
                       lambda rs: [{"n": len({r["a"] for r in rs})}]),
    "incoming rows": ("MATCH (a:P) {m} RETURN count(*) AS n", lambda rs: [{"n": len(rs)}]),
    "incoming rows through WITH": ("MATCH (a:P) WITH a {m} RETURN count(*) AS n", lambda rs: [{"n": len(rs)}]),
    "unwound rows": ("UNWIND [1, 2] AS k {m} RETURN count(*) AS n", lambda rs: [{"n": 2 * len(rs)}]),
    "OPTIONAL MATCH": ("OPTIONAL {m} RETURN count(c) AS n", lambda rs: [{"n": len(rs)}]),
}
ONE_CLAUSE = [name for name, shape in SHAPES.items() if len(shape.clauses) == 1]


@pytest.mark.parametrize("around", list(AROUND))
def test_other_syntaxes_answer_as_the_rows(four, around):
    models = [(FOUR, four)] + [(random_model(seed), None) for seed in (11, 47)]
    for model, g in models:
        g = g or model.build(tovlex.KnowledgeGraph())
        for shape in ONE_CLAUSE:
            text, answer = AROUND[around]
            query = text.replace("{m}", SHAPES[shape].text)
            expected = answer(model.rows(SHAPES[shape]))
            for options in OPTIONS:
                assert g.cypher(query, **options).to_list() == expected, (shape, options)


def test_a_count_subquery_of_two_clauses_answers_as_the_rows(four):
    shape = SHAPES["a-b MATCH a-c {name: b.name}"]
    for options in OPTIONS:
        got = four.cypher("RETURN COUNT { " + shape.text + " } AS n", **options).to_list()
        assert got == [{"n": len(FOUR.rows(shape))}], options


# ---- the command line and the MCP server ----------------------------------------------------

COUNT = SHAPES["a-b, a-c {name: b.name}"].text + " RETURN a.id AS a, count(*) AS n ORDER BY a"


@pytest.fixture
def graph_file(tmp_path):
    path = tmp_path / "g.tvx"
    FOUR.build(tovlex.KnowledgeGraph()).save(str(path))
    return path


def test_the_command_line_counts_the_rows(graph_file):
    run = subprocess.run([installed_console_script("tovlex"), "query", str(graph_file), COUNT],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[2:] == ["1 | 2", "(1 row)"]


def test_the_mcp_query_tool_counts_the_rows(graph_file):
    [(text, is_error)] = call_tools(graph_file.parent, ["--graph", str(graph_file)],
                                    [("cypher_query", {"query": COUNT})])
    assert not is_error, text
    assert text.startswith("1 row(s):\na\tn\n1\t2\n"), text
