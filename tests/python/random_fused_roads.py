"""Seeded random graphs and statements of the shapes the planner answers by roads of their own,
as trees of reference_model.py rendered by random_statements.render:

- "counted hop": the count of one hop between two labelled nodes whose conditions (ranges,
  equality, IN lists, IS NULL, prefixes; inline or in the WHERE) test integer, float, text and
  mixed-kind properties that some nodes lack, at times beside a condition that fails for some
  rows (an integer division by zero);
- "bound end": one hop from a free labelled start into a node an earlier clause bound, its rows
  whole, cut by LIMIT after a sort on tied keys, DISTINCT, or counted per bound node;
- "distinct ends": count(DISTINCT b) over one hop or a walk of one or two hops from a start the
  WHERE filters;
- "chain": chains of two and three hops with conditions at each node, counted or grouped;
- "grouping": DISTINCT rows and groups whose keys are nodes walked from after the projection,
  or named by an ORDER BY after it;
- "chain from a map": count(*) of two fixed hops from a labelled start with a property map,
  or that count per start or per end node (one type twice, an undirected second hop,
  conditions beside the map, ranges);
- "count after a with": a WITH of a node and a count, then a MATCH (or OPTIONAL MATCH) walked
  from that node and counts of what it binds, of DISTINCT nodes, and of nodes that may be null;
- "streamed with": a WITH of values that cannot fail (property reads, products, comparisons,
  CASE, coalesce) of one node or both ends of a hop, grouped by the RETURN or a WITH after it;
- "grouped node": a WITH grouping by a node (`WITH b, count(a) AS k`) that hands the node on to
  a MATCH or OPTIONAL MATCH from it, to its properties, to a sort and cut, or returns it whole;
- "compared ends": the count of one hop whose WHERE compares a property of each end, by every
  operator, either end first, at times beside conditions on either end;
- "write": each of the first four reads followed in the same statement by a write to what it
  matched; "write after a count": the last two followed by a write, at times of a count.

The graphs hold nodes of the labels X and Y (at times both, at times none) with the properties
id (unique), i (integer), f (float, in most graphs with whole integers beside its floats), t
(text) and m (integers and floats in most graphs, texts beside), each but id missing on some
nodes; relationships R and S with w, self loops and parallel ones. The writes after a graph was
made set integers where floats are kept and floats where integers are. A graph is at times wide
(many nodes of one label) so that a hop from a filtered start reaches few of the far label's
nodes."""
import random
import warnings

from random_statements import render, render_map
from reference_model import Graph, NodeP, RelP

LABELS = [["X"], ["Y"], ["X"], ["Y"], ["X", "Y"], ["Y", "X"], []]
TYPES = ["R", "S"]
DIRECTIONS = ["out", "in", "both"]
COUNT = ("agg", "count", False, None)


def prop(var, key):
    return ("prop", var, key)


def ret(items, distinct=False, order=(), limit=None):
    return ("return", list(items), distinct, None, list(order), None, limit)


# ---------------------------------------------------------------------------------------------
# Graphs

# The values each property takes. m holds numbers beside texts, f numbers alone; in most graphs
# `numbers` holds integers and floats both (2 beside 2.0), so that one property keeps values of
# both kinds and each must read back as the kind it was written: f then takes whole integers
# beside its floats too. In the others each property keeps one kind of number, and an integer
# reaches a column of floats only by a write after the graph was made.
# The last holds an integer and a float that differ by less than a float's precision there:
# compared exactly, 2**53 + 1 is greater than 2.0**53.
NUMBER_KINDS = [[1, 2, 1.5, 2.0], [1, 2.0, 2.5], [2, 1.5], [1, 2, 1.5, 2.0], [1, 2], [1.5, 2.0],
                [1, 2**53 + 1, 2.0**53, 1.5]]


def mixed(numbers):
    """Whether `numbers` holds integers and floats both."""
    return len({type(x) for x in numbers}) == 2


def values_of(key, numbers):
    return {"i": [0, 1, 2, 3], "f": [0.5, 1.5, 2.5, 2.0] + ([2, 1] if mixed(numbers) else []),
            "t": ["a", "b", "ab", "ba"], "m": numbers + ["a", "b"]}[key]


def node_props(rng, ident, numbers, full=False):
    def maybe(key):
        return None if not full and rng.random() < 0.2 else rng.choice(values_of(key, numbers))

    return {"id": ident, **{key: maybe(key) for key in ["i", "f", "t", "m"]}}


def written_value(rng, key, numbers):
    """A value a write gives the property `key`: one of its own kinds, an integer or a float
    where it holds numbers of the other kind, or a text."""
    other = {"i": [1.5, 2.0], "f": [2, 1], "m": [2, 2.0], "t": []}[key]
    return rng.choice(values_of(key, numbers) + other + ["z", "ab"])


def random_graph(rng, dense=False):
    """(the CREATE text, the model of the graph); `dense`, with two to four relationships a
    node, so that chains of two hops from a filtered start still reach their ends."""
    g = Graph()
    g.numbers = rng.choice(NUMBER_KINDS)
    parts = []
    wide = rng.random() < 0.3
    n = rng.randint(24, 40) if wide else rng.randint(4, 12)
    for i in range(n):
        # The first X and Y hold every property, so that maps may name them (a map naming a
        # property that no node of its label has is refused).
        if i < 2:
            labels = [["X"], ["Y"]][i]
        elif wide:
            labels = ["Y"] if i >= 4 else rng.choice(LABELS[:2] + LABELS[4:])
        else:
            labels = rng.choice(LABELS)
        props = node_props(rng, i + 1, g.numbers, full=i < 2)
        g.add_node(labels, props)
        parts.append(f"(n{i}{''.join(':' + x for x in labels)} {render_map(props)})")
    for k in range(rng.randint(2 * n, 4 * n) if dense else rng.randint(n, 2 * n + 6)):
        a = rng.randrange(4 if wide and rng.random() < 0.6 else n)
        b = a if rng.random() < 0.1 else rng.randrange(n)
        rtype = TYPES[k] if k < 2 else rng.choice(TYPES)
        props = {"w": rng.choice([0, 1, 2, None])}
        g.add_rel(rtype, a, b, props)
        parts.append(f"(n{a})-[:{rtype} {render_map(props)}]->(n{b})")
    return "CREATE " + ", ".join(parts), g


