"""sum() and avg() over floats are exact sums rounded once: bit for bit math.fsum (and fsum / n),
whatever the order of the rows, on every road a query can take: UNWIND, a node scan of a typed
Float64 column or of plain properties, with and without a condition, grouped, in parallel, without
the optimizer, over one hop (from either end), through WITH, with DISTINCT, and along a chain
walked from either end; memory, mapped and disk storage; the graph loaded forward and backward.

The values are chosen so that adding them as doubles in row order gives another answer (huge
values that cancel, with small ones between them). Then the special values: NaN, infinities, zeros,
integers (Int64 sums, overflow, means past 2^53) and integers with floats."""

import math
import random

import pandas as pd
import pytest

import tovlex

from exact_rows import exact_value, explain_names, graph_on

# ---- the data -------------------------------------------------------------------------------------

POOL = [1e16, -1e16, 1.0, 0.1, 0.3, -0.7, 1e-8, 2.0**53, -2.0**52, 3.25, 1e15 + 0.5, 123.456, 1e-300, 7e22, -7e22]
N = 72
CITIES = 4


def make_people():
    rng = random.Random(200)
    people = []
    for i in range(N):
        x = None if i % 17 == 5 else rng.choice(POOL)  # a few persons without x
        people.append({"id": i, "g": i % 3, "x": x})
    return people


PEOPLE = make_people()
# Person i lives in city i % 4, but every eleventh lives nowhere.
LIVES = [(p["id"], 1000 + p["id"] % CITIES) for p in PEOPLE if p["id"] % 11 != 3]


def naive(xs):
    total = 0.0
    for x in xs:
        total += x
    return total


def xs_of(ids=None):
    return [p["x"] for p in PEOPLE if p["x"] is not None and (ids is None or p["id"] in ids)]


def test_the_data_sums_differently_in_row_order():
    # Without this the tests below could not tell an exact sum from adding in row order.
    for g in [None, 0, 1, 2]:
        xs = [p["x"] for p in PEOPLE if p["x"] is not None and g in (None, p["g"])]
        assert naive(xs) != math.fsum(xs) and naive(reversed(xs)) != math.fsum(xs)


# ---- the graphs -----------------------------------------------------------------------------------

