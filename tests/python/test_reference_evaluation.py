"""Random read and write statements on small random graphs, each answer (and, after a write, the
whole graph) compared with the reference evaluator of reference_model.py, which shares nothing
with the engine: on memory, mapped and disk graphs (the writes of rewritten shapes on durable ones
too), under the default plan, `parallel=True` and `disable_optimizer=True`.

A disagreement prints the statement, its seed, the graph and both answers. To run one seed only:
TOVLEX_REFERENCE_SEED=<seed> pytest tests/python/test_reference_evaluation.py
(with TOVLEX_REFERENCE_WRITES=1 for a write seed, TOVLEX_REFERENCE_SURFACE=1 for a seed of the
write and expression surface of random_surface.py, TOVLEX_REFERENCE_REWRITTEN=1 for a seed of the
rewritten write shapes of random_rewritten_writes.py)."""
import json
import os
import random

import pytest

import tovlex

import random_rewritten_writes
import random_statements
import random_surface
import reference_model
from changes_in_ending_children import checkpointed, seen_by_a_child_that_ends
from reference_model import EvalError, Graph, NodeP, RelP, canon, order_form

PLANS = {"default": {}, "parallel": {"parallel": True}, "plain": {"disable_optimizer": True}}
STORAGES = ["memory", "mapped", "disk"]
# Statements per test case; the cases of reads and of writes each take their own seeds.
READS_PER_CASE = 250
WRITES_PER_CASE = 100
READ_CASES = 4
WRITE_CASES = 4


class EngineGraphs:
    """New engine graphs of one storage mode, built from a CREATE text."""

    def __init__(self, storage, tmp_path):
        self.storage = storage
        self.tmp_path = tmp_path
        self.made = 0

    def build(self, text):
        if self.storage == "disk":
            self.made += 1
            g = tovlex.KnowledgeGraph(storage="disk", path=str(self.tmp_path / f"g{self.made}"))
        else:
            g = tovlex.KnowledgeGraph(storage=self.storage)
        g.cypher(text)
        return g


def engine_rows(g, text, params, options):
    """The rows of `text`, or the exception it raised."""
    try:
        return g.cypher(text, params=params, **options).to_list()
    except Exception as error:  # every error class counts as the statement failing
        return error


def compare_with_reference(clauses, storage, tmp_path, seeds, plans, gave_rows=bool):
    """One statement over the random graphs of `seeds` on `storage`, under each of `plans`,
    against the reference evaluation: its text, the disagreements, the graphs whose answer
    `gave_rows` counts, and the graphs on which the reference raised."""
    text = random_statements.render(clauses)
    graphs = EngineGraphs(storage, tmp_path)
    problems, answered, failed = [], 0, 0
    for seed in seeds:
        graph_text, model = random_statements.random_graph(random.Random(seed))
        try:
            expected = reference_model.run(model, clauses, {})
        except reference_model.EvalError as error:
            expected = error
            failed += 1
        else:
            answered += bool(gave_rows(expected["rows"]))
        g = graphs.build(graph_text)
        for plan, options in plans.items():
            why = disagreement(expected, engine_rows(g, text, {}, options))
            if why:
                problems.append(f"seed {seed}, plan {plan}: {why}")
    return text, problems, answered, failed


def expected_answer(model, clauses, params=None, order_check=False):
    """The reference answer of `clauses` on `model`, or the EvalError it raises."""
    try:
        return reference_model.run(model, clauses, params or {}, order_check=order_check)
    except EvalError as error:
        return error


def assert_agrees_on_random_graphs(clauses, storage, tmp_path, seeds, plans):
    """compare_with_reference, failing on a disagreement or where fewer than a quarter of the
    graphs gave rows (the statement then tells little)."""
    text, problems, answered, _ = compare_with_reference(clauses, storage, tmp_path, seeds, plans)
    assert not problems, f"{text}\n" + "\n".join(problems[:5])
    assert answered >= len(seeds) // 4, f"{text}\nonly {answered} graphs gave rows"


def plan_disagreements(g, text, expected, plans, params=None):
    """The plans of `plans` under which the rows of `text` on `g` are not the answer `expected`,
    each with both answers."""
    problems = []
    for plan, options in plans.items():
        got = engine_rows(g, text, params or {}, options)
        why = disagreement(expected, got)
        if why:
            problems.append(f"plan {plan}: {why}\n  expected: {show(expected)!r}\n  engine: {got!r}")
    return problems


def stored_graph(storage, text, path):
    """A new engine graph of the CREATE `text` on `storage`: "memory" or "mapped", a memory graph
    saved to `path`.tvx and loaded again ("memory, saved and loaded", and the same "written
    since", to which the caller writes), or on disk at `path`: "disk", or saved and opened again
    ("disk, reopened", and "disk, reopened and written since")."""
    if storage in ("memory", "mapped"):
        g = tovlex.KnowledgeGraph(storage=storage)
        g.cypher(text)
        return g
    if storage.startswith("memory, saved and loaded"):
        g = tovlex.KnowledgeGraph()
        g.cypher(text)
        g.save(path + ".tvx")
        return tovlex.load(path + ".tvx")
    g = tovlex.KnowledgeGraph(storage="disk", path=path)
    g.cypher(text)
    if storage == "disk":
        return g
    g.save(path)
    g.close()
    return tovlex.open(path)


def engine_dump(g):
    """The whole graph in the form of `Graph.dump` (labels and properties of every node, type,
    endpoints' ids and properties of every relationship)."""
    derived = ("title", "type")
    nodes = sorted(
        (canon(sorted(r["l"])), canon({k: v for k, v in r["p"].items() if k not in derived}))
        for r in g.cypher("MATCH (n) RETURN labels(n) AS l, properties(n) AS p").to_list())
    rels = sorted(
        (r["t"], canon(r["s"]), canon(r["d"]),
         canon({k: v for k, v in r["p"].items() if k not in derived}))
        for r in g.cypher("MATCH (a)-[r]->(b) RETURN type(r) AS t, a.id AS s, b.id AS d, "
                          "properties(r) AS p").to_list())
    return nodes, rels


def graph_difference(want, got):
    """The nodes and relationships only one of the two dumps holds."""
    out = []
    for name, w, g in (("node", want[0], got[0]), ("relationship", want[1], got[1])):
        w, g = list(w), list(g)
        for item in list(w):
            if item in g:
                g.remove(item)
                w.remove(item)
        out += [f"\n    {name} only expected: {x!r}" for x in w]
        out += [f"\n    {name} only in the engine: {x!r}" for x in g]
    return "".join(out)


def disagreement(expected, got):
    """None when the engine's rows `got` are the answer `expected` of the evaluator (an
    EvalError, or the answer dict), else a text saying how they differ."""
    if isinstance(expected, EvalError):
        if isinstance(got, Exception):
            return None
        return f"the evaluator fails ({expected}), the engine answers {got!r}"
    if isinstance(got, Exception):
        return f"the engine fails ({type(got).__name__}: {got}), the evaluator answers " \
               f"{expected['rows']!r}"
    columns = expected["columns"]
    if any(list(row) != columns for row in got):
        return f"columns {[list(r) for r in got][:1]} where {columns} were expected"
    got_rows = [tuple(canon(r[c]) for c in columns) for r in got]
    order = expected["ordered"]

    hidden = order is not None and any(alias is None for alias, _ in order)

    def tied(keys):
        return [tuple(order_form(x) for x in key) for key in keys]

    def sort_keys(rows):
        return tied([tuple(r[columns.index(alias)] for alias, _ in order) for r in rows])

    def out_of_key_order(rows, keys, pool, pool_keys):
        """Where the order reads values the rows do not show: the row at each place must be one
        of the pool's rows whose sort keys are those the place expects."""
        pool = list(zip(tied(pool_keys), pool))
        for place, (row, key) in enumerate(zip(rows, tied(keys))):
            if (key, row) not in pool:
                return f"row {row!r} at place {place} does not sort at {key!r}"
            pool.remove((key, row))
        return None

    cut = expected["cut"]
    if cut is not None:
        pool = [tuple(canon(r[c]) for c in columns) for r in cut["all"]]
        if len(got_rows) != cut["count"]:
            return f"{len(got_rows)} rows where the cut keeps {cut['count']} of {cut['all']!r}"
        if hidden:
            return out_of_key_order(got_rows, cut["keys"], pool, cut["all_keys"])
        for row in got_rows:
            if row not in pool:
                return f"row {row!r} is not among the rows {cut['all']!r}"
            pool.remove(row)
        if order and sort_keys(got_rows) != tied(cut["keys"]):
            return f"sort keys {sort_keys(got_rows)!r} where {cut['keys']!r} were expected"
        return None
    want_rows = [tuple(canon(r[c]) for c in columns) for r in expected["rows"]]
    if sorted(got_rows) != sorted(want_rows):
        return "different rows"
    if hidden:
        keys = expected["order_keys"]
        return out_of_key_order(got_rows, keys, want_rows, keys)
    if order and sort_keys(got_rows) != sort_keys(want_rows):
        return "rows in another order"
    return None


