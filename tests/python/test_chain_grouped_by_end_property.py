"""A chain of fixed hops counted per value of its end node's properties (RETURN e.k, count(*)):
the answers are the reference evaluation's for chains of two and three hops in every direction,
with conditions on the start, on the end or none, over end properties that are missing, null or
of mixed kinds (1 and 1.0 are two keys), parallel relationships, self loops and labels some ends
lack; on memory and disk graphs, the disk ones also saved and opened again, and written to after
that; serially and with parallel=True. The counting road is checked to be the one taken where it
serves, and the plain one where a middle node's property, DISTINCT or a hop type met twice keeps
it out."""
import random

import pytest

import tovlex

import random_statements
import reference_model
from reference_model import Graph, NodeP, RelP
from test_reference_evaluation import disagreement, engine_rows, stored_graph

STORAGES = ["memory", "disk", "disk, reopened", "disk, reopened and written since"]
PLANS = {"default": {}, "parallel": {"parallel": True}}
SEEDS = range(12)
LABELS = [["A"], ["B"], ["A", "B"], []]
TYPES = ["R", "S", "T"]
# End keys: missing (None here), null never stored, and numbers of two kinds that are equal.
KEYS = [1, 1.0, 2, "x", True, None]


def random_graph(rng):
    """(the CREATE text, the model): up to nine nodes of labels A, B, both or none, a property
    k of mixed kinds or missing and an integer v; up to forty relationships R, S and T with
    parallel ones and self loops."""
    g = Graph()
    parts = []
    n = rng.randint(4, 9)
    for i in range(n):
        labels = LABELS[i] if i < len(LABELS) else rng.choice(LABELS)
        props = {"id": i, "v": rng.randrange(4), "k": rng.choice(KEYS)}
        g.add_node(labels, props)
        parts.append(f"(n{i}{''.join(':' + x for x in labels)} "
                     f"{random_statements.render_map(props)})")
    for k in range(rng.randint(12, 40)):
        a = rng.randrange(n)
        b = a if rng.random() < 0.15 else rng.randrange(n)
        rtype = TYPES[k % 3] if k < 3 else rng.choice(TYPES)
        copies = 2 if rng.random() < 0.15 else 1
        for _ in range(copies):
            g.add_rel(rtype, a, b, {})
            parts.append(f"(n{a})-[:{rtype}]->(n{b})")
    return "CREATE " + ", ".join(parts), g


COUNT = ("agg", "count", False, None)


def grouped(pattern, where=None, keys=(("e", "k"),), counts=(COUNT,), order=False, distinct=False):
    items = [(("prop", v, p), f"{v}_{p}") for v, p in keys]
    items += [(c, f"n{i}") for i, c in enumerate(counts)]
    order_items = [(("var", "n0"), True), (("var", keys[0][0] + "_" + keys[0][1]), False)] if order else []
    return [("match", [pattern], False, where),
            ("return", items, distinct, None, order_items, None, 3 if order else None)]


def node(var, labels=()):
    return NodeP(var, list(labels))


def hop(types, direction="out"):
    return RelP(None, list(types), direction)


V_BELOW_2 = ("cmp", "<", ("prop", "s", "v"), ("lit", 2))
END_V = ("cmp", ">=", ("prop", "e", "v"), ("lit", 1))
START_AND_END = ("and", V_BELOW_2, END_V)

# (name, clauses, whether the counting road takes it)
CASES = [
    ("two_hops_out", grouped([node("s", "A"), hop("R"), node("m"), hop("S"), node("e")]), True),
    ("two_hops_in_both", grouped([node("s"), hop("R", "in"), node("m", "B"), hop("S", "both"),
                                  node("e", "A")]), True),
    ("three_hops_start_filter", grouped([node("s", "A"), hop("R"), node("m"), hop("S", "in"),
                                         node("x"), hop("T"), node("e")], V_BELOW_2), True),
    ("three_hops_end_filter", grouped([node("s"), hop("R", "both"), node("m", "A"), hop("S"),
                                       node("x"), hop("T", "both"), node("e", "B")], END_V), True),
    ("three_hops_both_filters_ordered",
     grouped([node("s"), hop("T", "in"), node("m"), hop("R"), node("x", "A"), hop("S", "in"),
              node("e")], START_AND_END, order=True), True),
    ("keyed_start", grouped([node("e", "A"), hop("R"), node("m"), hop("S"), node("s")],
                            V_BELOW_2), True),
    # an id pins the keyed end: the ways on from it are counted; pinned at the far end, the
    # ways to the keyed end are added up from it
    ("keyed_start_pinned", grouped([NodeP("e", ["A"], [("id", ("lit", 0))]), hop("R", "both"),
                                    node("m"), hop("S"), node("s")]), True),
    ("far_end_pinned", grouped([node("s"), hop("R"), node("m"), hop("S", "in"),
                                NodeP("e", [], [("id", ("lit", 1))])]), True),
    ("two_types_a_hop", grouped([node("s"), hop(["R", "S"]), node("m"), hop("T"),
                                 node("e")]), True),
    ("two_keys_and_counts", grouped([node("s"), hop("R"), node("m"), hop("T", "in"), node("e")],
                                    keys=(("e", "k"), ("e", "v")),
                                    counts=(COUNT, ("agg", "count", False, ("var", "m")))), True),
    ("middle_property", grouped([node("s"), hop("R"), node("e"), hop("S"), node("x")]), False),
    ("a_type_twice", grouped([node("s"), hop("R"), node("m"), hop("R", "in"), node("e")]), False),
    ("distinct_return", grouped([node("s"), hop("R"), node("m"), hop("S"), node("e")],
                                distinct=True), False),
    ("count_distinct", grouped([node("s"), hop("R"), node("m"), hop("S"), node("e")],
                               counts=(("agg", "count", True, ("var", "s")),)), False),
]


