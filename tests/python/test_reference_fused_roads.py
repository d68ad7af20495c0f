"""Statements of the shapes the planner answers by roads of their own (random_fused_roads.py),
each answer and, after a write, the whole graph compared with the reference evaluation of
reference_model.py: on memory graphs and disk graphs (new, saved and opened again, and opened
again and written to since), memory graphs saved and loaded again, and graphs whose nodes were
written by add_nodes in batches of one kind a column (a property's integers in one, its floats in
another), serial and with `parallel=True`. Each value keeps its kind (an integer is not read back
as the float it equals), in the rows and in the frame `to_df()` gives; a node returned whole is
compared by its labels and properties. After each read a few writes follow
in statements of their own, the graph they leave is compared, and the read runs again over it.
The plans of the drawn statements are checked to take the roads they are drawn for (EXPLAIN
names the fused step, or the pass that made a count of a matched name count the rows).

To run one seed: TOVLEX_REFERENCE_SEED=<seed> pytest tests/python/test_reference_fused_roads.py"""
import copy
import os
import random

import math

import numpy
import pandas
import pytest

import tovlex

import random_fused_roads
import reference_model
from random_statements import render
from reference_model import canon
from test_reference_evaluation import (disagreement, engine_dump, engine_rows, expected_answer,
                                       first_telling, graph_difference, show, stored_graph)

STORAGES = ["memory", "disk", "disk, reopened", "disk, reopened and written since",
            "memory, saved and loaded and written since", "memory, loaded by add_nodes",
            "disk, loaded by add_nodes, reopened and written since"]
# The storages whose graphs are saved and opened again, or loaded by add_nodes, run every third
# seed: what they add is the kinds the values keep through the save and the loads.
THIRDS = {"memory, saved and loaded and written since", "memory, loaded by add_nodes",
          "disk, loaded by add_nodes, reopened and written since"}
PLANS = {"serial": {}, "parallel": {"parallel": True}}
READ_SHAPES = ["counted hop", "bound end", "distinct ends", "chain", "grouping", "chain from a map",
               "count after a with", "streamed with", "grouped node", "compared ends"]
WRITE_SHAPES = ["write", "write after a count"]
SEEDS = {"counted hop": range(0, 36), "bound end": range(1000, 1030), "distinct ends": range(2000, 2030),
         "chain": range(3000, 3030), "grouping": range(4000, 4030), "write": range(5000, 5032),
         "chain from a map": range(6000, 6036), "count after a with": range(7000, 7045),
         "write after a count": range(8000, 8032), "streamed with": range(9000, 9030),
         "grouped node": range(10000, 10030), "compared ends": range(11000, 11040)}
CHOSEN = os.environ.get("TOVLEX_REFERENCE_SEED")


def seeds_of(shape, storage):
    """The seeds of `shape`; every other one on a disk graph opened again and not written to
    since (the one written to since is opened again too)."""
    if CHOSEN:
        return [int(CHOSEN)]
    if storage in THIRDS:
        return SEEDS[shape][::3]
    return SEEDS[shape][::2] if storage == "disk, reopened" else SEEDS[shape]


def case(seed, shape):
    """(graph text, model of the graph before the statement, clauses, text, expected answer) of
    the first draw of `seed` whose answer the statement fixes."""
    writes = shape in WRITE_SHAPES
    keep_trivial = random.Random(seed * 7 + 4)
    for draw in random_fused_roads.draws(seed, shape):
        before = copy.deepcopy(draw[1])
        try:
            graph_text, _, clauses, _, text, expected, _ = first_telling(
                [draw], keep_trivial, 0.6, writes=writes, order_check=writes)
        except AssertionError:
            continue
        return graph_text, before, clauses, text, expected
    raise AssertionError("unreachable")


def run_writes(g, model, statements):
    for clauses in statements:
        reference_model.run(model, clauses, {})
        g.cypher(render(clauses))


def engine_graph(storage, graph_text, model, rng, path):
    """The engine graph of `graph_text` (or of `model`, loaded by add_nodes) on `storage`, and
    the model of what it then holds (the updates of the later load and the writes after opening
    it again made to a copy of `model`)."""
    if "add_nodes" in storage:
        g = tovlex.KnowledgeGraph() if storage.startswith("memory") else tovlex.KnowledgeGraph(storage="disk", path=path)
        model = copy.deepcopy(model)
        random_fused_roads.loaded_graph(g, model, random.Random(graph_text))
        if "reopened" in storage:
            g.save(path)
            g.close()
            g = tovlex.open(path)
    else:
        g = stored_graph(storage, graph_text, path)
    if storage.endswith("written since"):
        model = copy.deepcopy(model)
        run_writes(g, model, random_fused_roads.later_writes(rng, model))
    return g, model