def trivial(expected, before, model):
    """Whether the answer says little: no rows, or only zeros and nulls, and no change."""
    if isinstance(expected, EvalError):
        return False
    if before is not None and before != model.dump():
        return False
    return all(all(v in (0, None, []) for v in r.values()) for r in expected["rows"])


def reference_case(seed, writes):
    """(graph text, model, clauses, params, text, expected answer) of `seed`: the first draw
    whose answer the statement fixes (and, three times in four, that says more than nothing);
    the model holds the graph after the statement. A write is also applied to the rows in the
    reverse order: one whose graph or answer then differs depends on an order no engine fixes
    (a COUNT { } in a CREATE's map reading what earlier rows created, say) and is passed over."""
    return first_telling(random_statements.draws(seed, writes), random.Random(seed * 7 + 3),
                         0.75, writes, order_check=writes, check_assigned=True)


def first_telling(draws, keep_trivial, passed_over, writes=True, order_check=False,
                  check_assigned=None):
    """The first of `draws` whose answer the statement fixes, passing over a share
    `passed_over` (drawn from `keep_trivial`) of those that say little."""
    for graph_text, model, clauses, params, text, *named in draws:
        before = model.dump() if writes else None
        try:
            expected = reference_model.run(model, clauses, params, order_check=order_check,
                                           check_assigned=check_assigned)
        except reference_model.Ambiguous:
            continue
        except EvalError as error:
            expected = error
        if trivial(expected, before, model) and keep_trivial.random() < passed_over:
            continue
        return (graph_text, model, clauses, params, text, expected, *named)
    raise AssertionError("unreachable")


def show(expected):
    return expected if isinstance(expected, Exception) else expected["rows"]


def check_seed(seed, writes, graphs, problems):
    graph_text, model, clauses, params, text, expected = reference_case(seed, writes)
    head = f"seed {seed}{' (write)' if writes else ''} on {graphs.storage}"
    if not writes:
        g = graphs.build(graph_text)
        for plan, options in PLANS.items():
            got = engine_rows(g, text, params, options)
            why = disagreement(expected, got)
            if why:
                problems.append(f"{head}, plan {plan}: {why}\n  statement: {text}\n"
                                f"  params: {params}\n  graph: {graph_text}\n"
                                f"  expected: {show(expected)!r}\n  engine:   {got!r}")
        return
    want_graph = model.dump()
    for plan, options in PLANS.items():
        g = graphs.build(graph_text)
        got = engine_rows(g, text, params, options)
        why = disagreement(expected, got)
        if why is None:
            got_graph = engine_dump(g)
            if got_graph != want_graph:
                why = "another graph after the write:" + graph_difference(want_graph, got_graph)
        if why:
            problems.append(f"{head}, plan {plan}: {why}\n  statement: {text}\n"
                            f"  params: {params}\n  graph: {graph_text}\n"
                            f"  expected: {show(expected)!r}\n  engine:   {got!r}")


def run_seeds(seeds, writes, storage, tmp_path):
    graphs = EngineGraphs(storage, tmp_path)
    problems = []
    for seed in seeds:
        check_seed(seed, writes, graphs, problems)
    if problems:
        pytest.fail(f"{len(problems)} disagreements with the reference evaluation:\n\n"
                    + "\n\n".join(problems[:12]), pytrace=False)


CHOSEN = os.environ.get("TOVLEX_REFERENCE_SEED")


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", range(READ_CASES))
def test_random_reads_agree_with_the_reference(case, storage, tmp_path):
    if CHOSEN:
        if case or os.environ.get("TOVLEX_REFERENCE_WRITES"):
            return
        seeds = [int(CHOSEN)]
    else:
        seeds = range(case * READS_PER_CASE, (case + 1) * READS_PER_CASE)
    run_seeds(seeds, False, storage, tmp_path)


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", range(WRITE_CASES))
def test_random_writes_agree_with_the_reference(case, storage, tmp_path):
    if CHOSEN:
        if case or not os.environ.get("TOVLEX_REFERENCE_WRITES"):
            return
        seeds = [int(CHOSEN)]
    else:
        seeds = range(100000 + case * WRITES_PER_CASE, 100000 + (case + 1) * WRITES_PER_CASE)
    run_seeds(seeds, True, storage, tmp_path)


# ---------------------------------------------------------------------------------------------
# Hand-written statements of shapes that went wrong, on small graphs, against the evaluator.

def small_graph(nodes, rels):
    """(CREATE text, model) of nodes [(label, props)] (named n0, n1, ... in order) and
    relationships [(from, type, to, props)] given by node positions."""
    model = Graph()
    parts = []
    for i, (label, props) in enumerate(nodes):
        model.add_node([label], props)
        parts.append(f"(n{i}:{label} {random_statements.render_map(props)})")
    for a, rtype, b, props in rels:
        model.add_rel(rtype, a, b, props)
        parts.append(f"(n{a})-[:{rtype} {random_statements.render_map(props)}]->(n{b})")
    return "CREATE " + ", ".join(parts), model


def prop(var, key):
    return ("prop", var, key)


COUNT = ("agg", "count", False, None)
# Four U: 1 -> 2, 1 -> 3, 2 -> 3, 3 -> 1 by F.
PATHS = ([("U", {"id": i}) for i in (1, 2, 3)], [(0, "F", 1, {}), (0, "F", 2, {}), (1, "F", 2, {}),
                                                  (2, "F", 0, {})])
TWO_HOPS = ("match", [[NodeP("x", ["U"]), RelP(None, ["F"]), NodeP("y"), RelP(None, ["F"]),
                       NodeP("z")]], False, None)
# Five P, the fourth without v.
NULLS = ([("P", {"id": i, "v": None if i == 4 else i}) for i in range(1, 6)], [])
# Four P named n1, n0, n1, n0, each K-related to every later one.
JOINED = ([("P", {"id": i, "name": f"n{i % 2}"}) for i in range(1, 5)],
          [(a, "K", b, {}) for a in range(4) for b in range(4) if a < b])
JOIN = ("match", [[NodeP("a", ["P"]), RelP(None, ["K"]), NodeP("b", ["P"])],
                  [NodeP("a"), RelP(None, ["K"]), NodeP("c", ["P"], [("name", prop("b", "name"))])]],
        False, None)
# A counted argument that fails only for a row the join does not have.
FAILING = ([("A", {"id": 1}), ("B", {"id": 2, "v": 0}), ("B", {"id": 3, "v": 5}), ("A", {"id": 4}),
            ("B", {"id": 5})], [(0, "S", 1, {}), (3, "S", 2, {}), (3, "R", 4, {})])


def ret(*items):
    return ("return", list(items), False, None, [], None, None)