def load_frames(g, people, lives):
    # Typed columns: x is a Float64 column (NaN in the frame is a missing value).
    g.add_nodes(pd.DataFrame({"id": [p["id"] for p in people], "g": [p["g"] for p in people],
                              "x": [math.nan if p["x"] is None else p["x"] for p in people]}), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": sorted({c for _, c in lives}, reverse=people[0]["id"] != 0)}), "City", "id")
    g.add_relationships(pd.DataFrame({"src": [s for s, _ in lives], "dst": [d for _, d in lives]}),
                        "R", "Person", "src", "City", "dst")


def load_cypher(g, people, lives):
    g.cypher("UNWIND $rows AS r CREATE (:Person {id: r.id, g: r.g, x: r.x})", params={"rows": people})
    g.cypher("UNWIND $ids AS i CREATE (:City {id: i})",
             params={"ids": sorted({c for _, c in lives}, reverse=people[0]["id"] != 0)})
    g.cypher("UNWIND $rels AS e MATCH (p:Person {id: e[0]}), (c:City {id: e[1]}) CREATE (p)-[:R]->(c)",
             params={"rels": [list(e) for e in lives]})


@pytest.fixture(scope="module", params=[(s, l) for s in ["memory", "mapped", "disk"] for l in ["frame", "cypher"]],
                ids=lambda p: f"{p[0]}-{p[1]}")
def graphs(request, tmp_path_factory):
    """The same graph loaded in row order and in reverse row order."""
    storage, loader = request.param
    load = load_frames if loader == "frame" else load_cypher
    forward = graph_on(storage, tmp_path_factory, lambda g: (load(g, PEOPLE, LIVES), g)[1])
    backward = graph_on(storage, tmp_path_factory,
                        lambda g: (load(g, PEOPLE[::-1], LIVES[::-1]), g)[1])
    return forward, backward


# ---- the plain evaluation -------------------------------------------------------------------------

def sum_avg(xs):
    return (math.fsum(xs), math.fsum(xs) / len(xs)) if xs else (0, None)


def people_where(cond):
    return [p for p in PEOPLE if p["x"] is not None and cond(p)]


def by_key(pairs):
    """Rows (key, sum, avg) of (key, x) pairs, one per key."""
    groups = {}
    for k, x in pairs:
        groups.setdefault(k, []).append(x)
    return [(k, *sum_avg(xs)) for k, xs in groups.items()]


def city_of(pid):
    return {s: d for s, d in LIVES}.get(pid)


def chain_pairs(p_cond, q_cond):
    """(city, p.x) of every match of (p)-[:R]->(c)<-[:R]-(q): p and q distinct residents."""
    out = []
    for p in PEOPLE:
        for q in PEOPLE:
            c = city_of(p["id"])
            if p is q or c is None or c != city_of(q["id"]) or p["x"] is None:
                continue
            if p_cond(p) and q_cond(q):
                out.append((c, p["x"]))
    return out


def everyone(_):
    return True


def low_id(p):
    return p["id"] < 12


CASES = {
    "scan": ("MATCH (p:Person) RETURN sum(p.x) AS s, avg(p.x) AS a",
             lambda: [sum_avg(xs_of())]),
    "scan where": ("MATCH (p:Person) WHERE p.g <> 1 RETURN sum(p.x) AS s, avg(p.x) AS a",
                   lambda: [sum_avg([p["x"] for p in people_where(lambda p: p["g"] != 1)])]),
    "scan where on the float": ("MATCH (p:Person) WHERE p.x > -1e10 RETURN sum(p.x) AS s, avg(p.x) AS a",
                                lambda: [sum_avg([p["x"] for p in people_where(lambda p: p["x"] > -1e10)])]),
    "scan grouped": ("MATCH (p:Person) RETURN p.g AS k, sum(p.x) AS s, avg(p.x) AS a",
                     lambda: by_key((p["g"], p["x"]) for p in people_where(everyone))),
    "scan grouped where": ("MATCH (p:Person) WHERE p.id % 2 = 0 RETURN p.g AS k, sum(p.x) AS s, avg(p.x) AS a",
                           lambda: by_key((p["g"], p["x"]) for p in people_where(lambda p: p["id"] % 2 == 0))),
    "distinct": ("MATCH (p:Person) RETURN p.g AS k, sum(DISTINCT p.x) AS s, avg(DISTINCT p.x) AS a",
                 lambda: [(k, *sum_avg(list(dict.fromkeys(xs)))) for k, xs in
                          [(k, [p["x"] for p in people_where(lambda p, k=k: p["g"] == k)]) for k in range(3)]]),
    "with then return": ("MATCH (p:Person) WITH p.g AS k, sum(p.x) AS s, avg(p.x) AS a RETURN k, s, a",
                         lambda: by_key((p["g"], p["x"]) for p in people_where(everyone))),
    "with then filter": ("MATCH (p:Person) WITH p.g AS k, sum(p.x) AS s, avg(p.x) AS a WHERE k > 0 RETURN k, s, a",
                         lambda: [r for r in by_key((p["g"], p["x"]) for p in people_where(everyone)) if r[0] > 0]),
    "hop": ("MATCH (p:Person)-[:R]->(c:City) RETURN c.id AS k, sum(p.x) AS s, avg(p.x) AS a",
            lambda: by_key((city_of(p["id"]), p["x"]) for p in people_where(lambda p: city_of(p["id"])))),
    "hop written from the far end": (
        "MATCH (c:City)<-[:R]-(p:Person) RETURN c.id AS k, sum(p.x) AS s, avg(p.x) AS a",
        lambda: by_key((city_of(p["id"]), p["x"]) for p in people_where(lambda p: city_of(p["id"])))),
    "hop, one group": ("MATCH (p:Person)-[:R]->(:City) RETURN sum(p.x) AS s, avg(p.x) AS a",
                       lambda: [sum_avg([p["x"] for p in people_where(lambda p: city_of(p["id"]))])]),
    "hop where": ("MATCH (p:Person)-[:R]->(c:City) WHERE c.id <> 1001 RETURN c.id AS k, sum(p.x) AS s, avg(p.x) AS a",
                  lambda: by_key((city_of(p["id"]), p["x"])
                                 for p in people_where(lambda p: city_of(p["id"]) not in (None, 1001)))),
    "chain": ("MATCH (p:Person)-[:R]->(c:City)<-[:R]-(q:Person) RETURN sum(p.x) AS s, avg(p.x) AS a",
              lambda: [sum_avg([x for _, x in chain_pairs(everyone, everyone)])]),
    "chain cheap at the start": (
        "MATCH (p:Person)-[:R]->(c:City)<-[:R]-(q:Person) WHERE p.id < 12 RETURN c.id AS k, sum(p.x) AS s, avg(p.x) AS a",
        lambda: by_key(chain_pairs(low_id, everyone))),
    "chain cheap at the end": (
        "MATCH (p:Person)-[:R]->(c:City)<-[:R]-(q:Person) WHERE q.id < 12 RETURN c.id AS k, sum(p.x) AS s, avg(p.x) AS a",
        lambda: by_key(chain_pairs(everyone, low_id))),
    "chain, aggregates in expressions": (
        "MATCH (p:Person)-[:R]->(c:City)<-[:R]-(q:Person) WHERE q.id < 12 "
        "RETURN sum(p.x) * 2 AS s, avg(p.x) - 1.0 AS a, count(p.x) AS n",
        lambda: [(2 * s, a - 1.0, len(xs)) for xs in [[x for _, x in chain_pairs(everyone, low_id)]]
                 for s, a in [sum_avg(xs)]]),
    "chain grouped by the far end": (
        "MATCH (p:Person)-[:R]->(c:City)<-[:R]-(q:Person) WHERE q.id < 30 RETURN q.g AS k, sum(p.x) AS s, avg(p.x) AS a",
        lambda: by_key((q["g"], p["x"]) for p in PEOPLE for q in PEOPLE
                       if p is not q and p["x"] is not None and q["id"] < 30 and city_of(p["id"]) is not None
                       and city_of(p["id"]) == city_of(q["id"]))),
}


def residents(city):
    return sum(1 for _, d in LIVES if d == city)


# Rows that stand for several copies of one row: a part of the match or an OPTIONAL MATCH counted
# for each row, a WITH whose rows are grouped with their number. The sums take each such row
# once, times its copies, exactly.
WEIGHED = {
    "a counted part": (
        "MATCH (p:Person) MATCH (p)-[:R]->(c:City)<-[:R]-(q:Person) RETURN sum(p.x) AS s, avg(p.x) AS a",
        lambda: [sum_avg([x for _, x in chain_pairs(everyone, everyone)])], "weigh_count_only_parts"),
    "a counted part, grouped": (
        "MATCH (p:Person) MATCH (p)-[:R]->(c:City)<-[:R]-(q:Person) "
        "RETURN p.g AS k, sum(p.x) AS s, avg(p.x) AS a, sum(p.x) * 2 AS d",
        lambda: [(k, s, a, None if s is None else 2 * s)
                 for k, s, a in by_key((p["g"], p["x"]) for p in PEOPLE for q in PEOPLE
                                       if p is not q and p["x"] is not None and city_of(p["id"]) is not None
                                       and city_of(p["id"]) == city_of(q["id"]))], "weigh_count_only_parts"),
    "a WITH grouped with its copies": (
        "MATCH (p:Person)-[:R]->(c:City)<-[:R]-(q:Person) WITH p, c, q.x AS w MATCH (c)<-[:R]-(z:Person) "
        "RETURN c.id AS k, sum(p.x) AS s, avg(p.x) AS a",
        lambda: by_key((c, x) for c, x in chain_pairs(everyone, everyone) for _ in range(residents(c))),
        "weigh_rows_through_with"),
    "an OPTIONAL MATCH counted for each row": (
        "MATCH (p:Person)-[:R]->(c:City)<-[:R]-(q:Person) OPTIONAL MATCH (c)<-[:R]-(z:Person) "
        "RETURN z.g AS k, sum(p.x) AS s, avg(p.x) AS a",
        lambda: by_key((z["g"], x) for c, x in chain_pairs(everyone, everyone)
                       for z in PEOPLE if city_of(z["id"]) == c), "weigh_count_only_parts"),
}
CASES.update({name: (query, expected) for name, (query, expected, _) in WEIGHED.items()})


@pytest.mark.parametrize("case", list(WEIGHED))
def test_sums_over_copies_are_taken_once_per_row(graphs, case):
    # Without the weights these cases would only repeat the ones above.
    query, _, step = WEIGHED[case]
    assert explain_names(graphs[0], query, step)


OPTIONS = {"default": {}, "parallel": {"parallel": True}, "plain": {"disable_optimizer": True},
           "whole rows": {"streaming": False}}


def exact(row):
    return tuple(exact_value(v) for v in row)


def rows_of(result):
    return sorted((exact(tuple(r.values())) for r in result.to_list()), key=repr)


@pytest.mark.parametrize("option", list(OPTIONS))
@pytest.mark.parametrize("case", list(CASES))
def test_sums_over_the_graph_are_fsum(graphs, case, option):
    query, expected = CASES[case]
    want = sorted((exact(r) for r in expected()), key=repr)
    forward, backward = graphs
    got_forward = rows_of(forward.cypher(query, **OPTIONS[option]))
    got_backward = rows_of(backward.cypher(query, **OPTIONS[option]))
    assert got_forward == want
    assert got_backward == got_forward


@pytest.mark.parametrize("option", list(OPTIONS))
def test_sums_of_unwound_values_are_fsum(option):
    g = tovlex.KnowledgeGraph()
    xs = xs_of()
    for values in (xs, xs[::-1]):
        row = g.cypher("UNWIND $xs AS x RETURN sum(x) AS s, avg(x) AS a", params={"xs": values},
                       **OPTIONS[option]).to_list()[0]
        assert exact((row["s"], row["a"])) == exact(sum_avg(xs))
        rows = g.cypher("UNWIND $rows AS r RETURN r.g AS k, sum(r.x) AS s, avg(r.x) AS a",
                        params={"rows": [p for p in PEOPLE if p["x"] is not None]}, **OPTIONS[option])
        assert rows_of(rows) == sorted((exact(r) for r in by_key((p["g"], p["x"]) for p in people_where(everyone))),
                                       key=repr)


# ---- special values -------------------------------------------------------------------------------

NAN = math.nan
INF = math.inf
OVERFLOW = "Integer overflow in sum: result is outside the 64-bit integer range"
BIG = 2**63 - 1

# (name, values, sum, avg); a sum of OVERFLOW fails with that message.
SPECIALS = [
    ("nan", [1.0, NAN, 2.0], NAN, NAN),
    ("infinity", [1.0, INF, -1e308, -1e308], INF, INF),
    ("negative infinity", [-INF, 1e308, 1e308], -INF, -INF),
    ("both infinities", [INF, 2.0, -INF], NAN, NAN),
    ("negative zeros only", [-0.0, -0.0], 0.0, 0.0),
    ("past the largest double on the way", [1e308, 1e308, -1e308], 1e308, 1e308 / 3),
    ("huge tie broken by a tiny value", [2.0**1000, 2.0**947, 2.0**-1000], 2.0**1000 + 2.0**948,
     (2.0**1000 + 2.0**948) / 3),
    ("subnormals", [5e-324, 5e-324, -1e-323, 5e-324], 5e-324, 5e-324 / 4),
    ("integers", [1, 2, 4], 7, 7 / 3),
    ("integers and floats", [1, 2.5], 3.5, 1.75),
    ("integers past 2^53", [2**53 + 1, 1], 2**53 + 2, float(2**52 + 1)),
    ("integers past 2^53 and floats", [2**53 + 1, 0.5, 0.5], float(2**53 + 2), float(2**53 + 2) / 3),
    ("integers overflowing on the way only", [BIG, 1, -1], BIG, float(BIG) / 3),
    ("integers overflowing", [BIG, 1], OVERFLOW, 2.0**62),
    ("integers overflowing below", [-BIG - 1, -1], OVERFLOW, -(2.0**62)),
    ("big integers with a float", [BIG, BIG, 0.5], 2.0**64, 2.0**64 / 3),
]


def outcome(g, query, **options):
    try:
        row = g.cypher(query, **options).to_list()
    except tovlex.CypherError as err:
        return "failed: " + str(err)
    return [exact(tuple(r.values())) for r in row]


def want_of(sum_, avg):
    s = "failed" if sum_ == OVERFLOW else exact_value(sum_)
    return s, exact_value(avg)


def got_of(g, query, arg="x", column=0, **options):
    s = outcome(g, query.replace("{agg}", f"sum({arg}) AS s"), **options)
    a = outcome(g, query.replace("{agg}", f"avg({arg}) AS a"), **options)
    if isinstance(s, str):
        assert OVERFLOW in s, s
        s = "failed"
    else:
        s = s[0][column]
    return s, a[0][column]


def frame_loadable(values):
    # A frame column of one type: all integers, or all floats (a NaN would be a missing value).
    return (all(isinstance(v, int) for v in values)
            or all(isinstance(v, float) and not math.isnan(v) for v in values))


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def specials(request, tmp_path_factory):
    """Each case's values on nodes of their own label: made by CREATE (label C<i>), and, where they
    are of one type, also loaded from a frame into a typed column (label F<i>), each such node
    linked to one hub (label H<i>)."""

    def build(g):
        for i, (_, values, _, _) in enumerate(SPECIALS):
            g.cypher(f"UNWIND $xs AS x CREATE (:C{i} {{x: x}})", params={"xs": values})
            if frame_loadable(values):
                g.add_nodes(pd.DataFrame({"id": range(len(values)), "x": values}), f"F{i}", "id")
                g.add_nodes(pd.DataFrame({"id": [100]}), f"H{i}", "id")
                g.add_relationships(pd.DataFrame({"s": range(len(values)), "d": [100] * len(values)}),
                                    "IN", f"F{i}", "s", f"H{i}", "d")
        return g

    return graph_on(request.param, tmp_path_factory, build)


@pytest.mark.parametrize("option", ["default", "parallel", "plain"])
@pytest.mark.parametrize("i", range(len(SPECIALS)), ids=[c[0] for c in SPECIALS])
def test_special_values(specials, i, option):
    _, values, sum_, avg = SPECIALS[i]
    want = want_of(sum_, avg)
    options = OPTIONS[option]
    g = specials
    for ordered in (values, values[::-1]):
        assert got_of(g, "UNWIND $xs AS x RETURN {agg}", params={"xs": ordered}, **options) == want
    assert got_of(g, f"MATCH (n:C{i}) WITH n.x AS x RETURN {{agg}}", **options) == want
    assert got_of(g, f"MATCH (n:C{i}) RETURN {{agg}}", "n.x", **options) == want
    if frame_loadable(values):
        assert got_of(g, f"MATCH (n:F{i}) RETURN {{agg}}", "n.x", **options) == want
        assert got_of(g, f"MATCH (n:F{i}) WHERE n.id >= 0 RETURN {{agg}}", "n.x", **options) == want
        assert got_of(g, f"MATCH (n:F{i})-[:IN]->(h:H{i}) RETURN h.id AS k, {{agg}}", "n.x", 1, **options) == want
        assert got_of(g, f"MATCH (h:H{i})<-[:IN]-(n:F{i}) RETURN h AS k, {{agg}}", "n.x", 1, **options) == want


@pytest.mark.parametrize("option", ["default", "parallel", "plain"])
def test_sums_of_nothing(specials, option):
    # No row, and rows without a number: sum is the integer 0, avg is null.
    options = OPTIONS[option]
    for query in ("UNWIND [] AS x RETURN sum(x) AS s, avg(x) AS a",
                  "UNWIND [null, 'a', true] AS x RETURN sum(x) AS s, avg(x) AS a",
                  "MATCH (n:Nothing) RETURN sum(n.x) AS s, avg(n.x) AS a",
                  "MATCH (n:F1) WHERE n.id < 0 RETURN sum(n.x) AS s, avg(n.x) AS a",
                  "MATCH (n:F1) RETURN sum(n.missing) AS s, avg(n.missing) AS a"):
        assert outcome(specials, query, **options) == [(("int", 0), ("NoneType", None))], query


# ---- scans and hops large enough to be split into chunks --------------------------------------------

BIG_N = 60_000
BIG_CITIES = 150


@pytest.fixture(scope="module", params=["memory", "disk"])
def large(request, tmp_path_factory):
    rng = random.Random(7)
    xs = [rng.choice(POOL) * (1 + rng.randrange(8)) for _ in range(BIG_N)]
    homes = [rng.randrange(BIG_CITIES) for _ in range(BIG_N)]

    def build(g):
        g.add_nodes(pd.DataFrame({"id": range(BIG_N), "g": [i % 5 for i in range(BIG_N)], "x": xs}), "Person", "id")
        g.add_nodes(pd.DataFrame({"id": range(BIG_CITIES)}), "City", "id")
        g.add_relationships(pd.DataFrame({"src": range(BIG_N), "dst": homes}), "R", "Person", "src", "City", "dst")
        return g

    return graph_on(request.param, tmp_path_factory, build), xs, homes


LARGE_CASES = {
    "scan": ("MATCH (p:Person) RETURN sum(p.x) AS s, avg(p.x) AS a", lambda xs, homes: [(0, x) for x in xs]),
    "scan grouped": ("MATCH (p:Person) RETURN p.g AS k, sum(p.x) AS s, avg(p.x) AS a",
                     lambda xs, homes: [(i % 5, x) for i, x in enumerate(xs)]),
    "scan where": ("MATCH (p:Person) WHERE p.g < 4 RETURN p.g AS k, sum(p.x) AS s, avg(p.x) AS a",
                   lambda xs, homes: [(i % 5, x) for i, x in enumerate(xs) if i % 5 < 4]),
    "hop": ("MATCH (p:Person)-[:R]->(c:City) RETURN c.id AS k, sum(p.x) AS s, avg(p.x) AS a",
            lambda xs, homes: list(zip(homes, xs))),
}


@pytest.mark.parametrize("option", ["default", "parallel", "plain"])
@pytest.mark.parametrize("case", list(LARGE_CASES))
def test_large_sums_are_fsum(large, case, option):
    g, xs, homes = large
    query, pairs = LARGE_CASES[case]
    want = by_key(pairs(xs, homes))
    if " AS k" not in query:
        want = [r[1:] for r in want]
    assert rows_of(g.cypher(query, **OPTIONS[option])) == sorted((exact(r) for r in want), key=repr)


# ---- typed columns changed after loading ------------------------------------------------------------

@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_sums_of_typed_columns_changed_after_loading(storage, tmp_path_factory):
    # An integer set into a Float64 column and a float into an Int64 one: the sums stay exact
    # over every kind of value the column now holds (the frame's loop and the changed cells).
    from fractions import Fraction

    def build(g):
        g.add_nodes(pd.DataFrame({"id": range(6), "x": [1e16, 1.0, -1e16, 0.5, 0.25, 3.0],
                                  "i": [2**62, 2**62, 1, 2, 3, 4]}), "P", "id")
        g.cypher("MATCH (p:P {id: 3}) SET p.x = 9007199254740993, p.i = 0.5")
        g.cypher("MATCH (p:P {id: 4}) SET p.x = null")
        return g

    g = graph_on(storage, tmp_path_factory, build)
    xs = [1e16, 1.0, -1e16, 2**53 + 1, 3.0]
    ints = [2**62, 2**62, 1, Fraction(1, 2), 3, 4]
    x_sum = float(sum(Fraction(x) for x in xs))
    i_sum = float(sum(Fraction(x) for x in ints))
    want = exact((x_sum, x_sum / len(xs), i_sum, i_sum / len(ints)))
    for option in ("default", "parallel", "plain"):
        got = rows_of(g.cypher("MATCH (p:P) RETURN sum(p.x) AS s, avg(p.x) AS a, sum(p.i) AS si, avg(p.i) AS ai",
                               **OPTIONS[option]))
        assert got == [want], option