# Writes made to a graph after it was saved and opened again (and to its model): new nodes and
# relationships, properties set to another kind or removed, a relationship deleted.
def later_writes(rng, model):
    ids = [n["props"]["id"] for n in model.nodes.values()]
    top = max(ids)
    out = []
    for k in range(rng.randint(2, 4)):
        pick = rng.random()
        if pick < 0.3:
            props = node_props(rng, top + 1 + k, model.numbers)
            label = rng.choice([["X"], ["Y"], ["X", "Y"]])
            out.append([("match", [[NodeP("a", [], [("id", ("lit", rng.choice(ids)))])]], False, None),
                        ("create", [[NodeP("a"), RelP(None, [rng.choice(TYPES)], rng.choice(["out", "in"]),
                                                      [("w", ("lit", rng.randint(0, 2)))]),
                                     NodeP("n", label, [(key, ("lit", v)) for key, v in props.items()
                                                        if v is not None])]])])
        elif pick < 0.55:
            key = rng.choice(["i", "f", "t", "m"])
            value = written_value(rng, key, model.numbers)
            out.append([("match", [[NodeP("a", [], [("id", ("lit", rng.choice(ids)))])]], False, None),
                        ("set", [("prop", "a", key, ("lit", value))])])
        elif pick < 0.7:
            out.append([("match", [[NodeP("a", [], [("id", ("lit", rng.choice(ids)))])]], False, None),
                        ("remove", [("prop", "a", rng.choice(["i", "f", "t", "m"]))])])
        elif pick < 0.85:
            out.append([("match", [[NodeP("a", [], [("id", ("lit", rng.choice(ids)))])]], False, None),
                        ("match", [[NodeP("b", [], [("id", ("lit", rng.choice(ids)))])]], False, None),
                        ("create", [[NodeP("a"), RelP(None, [rng.choice(TYPES)], "out", []), NodeP("b")]])])
        else:
            out.append([("match", [[NodeP("a", [], [("id", ("lit", rng.choice(ids)))]),
                                    RelP("r", [rng.choice(TYPES)], "out"), NodeP("b")]], False, None),
                        ("delete", ["r"], False)])
    return out


# ---------------------------------------------------------------------------------------------
# Conditions on one node

def literal_for(rng, key):
    if key == "i":
        return rng.choice([0, 1, 2, 3, 1.5])
    if key == "f":
        return rng.choice([0.5, 1, 1.5, 2, 2.5])
    if key == "t":
        return rng.choice(["a", "ab", "b", "c"])
    return rng.choice([1, 1.5, 2, "a", "b"])


def node_condition(rng, v, key=None, fallible=False, kept=True):
    """One condition on the property `key` of node `v`: with `kept`, of the kinds a pattern
    holds as a test of one property (a range or one bound, equality, an IN list), else of the
    kinds it leaves to the WHERE (IS NULL, <>, a prefix) or failing for some rows."""
    key = key or rng.choice(["i", "f", "t", "m"])
    if fallible:
        return ("cmp", ">", ("arith", "/", ("lit", 6), prop(v, "i")), ("lit", 2))
    pick = rng.random()
    if not kept:
        if pick < 0.45:
            return (rng.choice(["isnull", "isnull", "isnotnull"]), prop(v, key))
        if pick < 0.7:
            return ("cmp", "<>", prop(v, key), ("lit", literal_for(rng, key)))
        return ("starts", prop(v, rng.choice(["t", "m"])), ("lit", rng.choice(["a", "b", ""])))
    if pick < 0.35:
        return ("cmp", rng.choice(["<", "<=", ">", ">="]), prop(v, key), ("lit", literal_for(rng, key)))
    if pick < 0.6:
        return range_condition(rng, v, key)
    if pick < 0.8:
        return ("cmp", "=", prop(v, key), ("lit", literal_for(rng, key)))
    return ("in", prop(v, key), [("lit", x) for x in
                                 rng.sample([0, 1, 2, 1.5, 2.5, "a", "b", "ab"], rng.choice([1, 2, 3]))])


def range_condition(rng, v, key):
    """Both bounds on the property `key` of node `v`."""
    low, high = sorted([literal_for(rng, key), literal_for(rng, key)],
                       key=lambda x: (isinstance(x, str), x))
    return ("and", ("cmp", rng.choice([">", ">="]), prop(v, key), ("lit", low)),
            ("cmp", rng.choice(["<", "<="]), prop(v, key), ("lit", high)))


def inline_map(rng):
    """A property map of a node pattern: one equality, at times none."""
    if rng.random() < 0.6:
        return []
    key = rng.choice(["i", "t", "m", "f"])
    return [(key, ("lit", literal_for(rng, key)))]


def start_map(rng, numbers, holders):
    """A property map of one or two equalities, most often to the values one of the nodes
    `holders` (the props of the nodes of the start's label) holds."""
    held = rng.choice(holders) if holders and rng.random() < 0.8 else {}

    def value(key):
        if key in held and held[key] is not None:
            return held[key]
        return literal_for(rng, key) if rng.random() < 0.3 else rng.choice(values_of(key, numbers))

    return [(key, ("lit", value(key))) for key in rng.sample(["i", "t", "m", "f"], rng.choice([1, 1, 1, 2]))]