# Six P; K relationships into a hub (P0) from four of them and a few more among the rest, M
# relationships into the hub beside them, L relationships to two C: a walk from the hub is
# reached by every row of a relationship into it.
HUB = ([("P", {"id": i, "v": [3, 1, 2, 3, None, 1][i]}) for i in range(6)] + [("C", {"id": 6}), ("C", {"id": 7})],
       [(a, "K", b, {"w": a + b}) for a, b in [(1, 0), (2, 0), (3, 0), (4, 0), (5, 1), (5, 2), (2, 1), (0, 3), (1, 4)]]
       + [(a, "M", 0, {"w": 9}) for a in (4, 5)] + [(2, "M", 3, {"w": 1})]
       + [(a, "L", c, {}) for a, c in [(0, 6), (1, 6), (2, 7), (3, 6), (4, 7), (5, 7)]])


def walk_into_hub(direction, target):
    return ("match", [[NodeP("a", ["P"]), RelP("r", ["K"]), NodeP("h", ["P"]), RelP(None, ["K"], direction, [], (1, 2)),
                       target]], False, None)


def k_count(var, rtype="K"):
    return ("countsub", [[NodeP(var), RelP(None, [rtype]), NodeP("x", ["P"])]], None)


def exists_out(var, rtype):
    return ("exists", [[NodeP(var), RelP(None, [rtype]), NodeP("x")]], None)


KNOWS = ("match", [[NodeP("a", ["P"]), RelP("r", ["K"], "both"), NodeP("b", ["P"])]], False, None)


PROBES = {
    "count after a chain, into CREATE": (PATHS, [
        TWO_HOPS, ("with", [(COUNT, "n")], False, None, [], None, None),
        ("create", [[NodeP("m", ["M"], [("id", ("lit", 9)), ("n", ("var", "n"))])]])]),
    "count after a chain, into MERGE and SET": (PATHS, [
        TWO_HOPS, ("with", [(COUNT, "n")], False, None, [], None, None),
        ("merge", [NodeP("m", ["M"], [("id", ("lit", 10))])], None, None),
        ("set", [("prop", "m", "n", ("var", "n"))])]),
    "count per node, into SET": (PATHS, [
        TWO_HOPS, ("with", [(("var", "x"), "x"), (COUNT, "n")], False, None, [], None, None),
        ("set", [("prop", "x", "paths", ("var", "n"))])]),
    "collect per node, into SET": (PATHS, [
        ("match", [[NodeP("m", ["U"]), RelP(None, ["F"]), NodeP("d")]], False, None),
        ("with", [(("var", "m"), "m"), (("agg", "collect", False, prop("d", "id")), "ds")], False,
         None, [], None, None),
        ("set", [("prop", "m", "ds", ("var", "ds"))])]),
    "WHERE, WITH ... LIMIT, SET": (NULLS, [
        ("match", [[NodeP("n", ["P"])]], False, ("isnull", prop("n", "v"))),
        ("with", [(("var", "n"), "n")], False, None, [], None, 1),
        ("set", [("prop", "n", "k", ("lit", 1))]), ret((prop("n", "id"), "i"))]),
    "WHERE, WITH ... LIMIT, DETACH DELETE": (NULLS, [
        ("match", [[NodeP("n", ["P"])]], False, ("isnull", prop("n", "v"))),
        ("with", [(("var", "n"), "n")], False, None, [], None, 1),
        ("delete", ["n"], True), ret((COUNT, "c"))]),
    "join with a map reading the other pattern, rows": (JOINED, [
        JOIN, ret((prop("a", "id"), "a"), (prop("b", "id"), "b"), (prop("c", "id"), "c"))]),
    "join with a map reading the other pattern, count": (JOINED, [JOIN, ret((COUNT, "n"))]),
    "join with a map reading the other pattern, count per key": (JOINED, [
        JOIN, ret((prop("a", "id"), "a"), (COUNT, "n"))]),
    "join with a map reading the other pattern, sum": (JOINED, [
        JOIN, ret((("agg", "sum", False, prop("c", "id")), "s"))]),
    "join with a map reading the other pattern, DISTINCT": (JOINED, [
        JOIN, ("return", [(prop("a", "id"), "a")], True, None, [], None, None)]),
    "join with a map reading the first node's name, DISTINCT": (JOINED, [
        ("match", [[NodeP("a", ["P"]), RelP(None, ["K"]), NodeP("b", ["P"])],
                   [NodeP("b"), RelP(None, ["K"]),
                    NodeP("c", ["P"], [("name", prop("a", "name"))])]], False, None),
        ("return", [(prop("a", "name"), "k")], True, None, [], None, None)]),
    "a counted argument that fails for rows the join lacks": (FAILING, [
        ("match", [[NodeP("a", ["A"]), RelP(None, ["S"]), NodeP("b")],
                   [NodeP("a"), RelP(None, ["R"]), NodeP("d")]], False, None),
        ret((("agg", "count", False, ("arith", "/", ("lit", 10), prop("b", "v"))), "x"))]),
    # Walks of several hops from a node many rows reach, the rows' own relationship left out.
    "a walk from a node many rows reach, rows": (HUB, [
        walk_into_hub("in", NodeP("b", ["P"])), ret((prop("a", "id"), "a"), (prop("h", "id"), "h"), (prop("b", "id"), "b"))]),
    "a walk from a node many rows reach, its far node tested": (HUB, [
        walk_into_hub("in", NodeP("b", ["P"])) [:3] + (("cmp", "<=", prop("b", "v"), ("lit", 2)),),
        ret((prop("h", "id"), "h"), (COUNT, "n"))]),
    "a walk from a node many rows reach, its far node read from the row": (HUB, [
        walk_into_hub("in", NodeP("b", ["P"], [("v", prop("a", "v"))])), ret((prop("a", "id"), "a"), (COUNT, "n"))]),
    "a walk both ways from a node many rows reach": (HUB, [
        walk_into_hub("both", NodeP("b", ["P"])), ret((prop("a", "id"), "a"), (prop("b", "id"), "b"), (COUNT, "n"))]),
    "a walk from a node many rows reach, then a hop and a grouping": (HUB, [
        walk_into_hub("in", NodeP("b", ["P"])), ("match", [[NodeP("h"), RelP(None, ["L"]), NodeP("c", ["C"])]], False, None),
        ("with", [(prop("b", "v"), "w"), (("var", "c"), "c"), (COUNT, "n")], False, None, [], None, None),
        ret((("var", "w"), "w"), (COUNT, "m"), (("agg", "sum", False, ("var", "n")), "s"))]),
    # Subqueries of one shape correlated on different variables, in one statement.
    "two counts of one shape on different variables": (HUB, [
        KNOWS, ret((prop("a", "id"), "a"), (prop("b", "id"), "b"), (k_count("a"), "ca"), (k_count("b"), "cb"))]),
    "two counts of one shape on different variables, summed per key": (HUB, [
        KNOWS, ret((prop("a", "v"), "k"), (("agg", "sum", False, k_count("a")), "sa"),
                   (("agg", "sum", False, k_count("b")), "sb"), (("agg", "sum", False, k_count("b", "M")), "sm"))]),
    "two EXISTS of one shape on different variables": (HUB, [
        KNOWS[:3] + (("or", exists_out("a", "M"), exists_out("b", "M")),),
        ret((prop("a", "id"), "a"), (prop("b", "id"), "b"), (exists_out("b", "L"), "e"))]),
    "an OPTIONAL MATCH of two hops to a far node, grouped": (HUB, [
        KNOWS, ("match", [[NodeP("b"), RelP(None, ["L"]), NodeP("c", ["C"]), RelP(None, ["L"], "in"), NodeP("d", ["P"])]],
                True, ("cmp", ">=", prop("d", "v"), ("lit", 2))),
        ret((prop("b", "v"), "k"), (("agg", "sum", False, ("arith", "+", prop("r", "w"), ("lit", 1))), "s"), (COUNT, "n"))]),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("name", sorted(PROBES))
def test_statements_of_shapes_that_went_wrong(name, storage, tmp_path):
    (nodes, rels), clauses = PROBES[name]
    graph_text, model = small_graph(nodes, rels)
    text = random_statements.render(clauses)
    expected = expected_answer(model, clauses)
    want_graph = model.dump()
    graphs = EngineGraphs(storage, tmp_path)
    problems = []
    for plan, options in PLANS.items():
        g = graphs.build(graph_text)
        got = engine_rows(g, text, {}, options)
        why = disagreement(expected, got)
        if why is None and engine_dump(g) != want_graph:
            why = "another graph after the statement:" + graph_difference(want_graph, engine_dump(g))
        if why:
            problems.append(f"plan {plan}: {why}\n  expected: {show(expected)!r}\n  engine: {got!r}")
    assert not problems, f"{text}\n" + "\n".join(problems)


# ---------------------------------------------------------------------------------------------
# The write and expression surface (random_surface.py): each statement's answer and the graph
# after it, against the evaluator.

SURFACE_PER_CASE = 55
SURFACE_CASES = 4


def surface_dump(g):
    """engine_dump with the ids of M nodes (which the statements create without one, so that
    the engine gives them ids of its own) left out, also as endpoints."""
    derived = ("title", "type")

    def ident(labels, i):
        return canon(None if "M" in labels else i)

    nodes = sorted(
        (canon(sorted(r["l"])),
         canon({k: v for k, v in r["p"].items()
                if k not in derived and not (k == "id" and "M" in r["l"])}))
        for r in g.cypher("MATCH (n) RETURN labels(n) AS l, properties(n) AS p").to_list())
    rels = sorted(
        (r["t"], ident(r["la"], r["s"]), ident(r["lb"], r["d"]),
         canon({k: v for k, v in r["p"].items() if k not in derived}))
        for r in g.cypher("MATCH (a)-[r]->(b) RETURN type(r) AS t, a.id AS s, b.id AS d, "
                          "labels(a) AS la, labels(b) AS lb, properties(r) AS p").to_list())
    return nodes, rels


def surface_case(seed):
    return first_telling(random_surface.draws(seed), random.Random(seed * 7 + 5), 0.6,
                         order_check=True)


def check_surface_seed(seed, graphs, problems):
    graph_text, model, clauses, params, text, expected, name = surface_case(seed)
    want_graph = model.dump()
    for plan, options in PLANS.items():
        g = graphs.build(graph_text)
        got = engine_rows(g, text, params, options)
        why = disagreement(expected, got)
        if why is None:
            got_graph = surface_dump(g)
            if got_graph != want_graph:
                why = "another graph after the statement:" + graph_difference(want_graph,
                                                                               got_graph)
        if why:
            problems.append(f"seed {seed} ({name}) on {graphs.storage}, plan {plan}: {why}\n"
                            f"  statement: {text}\n  params: {params}\n  graph: {graph_text}\n"
                            f"  expected: {show(expected)!r}\n  engine:   {got!r}")


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", range(SURFACE_CASES))
def test_random_surface_statements_agree_with_the_reference(case, storage, tmp_path):
    if CHOSEN:
        if case or os.environ.get("TOVLEX_REFERENCE_SURFACE") is None:
            return
        seeds = [int(CHOSEN)]
    else:
        seeds = range(200000 + case * SURFACE_PER_CASE, 200000 + (case + 1) * SURFACE_PER_CASE)
    graphs = EngineGraphs(storage, tmp_path)
    problems = []
    for seed in seeds:
        check_surface_seed(seed, graphs, problems)
    if problems:
        pytest.fail(f"{len(problems)} disagreements with the reference evaluation:\n\n"
                    + "\n\n".join(problems[:12]), pytrace=False)


# ---------------------------------------------------------------------------------------------
# Reads over a graph saved and loaded again, and over a disk graph opened again.

def reread(g, how, tmp_path, n):
    if how == "saved .tvx":
        path = str(tmp_path / f"s{n}.tvx")
        g.save(path)
        return tovlex.load(path)
    path = str(tmp_path / f"d{n}")
    g.save(path)
    g.close()
    return tovlex.open(path)


@pytest.mark.parametrize("how", ["saved .tvx", "reopened disk"])
def test_reads_over_saved_and_reopened_graphs_agree_with_the_reference(how, tmp_path):
    problems = []
    for n, seed in enumerate(range(300000, 300030)):
        graph_text, model, clauses, params, text, expected = reference_case(seed, False)
        if how == "saved .tvx":
            g = tovlex.KnowledgeGraph()
        else:
            g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / f"d{n}"))
        g.cypher(graph_text)
        g = reread(g, how, tmp_path, n)
        for plan, options in PLANS.items():
            got = engine_rows(g, text, params, options)
            why = disagreement(expected, got)
            if why:
                problems.append(f"seed {seed} ({how}), plan {plan}: {why}\n  statement: {text}\n"
                                f"  expected: {show(expected)!r}\n  engine:   {got!r}")
    assert not problems, "\n\n".join(problems[:12])