def node_form(v, model=None):
    """A node as its labels and properties, from the engine's dict of it or, with `model`, from
    the reference's Node; other values as they are, lists and maps gone through."""
    if isinstance(v, reference_model.Node) and model is not None:
        node = model.nodes[v.nid]
        return {"labels": sorted(node["labels"]), "properties": dict(node["props"])}
    if isinstance(v, dict) and model is None and set(v) == {"id", "labels", "properties"}:
        return {"labels": sorted(v["labels"]) or ["Node"],
                "properties": {k: x for k, x in v["properties"].items() if k not in ("title", "type")}}
    if isinstance(v, list):
        return [node_form(x, model) for x in v]
    if isinstance(v, dict):
        return {k: node_form(x, model) for k, x in v.items()}
    return v


def with_node_forms(expected, model):
    """The reference answer with each node it holds in node_form."""
    if isinstance(expected, Exception):
        return expected
    out = dict(expected)
    out["rows"] = [node_form(row, model) for row in expected["rows"]]
    if expected.get("cut") is not None:
        out["cut"] = dict(expected["cut"], all=[node_form(row, model) for row in expected["cut"]["all"]])
    return out


def frame_value(v):
    """A cell of `to_df()` as the value `to_list()` gives: numpy scalars as Python ones, the
    frame's missing values as None."""
    if v is None or v is pandas.NA or (isinstance(v, float) and math.isnan(v)):
        return None
    if isinstance(v, numpy.generic):
        return frame_value(v.item())
    if isinstance(v, list):
        return [frame_value(x) for x in v]
    if isinstance(v, dict):
        return {k: frame_value(x) for k, x in v.items()}
    return v


def frame_disagreement(g, text, options, rows):
    """Where the rows of `to_df()` differ from the rows `to_list()` gave (`rows`): a value of
    another kind (an integer read back as a float, say) or another value."""
    frame = g.cypher(text, **options).to_df()
    if list(frame.columns) != (list(rows[0]) if rows else list(frame.columns)):
        return f"to_df() gives the columns {list(frame.columns)}"
    got = sorted(tuple(canon(node_form(frame_value(v))) for v in record.values())
                 for record in frame.to_dict("records"))
    want = sorted(tuple(canon(v) for v in row.values()) for row in rows)
    if got != want:
        return f"to_df() gives {frame.to_dict('records')!r}"
    return None


def compare(g, text, expected, head, problems, graph_text=None, model=None):
    if model is not None:
        expected = with_node_forms(expected, model)
    for plan, options in PLANS.items():
        got = engine_rows(g, text, {}, options)
        if not isinstance(got, Exception):
            got = [{k: node_form(v) for k, v in row.items()} for row in got]
        why = disagreement(expected, got)
        if why is None and plan == "serial" and not isinstance(got, Exception):
            why = frame_disagreement(g, text, options, got)
        if why:
            problems.append(f"{head}, plan {plan}: {why}\n  statement: {text}\n"
                            + (f"  graph: {graph_text}\n" if graph_text else "")
                            + f"  expected: {show(expected)!r}\n  engine:   {got!r}\n")


def check_read(seed, shape, storage, tmp_path, problems):
    graph_text, model, clauses, text, expected = case(seed, shape)
    rng = random.Random(seed * 11 + 1)
    head = f"seed {seed} ({shape}) on {storage}"
    g, model = engine_graph(storage, graph_text, model, rng, str(tmp_path / f"g{seed}"))
    try:
        if storage.endswith("written since") or "add_nodes" in storage:
            expected = expected_answer(model, clauses)
        compare(g, text, expected, head, problems, graph_text, model)
        # Writes in statements of their own, then the read again over what they left.
        model = copy.deepcopy(model)
        run_writes(g, model, random_fused_roads.later_writes(rng, model))
        if engine_dump(g) != model.dump():
            problems.append(f"{head}: another graph after the writes that follow:"
                            + graph_difference(model.dump(), engine_dump(g)) + f"\n  graph: {graph_text}\n")
            return
        compare(g, text, expected_answer(model, clauses), head + ", read again after writes",
                problems, graph_text, model)
    except reference_model.Ambiguous:
        # The writes made a LIMIT cut rows of no fixed order: the draw shows nothing more.
        pass
    finally:
        if storage.startswith("disk"):
            g.close()