def conjunction(conds):
    if not conds:
        return None
    where = conds[0]
    for c in conds[1:]:
        where = ("and", where, c)
    return where


def conditions_on(rng, nodes, fallible=False, at_least=0):
    """Conditions on the nodes (NodeP) `nodes`, each on a property its map does not test, one
    per property; at times one of the kinds a pattern leaves to the WHERE, and with `fallible`
    one that fails for the rows of a node whose i is 0, somewhere among them."""
    conds = []
    for n in nodes:
        free = [k for k in ["i", "f", "t", "m"] if k not in dict(n.props)]
        for key in rng.sample(free, rng.choice([0, 1, 1, 2])):
            conds.append(node_condition(rng, n.var, key))
    while len(conds) < at_least:
        conds.append(node_condition(rng, rng.choice(nodes).var))
    if rng.random() < 0.25:
        conds.insert(rng.randrange(len(conds) + 1), node_condition(rng, rng.choice(nodes).var, kept=False))
    if fallible:
        conds.insert(rng.randrange(len(conds) + 1), node_condition(rng, rng.choice(nodes).var, fallible=True))
    return conds


# ---------------------------------------------------------------------------------------------
# Statements

class RoadsGen:
    def __init__(self, rng, numbers, model=None):
        self.rng = rng
        self.numbers = numbers
        self.model = model

    def props_of(self, label):
        """The properties of the nodes of `label` in the graph drawn for the statement."""
        if self.model is None:
            return []
        return [n["props"] for n in self.model.nodes.values() if label in n["labels"]]

    def label(self):
        return self.rng.choice(["X", "Y"])

    def counted_hop(self):
        """MATCH (a:L)-[:T]-(b:M) WHERE <conditions on a and b> RETURN count(...)."""
        r = self.rng
        a = NodeP("a", [self.label()], inline_map(r))
        b = NodeP("b", [self.label()], inline_map(r))
        rel = RelP("r" if r.random() < 0.3 else None, [r.choice(TYPES)], r.choice(DIRECTIONS))
        fallible = r.random() < 0.15
        conds = conditions_on(r, [a, b], fallible, at_least=0 if a.props or b.props else 1)
        counted = r.choice([COUNT, COUNT, ("agg", "count", False, ("var", r.choice(["a", "b"])))])
        return [("match", [[a, rel, b]], False, conjunction(conds)), ret([(counted, "c")])]

    def bound_end(self):
        """MATCH (x:L {..}) MATCH (y:M)-[:T]->(x) RETURN ..., the far end bound by the first."""
        r = self.rng
        x_label, y_label = r.choice([("X", "Y"), ("Y", "X"), ("X", "Y"), ("Y", "X"), ("X", "X"), ("Y", "Y")])
        if r.random() < 0.6:
            first = ("match", [[NodeP("x", [x_label], [("id", ("lit", r.randint(1, 6)))])]], False, None)
        else:
            x = NodeP("x", [x_label])
            first = ("match", [[x]], False, conjunction(conditions_on(r, [x], at_least=1)))
        y = NodeP("y", [y_label], inline_map(r))
        rel = RelP("r", [r.choice(TYPES)], r.choice(DIRECTIONS))
        where = conjunction(conditions_on(r, [y])) if r.random() < 0.5 else None
        # The bound end's label said again, at times: the walk's direction then shows in the
        # plan (the labels of the match in the order it walks them).
        second = ("match", [[y, rel, NodeP("x", [x_label] if r.random() < 0.75 else [])]], False, where)
        pick = r.random()
        if pick < 0.3:
            tail = ret([(prop("x", "id"), "x"), (prop("y", "id"), "y"), (prop("r", "w"), "w")])
        elif pick < 0.55:
            key = r.choice([prop("y", "i"), prop("y", "t"), prop("r", "w")])
            tail = ret([(prop("y", "id"), "y"), (key, "k")], order=[(("var", "k"), r.random() < 0.5)],
                       limit=r.choice([1, 2, 3, 5]))
        elif pick < 0.7:
            tail = ret([(prop("y", "id"), "y"), (prop("x", "id"), "x")],
                       order=[(prop("y", r.choice(["i", "t", "id"])), r.random() < 0.5)], limit=r.choice([2, 4]))
        elif pick < 0.85:
            tail = ret([(prop("y", r.choice(["i", "t"])), "k")], distinct=True,
                       order=[(("var", "k"), False)] if r.random() < 0.5 else (),
                       limit=r.choice([None, 2]))
        else:
            tail = ret([(prop("x", "id"), "x"), (COUNT, "c")], order=[(("var", "x"), False)])
        return [first, second, tail]

    def distinct_ends(self):
        """count(DISTINCT b) over a hop or a walk from a start the WHERE filters."""
        r = self.rng
        a = NodeP("a", [self.label()], inline_map(r))
        hops = r.choice([None, None, None, (1, 1), (1, 2)])
        rel = RelP(None, [r.choice(TYPES)], r.choice(["out", "in", "out", "in", "both"]), [], hops)
        b = NodeP("b", [self.label()] if r.random() < 0.4 else [])
        where = conjunction(conditions_on(r, [a], r.random() < 0.07, at_least=1))
        items = [(("agg", "count", True, ("var", "b")), "c")]
        if r.random() < 0.25:
            items.append((("agg", "count", True, ("var", "b")), "d"))
        return [("match", [[a, rel, b]], False, where), ret(items)]

    def chain(self):
        """A chain of two or three hops with conditions at each node, counted or grouped."""
        r = self.rng
        names = ["a", "b", "c", "d"][:r.choice([3, 3, 4])]
        elements = [NodeP(names[0], [self.label()], inline_map(r))]
        for n in names[1:]:
            elements.append(RelP(None, [r.choice(TYPES)], r.choice(["out", "out", "in", "both"])))
            elements.append(NodeP(n, [self.label()] if r.random() < 0.8 else [], inline_map(r)))
        where = conjunction(conditions_on(r, elements[::2], r.random() < 0.1, at_least=1))
        pick = r.random()
        if pick < 0.4:
            tail = ret([(COUNT, "c")])
        elif pick < 0.7:
            key = r.choice(names)
            tail = ret([(prop(key, r.choice(["t", "i", "id"])), "k"), (COUNT, "c")])
        elif pick < 0.85:
            tail = ret([(prop(names[0], "id"), "k"), (COUNT, "c"),
                        (("agg", "sum", False, prop(names[-1], "i")), "s")])
        else:
            tail = ret([(prop(n, "id"), n) for n in names])
        return [("match", [elements], False, where), tail]

    def grouping(self):
        """DISTINCT rows or groups, their key a node walked from after the projection or an
        ORDER BY after it naming a key."""
        r = self.rng
        a = NodeP("a", [self.label()] if r.random() < 0.7 else [])
        b = NodeP("b", [self.label()] if r.random() < 0.5 else [])
        first = ("match", [[a, RelP(None, [r.choice(TYPES)], r.choice(DIRECTIONS)), b]], False,
                 conjunction(conditions_on(r, [a, b])) if r.random() < 0.5 else None)
        pick = r.random()
        if pick < 0.3:
            key = r.choice(["a", "b"])
            extra = [(prop("a" if key == "b" else "b", "i"), "k")] if r.random() < 0.4 else []
            with_ = ("with", [(("var", key), key)] + extra, True, None, [], None, None)
            then = ("match", [[NodeP(key), RelP(None, [r.choice(TYPES)], r.choice(DIRECTIONS)), NodeP("c")]],
                    r.random() < 0.3, None)
            items = [(prop(key, "id"), "n"), (prop("c", "id"), "c")] + ([(("var", "k"), "k")] if extra else [])
            return [first, with_, then, ret(items)]
        if pick < 0.55:
            key = r.choice(["a", "b"])
            with_ = ("with", [(("var", key), key), (COUNT, "n")], False, None, [], None, None)
            then = ("match", [[NodeP(key), RelP(None, [r.choice(TYPES)], r.choice(DIRECTIONS)), NodeP("c")]],
                    False, None)
            return [first, with_, then, ret([(prop(key, "id"), "k"), (("var", "n"), "n"), (COUNT, "c")])]
        if pick < 0.8:
            items = [(prop("b", r.choice(["t", "i", "m"])), "k"), (prop("a", r.choice(["i", "t"])), "j")]
            order = [(("var", "k"), r.random() < 0.5)] + ([(("var", "j"), False)] if r.random() < 0.5 else [])
            return [first, ret(items, distinct=True, order=order, limit=r.choice([None, None, 3]))]
        key = r.choice(["a", "b"])
        if r.random() < 0.5:
            # The ORDER BY reads the bare node key's properties, not a column.
            order = [(prop(key, r.choice(["t", "i"])), r.random() < 0.5), (prop(key, "id"), False)]
        else:
            order = [(("var", "k"), r.random() < 0.5), (("var", "n"), True)]
        with_ = ("with", [(("var", key), key), (prop(key, "t"), "k"), (COUNT, "n")], False, None,
                 order, None, r.choice([None, 3]))
        return [first, with_, ret([(prop(key, "id"), "id"), (("var", "k"), "k"), (("var", "n"), "n")])]

    def chain_from_a_map(self):
        """MATCH (a:L {k: v})-[:T]->(b:M)-[:U]->(c:N) [WHERE ...] RETURN count(*), or the
        same counted per start or per end node by WITH a, count(*) AS w: at times one type
        twice, the second hop undirected, a condition on the start beside its map (on a key of
        the map too), a range in the WHERE, a condition that fails for some rows."""
        r = self.rng
        label = self.label()
        a = NodeP("a", [label], start_map(r, self.numbers, self.props_of(label)))
        first = RelP(None, [r.choice(TYPES)], r.choice(["out", "out", "in"]))
        second = RelP(None, first.types if r.random() < 0.35 else [r.choice(TYPES)],
                      r.choice(["out", "in", "both"]))
        b = NodeP("b", [self.label()] if r.random() < 0.6 else [])
        c = NodeP("c", [self.label()] if r.random() < 0.6 else [], inline_map(r) if r.random() < 0.25 else [])
        conds = []
        if r.random() < 0.35:
            conds.append(node_condition(r, r.choice(["b", "c"]), kept=r.random() < 0.6))
        if r.random() < 0.35:
            conds.append(node_condition(r, "a", r.choice(["i", "f", "t", "m"]), kept=r.random() < 0.7))
        if r.random() < 0.35:
            conds.append(range_condition(r, r.choice(["a", "b", "c"]), r.choice(["i", "f", "t"])))
        if r.random() < 0.08:
            conds.insert(r.randrange(len(conds) + 1), node_condition(r, r.choice(["a", "b", "c"]), fallible=True))
        match = ("match", [[a, first, b, second, c]], False, conjunction(conds))
        if r.random() < 0.45:
            return [match, ret([(COUNT, "n")])]
        key = r.choice(["a", "c"])
        with_ = ("with", [(("var", key), key), (COUNT, "w")], False, None, [], None, None)
        if r.random() < 0.3:
            # The groups cut after a sort on the count, tied counts in the order of the ids.
            tail = ret([(prop(key, "id"), "k"), (("var", "w"), "w")],
                       order=[(("var", "w"), True), (("var", "k"), False)], limit=r.choice([1, 2, 3]))
        else:
            tail = ret([(prop(key, "id"), "k"), (("var", "w"), "w")])
        return [match, with_, tail]

    def count_after_a_with(self):
        """MATCH (a:L)-[:T]->(p) WITH p, count(a) AS k MATCH (p)<-[:R]-(c)-[:S]->(x) RETURN
        p.id, k, count(c): the second part a MATCH, an OPTIONAL MATCH, or a MATCH then an
        OPTIONAL MATCH (its x null on some rows); counts of c, of DISTINCT c, of x and of the
        rows; at times a node the first part found by an OPTIONAL MATCH (null on some rows)
        passed on by the WITH, counted after the second part or walked from by it."""
        r = self.rng
        hop = RelP(None, [r.choice(TYPES)], r.choice(DIRECTIONS))
        keys = [(("var", "p"), "p")]
        nullable = r.random() < 0.3
        if nullable:
            first = [("match", [[NodeP("p", [self.label()] if r.random() < 0.6 else [])]], False, None),
                     ("match", [[NodeP("p"), hop, NodeP("q", [self.label()])]], True, None)]
            keys.append((("var", "q"), "q"))
            counted = COUNT
        else:
            a = NodeP("a", [self.label()] if r.random() < 0.8 else [], inline_map(r))
            p = NodeP("p", [self.label()] if r.random() < 0.5 else [])
            where = conjunction(conditions_on(r, [a])) if r.random() < 0.4 else None
            first = [("match", [[a, hop, p]], False, where)]
            counted = COUNT if r.random() < 0.65 else ("agg", "count", False, ("var", "a"))
        if r.random() < 0.25:
            keys.append((prop("p", "t"), "v"))
        with_ = ("with", keys + [(counted, "k")], False, None, [], None, None)
        start = "q" if nullable and r.random() < 0.4 else "p"
        back = RelP(None, [r.choice(TYPES)], r.choice(["in", "in", "out", "both"]))
        on = RelP(None, [r.choice(TYPES)], r.choice(["out", "out", "in", "both"]))
        c = NodeP("c", [self.label()] if r.random() < 0.4 else [])
        x = NodeP("x", [self.label()] if r.random() < 0.5 else [])
        where = conjunction(conditions_on(r, [x])) if r.random() < 0.3 else None
        form = r.choice(["match", "match", "match", "match", "optional", "then optional"])
        if form == "then optional":
            second = [("match", [[NodeP(start), back, c]], False, None),
                      ("match", [[NodeP("c"), on, x]], True, where)]
        else:
            second = [("match", [[NodeP(start), back, c, on, x]], form == "optional", where)]
        choices = [("agg", "count", False, ("var", "c"))] * 3 + [
            ("agg", "count", True, ("var", "c")), ("agg", "count", False, ("var", "x")), COUNT]
        if nullable:
            choices += [("agg", "count", False, ("var", "q"))] * 2
        counts = [(agg, f"n{i}") for i, agg in enumerate(r.sample(choices, r.choice([1, 1, 2])))]
        shown = [(prop("p", "id"), "id"), (("var", "k"), "k")]
        if keys[-1][1] == "v":
            shown.append((("var", "v"), "v"))
        if r.random() < 0.2:
            # Grouped by the first count alone.
            shown = [(("var", "k"), "k")]
        if r.random() < 0.2:
            # The counts made in a WITH and read after it.
            passed = [(("var", alias), alias) for _, alias in shown + counts]
            return first + [with_] + second + [
                ("with", shown + counts, False, None, [], None, None), ret(passed)]
        return first + [with_] + second + [ret(shown + counts)]

    def streamed_with(self):
        """MATCH (a:L) [-[:T]->(b)] WITH <values that cannot fail> <grouping of them>: property
        reads of typed and mixed columns, products of numbers, comparisons, CASE and coalesce,
        grouped by a RETURN (at times sorted and cut) or by a WITH read by the RETURN after it."""
        r = self.rng
        a = NodeP("a", [self.label()], inline_map(r) if r.random() < 0.3 else [])
        names = ["a"]
        pattern = [a]
        if r.random() < 0.4:
            pattern += [RelP(None, [r.choice(TYPES)], r.choice(DIRECTIONS)),
                        NodeP("b", [self.label()] if r.random() < 0.5 else [])]
            names.append("b")
        where = conjunction(conditions_on(r, pattern[::2])) if r.random() < 0.4 else None
        numeric, other = [], []
        for _ in range(r.choice([2, 2, 3])):
            v = r.choice(names)
            pick = r.random()
            if pick < 0.3:
                numeric.append(prop(v, r.choice(["i", "f", "id"])))
            elif pick < 0.45:
                numeric.append(("arith", "*", prop(v, r.choice(["i", "f"])),
                                r.choice([("lit", 1), ("lit", 0.5), prop(v, "i")])))
            elif pick < 0.6:
                other.append(prop(v, r.choice(["m", "t"])))
            elif pick < 0.75:
                other.append(("case", None, [(("cmp", "<", prop(v, "i"), ("lit", 2)), ("lit", "lo")),
                                             (("isnull", prop(v, "i")), ("lit", None))], ("lit", "hi")))
            elif pick < 0.85:
                numeric.append(("case", prop(v, "t"), [(("lit", "a"), ("lit", 1)), (("lit", "b"), ("lit", 2.5))],
                                r.choice([None, ("lit", 0), prop(v, "f")])))
            elif pick < 0.93:
                other.append(("coalesce", [prop(v, "m"), prop(v, r.choice(["i", "f"]))]))
            else:
                other.append(("cmp", r.choice(["<", ">="]), prop(v, "f"), ("lit", 1.5)))
        values = [(e, f"x{k}") for k, e in enumerate(numeric + other)]
        numbers = {alias for e, alias in values if e in numeric}
        with_ = ("with", values, False, None, [], None, None)
        keys = [(("var", alias), alias) for _, alias in r.sample(values, r.choice([0, 1, 1, 2]))]
        folded = [alias for _, alias in values if alias not in {k for _, k in keys}] or [values[0][1]]
        aggs = [(COUNT, "n")]
        for alias in r.sample(folded, min(len(folded), r.choice([1, 2]))):
            fns = ["min", "max", "collect", "count"] + (["sum", "sum", "avg"] if alias in numbers else [])
            aggs.append((("agg", r.choice(fns), r.random() < 0.2, ("var", alias)), f"g{len(aggs)}"))
        items = keys + aggs
        if r.random() < 0.25:
            passed = [(("var", alias), alias) for _, alias in items]
            return [("match", [pattern], False, where), with_,
                    ("with", items, False, None, [], None, None), ret(passed)]
        if keys and r.random() < 0.3:
            order = [(("var", "n"), True)] + [(("var", alias), False) for _, alias in keys]
            return [("match", [pattern], False, where), with_, ret(items, order=order, limit=r.choice([1, 2, 3]))]
        return [("match", [pattern], False, where), with_, ret(items)]

    def grouped_node(self):
        """MATCH (a)-[:T]->(b) WITH b, count(a) AS k <what follows>: a MATCH or OPTIONAL MATCH
        from b counted, its rows, b's properties sorted and cut, b itself (at times sorted by
        one of its properties and cut), or a WITH that sorts and cuts or filters the groups and
        passes b on to a MATCH from it."""
        r = self.rng
        a = NodeP("a", [self.label()] if r.random() < 0.7 else [], inline_map(r) if r.random() < 0.3 else [])
        b = NodeP("b", [self.label()] if r.random() < 0.6 else [])
        hop = RelP(None, [r.choice(TYPES)], r.choice(DIRECTIONS))
        where = conjunction(conditions_on(r, [a, b])) if r.random() < 0.4 else None
        counted = r.choice([("agg", "count", False, ("var", "a")), COUNT, ("agg", "count", True, ("var", "a")),
                            ("agg", "sum", False, prop("a", "i"))])
        items = [(("var", "b"), "b"), (counted, "k")]
        if r.random() < 0.25:
            items.append((("agg", r.choice(["min", "max", "collect"]), False, prop("a", r.choice(["m", "f", "t"]))), "j"))
        shown = [("var", alias) for _, alias in items[1:]]
        first = [("match", [[a, hop, b]], False, where), ("with", items, False, None, [], None, None)]
        on = RelP(None, [r.choice(TYPES)], r.choice(DIRECTIONS))
        c = NodeP("c", [self.label()] if r.random() < 0.4 else [])
        key = prop("b", r.choice(["id", "i", "f", "m", "t"]))
        pick = r.random()
        if pick < 0.35:
            then = ("match", [[NodeP("b"), on, c]], r.random() < 0.3, None)
            counts = r.choice([("agg", "count", False, ("var", "c")), COUNT, ("agg", "count", True, ("var", "c"))])
            return first + [then, ret([(key, "p")] + [(e, e[1]) for e in shown] + [(counts, "n")])]
        if pick < 0.5:
            then = ("match", [[NodeP("b"), on, c]], False, None)
            return first + [then, ret([(prop("b", "id"), "p"), (prop("c", "id"), "q")] + [(e, e[1]) for e in shown])]
        if pick < 0.62:
            return first + [ret([(prop("b", "id"), "id"), (key, "p")] + [(e, e[1]) for e in shown],
                                order=[(("var", "k"), True), (("var", "id"), False)], limit=r.choice([1, 2, 4]))]
        if pick < 0.72:
            # The node itself, sorted by one of its properties and cut: the sort reads the node.
            return first + [ret([(("var", "b"), "b")] + [(e, e[1]) for e in shown],
                                order=[(prop("b", "id"), r.random() < 0.5)], limit=r.choice([1, 3]))]
        if pick < 0.82:
            # Passed on by a WITH that sorts and cuts the groups, or filters them, then walked from.
            if r.random() < 0.5:
                cut = ("with", [(("var", "b"), "b"), (("var", "k"), "k")], False, None,
                       [(("var", "k"), True), (prop("b", "id"), False)], None, r.choice([1, 2, 3]))
            else:
                cut = ("with", [(("var", "b"), "b"), (("var", "k"), "k")], False,
                       ("cmp", ">", ("var", "k"), ("lit", 1)), [], None, None)
            then = ("match", [[NodeP("b"), on, c]], r.random() < 0.3, None)
            return first + [cut, then, ret([(key, "p"), (("var", "k"), "k"), (("agg", "count", False, ("var", "c")), "n")])]
        return first + [ret([(("var", "b"), "b")] + [(e, e[1]) for e in shown])]

    def compared_ends(self):
        """MATCH (a:L)-[:T]-(b:M) WHERE a.p op b.q [AND ...] RETURN count(...): a property of each
        end compared (either end written first, typed and mixed columns, an integer column
        beside a float one), at times beside conditions on either end, a second comparison, or
        one that fails for some rows."""
        r = self.rng
        a = NodeP("a", [self.label()], inline_map(r) if r.random() < 0.25 else [])
        b = NodeP("b", [self.label()], inline_map(r) if r.random() < 0.25 else [])
        rel = RelP("r" if r.random() < 0.2 else None, [r.choice(TYPES)], r.choice(DIRECTIONS))

        def compared():
            p, q = r.choice(["i", "f", "m", "i", "f", "m", "t", "id"]), r.choice(["i", "f", "m", "i", "f", "m", "t"])
            left, right = prop("a", p), prop("b", q)
            if r.random() < 0.5:
                left, right = right, left
            return ("cmp", r.choice(["=", "<>", "<", "<=", ">", ">="]), left, right)

        conds = [compared()]
        if r.random() < 0.2:
            conds.append(compared())
        if r.random() < 0.5:
            conds += conditions_on(r, [a, b], r.random() < 0.1)
        r.shuffle(conds)
        counted = r.choice([COUNT, COUNT, ("agg", "count", False, ("var", r.choice(["a", "b"])))])
        return [("match", [[a, rel, b]], False, conjunction(conds)), ret([(counted, "c")])]

    def write(self):
        """One of the reads above whose MATCH is followed by a write to what it matched, then a
        count of the rows."""
        r = self.rng
        shape = r.choice(["counted hop", "bound end", "chain", "distinct ends"])
        clauses = getattr(self, SHAPES[shape])()
        reads = [c for c in clauses if c[0] == "match"]
        names = [el.var for c in reads for p in c[1] for el in p if isinstance(el, NodeP) and el.var]
        target = r.choice(names[-2:])
        pick = r.random()
        if pick < 0.3:
            write = ("set", [("prop", target, "seen", ("lit", True))])
        elif pick < 0.45:
            key = r.choice(["i", "t", "m"])
            write = ("set", [("prop", target, key, ("lit", written_value(r, key, self.numbers)))])
        elif pick < 0.6:
            write = ("set", [("label", target, "Z")])
        elif pick < 0.72:
            write = ("remove", [("prop", target, r.choice(["i", "t", "m", "f"]))])
        elif pick < 0.87:
            write = ("create", [[NodeP(names[0]), RelP(None, ["S"], "out", [("w", ("lit", 7))]), NodeP(target)]])
        else:
            write = ("delete", [target], True)
        return reads + [write, ret([(COUNT, "c")])]


    def write_after_a_count(self):
        """A chain from a map or a count after a WITH followed by a write: to a node of its
        last match, or of a count it made (a count of c turned into a count of the rows before
        the SET), then a count of the rows."""
        r = self.rng
        shape = r.choice(["chain from a map", "count after a with"])
        clauses = getattr(self, SHAPES[shape])()
        reads, last = clauses[:-1], clauses[-1]
        if reads[-1][0] == "with" and shape == "chain from a map":
            key = reads[-1][1][0][1]
            write = ("set", [("prop", key, "w", ("var", "w"))])
        elif shape == "count after a with" and r.random() < 0.5:
            if reads[-1][0] == "with":
                last, reads = reads[-1], reads[:-1]
            counts = [(e, alias) for e, alias in last[1] if e[0] == "agg"]
            reads = reads + [("with", [(("var", "p"), "p")] + counts, False, None, [], None, None)]
            write = ("set", [("prop", "p", "n", ("var", counts[0][1]))])
        else:
            if reads[-1][0] == "with" and shape == "count after a with":
                reads = reads[:-1]
            matched = [el.var for c in reads if c[0] == "match" for p in c[1] for el in p
                       if isinstance(el, NodeP)]
            target = matched[-1]
            pick = r.random()
            if pick < 0.35:
                write = ("set", [("prop", target, "seen", ("lit", True))])
            elif pick < 0.55:
                key = r.choice(["i", "t", "m"])
                write = ("set", [("prop", target, key, ("lit", written_value(r, key, self.numbers)))])
            elif pick < 0.7:
                write = ("set", [("label", target, "Z")])
            elif pick < 0.85:
                write = ("remove", [("prop", target, r.choice(["i", "t", "m", "f"]))])
            else:
                write = ("delete", [target], True)
        return reads + [write, ret([(COUNT, "c")])]