# ---------------------------------------------------------------------------------------------
# One graph per storage (21,000 nodes) large enough that the parallel regions open (candidate filters from
# 5,000 rows, label scans and node-keyed groups from 20,000, projections and sorts from 4,096
# to 5,000, expansion frontiers from 8,192), so that `parallel=True` runs the parallel code.

BIG = 21000


def big_graph():
    model = Graph()
    for i in range(1, BIG + 1):
        model.add_node(["A"], {"id": i, "v": i % 5, "s": "ab"[i % 2]})
    for i in range(1, BIG + 1):
        model.add_rel("R", i - 1, (i * 7) % BIG, {"w": i % 4})
    return model.with_adjacency()


def agg(fn, arg, distinct=False):
    return ("agg", fn, distinct, arg)


BIG_READS = [
    [("match", [[NodeP("n", ["A"])]], False, ("cmp", ">=", prop("n", "v"), ("lit", 2))),
     ret((prop("n", "v"), "v"), (COUNT, "c"), (agg("sum", prop("n", "id")), "s"))],
    [("match", [[NodeP("n", ["A"])]], False, None),
     ret((("arith", "%", prop("n", "id"), ("lit", 10)), "k"), (agg("count", ("var", "n")), "c"))],
    [("match", [[NodeP("a", ["A"]), RelP("r", ["R"]), NodeP("b")]], False, None),
     ret((prop("b", "v"), "v"), (COUNT, "c"), (agg("sum", prop("r", "w")), "w"))],
    [("match", [[NodeP("n", ["A"])]], False, None),
     ("return", [(prop("n", "id"), "i"), (("arith", "*", prop("n", "v"), ("lit", 2)), "x")], False,
      None, [(("var", "x"), True), (("var", "i"), False)], None, 20)],
    [("match", [[NodeP("n", ["A"])]], False, ("cmp", "=", prop("n", "v"), ("lit", 3))),
     ret((prop("n", "id"), "i"), (prop("n", "s"), "s"), (("case", None, [(("cmp", ">", prop("n", "id"), ("lit", 100)), ("lit", "big"))], ("lit", "small")), "c"))],
    [("match", [[NodeP("a", ["A"]), RelP(None, ["R"], "both"), NodeP("b", ["A"])]], False, None),
     ("with", [(("var", "a"), "a"), (agg("count", ("var", "b")), "d")], False, None, [], None, None),
     ret((("var", "d"), "d"), (COUNT, "c"))],
]


