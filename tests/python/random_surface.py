"""Seeded random statements over the write and expression surface that random_statements.py does
not draw: MERGE of nodes and relationships with ON CREATE SET and ON MATCH SET reading the merged
variable and others, later parts of one CREATE reading earlier ones, writes to the variables an
OPTIONAL MATCH left null, field reads on values bound by WITH, CASE, coalesce, list
comprehensions, string and temporal functions, UNION, CALL { }, FOREACH, map SETs, label
REMOVE, path variables, SKIP before a write, MATCH after DELETE, UNWIND of computed lists,
parameters of every kind, and counts over chains that the planner takes apart. Each draw is a statement tree of reference_model.py on a graph of
random_statements.random_graph (nodes with id, v, s, f; relationships R and S with w)."""
import random

from reference_model import NodeP, PathPattern, RelP
from random_statements import random_graph, render


def P(var, key):
    return ("prop", var, key)


def L(value):
    return ("lit", value)


def ret(*items, distinct=False, order=(), skip=None, limit=None):
    return ("return", list(items), distinct, None, list(order), skip, limit)


def wth(*items, distinct=False, where=None, order=(), skip=None, limit=None):
    return ("with", list(items), distinct, where, list(order), skip, limit)


def V(name):
    return ("var", name)


def item(name):
    return (V(name), name)


COUNT = ("agg", "count", False, None)


def params(rng):
    """Parameters of every kind."""
    return {"pi": rng.randint(0, 3), "pf": rng.choice([0.5, 1.5, 2.0]), "ps": rng.choice("ab"),
            "pb": rng.choice([True, False]), "pz": None,
            "pl": rng.sample([0, 1, 2, 3, 4], rng.randint(0, 3)),
            "pm": {"k": rng.randint(0, 9), "s": rng.choice("abz")},
            "plm": [{"id": rng.randint(1, 4), "v": rng.randint(0, 3)}
                    for _ in range(rng.randint(0, 3))]}