SHAPES = {"counted hop": "counted_hop", "bound end": "bound_end", "distinct ends": "distinct_ends",
          "chain": "chain", "grouping": "grouping", "write": "write",
          "chain from a map": "chain_from_a_map", "count after a with": "count_after_a_with",
          "write after a count": "write_after_a_count", "streamed with": "streamed_with",
          "grouped node": "grouped_node", "compared ends": "compared_ends"}

# The shapes whose graphs hold more relationships a node.
DENSE = {"chain from a map", "count after a with", "write after a count"}


def draws(seed, shape):
    """Endless (graph text, model, clauses, params, text, shape) of `shape` from `seed`."""
    rng = random.Random(seed)
    while True:
        graph_text, model = random_graph(rng, dense=shape in DENSE)
        clauses = getattr(RoadsGen(rng, model.numbers, model), SHAPES[shape])()
        yield graph_text, model, clauses, {}, render(clauses), shape


# ---------------------------------------------------------------------------------------------
# One graph of a few thousand nodes: the starts of a counted hop fill several chunks of a
# parallel region, a hop from a filtered start reaches a small share of the far label's nodes
# (so that they are tested one by one) or a large one (a set of them is made first), and
# groupings and DISTINCT keep many rows.

def many_props(k):
    return {"i": None if k % 7 == 0 else k % 4,
            "f": None if k % 11 == 0 else 2 if k % 17 == 0 else [0.5, 1.5, 2.5, 2.0][k % 4],
            "t": None if k % 13 == 0 else ["a", "b", "ab", "ba"][k % 4],
            "m": ([1, 1.5, 2, 2.0][k % 4] if k % 3 == 0 else "ab"[k % 2] if k % 3 == 1 else None)}