@pytest.mark.parametrize("storage", STORAGES)
def test_reads_where_the_parallel_regions_open_agree_with_the_reference(storage, tmp_path):
    model = big_graph()
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "big"))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher(f"UNWIND range(1, {BIG}) AS i CREATE (:A {{id: i, v: i % 5, s: CASE i % 2 "
             f"WHEN 0 THEN 'a' ELSE 'b' END}})")
    g.cypher(f"UNWIND range(1, {BIG}) AS i MATCH (a:A {{id: i}}), (b:A {{id: (i * 7) % {BIG} + 1}}) "
             f"CREATE (a)-[:R {{w: i % 4}}]->(b)")
    problems = []
    for clauses in BIG_READS:
        text = random_statements.render(clauses)
        expected = reference_model.run(model, clauses, {})
        for plan, options in PLANS.items():
            got = engine_rows(g, text, {}, options)
            why = disagreement(expected, got)
            if why:
                problems.append(f"plan {plan}: {why}\n  statement: {text}\n"
                                f"  engine: {str(got)[:300]}")
    assert not problems, "\n\n".join(problems)


# ---------------------------------------------------------------------------------------------
# One node pattern ordered by properties the RETURN may not project, with SKIP / LIMIT, over the
# small random graphs and over one graph large enough that a scan splits into several chunks
# (with nulls in every ordered property, ties across the chunks, and integers beside floats).

SCAN_ORDER_CASES = 3
SCAN_ORDERS_PER_CASE = 120


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", range(SCAN_ORDER_CASES))
def test_scan_orders_by_properties_not_returned_agree_with_the_reference(case, storage, tmp_path):
    graphs = EngineGraphs(storage, tmp_path)
    problems = []
    for seed in range(case * SCAN_ORDERS_PER_CASE, (case + 1) * SCAN_ORDERS_PER_CASE):
        graph_text, model, clauses, params, text, expected = first_telling(
            random_statements.scan_order_draws(seed), random.Random(seed * 5 + 1), 0.5,
            writes=False)
        g = graphs.build(graph_text)
        for plan, options in PLANS.items():
            got = engine_rows(g, text, params, options)
            why = disagreement(expected, got)
            if why:
                problems.append(f"seed {seed} on {storage}, plan {plan}: {why}\n  statement: "
                                f"{text}\n  graph: {graph_text}\n  expected: {show(expected)!r}"
                                f"\n  engine:   {got!r}")
    assert not problems, f"{len(problems)} disagreements:\n\n" + "\n\n".join(problems[:12])


# Walks whose nodes carry ranges, IN lists and prefix tests, which the planner weighs to choose
# where the walk starts: their rows, counts and groups, and (compared by the graph they leave)
# writes to the nodes they reach.

FILTERED_WALKS_PER_CASE = 120


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("write", [False, True], ids=["read", "write"])
def test_filtered_walks_agree_with_the_reference(write, storage, tmp_path):
    graphs = EngineGraphs(storage, tmp_path)
    problems = []
    for seed in range(FILTERED_WALKS_PER_CASE):
        graph_text, model, clauses, params, text, expected = first_telling(
            random_statements.filtered_walk_draws(seed, write), random.Random(seed * 3 + 2),
            0.5, writes=write, order_check=write)
        want_graph = model.dump() if write else None
        g = None if write else graphs.build(graph_text)
        for plan, options in PLANS.items():
            if write:
                g = graphs.build(graph_text)
            got = engine_rows(g, text, params, options)
            why = disagreement(expected, got)
            if why is None and write:
                got_graph = engine_dump(g)
                if got_graph != want_graph:
                    why = "another graph after the write:" + graph_difference(want_graph, got_graph)
            if why:
                problems.append(f"seed {seed} on {storage}, plan {plan}: {why}\n  statement: "
                                f"{text}\n  graph: {graph_text}\n  expected: {show(expected)!r}"
                                f"\n  engine:   {got!r}")
    assert not problems, f"{len(problems)} disagreements:\n\n" + "\n\n".join(problems[:12])


ORDERED = 12000


def ordered_graph():
    model = Graph()
    for i in range(1, ORDERED + 1):
        model.add_node(["A"], {"id": i, "v": None if i % 11 == 0 else i % 7,
                               "f": None if i % 13 == 0 else (i * 37 % 1000) / 10
                               if i % 5 else float(i * 37 % 1000 // 10),
                               "s": None if i % 17 == 0 else "abc"[i % 3]})
    model.adjacency = {}
    return model


def ordered_engine_graph(storage, tmp_path):
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "ordered"))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher(f"UNWIND range(1, {ORDERED}) AS i CREATE (:A {{id: i, "
             "v: CASE WHEN i % 11 = 0 THEN null ELSE i % 7 END, "
             "f: CASE WHEN i % 13 = 0 THEN null WHEN i % 5 = 0 THEN toFloat(i * 37 % 1000 / 10) "
             "ELSE (i * 37 % 1000) / 10.0 END, "
             "s: CASE WHEN i % 17 = 0 THEN null ELSE substring('abc', i % 3, 1) END})")
    return g


@pytest.mark.parametrize("storage", STORAGES)
def test_scan_orders_over_a_graph_of_many_chunks_agree_with_the_reference(storage, tmp_path):
    model = ordered_graph()
    g = ordered_engine_graph(storage, tmp_path)
    if storage == "disk":
        g.save(str(tmp_path / "ordered"))
    rng = random.Random(41)
    problems, checked = [], 0
    while checked < 16:
        clauses = random_statements.scan_order_statement(rng, ["A"], values=(0, 1, 3, 6))
        try:
            expected = reference_model.run(model, clauses, {})
        except reference_model.Ambiguous:
            continue
        checked += 1
        text = random_statements.render(clauses)
        for plan, options in PLANS.items():
            got = engine_rows(g, text, {}, options)
            why = disagreement(expected, got)
            if why:
                problems.append(f"plan {plan}: {why}\n  statement: {text}\n"
                                f"  engine: {str(got)[:300]}")
    assert not problems, "\n\n".join(problems[:12])


# ---------------------------------------------------------------------------------------------
# Graphs of a regular schema (random_statements.regular_graph): each relationship type between
# one pair of labels, hops that may take no step towards labelled nodes under reads and writes,
# their distinct ends, a write of the statement before the walk (CREATE, MERGE, SET n:Label, a
# UNION part that writes, a write before a CALL { } body), CREATE paths whose elements read one
# another.

REGULAR_PER_CASE = 60
REGULAR_CASES = 4


def regular_case(seed):
    return first_telling(random_statements.regular_draws(seed), random.Random(seed * 7 + 1), 0.6)


def answer_and_graph_disagreement(g, text, params, options, expected, want_graph, what):
    """(why the engine's answer or the graph `text` leaves in `g` is not the reference's, or None;
    the engine's answer)."""
    got = engine_rows(g, text, params, options)
    why = disagreement(expected, got)
    if why is None and engine_dump(g) != want_graph:
        why = f"another graph after the {what}:" + graph_difference(want_graph, engine_dump(g))
    return why, got


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", range(REGULAR_CASES))
def test_random_statements_over_a_regular_schema_agree_with_the_reference(case, storage, tmp_path):
    graphs = EngineGraphs(storage, tmp_path)
    problems = []
    for seed in range(400000 + case * REGULAR_PER_CASE, 400000 + (case + 1) * REGULAR_PER_CASE):
        graph_text, model, clauses, params, text, expected = regular_case(seed)
        want_graph = model.dump()
        for plan, options in PLANS.items():
            why, got = answer_and_graph_disagreement(graphs.build(graph_text), text, params, options,
                                                     expected, want_graph, "statement")
            if why:
                problems.append(f"seed {seed} on {storage}, plan {plan}: {why}\n  statement: {text}\n"
                                f"  graph: {graph_text}\n  expected: {show(expected)!r}\n"
                                f"  engine:   {got!r}")
    if problems:
        pytest.fail(f"{len(problems)} disagreements with the reference evaluation:\n\n"
                    + "\n\n".join(problems[:12]), pytrace=False)


# Writes whose reading part runs where the parallel regions open: one graph per plan takes the
# writes in turn, each answer and then the whole graph compared with the evaluator's.
def counted(*clauses):
    return list(clauses) + [ret((COUNT, "c"))]