def check_write(seed, shape, storage, tmp_path, problems):
    graph_text, model, clauses, text, _ = case(seed, shape)
    head = f"seed {seed} ({shape}) on {storage}"
    for plan, options in PLANS.items():
        # Each plan writes to a graph of its own, with the same writes after opening it again.
        rng = random.Random(seed * 11 + 1)
        g, start = engine_graph(storage, graph_text, copy.deepcopy(model), rng,
                                str(tmp_path / f"g{seed}-{plan}"))
        try:
            try:
                want = expected_answer(start, clauses, order_check=True)
            except reference_model.Ambiguous:
                # The writes since made the statement's writes depend on the rows' order.
                continue
            got = engine_rows(g, text, {}, options)
            why = disagreement(want, got)
            if why is None and engine_dump(g) != start.dump():
                why = "another graph after the write:" + graph_difference(start.dump(), engine_dump(g))
            if why:
                problems.append(f"{head}, plan {plan}: {why}\n  statement: {text}\n"
                                f"  graph: {graph_text}\n  expected: {show(want)!r}\n"
                                f"  engine:   {got!r}\n")
        finally:
            if storage.startswith("disk"):
                g.close()


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", READ_SHAPES + WRITE_SHAPES)
def test_statements_of_the_fused_roads_agree_with_the_reference(shape, storage, tmp_path):
    problems = []
    for seed in seeds_of(shape, storage):
        if shape in WRITE_SHAPES:
            check_write(seed, shape, storage, tmp_path, problems)
        else:
            check_read(seed, shape, storage, tmp_path, problems)
    if problems:
        pytest.fail(f"{len(problems)} disagreements with the reference evaluation:\n\n"
                    + "\n".join(problems[:12]), pytrace=False)


# ---------------------------------------------------------------------------------------------
# The drawn statements take their roads: a generator whose statements never reach a road tests
# nothing of it.

def plan_of(graph_text, text):
    """The steps of the plan, then the optimizer passes that changed it."""
    g = tovlex.KnowledgeGraph()
    g.cypher(graph_text)
    return [r["operation"] for r in g.cypher("EXPLAIN " + text).to_list()]


def matches_in(plan):
    return [op for op in plan if op == "Match" or op.startswith("Match :")]


def labelled_nodes(pattern):
    return [el.labels[0] for el in pattern[::2] if el.labels]


def counted_hop_road(clauses, plan):
    return any(op.startswith("FusedCountFilteredHop") for op in plan)


def bound_end_road(clauses, plan):
    """Only where the two ends' labels tell the walk's direction: the match is listed by the
    labels in the order it walks them, from the bound end."""
    y, _, x = clauses[1][1][0]
    if not x.labels or x.labels == y.labels:
        return None
    return matches_in(plan)[1:] == [f"Match :{x.labels[0]}, :{y.labels[0]}"]


def distinct_ends_road(clauses, plan):
    return "FusedMatchReturnAggregate" in plan


def chain_road(clauses, plan):
    """The whole chain kept as rows of one match: every labelled node of it listed."""
    written = labelled_nodes(clauses[0][1][0])
    first = matches_in(plan)[:1]
    return bool(first) and len(first[0].split(":")) - 1 == len(written)


def divides(term):
    """Whether a condition divides somewhere (and so may fail for some rows)."""
    if isinstance(term, (tuple, list)):
        return (len(term) > 1 and term[:2] == ("arith", "/")) or any(divides(t) for t in term)
    return False


def chain_from_a_map_road(clauses, plan):
    """Counted, or counted per end node, by one fused step that takes the MATCH and its WHERE
    whole: no rows are made. Only where the WHERE cannot fail."""
    if divides(clauses[0][3]):
        return None
    fused = "FusedMatchWithAggregate" if clauses[1][0] == "with" else "FusedMatchReturnAggregate"
    return plan[:1] == [fused] and not any(op == "Where" or op.startswith("Match") for op in plan)


COUNT_AS_ROWS = "OptimizerPass rewrite_count_bound_var_to_star"


def count_after_a_with_road(clauses, plan):
    """A count of a name the second part's one MATCH binds counts its rows. Only where the
    first WITH counts the rows already (its count(a) would be turned as well) and the RETURN
    right after the MATCH counts such a name."""
    at = next(i for i, c in enumerate(clauses) if c[0] == "with")
    second = clauses[at + 1:-1]
    first_count = clauses[at][1][-1][0]
    if first_count != random_fused_roads.COUNT or len(second) != 1 or second[0][0] != "match" or second[0][2]:
        return None
    bound = {el.var for el in second[0][1][0] if el.var}
    if not any(e[:3] == ("agg", "count", False) and e[3] is not None and e[3][0] == "var"
               and e[3][1] in bound for e, _ in clauses[-1][1]):
        return None
    return COUNT_AS_ROWS in plan


def streamed_with_road(clauses, plan):
    """The WITH of values kept as a step of its own (not folded into a scan of the start),
    the grouping right after it. The plan names no step for the handing on itself: a WITH
    there, of items that cannot fail, into a grouping, is the road."""
    at = next(i for i, op in enumerate(plan) if op == "With") if "With" in plan else None
    return at is not None and at + 1 < len(plan) and plan[at + 1] in ("Return", "With")