def many_graph(n):
    """(the statements and their parameters that build the graph, its model)."""
    g = Graph()
    g.numbers = [1, 1.5, 2, 2.0]
    groups = [(["X"], range(1, n + 1)), (["Y"], range(n + 1, 2 * n + 1)),
              (["X", "Y"], range(2 * n + 1, 2 * n + 101))]
    statements = []
    for labels, ids in groups:
        rows = []
        for ident in ids:
            props = {"id": ident, **many_props(ident)}
            g.add_node(labels, props)
            rows.append({k: v for k, v in props.items() if v is not None})
        statements.append((f"UNWIND $rows AS r CREATE (n{''.join(':' + x for x in labels)} {{id: r.id}}) "
                           "SET n.i = r.i, n.f = r.f, n.t = r.t, n.m = r.m", {"rows": rows}))
    links = {"R": [], "S": []}
    for k in range(n):
        links["R"] += [(k, n + (k * 7) % n, k % 3), (k, n + (k * 13 + 5) % n, None)]
        links["S"].append((n + k, (k * 3) % n, k % 2))
        if k % 50 == 0:
            links["S"].append((k, k, 1))
    for j in range(100):
        links["R"] += [(2 * n + j, n + j, 2), (n + 2 * j, 2 * n + j, None)]
    for rtype, pairs in links.items():
        rows = []
        for a, b, w in pairs:
            g.add_rel(rtype, a, b, {"w": w})
            rows.append({"a": a + 1, "b": b + 1, **({} if w is None else {"w": w})})
        statements.append((f"UNWIND $rows AS p MATCH (a {{id: p.a}}), (b {{id: p.b}}) "
                           f"CREATE (a)-[r:{rtype}]->(b) SET r.w = p.w", {"rows": rows}))
    return statements, g