BIG_WRITES = [
    counted(("match", [[NodeP("n", ["A"])]], False, ("cmp", "=", prop("n", "v"), ("lit", 3))),
            ("set", [("prop", "n", "k", ("arith", "%", prop("n", "id"), ("lit", 7)))])),
    counted(("match", [[NodeP("a", ["A"]), RelP("r", ["R"]), NodeP("b", ["A"])]], False,
             ("cmp", "=", prop("a", "v"), ("lit", 1))),
            ("set", [("prop", "r", "x", prop("a", "id"))])),
    counted(("match", [[NodeP("a", ["A"]), RelP(None, ["R"], "out", [], (0, 1)), NodeP("b", ["A"])]], False,
             ("and", ("cmp", "=", prop("a", "v"), ("lit", 2)), ("cmp", "=", prop("b", "v"), ("lit", 4)))),
            ("set", [("label", "b", "D")])),
    counted(("match", [[NodeP("n", ["A"])]], False,
             ("and", ("cmp", "=", prop("n", "v"), ("lit", 4)), ("cmp", "=", prop("n", "s"), ("lit", "a")))),
            ("remove", [("prop", "n", "s")])),
    # A later pattern checked at the chain's start; subqueries of two patterns joined at a node.
    counted(("match", [[NodeP("a", ["A"]), RelP(None, ["R"]), NodeP("b"), RelP(None, ["R"]), NodeP("c")],
                       [NodeP("a"), RelP(None, ["R"], "in"), NodeP("d", [], [("v", ("lit", 3))])]], False, None),
            ("set", [("prop", "b", "seen", prop("a", "v"))])),
    counted(("match", [[NodeP("a", ["A"])]], False, ("cmp", "=", prop("a", "v"), ("lit", 1))),
            ("set", [("prop", "a", "k", ("countsub", ([NodeP("a"), RelP(None, ["R"]), NodeP("b")],
                                                      [NodeP("b"), RelP(None, ["R"]), NodeP("c")]),
                                         ("cmp", ">", prop("c", "v"), ("lit", 1))))])),
    counted(("match", [[NodeP("a", ["A"])]], False,
             ("and", ("in", prop("a", "v"), [("lit", 1), ("lit", 2)]),
              ("exists", ([NodeP("a"), RelP(None, ["R"]), NodeP("b")],
                          [NodeP("b"), RelP(None, ["R"]), NodeP("c", [], [("v", ("lit", 1))])]), None))),
            ("set", [("prop", "a", "flag", ("lit", True))])),
    counted(("match", [[NodeP("n", ["A"])]], False,
             ("cmp", "=", ("arith", "%", prop("n", "id"), ("lit", 97)), ("lit", 0))),
            ("delete", ["n"], True)),
]


def build_big(storage, path):
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(path))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher(f"UNWIND range(1, {BIG}) AS i CREATE (:A {{id: i, v: i % 5, s: CASE i % 2 "
             f"WHEN 0 THEN 'a' ELSE 'b' END}})")
    g.cypher(f"UNWIND range(1, {BIG}) AS i MATCH (a:A {{id: i}}), (b:A {{id: (i * 7) % {BIG} + 1}}) "
             f"CREATE (a)-[:R {{w: i % 4}}]->(b)")
    return g


@pytest.mark.parametrize("storage", STORAGES)
def test_writes_where_the_parallel_regions_open_agree_with_the_reference(storage, tmp_path):
    model = big_graph()
    expected = [reference_model.run(model, clauses, {}) for clauses in BIG_WRITES]
    want_graph = model.dump()
    problems = []
    for plan, options in PLANS.items():
        g = build_big(storage, tmp_path / plan)
        for clauses, want in zip(BIG_WRITES, expected):
            text = random_statements.render(clauses)
            why = disagreement(want, engine_rows(g, text, {}, options))
            if why:
                problems.append(f"plan {plan}: {why}\n  statement: {text}")
        if not problems and engine_dump(g) != want_graph:
            problems.append(f"plan {plan}: another graph after the writes:"
                            + graph_difference(want_graph, engine_dump(g))[:2000])
    assert not problems, "\n\n".join(problems)


# ---------------------------------------------------------------------------------------------
# LOAD CSV over more than one batch of rows (random_statements.load_csv_draws): the clauses after
# it run once per batch of 1,000 rows, so a later batch reads what the earlier ones wrote, among
# them relationships of a type to nodes of a label the type did not end at when the statement
# was planned; or the earlier batches write nothing. The answer and the whole graph after it,
# against the evaluator's batches.

LOAD_CSV_PER_CASE = 10
LOAD_CSV_CASES = 3


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", range(LOAD_CSV_CASES))
def test_load_csv_batches_agree_with_the_reference(case, storage, tmp_path):
    graphs = EngineGraphs(storage, tmp_path)
    problems = []
    for seed in range(500000 + case * LOAD_CSV_PER_CASE, 500000 + (case + 1) * LOAD_CSV_PER_CASE):
        draws = random_statements.load_csv_draws(seed, tmp_path)
        graph_text, model, clauses, params, text, expected = first_telling(
            draws, random.Random(seed * 7 + 2), 0.6, order_check=True)
        want_graph = model.dump()
        for plan, options in PLANS.items():
            why, got = answer_and_graph_disagreement(graphs.build(graph_text), text, params, options,
                                                     expected, want_graph, "statement")
            if why:
                rows = [(i, r) for i, r in enumerate(clauses[0][2]) if r["a"] != "999"]
                problems.append(f"seed {seed} on {storage}, plan {plan}: {why}\n  statement: {text}\n"
                                f"  rows naming nodes (of {len(clauses[0][2])}): {rows}\n"
                                f"  graph: {graph_text}")
    if problems:
        pytest.fail(f"{len(problems)} disagreements with the reference evaluation:\n\n"
                    + "\n\n".join(problems[:12]), pytrace=False)


# ---------------------------------------------------------------------------------------------
# The same write statement run twice on one graph (random_statements.regular_draws): the second
# run is planned over what the first wrote, its answer and the graph after it against the
# evaluator's second run.

TWICE_PER_CASE = 40


def writes_twice(seed):
    """(graph text, clauses, text, first and second answers, graph after both) of the first
    regular draw from `seed` on that writes and whose two runs the statement fixes."""
    for offset in range(1000):
        graph_text, model, clauses, params, text, first = regular_case(seed + offset * 7919)
        if not reference_model.writes_in(clauses) or isinstance(first, EvalError):
            continue
        try:
            second = reference_model.run(model, clauses, params)
        except reference_model.Ambiguous:
            continue
        except EvalError as error:
            second = error
        return graph_text, clauses, text, first, second, model.dump()
    raise AssertionError("no write drawn")


@pytest.mark.parametrize("storage", STORAGES)
def test_a_write_run_again_reads_what_its_first_run_wrote(storage, tmp_path):
    graphs = EngineGraphs(storage, tmp_path)
    problems = []
    for seed in range(600000, 600000 + TWICE_PER_CASE):
        graph_text, clauses, text, first, second, want_graph = writes_twice(seed)
        for plan, options in PLANS.items():
            g = graphs.build(graph_text)
            why = disagreement(first, engine_rows(g, text, {}, options))
            got = engine_rows(g, text, {}, options)
            why = why and "first run: " + why or disagreement(second, got)
            if why is None and engine_dump(g) != want_graph:
                why = "another graph after the second run:" + graph_difference(want_graph, engine_dump(g))
            if why:
                problems.append(f"seed {seed} on {storage}, plan {plan}: {why}\n  statement: {text}\n"
                                f"  graph: {graph_text}\n  expected: {show(second)!r}\n  engine:   {got!r}")
    assert not problems, "\n\n".join(problems[:12])


# ---------------------------------------------------------------------------------------------
# Scripts of write statements with "//" comments that hold ";" and quotes, on their own lines,
# after a statement's ";" and between its clauses, through `.read`, piped input and
# `tovlex migrate`: every statement runs once, whole, and the graph after the script is the
# evaluator's after the statements in turn.