def plan_head(g, text):
    return g.cypher("EXPLAIN " + text).to_list()[0]["operation"]


def write_since(g, model):
    """A node and two relationships written after the save, to the engine and the model."""
    g.cypher("MATCH (a {id: 0}), (b {id: 1}) CREATE (c:A {id: 99, v: 0, k: 2}), "
             "(a)-[:R]->(c), (c)-[:S]->(b), (c)-[:T]->(a)")
    c = model.add_node(["A"], {"id": 99, "v": 0, "k": 2})
    ids = {n["props"]["id"]: nid for nid, n in model.nodes.items()}
    model.add_rel("R", ids[0], c, {})
    model.add_rel("S", c, ids[1], {})
    model.add_rel("T", c, ids[0], {})


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("name,clauses,counted", CASES, ids=[c[0] for c in CASES])
def test_chain_counts_per_end_property_agree_with_the_reference(name, clauses, counted, storage,
                                                                 tmp_path):
    text = random_statements.render(clauses)
    problems = []
    answered = 0
    for seed in SEEDS:
        graph_text, model = random_graph(random.Random(seed))
        g = stored_graph(storage, graph_text, str(tmp_path / f"g{seed}"))
        try:
            if storage.endswith("written since"):
                write_since(g, model)
            if seed == 0:
                head = plan_head(g, text)
                assert (head == "FusedMatchReturnAggregate") == counted, (text, head)
            expected = reference_model.run(model.with_adjacency(), clauses, {})
            answered += bool(expected["rows"])
            for plan, options in PLANS.items():
                why = disagreement(expected, engine_rows(g, text, {}, options))
                if why:
                    problems.append(f"seed {seed}, plan {plan}: {why}")
        finally:
            g.close()
    assert not problems, f"{text}\n" + "\n".join(problems[:5])
    assert answered >= len(SEEDS) // 3, f"{text}\nonly {answered} graphs gave rows"


def test_counts_per_key_are_the_products_of_the_ways_in_and_on():
    """Many matches through few nodes: two starts reach one middle node over three parallel
    relationships each, and it goes on to two ends sharing a key and one with another; the
    counts are those of the listed matches."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:A {id: 1}), (b:A {id: 2}), (m:M), (e1:E {k: 'p'}), (e2:E {k: 'p'}), "
             "(e3:E {k: 1}), (x:E {k: 1.0}), "
             "(a)-[:R]->(m), (a)-[:R]->(m), (a)-[:R]->(m), (b)-[:R]->(m), (b)-[:R]->(m), "
             "(b)-[:R]->(m), (m)-[:S]->(e1), (m)-[:S]->(e2), (m)-[:S]->(e3), (m)-[:S]->(e3), "
             "(m)-[:T]->(x)")
    text = "MATCH (s:A)-[:R]->(:M)-[:S]->(e:E) RETURN e.k AS k, count(*) AS n ORDER BY n DESC"
    assert plan_head(g, text) == "FusedMatchReturnAggregate"
    assert sorted((str(r["k"]), r["n"]) for r in g.cypher(text).to_list()) == [("1", 12), ("p", 12)]
    with_float = ("MATCH (s:A)-[:R]->(:M)-[:S|T]->(e:E) RETURN e.k AS k, count(*) AS n "
                  "ORDER BY n DESC, k")
    rows = g.cypher(with_float).to_list()
    assert sorted((type(r["k"]).__name__, r["k"], r["n"]) for r in rows if r["k"] != "p") == \
        [("float", 1.0, 6), ("int", 1, 12)]