MANY_SHAPES = (["counted hop"] * 6 + ["distinct ends"] * 3 + ["grouping"] * 3 + ["bound end"] * 2 + ["chain"] * 2
               + ["chain from a map"] * 3 + ["count after a with"] * 2 + ["streamed with"] * 3
               + ["grouped node"] * 3 + ["compared ends"] * 4)


def many_statements(rng, numbers, telling=None):
    """(shape, clauses) of the reads over the graph of many nodes; those of the shapes whose
    chains seldom fit the graph's few kinds of links drawn again (up to 40 times) until
    `telling(clauses)` holds."""
    out = []
    for shape in MANY_SHAPES:
        for _ in range(40):
            clauses = getattr(RoadsGen(rng, numbers), SHAPES[shape])()
            if telling is None or shape not in DENSE or telling(clauses):
                break
        out.append((shape, clauses))
    return out


# ---------------------------------------------------------------------------------------------
# The graph of a model written by loads of data frames: each node of one label by `add_nodes`,
# in batches whose columns each hold one kind (an integer column, a float column, a text
# column), so that a property takes integers in one batch and floats in another; the batches in
# an order drawn from `rng`, so that either kind comes first. The other nodes (of two labels or
# none) and the relationships by statements with parameters; then a later load updates a few
# nodes with numbers of the other kind.