COMMENT_PIECES = [";", "; and so on", "it's", "\"quoted;\"", "(open", "[1;", "{a: 1;", "'", "done;"]


def commented_script(rng, statements):
    """The statements as one script: each clause on a line of its own, comments around them."""
    def comment():
        return "// " + " ".join(rng.choice(COMMENT_PIECES) for _ in range(rng.randint(1, 3)))

    lines = []
    for clauses in statements:
        if rng.random() < 0.6:
            lines.append(comment())
        parts = [random_statements.render([c]) for c in clauses]
        for i, part in enumerate(parts):
            last = i + 1 == len(parts)
            tail = ";" if last else ""
            if rng.random() < 0.4:
                tail += " " + comment()
            lines.append(part + tail)
    if rng.random() < 0.5:
        lines.append(comment())
    return "\n".join(lines) + "\n"


def script_case(seed):
    """(graph text, script, graph after it) of `seed`: two to four writes that each run."""
    rng = random.Random(seed)
    for graph_text, model, _, _, _ in random_statements.regular_draws(seed):
        statements = []
        try:
            for _ in range(rng.randint(2, 4)):
                clauses = random_statements.RegularGen(rng).write()
                if clauses[0][0] == "union":
                    continue
                reference_model.run(model, clauses, {})
                statements.append(clauses)
        except (EvalError, reference_model.Ambiguous):
            continue
        if statements:
            return graph_text, commented_script(rng, statements), model.dump()
    raise AssertionError("unreachable")


def cli_run(args, stdin, cwd):
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-m", "tovlex", *args], input=stdin.encode(),
                         capture_output=True, cwd=cwd, timeout=120)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


@pytest.mark.parametrize("road", [".read", "piped", "migrate"])
def test_scripts_with_comments_run_every_statement_once(road, tmp_path):
    problems = []
    for seed in range(700000, 700012):
        graph_text, script, want_graph = script_case(seed)
        folder = tmp_path / str(seed)
        folder.mkdir()
        g = tovlex.KnowledgeGraph()
        g.cypher(graph_text)
        g.save(str(folder / "g.tvx"))
        (folder / "s.cypher").write_text(script)
        if road == "migrate":
            (folder / "m").mkdir()
            (folder / "m" / "1_script.cypher").write_text(script)
            status, out, err = cli_run(["migrate", "g.tvx", "m"], "", folder)
        else:
            stdin = (".read s.cypher\n" if road == ".read" else script) + ".save\n"
            status, out, err = cli_run(["g.tvx"], stdin, folder)
        got = engine_dump(tovlex.load(str(folder / "g.tvx")))
        # Warnings (a type the graph does not hold yet) may come; no statement may fail.
        errors = [line for line in err.splitlines() if not line.startswith("warning:")]
        if status != 0 or errors or got != want_graph:
            problems.append(f"seed {seed}: status {status}, stderr {errors!r}\n  script:\n{script}"
                            + graph_difference(want_graph, got))
    assert not problems, "\n\n".join(problems[:6])


# ---------------------------------------------------------------------------------------------
# Writes of the shapes two rewrites take (random_rewritten_writes.py): a subquery of two patterns
# joined at a node, and a later pattern of one MATCH checked at the start of its first. Each
# statement's answer and the whole graph it leaves, against the evaluator; on a durable graph the
# statement runs in a child process that ends at once without a checkpoint, and the graph
# reopened from its log must be the one the evaluator leaves too.

REWRITTEN_PER_CASE = 80
REWRITTEN_CASES = 3


def rewritten_case(seed):
    return first_telling(random_rewritten_writes.draws(seed), random.Random(seed * 7 + 9), 0.6)


def durable_disagreement(path, graph_text, text, params, options, expected, want_graph):
    """(why or None, the engine's answer) of the statement run on the durable graph at `path` by
    a child that ends right after it, and of the graph reopened from the log it left."""
    checkpointed(path, lambda g: g.cypher(graph_text), lambda g: "")
    got = []

    def view(g):
        why = disagreement(expected, got[0])
        if why is None and engine_dump(g) != want_graph:
            why = "another graph after the write:" + graph_difference(want_graph, engine_dump(g))
        return json.dumps([why, repr(got[0])])

    why, shown = json.loads(seen_by_a_child_that_ends(
        path, lambda g: got.append(engine_rows(g, text, params, options)), view))
    if why is None:
        back = tovlex.open(path)
        try:
            reopened = engine_dump(back)
        finally:
            back.close()
        if reopened != want_graph:
            why = "another graph reopened from the log:" + graph_difference(want_graph, reopened)
    return why, shown


def check_rewritten_seed(seed, storage, tmp_path, problems):
    graph_text, model, clauses, params, text, expected, name = rewritten_case(seed)
    want_graph = model.dump()
    graphs = EngineGraphs(storage, tmp_path)
    for plan, options in PLANS.items():
        if storage == "durable":
            why, got = durable_disagreement(str(tmp_path / f"s{seed}-{plan}.tvx"), graph_text, text,
                                            params, options, expected, want_graph)
        else:
            why, got = answer_and_graph_disagreement(graphs.build(graph_text), text, params, options,
                                                     expected, want_graph, "write")
        if why:
            problems.append(f"seed {seed} ({name}) on {storage}, plan {plan}: {why}\n"
                            f"  statement: {text}\n  params: {params}\n  graph: {graph_text}\n"
                            f"  expected: {show(expected)!r}\n  engine:   {got!r}")


def rewritten_seeds(case):
    if CHOSEN:
        return [int(CHOSEN)] if not case and os.environ.get("TOVLEX_REFERENCE_REWRITTEN") else []
    return range(800000 + case * REWRITTEN_PER_CASE, 800000 + (case + 1) * REWRITTEN_PER_CASE)


@pytest.mark.parametrize("storage", STORAGES + ["durable"])
@pytest.mark.parametrize("case", range(REWRITTEN_CASES))
def test_random_writes_of_rewritten_shapes_agree_with_the_reference(case, storage, tmp_path):
    problems = []
    for seed in rewritten_seeds(case):
        check_rewritten_seed(seed, storage, tmp_path, problems)
    if problems:
        pytest.fail(f"{len(problems)} disagreements with the reference evaluation:\n\n"
                    + "\n\n".join(problems[:12]), pytrace=False)


def test_the_rewritten_write_draws_take_the_start_check_before_every_kind_of_write():
    """The plan of each drawn MATCH with a later pattern (not its near form) checks the later
    pattern at the start node for a good share of the draws, and before each kind of write."""
    drawn, taken = {}, {}
    for case in range(REWRITTEN_CASES):
        for seed in rewritten_seeds(case):
            graph_text, _, clauses, params, text, _, name = rewritten_case(seed)
            if not name.startswith("checked start"):
                continue
            start = [c for c in clauses if c[0] == "match"][-1][1][0][0].var
            g = tovlex.KnowledgeGraph()
            g.cypher(graph_text)
            plan = [r["operation"] for r in g.cypher("EXPLAIN " + text, params=params).to_list()]
            drawn[name] = drawn.get(name, 0) + 1
            if any(op.startswith("Filter after pattern 1 of") and f"(reads {start}): EXISTS" in op
                   for op in plan):
                taken[name] = taken.get(name, 0) + 1
    kinds = {f"checked start before {k}" for k in ("set", "remove", "create", "merge", "delete")}
    assert set(taken) == kinds, (drawn, taken)
    assert sum(taken.values()) * 3 >= sum(drawn.values()), (drawn, taken)