class Surface:
    def __init__(self, rng, n_nodes):
        self.r = rng
        self.n = n_nodes

    def node_id(self):
        return self.r.randint(1, self.n)

    def pick(self, *options):
        return self.r.choice(options)

    def two_nodes(self):
        """MATCH (a {id: x}), (b {id: y}), or every pair of A and B nodes."""
        if self.r.random() < 0.6:
            return ("match", [[NodeP("a", [], [("id", L(self.node_id()))])],
                              [NodeP("b", [], [("id", L(self.node_id()))])]], False, None)
        return ("match", [[NodeP("a", ["A"])], [NodeP("b", ["B"])]], False,
                ("cmp", "<", P("a", "id"), P("b", "id")) if self.r.random() < 0.5 else None)

    def int_of(self, *vars_):
        v = self.r.choice(vars_)
        return self.pick(P(v, "v"), P(v, "w"), P(v, "id"), ("arith", "+", P(v, "v"), L(1)),
                         ("coalesce", [P(v, "n"), L(0)]), L(self.r.randint(0, 3)))

    # -- MERGE ----------------------------------------------------------------------------------

    def merge_relationship(self):
        r = self.r
        clauses = []
        if r.random() < 0.3:
            clauses.append(("unwind", L(list(range(r.randint(1, 3)))), "i"))
        clauses.append(self.two_nodes())
        rtype = self.pick("R", "S", "L")
        props = [("w", L(r.randint(0, 3)))] if r.random() < 0.35 else []
        rel = RelP("r", [rtype], self.pick("out", "out", "in"), props)
        counting = ("prop", "r", "n", ("arith", "+", P("r", "n"), L(1)))
        on_create = r.sample([
            ("prop", "r", "n", L(1)), ("prop", "r", "n", ("arith", "+", P("r", "w"), L(1))),
            ("prop", "r", "t", ("fn", "type", [V("r")])), ("prop", "a", "c", P("b", "id")),
            ("prop", "r", "src", P("a", "id")), ("addmap", "r", ("map", [("m", P("a", "v"))]))],
            r.randint(0, 2))
        on_match = r.sample([
            counting, counting,
            ("prop", "r", "n", ("arith", "+", ("coalesce", [P("r", "n"), L(0)]), L(1))),
            ("prop", "r", "w", ("arith", "+", P("r", "w"), L(1))),
            ("prop", "a", "c", P("r", "w")), ("prop", "b", "c", ("arith", "*", P("r", "w"), P("a", "v"))),
            ("addmap", "r", ("map", [("n", ("arith", "+", P("r", "w"), L(1)))])),
            ("addmap", "r", ("map", [("n", ("arith", "+", P("r", "n"), L(1)))])),
            ("prop", "r", "t", ("fn", "type", [V("r")])),
            ("prop", "r", "cp", ("fn", "properties", [V("r")])),
            ("label", "a", "C")], r.randint(0, 2))
        clauses.append(("merge", [NodeP("a"), rel, NodeP("b")], on_create, on_match))
        if r.random() < 0.3:
            clauses.append(("set", [("prop", "r", "after", ("arith", "+", ("coalesce", [P("r", "n"), L(0)]), P("r", "w")))]))
        if r.random() < 0.7:
            clauses.append(ret((P("r", "n"), "n"), (P("r", "w"), "w"), (P("a", "c"), "c"),
                               (("fn", "type", [V("r")]), "t")))
        return clauses

    def merge_node(self):
        r = self.r
        clauses = []
        source = r.random()
        if source < 0.4:
            clauses.append(("match", [[NodeP("a", self.pick([], ["A"], ["B"]))]], False, None))
            key = self.pick(("arith", "%", P("a", "id"), L(2)), P("a", "s"), P("a", "v"))
        elif source < 0.7:
            clauses.append(("unwind", ("param", "plm"), "row"))
            key = ("field", V("row"), "id")
            clauses.append(("match", [[NodeP("a", [], [("id", L(self.node_id()))])]], False, None))
        else:
            clauses.append(("unwind", L([1, 2, 1]), "x"))
            clauses.append(("match", [[NodeP("a", [], [("id", L(self.node_id()))])]], False, None))
            key = V("x")
        m = NodeP("m", ["M"], [("k", key)])
        on_create = r.sample([("prop", "m", "c", L(1)), ("prop", "m", "c2", ("arith", "*", P("m", "k"), L(2))),
                              ("prop", "m", "src", P("a", "id")), ("prop", "a", "seen", P("m", "k")),
                              ("addmap", "m", ("map", [("q", P("a", "v")), ("s2", P("a", "s"))]))],
                             r.randint(0, 2))
        on_match = r.sample([("prop", "m", "c", ("arith", "+", P("m", "c"), L(1))),
                             ("prop", "m", "c", ("arith", "+", ("coalesce", [P("m", "c"), L(0)]), L(1))),
                             ("prop", "m", "v", ("arith", "+", P("m", "v"), P("a", "v"))),
                             ("prop", "a", "seen", P("m", "k")),
                             ("label", "m", "C")], r.randint(0, 2))
        clauses.append(("merge", [m], on_create, on_match))
        if r.random() < 0.6:
            clauses.append(ret((P("m", "c"), "c"), (P("m", "k"), "k"), (P("a", "id"), "a")))
        return clauses

    # -- CREATE reading its earlier parts -------------------------------------------------------

    def create_reading_earlier(self):
        r = self.r
        clauses = [self.two_nodes()]
        first = [NodeP("a"), RelP("r", ["T"], self.pick("out", "in"), [("w", self.int_of("a", "b"))]),
                 NodeP("b")]
        second = [NodeP("b"), RelP("q", ["T"], "out", [("w", ("arith", "+", P("r", "w"), L(1)))]),
                  NodeP("a")]
        third = [NodeP("m", ["M"], [("x", ("coalesce", [P("q", "w"), P("r", "w"), L(-1)])),
                                    ("t", ("fn", "type", [V("r")]))]),
                 RelP("u", ["U"], "out", [("w", P("r", "w"))]), NodeP("a")]
        patterns = [first, second] + ([third] if r.random() < 0.5 else [])
        clauses.append(("create", patterns))
        clauses.append(ret((P("r", "w"), "rw"), (P("q", "w"), "qw")))
        return clauses

    # -- writes to the variables of an OPTIONAL MATCH -------------------------------------------

    def optional_writes(self):
        r = self.r
        clauses = [("match", [[NodeP("a", [self.pick("A", "B")])]], False, None)]
        if r.random() < 0.25:
            clauses.append(wth(item("a"), (L(None), "b")))
            rel = None
        else:
            rel = "r"
            clauses.append(("match", [[NodeP("a"), RelP("r", [self.pick("R", "S")], self.pick("out", "in")),
                                       NodeP("b", [self.pick("A", "B")])]], True, None))
        items = [("prop", "b", "k", self.pick(L(1), P("a", "id"))), ("label", "b", "C"),
                 ("addmap", "b", ("map", [("q", P("a", "v"))]))]
        if rel:
            items.append(("prop", "r", "k", L(2)))
        pick = r.random()
        if pick < 0.35:
            clauses.append(("set", r.sample(items, r.randint(1, 2))))
        elif pick < 0.55:
            clauses.append(("remove", r.sample([("prop", "b", "v"), ("prop", "b", "s"), ("label", "b", "A"),
                                                ("label", "b", "B")] + ([("prop", rel, "w")] if rel else []),
                                               r.randint(1, 2))))
        elif pick < 0.8:
            clauses.append(("create", [[NodeP("a"), RelP(None, ["X"], "out", []), NodeP("b")]]))
        else:
            clauses.append(("merge", [NodeP("a"), RelP(None, ["X"], "out", []), NodeP("b")], None, None))
        clauses.append(ret((P("a", "id"), "a"), (P("b", "k"), "k")))
        return clauses

    # -- field reads, CASE, coalesce, comprehensions, string and temporal functions -------------

    def value_reads(self):
        r = self.r
        day = f"2020-0{r.randint(1, 9)}-{r.randint(10, 28)}"
        bound = [(P("n", "v"), "x"), (("fn", "date", [L(day)]), "d"),
                 (("map", [("a", P("n", "v")), ("b", P("n", "s"))]), "m"),
                 (("list", [P("n", "v"), L(1)]), "l"),
                 (("fn", "datetime", [L(day + "T10:30:00Z")]), "t"),
                 (L(day), "txt"), (P("n", "s"), "s"), (P("n", "f"), "fl")]
        fields = ["year", "month", "day", "dayOfWeek", "dayOfYear", "minute", "a", "b", "x"]
        clauses = [("match", [[NodeP("n", self.pick([], ["A"], ["B"]))]], False, None)]
        if r.random() < 0.3:
            clauses.append(("set", [("prop", "n", "dep", self.pick(("fn", "date", [L(day)]),
                                                                    ("fn", "datetime", [L(day + "T08:00:00")])))]))
            bound.append((P("n", "dep"), "dep"))
        clauses.append(wth(item("n"), *r.sample(bound, r.randint(2, 4))))
        names = [a for _, a in clauses[-1][1] if a != "n"]
        items = []
        for i in range(r.randint(2, 4)):
            items.append((("field", V(r.choice(names)), r.choice(fields)), f"f{i}"))
        items += r.sample(self.expressions(), r.randint(1, 3))
        if "dep" in names:
            items.append((("field", P("n", "dep"), "year"), "dy"))
        clauses.append(ret(*items))
        return clauses

    def expressions(self):
        """Projections over node n: CASE, coalesce, comprehensions, string and date functions."""
        r = self.r
        v, s = P("n", "v"), P("n", "s")
        return [
            (("case", None, [(("cmp", ">", v, L(1)), L("big")), (("isnull", v), L("none"))],
              L("small")), "c1"),
            (("case", s, [(L("a"), L(1)), (L("b"), L(2))], None), "c2"),
            (("coalesce", [s, v, L("z")]), "co"),
            (("listcomp", "x", ("fn", "range", [L(0), P("n", "id")]),
              ("cmp", "=", ("arith", "%", V("x"), L(2)), L(0)), ("arith", "*", V("x"), v)), "lc"),
            (("listcomp", "x", ("list", [v, P("n", "id"), L(None)]), ("isnotnull", V("x")), None), "lf"),
            (("arith", "+", ("fn", "toUpper", [("coalesce", [s, L("q")])]), L("x")), "up"),
            (("fn", "toLower", [("fn", "replace", [L("AbA"), L("A"), ("coalesce", [s, L("z")])])]), "rp"),
            (("fn", "substring", [L("abcdef"), ("arith", "%", P("n", "id"), L(4)), L(2)]), "sb"),
            (("fn", "toString", [v]), "ts"),
            (("fn", "add_days", [("fn", "date", [L("2020-02-27")]), P("n", "id")]), "ad"),
            (("field", ("fn", "add_days", [("fn", "date", [L("2020-12-30")]), P("n", "id")]), "year"), "ay"),
            (("fn", "date_diff", [("fn", "date", [L("2020-03-01")]), ("fn", "date", [L("2020-02-01")])]), "dd"),
            (("size", ("fn", "trim", [("arith", "+", L("  "), ("coalesce", [s, L("")]))])), "tr"),
        ]

    def expression_writes(self):
        r = self.r
        items = r.sample(self.expressions(), r.randint(1, 3))
        sets = [("prop", "n", "e" + alias, e) for e, alias in items]
        clauses = [("match", [[NodeP("n", self.pick([], ["A"], ["B"]))]], False, None), ("set", sets)]
        clauses.append(ret((P("n", "id"), "i"), *[(P("n", "e" + a), a) for _, a in items]))
        return clauses

    # -- UNION, CALL { }, FOREACH ---------------------------------------------------------------

    def union(self):
        r = self.r
        arms = []
        for _ in range(r.randint(2, 3)):
            label = self.pick(["A"], ["B"], [])
            arms.append([("match", [[NodeP("n", label)]], False,
                          ("cmp", ">=", P("n", "v"), L(r.randint(0, 2))) if r.random() < 0.5 else None),
                         ret((self.pick(P("n", "v"), P("n", "s"), ("arith", "%", P("n", "id"), L(2))), "x"))])
        return [("union", r.random() < 0.5, arms)]

    def call(self):
        r = self.r
        clauses = [("match", [[NodeP("n", self.pick([], ["A"], ["B"]))]], False, None)]
        pick = r.random()
        if pick < 0.4:
            body = [("match", [[NodeP("n"), RelP(None, [self.pick("R", "S")], self.pick("out", "both")),
                                NodeP("m")]], False, None),
                    ret((COUNT, "c"), (("agg", "sum", False, P("m", "v")), "sv"))]
            clauses.append(("call", ["n"], body))
        elif pick < 0.75:
            body = [("match", [[NodeP("m", [self.pick("A", "B")])]], False, None),
                    ret((COUNT, "c"), (("agg", "sum", False, P("m", "v")), "sv"))]
            clauses.append(("call", [], body))
        else:
            body = [self.pick(("set", [("prop", "n", "k", L(1))]),
                              ("create", [[NodeP(None, ["M"], [("src", P("n", "id"))])]])),
                    ret((P("n", "id"), "c"), (L(0), "sv"))]
            clauses.append(("call", ["n"], body))
        if r.random() < 0.6:
            clauses.append(("set", [("prop", "n", "deg", V("c"))]))
        clauses.append(ret((P("n", "id"), "i"), item("c"), item("sv")))
        return clauses

    def foreach(self):
        r = self.r
        clauses = [("match", [[NodeP("n", self.pick([], ["A"], ["B"]))]], False, None)]
        source = self.pick(L([1, 2]), ("fn", "range", [L(1), ("arith", "%", P("n", "id"), L(3))]),
                           ("list", [P("n", "v")]), ("param", "pl"))
        link = [("match", [[NodeP("o", [], [("id", L(1))])]], False, None),
                ("merge", [NodeP("n"), RelP("w", ["W"], "out", []), NodeP("o")],
                 [("prop", "w", "sessions", L(1))],
                 [("prop", "w", "sessions", ("arith", "+", P("w", "sessions"), V("x")))])]
        body = self.pick(
            link, link,
            [("set", [("prop", "n", "k", ("arith", "+", ("coalesce", [P("n", "k"), L(0)]), V("x")))])],
            [("create", [[NodeP(None, ["M"], [("x", V("x")), ("src", P("n", "id"))])]])],
            [("merge", [NodeP("m", ["M"], [("k", V("x"))])], [("prop", "m", "c", L(1))],
              [("prop", "m", "c", ("arith", "+", P("m", "c"), L(1)))])],
            [("match", [[NodeP("o", [], [("id", L(1))])]], False, None),
             ("merge", [NodeP("n"), RelP("w", ["W"], "out", []), NodeP("o")],
              [("prop", "w", "sessions", L(1))],
              [("prop", "w", "sessions", ("arith", "+", P("w", "sessions"), V("x")))])])
        if body[0][0] == "match":
            # FOREACH takes only writes: the node to link to comes from before it.
            clauses.append(("match", [[NodeP("o", [], [("id", L(1))])]], False, None))
            body = body[1:]
        clauses.append(("foreach", "x", source, body))
        clauses.append(ret((P("n", "id"), "i"), (P("n", "k"), "k")))
        return clauses

    # -- map SETs, label REMOVE -----------------------------------------------------------------

    def map_sets(self):
        r = self.r
        rel = r.random() < 0.35
        if rel:
            clauses = [("match", [[NodeP("a"), RelP("e", [self.pick("R", "S")]), NodeP("b")]], False,
                        ("cmp", "=", P("a", "id"), L(self.node_id())) if r.random() < 0.6 else None)]
            var = "e"
        else:
            clauses = [("match", [[NodeP("e", self.pick([], ["A"], ["B"]))]], False,
                        ("cmp", "<=", P("e", "id"), L(self.node_id())))]
            var = "e"
        value = self.pick(("map", [("k", ("arith", "+", ("coalesce", [P(var, "v"), P(var, "w"), L(0)]), L(1))),
                                   ("s", L("z"))]),
                          ("map", [("w", L(9))]), ("map", []), ("param", "pm"))
        clauses.append(("set", [(self.pick("addmap", "setmap"), var, value)]))
        keys = ("k", "s", "v", "w") if rel else ("id", "k", "s", "v", "w")
        clauses.append(ret(*[(P(var, k), k) for k in keys]))
        return clauses

    def remove_label(self):
        r = self.r
        clauses = [("match", [[NodeP("n", [self.pick("A", "B")])]], False, None)]
        if r.random() < 0.4:
            clauses.append(("set", [("label", "n", "C")]))
        clauses.append(("remove", [("label", "n", self.pick("A", "B", "C"))]))
        clauses.append(wth(distinct=True, *[item("n")]))
        clauses.append(("match", [[NodeP("m", [self.pick("A", "B", "C")])]], False, None))
        clauses.append(ret((("agg", "count", True, V("m")), "c")))
        return clauses

    # -- paths ----------------------------------------------------------------------------------

    def paths(self):
        r = self.r
        hops = self.pick((1, 2), (1, 3), (2, 2), (0, 1))
        rel = RelP(self.pick(None, "rs"), [self.pick("R", "S")] if r.random() < 0.7 else [],
                   self.pick("out", "out", "both"), [], hops)
        pattern = PathPattern("p", [NodeP("a", [], [("id", L(self.node_id()))]) if r.random() < 0.5
                                    else NodeP("a", self.pick([], ["A"])), rel, NodeP("b")])
        clauses = [("match", [pattern], False, None)]
        items = [(("fn", "length", [V("p")]), "len"), (P("b", "id"), "b"),
                 (("listcomp", "x", ("fn", "nodes", [V("p")]), None, P("x", "id")), "ids"),
                 (("size", ("fn", "relationships", [V("p")])), "nr")]
        if rel.var:
            items += [(("size", V("rs")), "srs"), (("listcomp", "x", V("rs"), None, P("x", "w")), "ws")]
        if r.random() < 0.35:
            clauses.append(wth((P("a", "id"), "ai"), (("agg", "max", False, ("fn", "length", [V("p")])), "l")))
            clauses.append(("match", [[NodeP("a2", [], [("id", V("ai"))])]], False, None))
            clauses.append(("set", [("prop", "a2", "pl", V("l"))]))
            clauses.append(ret((V("ai"), "ai"), (V("l"), "l")))
        else:
            clauses.append(ret(*r.sample(items, r.randint(1, len(items)))))
        return clauses

    # -- counts over chains: walked without rows, per end node, through a middle node --------

    def rel(self, hops=None):
        return RelP(None, self.pick([], ["R"], ["S"], ["R", "S"]), self.pick("out", "in", "both"), [],
                    hops)

    def counted_chains(self):
        """Counts the planner takes apart: count(*) over one chain with a variable-length hop,
        the count per end node before an OPTIONAL MATCH or a write, the second MATCH of two
        hops counted per far node through its middle node, and one MATCH of several patterns."""
        r = self.r
        shape = self.pick("chain", "per_end", "middle", "comma")
        if shape == "comma":
            parts = [[NodeP("a", self.pick([], ["A"]))], [NodeP("b", self.pick([], ["B"]))],
                     [NodeP("c"), self.rel(), NodeP("d")]]
            return [("match", r.sample(parts, r.randint(2, 3)), False, None),
                    ret((self.pick(COUNT, ("arith", "*", COUNT, L(2))), "c"))]
        if shape == "middle":
            first = ("match", [[NodeP("x", self.pick([], ["A"])), self.rel(), NodeP("y")]], False,
                     self.pick(None, ("isnotnull", P("x", "v"))))
            d = self.pick("out", "in")
            t = self.pick([], ["R"], ["S"])
            second = ("match", [[NodeP("x"), RelP(None, t, d), NodeP("m"),
                                 RelP(None, self.pick(t, t, ["R", "S"]), "in" if d == "out" else "out"),
                                 NodeP("z", self.pick([], ["B"]))]], False, None)
            clauses = [first, second, wth(item("z"))]
            if r.random() < 0.3:
                clauses += [("set", [("prop", "z", "seen", L(1))]), ret((COUNT, "c"))]
                return clauses
            clauses.append(ret((P("z", "v"), "k"), (COUNT, "c"), (("agg", "count", False, P("z", "s")), "cs"),
                               (("agg", "min", False, P("z", "id")), "lo"),
                               order=[(V("k"), False), (V("c"), False), (V("cs"), False), (V("lo"), False)]))
            return clauses
        hops = [None, self.pick((1, 2), (2, 2), (0, 2), (1, 3))]
        r.shuffle(hops)
        chain = [NodeP("n0", self.pick([], ["A"])), self.rel(hops[0]), NodeP("n1"), self.rel(hops[1]),
                 NodeP("n2", self.pick([], ["B"]))]
        where = self.pick(None, ("isnotnull", P("n2", "v")), ("cmp", ">", P("n0", "id"), L(self.node_id())),
                          ("and", ("isnotnull", P("n0", "v")), ("isnotnull", P("n2", "s"))))
        clauses = [("match", [chain], False, where)]
        if shape == "chain":
            return clauses + [ret((COUNT, "c"))]
        end = self.pick("n0", "n2")
        clauses.append(wth(item(end), (COUNT, "c")))
        if r.random() < 0.3:
            return clauses + [("set", [("prop", end, "paths", V("c"))]), ret((("agg", "sum", False, V("c")), "t"))]
        clauses.append(("match", [[NodeP(end), RelP("q", [], "out"), NodeP("o")]], True, None))
        clauses.append(ret((P(end, "id"), "e"), (P("q", "w"), "w"), (("agg", "sum", False, V("c")), "t"),
                           order=[(V("w"), False), (V("e"), False)]))
        return clauses

    # -- SKIP before a write, MATCH after DELETE, UNWIND of computed lists, parameters ----------

    def skip_write(self):
        r = self.r
        clauses = [("match", [[NodeP("n", self.pick([], ["A"], ["B"]))]], False, None),
                   wth(item("n"), order=[(P("n", "id"), r.random() < 0.5)], skip=r.randint(1, 3),
                       limit=self.pick(None, 1, 2))]
        clauses.append(self.pick(("set", [("prop", "n", "k", P("n", "id"))]), ("delete", ["n"], True)))
        clauses.append(ret((COUNT, "c")))
        return clauses

    def match_after_delete(self):
        r = self.r
        if r.random() < 0.5:
            clauses = [("match", [[NodeP("n", [], [("id", L(self.node_id()))])]], False, None),
                       ("delete", ["n"], True)]
        else:
            clauses = [("match", [[NodeP("a"), RelP("e", [self.pick("R", "S")]), NodeP("b")]], False,
                        ("cmp", "=", P("a", "id"), L(self.node_id()))), ("delete", ["e"], False)]
        clauses.append(wth((COUNT, "gone")))
        clauses.append(("match", [[NodeP("x"), RelP("y", [], "out"), NodeP("z")]], self.pick(False, True), None))
        clauses.append(ret(item("gone"), (COUNT, "c"), (("agg", "sum", False, P("y", "w")), "w"),
                           (("agg", "count", True, V("x")), "nx")))
        return clauses

    def unwind_computed(self):
        r = self.r
        clauses = [("match", [[NodeP("n", [], [("id", L(self.node_id()))])]], False, None)]
        source = self.pick(("fn", "range", [L(0), ("coalesce", [P("n", "v"), L(1)])]),
                           ("listcomp", "x", ("fn", "range", [L(1), L(4)]),
                            ("cmp", "<>", V("x"), P("n", "v")), ("arith", "*", V("x"), L(10))),
                           ("list", [P("n", "v"), P("n", "id"), P("n", "s")]))
        clauses.append(("unwind", source, "i"))
        if r.random() < 0.5:
            clauses.append(("create", [[NodeP("m", ["M"], [("i", V("i")), ("src", P("n", "id"))])]]))
            clauses.append(ret(item("i"), (P("m", "src"), "s")))
        else:
            clauses.append(("match", [[NodeP("o", [])]], False, None))
            clauses.append(wth(item("i"), (("agg", "collect", False, P("o", "id")), "ids")))
            clauses.append(("unwind", V("ids"), "j"))
            clauses.append(ret(item("i"), (COUNT, "c"), (("agg", "sum", False, V("j")), "s")))
        return clauses

    def parameters(self):
        r = self.r
        if r.random() < 0.5:
            where = self.pick(("cmp", "=", P("n", "v"), ("param", "pi")),
                              ("cmp", "<", P("n", "f"), ("param", "pf")),
                              ("cmp", "=", P("n", "s"), ("param", "ps")),
                              ("and", ("param", "pb"), ("isnotnull", P("n", "v"))),
                              ("inx", P("n", "v"), ("param", "pl")))
            clauses = [("match", [[NodeP("n")]], False, where),
                       ret((P("n", "id"), "i"), (("param", "pb"), "b"),
                           (("coalesce", [("param", "pz"), P("n", "v")]), "z"),
                           (("inx", P("n", "id"), ("param", "pl")), "inl"),
                           (("field", ("param", "pm"), "k"), "mk"),
                           (("arith", "+", P("n", "id"), ("param", "pi")), "pi"),
                           (("arith", "*", ("coalesce", [P("n", "f"), L(0.0)]), ("param", "pf")), "pf"))]
            return clauses
        pick = r.random()
        if pick < 0.4:
            return [("match", [[NodeP("n", [], [("id", ("param", "pi"))])]], False, None),
                    ("set", [("addmap", "n", ("param", "pm"))]), ret((P("n", "k"), "k"), (P("n", "s"), "s"))]
        return [("unwind", ("param", "plm"), "row"),
                ("merge", [NodeP("m", ["M"], [("k", ("field", V("row"), "id"))])],
                 [("prop", "m", "v", ("field", V("row"), "v"))],
                 [("prop", "m", "v", ("arith", "+", ("coalesce", [P("m", "v"), L(0)]),
                                      ("coalesce", [("field", V("row"), "v"), L(0)])))]),
                ret((P("m", "k"), "k"), (P("m", "v"), "v"))]


# Each construct with its weight in the draws; the four first are those where writes read what
# they had just written and where values bound by WITH are read.
CONSTRUCTS = [("merge_relationship", 4), ("merge_node", 3), ("create_reading_earlier", 2),
              ("optional_writes", 3), ("value_reads", 3), ("expression_writes", 2), ("union", 2),
              ("call", 2), ("foreach", 3), ("map_sets", 2), ("remove_label", 1), ("paths", 2),
              ("skip_write", 1), ("match_after_delete", 2), ("unwind_computed", 1),
              ("parameters", 2), ("counted_chains", 3)]


def draws(seed):
    """Endless (graph text, graph model, clauses, params, statement text, construct)."""
    rng = random.Random(seed)
    names = [name for name, weight in CONSTRUCTS for _ in range(weight)]
    while True:
        graph_text, model = random_graph(rng)
        name = rng.choice(names)
        clauses = getattr(Surface(rng, len(model.nodes)), name)()
        yield graph_text, model, clauses, params(rng), render(clauses), name