def grouped_node_road(clauses, plan):
    """The grouping by the node kept as a WITH of its own, or as the chain walk's count per
    end node: both key the node by its identity and hand it on as its binding."""
    return "With" in plan or plan[:1] == ["FusedMatchWithAggregate"]


def compared_ends_road(clauses, plan):
    """The fused hop count with the comparison of the two ends. Only where the WHERE cannot
    fail."""
    if divides(clauses[0][3]):
        return None
    return any(op.startswith("FusedCountFilteredHop") and op.endswith("+compared ends") for op in plan)


ROADS = {"streamed with": (streamed_with_road, 0.6), "grouped node": (grouped_node_road, 0.9),
         "compared ends": (compared_ends_road, 0.6), "counted hop": (counted_hop_road, 0.45), "bound end": (bound_end_road, 0.5),
         "distinct ends": (distinct_ends_road, 0.15), "chain": (chain_road, 0.6),
         "chain from a map": (chain_from_a_map_road, 0.6), "count after a with": (count_after_a_with_road, 0.9)}


# The plans are checked over more seeds than the answers: how many draws take a road the planner
# chooses by its estimates (the distinct ends' walk from few starts, say) varies from one table of
# seeds to the next by more than a road's share says.
ROAD_SEEDS = 90


@pytest.mark.parametrize("shape", sorted(ROADS))
def test_the_drawn_statements_take_their_roads(shape):
    road, share = ROADS[shape]
    drawn = taken = 0
    for seed in range(SEEDS[shape].start, SEEDS[shape].start + ROAD_SEEDS):
        graph_text, _, clauses, text, _ = case(seed, shape)
        reached = road(clauses, plan_of(graph_text, text))
        if reached is None:
            continue
        drawn += 1
        taken += reached
    assert drawn >= len(SEEDS[shape]) // 3 and taken >= share * drawn, (drawn, taken)


# ---------------------------------------------------------------------------------------------
# Reads over one graph of a few thousand nodes (random_fused_roads.many_graph), then again after
# writes in statements of their own.

MANY = 2400


def written(g, model, statements):
    """run_writes, the model's lists made again after each statement (whose reads come before
    its writes, while the lists hold)."""
    for clauses in statements:
        run_writes(g, model, [clauses])
        model.with_adjacency()


def says_something(model, clauses):
    """Whether the reference answer of `clauses` on `model` holds a value other than 0 or null."""
    try:
        expected = expected_answer(model, clauses)
    except reference_model.Ambiguous:
        return False
    return not isinstance(expected, Exception) and any(
        any(v not in (0, None, []) for v in row.values()) for row in expected["rows"])


@pytest.mark.parametrize("storage", ["memory", "disk, reopened and written since"])
def test_reads_over_a_graph_of_many_nodes_agree_with_the_reference(storage, tmp_path):
    statements, model = random_fused_roads.many_graph(MANY)
    rng = random.Random(91)
    path = str(tmp_path / "many")
    g = tovlex.KnowledgeGraph() if storage == "memory" else tovlex.KnowledgeGraph(storage="disk", path=path)
    for text, params in statements:
        g.cypher(text, params=params)
    if storage != "memory":
        g.save(path)
        g.close()
        g = tovlex.open(path)
        written(g, model, random_fused_roads.later_writes(rng, model))
    model.with_adjacency()
    reads = random_fused_roads.many_statements(rng, model.numbers, lambda clauses: says_something(model, clauses))
    problems, roads = [], {"counted hop": 0, "chain from a map": 0, "compared ends": 0}
    for round_ in ("", ", read again after writes"):
        for shape, clauses in reads:
            text = render(clauses)
            try:
                expected = expected_answer(model, clauses)
            except reference_model.Ambiguous:
                continue
            if round_ == "" and shape in roads:
                roads[shape] += bool(ROADS[shape][0](
                    clauses, [r["operation"] for r in g.cypher("EXPLAIN " + text).to_list()]))
            compare(g, text, expected, f"{shape} on {storage}{round_}", problems, model=model)
        written(g, model, random_fused_roads.later_writes(rng, model))
        if engine_dump(g) != model.dump():
            problems.append("another graph after the writes:" + graph_difference(model.dump(), engine_dump(g)))
            break
    if storage != "memory":
        g.close()
    assert not problems, f"{len(problems)} disagreements:\n\n" + "\n".join(problems[:12])
    assert roads["counted hop"] >= 3 and roads["chain from a map"] >= 2 and roads["compared ends"] >= 2, (
        "the counted hops, chains from a map and compared ends drawn take their roads", roads)