# A COUNT { } of two patterns, the second met at the node only the first binds: matched from each
# row of the first, it finds one S relationship at b; matched once across the graph, it would find
# all eleven, more than the budget of five the statements run under. Each write form must still
# take the first road.
COUNT_FROM_B = "COUNT { MATCH (a)-[:R]->(b), (b)-[:S]->(c) }"
PER_ROW_COUNTS = {
    "SET": (f"MATCH (a:P {{id: 1}}) SET a.k = {COUNT_FROM_B}", "MATCH (n:P {id: 1}) RETURN n.k AS k"),
    "SET +=": (f"MATCH (a:P {{id: 1}}) SET a += {{k: {COUNT_FROM_B} + 1}}",
               "MATCH (n:P {id: 1}) RETURN n.k - 1 AS k"),
    "CREATE": (f"MATCH (a:P {{id: 1}}) CREATE (:M {{id: 9, k: {COUNT_FROM_B}}})",
               "MATCH (n:M) RETURN n.k AS k"),
    "CREATE a relationship": (f"MATCH (a:P {{id: 1}}) CREATE (a)-[:L {{k: {COUNT_FROM_B}}}]->(a)",
                              "MATCH ()-[r:L]->() RETURN r.k AS k"),
    "MERGE ON CREATE": (f"MATCH (a:P {{id: 1}}) MERGE (m:M {{id: 9}}) ON CREATE SET m.k = {COUNT_FROM_B}",
                        "MATCH (n:M) RETURN n.k AS k"),
    "MERGE ON MATCH": (f"MATCH (a:P {{id: 1}}) MERGE (m:Q {{id: 3}}) ON MATCH SET m.k = {COUNT_FROM_B}",
                       "MATCH (n:Q {id: 3}) RETURN n.k AS k"),
    "after a DELETE": ("MATCH (a:P {id: 1})-[r:T]->() DELETE r WITH DISTINCT a "
                       f"SET a.k = {COUNT_FROM_B}", "MATCH (n:P {id: 1}) RETURN n.k AS k"),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("form", PER_ROW_COUNTS)
def test_a_count_of_two_joined_patterns_in_a_write_is_matched_from_each_row(form, storage,
                                                                              tmp_path):
    write, read = PER_ROW_COUNTS[form]
    graphs = EngineGraphs(storage, tmp_path)

    def graph():
        g = graphs.build("CREATE (a:P {id: 1})-[:R]->(b:P {id: 2})-[:S]->(:Q {id: 3}), (a)-[:T]->(b)")
        g.cypher("UNWIND range(10, 19) AS i CREATE (:Q {id: i})-[:S]->(:Q {id: i + 100})")
        return g

    for plan, options in PLANS.items():
        g = graph()
        g.cypher(write, max_work_units=5, **options)
        assert g.cypher(read).to_list() == [{"k": 1}], plan
    # The budget tells the roads apart: the second pattern met nowhere is matched across the graph.
    apart = write.replace("(b)-[:S]->(c)", "(d)-[:S]->(c)")
    with pytest.raises(tovlex.CypherError, match="COUNT subquery"):
        graph().cypher(apart, max_work_units=5)


# ---------------------------------------------------------------------------------------------
# A MATCH from a free labelled start to a far end an earlier clause binds, walked from that end,
# in the forms whose answer an order shows (a sort with tied keys and LIMIT, DISTINCT before a
# sort, rows without a sort read back in full): on every storage, a disk graph reopened and one
# written since its reopening too.

# Persons 0..5 in a ring of KNOWS; forums of tied ids whose memberships run both ways, in
# parallel, and into a forum that is a person and a member of itself. Each node has a unique n.
BOUND_END_NODES = ([("Person", {"n": i, "id": i}) for i in range(6)]
                   + [("Forum", {"n": 10 + k, "id": 100 + k % 3, "k": k}) for k in range(6)])
BOUND_END_RELS = ([(i, "KNOWS", (i + 1) % 6, {}) for i in range(6)]
                  + [(6 + k, "HAS_MEMBER", (k * 5 + j) % 6, {"d": (k + 2 * j) % 7})
                     for k in range(6) for j in range(3)]
                  + [(7, "HAS_MEMBER", 2, {"d": 6}), (7, "HAS_MEMBER", 2, {"d": 4}),
                     (2, "HAS_MEMBER", 7, {"d": 5}), (4, "HAS_MEMBER", 9, {"d": 6})])
# Written after the disk graph is reopened: more memberships, one of them to be deleted.
BOUND_END_LATER = [(9, "HAS_MEMBER", 1, {"d": 6}), (6, "HAS_MEMBER", 2, {"d": 5}),
                   (1, "HAS_MEMBER", 9, {"d": 4})]

BOUND_END_FRIENDS = [
    ("match", [[NodeP("p", ["Person"], [("n", ("lit", 0))]), RelP(None, ["KNOWS"], "both", [], (1, 2)),
                NodeP("f", ["Person"])]], False, ("cmp", "<>", prop("f", "n"), ("lit", 0))),
    ("with", [(("var", "f"), "f")], True, None, [], None, None)]


def forum_member(direction, where=None):
    return ("match", [[NodeP("forum", ["Forum"]), RelP("m", ["HAS_MEMBER"], direction), NodeP("f")]], False,
            where)


LATER_THAN_3 = ("cmp", ">", prop("m", "d"), ("lit", 3))
BOUND_END_FORMS = {
    "distinct forums by tied ids, first four": [
        forum_member("out", LATER_THAN_3), ("with", [(("var", "forum"), "forum")], True, None, [], None, None),
        ("return", [(prop("forum", "id"), "id"), (prop("forum", "k"), "k")], False, None,
         [(("var", "id"), False)], None, 4)],
    "memberships by tied ids, first five": [
        forum_member("out"),
        ("return", [(prop("forum", "id"), "id"), (prop("f", "n"), "f"), (prop("m", "d"), "d")], False, None,
         [(("var", "id"), False)], None, 5)],
    "memberships either way by date, first six": [
        forum_member("both", LATER_THAN_3),
        ("return", [(prop("forum", "k"), "k"), (prop("f", "n"), "f"), (prop("m", "d"), "d")], False, None,
         [(("var", "d"), True)], None, 6)],
    "memberships into the friend, every row": [
        forum_member("in"), ret((prop("forum", "k"), "k"), (prop("f", "n"), "f"), (prop("m", "d"), "d"))],
    "forums per friend, ordered": [
        forum_member("out", LATER_THAN_3),
        ("return", [(prop("f", "n"), "f"), (COUNT, "c")], False, None, [(("var", "f"), False)], None, None)],
}


def bound_end_graph(storage, tmp_path):
    """The engine graph and the model of the fixture on `storage`."""
    nodes, rels = BOUND_END_NODES, BOUND_END_RELS
    text, model = small_graph(nodes, rels)
    g = stored_graph(storage, text, str(tmp_path / "g"))
    if storage == "disk, reopened and written since":
        n = lambda i: nodes[i][1]["n"]
        g.cypher(f"MATCH (a {{n: {n(6)}}}), (b {{n: {n(2)}}}) CREATE (a)-[:HAS_MEMBER {{d: 99}}]->(b)")
        for a, rtype, b, props in BOUND_END_LATER:
            model.add_rel(rtype, a, b, props)
            g.cypher(f"MATCH (a {{n: {n(a)}}}), (b {{n: {n(b)}}}) "
                     f"CREATE (a)-[:{rtype} {random_statements.render_map(props)}]->(b)")
        g.cypher("MATCH ()-[m:HAS_MEMBER {d: 99}]->() DELETE m")
    return g, model


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk", "disk, reopened",
                                     "disk, reopened and written since"])
@pytest.mark.parametrize("form", sorted(BOUND_END_FORMS))
def test_a_walk_from_the_bound_end_agrees_with_the_reference(form, storage, tmp_path):
    clauses = BOUND_END_FRIENDS + BOUND_END_FORMS[form]
    g, model = bound_end_graph(storage, tmp_path)
    expected = reference_model.run(model, clauses, {})
    assert expected["rows"], "the fixture gives rows"
    text = random_statements.render(clauses)
    problems = plan_disagreements(g, text, expected, PLANS)
    assert not problems, f"{text}\n" + "\n".join(problems)