KIND_DTYPES = {int: "Int64", float: "Float64", str: "string"}


def load_batches(model, rng):
    """[(label, {column: (dtype, values)})] of the nodes of one label of `model`."""
    import pandas as pd

    batches = {}
    for node in model.nodes.values():
        if len(node["labels"]) != 1 or node["labels"] == ["Node"]:
            continue
        props = node["props"]
        kinds = tuple(sorted((k, type(v).__name__) for k, v in props.items()))
        batches.setdefault((node["labels"][0], kinds), []).append(props)
    order = sorted(batches)
    rng.shuffle(order)
    out = []
    for label, kinds in order:
        rows = batches[(label, kinds)]
        frame = pd.DataFrame({key: pd.array([r[key] for r in rows], dtype=KIND_DTYPES[type(rows[0][key])])
                              for key, _ in kinds})
        out.append((label, frame))
    return out


def loaded(g, frame, label, **options):
    with warnings.catch_warnings():
        # A batch whose column holds another kind than the batches before it is warned of: it
        # is what these loads are for.
        warnings.filterwarnings("ignore", "add_nodes.*Type mismatch", UserWarning)
        report = g.add_nodes(frame, label, "id", **options)
    assert not report["has_errors"], report


def updates_by_load(model, rng):
    """[(label, frame)] of a later load that updates a few nodes of one label of `model`, each
    property it gives of the other kind of number than the node holds (or a number where it
    holds a text or nothing), and makes the same changes to `model`."""
    import pandas as pd

    nodes = [n for n in model.nodes.values() if len(n["labels"]) == 1 and n["labels"] != ["Node"]]
    batches = {}
    for node in rng.sample(nodes, min(len(nodes), rng.randint(1, 4))):
        key = rng.choice(["i", "f", "m"])
        held = node["props"].get(key)
        value = (rng.choice([1.5, 2.0]) if isinstance(held, int) else rng.choice([1, 2]))
        node["props"][key] = value
        batches.setdefault((node["labels"][0], key, type(value)), []).append((node["props"]["id"], value))
    return [(label, pd.DataFrame({"id": pd.array([i for i, _ in rows], dtype="Int64"),
                                  key: pd.array([v for _, v in rows], dtype=KIND_DTYPES[kind])}))
            for (label, key, kind), rows in sorted(batches.items(), key=repr)]


def loaded_graph(g, model, rng):
    """Writes the nodes and relationships of `model` into the empty engine graph `g`, then
    updates a few of its nodes by a later load (updating `model` alike)."""
    for label, frame in load_batches(model, rng):
        loaded(g, frame, label)
    for node in model.nodes.values():
        if len(node["labels"]) != 1 or node["labels"] == ["Node"]:
            labels = "" if node["labels"] == ["Node"] else "".join(":" + x for x in node["labels"])
            g.cypher(f"CREATE (n{labels} {render_map(node['props'])})")
    ident = {nid: node["props"]["id"] for nid, node in model.nodes.items()}
    for rtype in TYPES:
        rows = [{"a": ident[r["src"]], "b": ident[r["dst"]], **r["props"]}
                for r in model.rels.values() if r["type"] == rtype]
        if rows:
            g.cypher(f"UNWIND $rows AS p MATCH (a {{id: p.a}}), (b {{id: p.b}}) "
                     f"CREATE (a)-[r:{rtype}]->(b) SET r.w = p.w", params={"rows": rows})
    for label, frame in updates_by_load(model, rng):
        loaded(g, frame, label, conflict_handling="update")
