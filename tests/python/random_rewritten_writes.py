"""Seeded random write statements of the shapes two rewrites take, on the graphs of
random_statements.random_graph (nodes A, B, both or none with id, v, s, f; relationships R and S
with w), as statement trees of reference_model.py:

- an EXISTS { } or COUNT { } of two patterns joined at a node, the second meeting a node that only
  the first binds (or reading it in its map), in a MATCH's WHERE before SET, REMOVE, CREATE, MERGE
  or DELETE, and as the value of a SET, of a CREATE's map and of MERGE's ON CREATE / ON MATCH SET;
  after a CREATE or a DELETE of relationships too, which it must see;
- one MATCH of a chain of two or more hops from a new start node and a later pattern of one hop
  from that start to a node named by a map of literals, a parameter or an earlier variable (each
  start node is checked for that hop before the chain is walked from it), at times after a write
  that made the nodes it names, then every kind of write; near it, the named node's map reading
  the chain, which the check cannot take.

The writes set properties (k, flag, seen, n) and labels (C) that no subquery or map reads, and
what they create is of the type L and the label M, which no subquery crosses, unless a later
clause reads it back once every row has written it: the answer does not depend on the order of
the rows."""
import random

from random_statements import Gen, Scope, cuts_rows, divides, random_graph, render
from reference_model import NodeP, RelP

COUNT = ("agg", "count", False, None)
LABELS = [[], [], ["A"], ["B"]]
SUB_TYPES = [["R"], ["S"], ["R", "S"], ["R"]]


def ret(*items):
    return ("return", list(items), False, None, [], None, None)


def distinct(var):
    """WITH DISTINCT var."""
    return ("with", [(("var", var), var)], True, None, [], None, None)


def only(scope, var):
    """The scope after WITH DISTINCT var: that node alone."""
    after = Scope()
    after.nodes, after.counter = [var], scope.counter
    return after


class RewrittenWrites(Gen):
    """Draws of the two rewrites' write shapes; `draw()` gives (clauses, params, shape name)."""

    def __init__(self, rng):
        super().__init__(rng)
        self.fallible = False

    # -- pieces ---------------------------------------------------------------------------------

    def rel(self, types, named=None, scope=None):
        r = self.rng
        var = None
        if scope is not None and (named or (named is None and self.chance(0.5))):
            var = scope.fresh("r")
        props = [("w", ("lit", r.randint(0, 3)))] if self.chance(0.1) else []
        return RelP(var, r.choice(types), r.choice(["out", "out", "in", "both"]), props)

    def joined_subquery(self, scope, kind, start=None):
        """EXISTS { } or COUNT { } from a node the row binds: a first pattern to a node b of its
        own, a second pattern meeting b (at either end) or, at times, the start with a map
        reading b; its WHERE, if any, reads both patterns."""
        r = self.rng
        start = start or r.choice(scope.nodes)
        inner = Scope()
        inner.nodes = list(scope.nodes)
        inner.counter = scope.counter
        b = inner.fresh("n")
        first = [NodeP(start), self.rel(SUB_TYPES), NodeP(b, r.choice(LABELS))]
        if self.chance(0.25):
            first += [self.rel(SUB_TYPES), NodeP(None, r.choice(LABELS))]
        c = inner.fresh("n")
        c_map = []
        if self.chance(0.35):
            key = r.choice(["v", "s"])
            c_map = [(key, ("prop", r.choice([b, start]), key))]
        far = NodeP(c, r.choice(LABELS), c_map)
        join = b if not c_map or self.chance(0.7) else start
        hop = self.rel(SUB_TYPES)
        second = [NodeP(join), hop, far] if self.chance(0.7) else [far, hop, NodeP(join)]
        inner.nodes += [b, c]
        where = None
        if self.chance(0.35):
            self.in_subquery = True
            where = self.cond(inner)
            self.in_subquery = False
        scope.counter = inner.counter
        return (kind, (tuple(first), tuple(second)), where)

    def exists_condition(self, scope, start=None):
        sub = self.joined_subquery(scope, "exists", start)
        pick = self.rng.random()
        if pick < 0.6:
            return sub
        if pick < 0.75:
            return ("not", sub)
        self.in_subquery = True  # no second subquery beside it
        other = self.cond(scope)
        self.in_subquery = False
        return (self.rng.choice(["and", "or"]), sub, other) if self.chance(0.5) else \
            (self.rng.choice(["and", "or"]), other, sub)

    def count_value(self, scope, start=None):
        sub = self.joined_subquery(scope, "countsub", start)
        pick = self.rng.random()
        if pick < 0.6:
            return sub
        if pick < 0.8:
            return ("arith", "+", sub, ("prop", start or self.rng.choice(scope.nodes), "id"))
        return ("arith", "*", sub, ("lit", self.rng.randint(1, 3)))

    def head(self, scope):
        """MATCH (a) or MATCH (a)-[r]-(x): the rows the subquery is asked for (one hop repeats a
        per relationship)."""
        r = self.rng
        clauses = []
        a = scope.fresh("n")
        node = NodeP(a, r.choice(LABELS))
        if self.chance(0.15):
            clauses.append(("unwind", ("lit", r.choice([[1, 2], [0, 1, 1]])), "i"))
            scope.values["i"] = "int"
            node.props = [("v", ("var", "i"))]
        pattern = [node]
        scope.nodes.append(a)
        if self.chance(0.5):
            rel = self.rel([["R"], ["S"], []], named=True, scope=scope)
            x = scope.fresh("n")
            pattern += [rel, NodeP(x, r.choice(LABELS))]
            scope.rels.append(rel.var)
            scope.nodes.append(x)
        clauses.append(("match", [pattern], False, None))
        return clauses

    # -- the subquery shapes --------------------------------------------------------------------

    def subquery_write(self):
        r = self.rng
        scope = Scope()
        clauses = self.head(scope)
        a = scope.nodes[0]
        nodes = list(scope.nodes)
        x = nodes[1] if len(nodes) > 1 else None
        pick = r.random()
        if pick < 0.35:
            # The subquery in the MATCH's WHERE, then a write.
            m = clauses[-1]
            clauses[-1] = ("match", m[1], False, self.exists_condition(scope))
            tail = self.plain_tail(scope, a, x)
            return clauses + tail, "exists before " + next(c[0] for c in tail if c[0] != "with")
        if pick < 0.55:
            v = r.choice(nodes)
            items = [("prop", v, "k", self.count_value(scope, v))]
            if self.chance(0.3):
                items.append(("prop", a, "flag", ("lit", True)))
            if self.chance(0.15):
                items = [("addmap", v, ("map", [("n", self.count_value(scope, v))]))]
            clauses.append(("set", items))
            if self.chance(0.4):
                clauses.append(ret((("prop", v, "id"), "i"), (("prop", v, "k"), "k")))
            return clauses, "count in set"
        if pick < 0.7:
            if x is not None and self.chance(0.5):
                clauses.append(("create", [[NodeP(a), RelP(None, ["L"], r.choice(["out", "in"]),
                                                           [("w", self.count_value(scope, x))]),
                                            NodeP(x)]]))
            else:
                # One node per start: a durable graph refuses a second node of one id.
                clauses.append(distinct(a))
                props = [("id", ("arith", "+", ("lit", 500), ("prop", a, "id"))),
                         ("n", self.count_value(only(scope, a), a))]
                clauses.append(("create", [[NodeP("m", ["M"], props)]]))
            return clauses, "count in create"
        if pick < 0.85:
            # The first row of a start creates its node: the value may read that start alone.
            on_create = [("prop", "m", "n", self.count_value(only(scope, a), a))]
            on_match = [("prop", "m", "seen", self.count_value(only(scope, a), a))] \
                if self.chance(0.5) else None
            clauses.append(("merge", [NodeP("m", ["M"], [("id", ("prop", a, "id"))])], on_create,
                            on_match))
            if self.chance(0.4):
                clauses.append(ret((("prop", "m", "id"), "i"), (("prop", "m", "n"), "n")))
            return clauses, "count in merge"
        if pick < 0.92:
            # Relationships created, then a subquery that must find them.
            clauses.append(distinct(a))
            rel = RelP(None, r.choice([["R"], ["S"]]), r.choice(["out", "in"]), [("w", ("lit", 1))])
            made = NodeP(None, r.choice(LABELS),
                         [("id", ("arith", "+", ("lit", 600), ("prop", a, "id"))),
                          ("v", ("lit", r.randint(0, 3))), ("s", ("lit", "a"))])
            clauses.append(("create", [[NodeP(a), rel, made]]))
            clauses.append(("set", [("prop", a, "k", self.count_value(only(scope, a), a))]))
            return clauses, "count after create"
        # Relationships deleted, then a subquery that must not find them.
        if x is None:
            rel = self.rel([["R"], ["S"]], named=True, scope=scope)
            x = scope.fresh("n")
            clauses[-1][1][0] += [rel, NodeP(x)]
            scope.rels.append(rel.var)
            scope.nodes.append(x)
        clauses.append(("delete", [scope.rels[0]], False))
        clauses.append(distinct(a))
        clauses.append(("set", [("prop", a, "k", self.count_value(only(scope, a), a))]))
        return clauses, "count after delete"

    def plain_tail(self, scope, a, x):
        """A write after the MATCH, and at times a RETURN."""
        r = self.rng
        pick = r.random()
        if pick < 0.3:
            items = [("prop", a, "flag", ("lit", True))]
            if x is not None and self.chance(0.5):
                items.append(("prop", x, "seen", ("prop", a, "id")))
            if self.chance(0.2):
                items.append(("label", a, "C"))
            return [("set", items)] + ([ret((COUNT, "c"))] if self.chance(0.4) else [])
        if pick < 0.4:
            return [("remove", [("prop", a, r.choice(["v", "s", "f"]))])]
        if pick < 0.55:
            if x is not None and self.chance(0.6):
                return [("create", [[NodeP(a), RelP("q", ["L"], r.choice(["out", "in"]),
                                                    [("w", ("prop", x, "id"))]), NodeP(x)]])]
            return [distinct(a), ("create", [[NodeP("m", ["M"], [("id", ("arith", "+", ("lit", 500),
                                                                           ("prop", a, "id")))])]])]
        if pick < 0.7:
            if x is not None and self.chance(0.6):
                return [("merge", [NodeP(a), RelP(None, ["L"], "out", []), NodeP(x)], None, None)]
            return [("merge", [NodeP("m", ["M"], [("id", ("prop", a, "id"))])],
                     [("prop", "m", "n", ("lit", 1))], None)]
        if pick < 0.85 and scope.rels:
            return [("delete", [scope.rels[0]], False), ret((COUNT, "c"))]
        return [("delete", [r.choice([a] + ([x] if x else []))], True), ret((COUNT, "c"))]

    # -- the later pattern checked at the start -------------------------------------------------

    def checked_match(self, scope):
        """MATCH (a)-..->(b)-..->(c)[..], (a)-[]-(d {k: value}): a chain of two or three hops
        from a new start node and a later hop from the start to a node named by a map (which
        reads literals, a parameter or an earlier variable; at times, a near form, the chain).
        Perhaps a pattern between them joined at the chain's second node."""
        r = self.rng
        a = scope.fresh("n")
        head_map = [("s", ("lit", r.choice("ab")))] if self.chance(0.2) else []
        chain = [NodeP(a, r.choice(LABELS), head_map)]
        local = [a]
        for i in range(r.choice([2, 2, 3])):
            if i == 1 and self.chance(0.2):
                rel = RelP(None, r.choice([["R"], ["S"], []]), r.choice(["out", "in", "both"]), [],
                           r.choice([(1, 2), (0, 1), (2, 2)]))
            else:
                rel = self.rel([["R"], ["S"], [], ["R", "S"]], scope=scope)
            node = NodeP(scope.fresh("n"), r.choice(LABELS))
            chain += [rel, node]
            if rel.var:
                scope.rels.append(rel.var)
            local.append(node.var)
        values = [("v", ("lit", r.randint(0, 3))), ("s", ("lit", r.choice("ab"))),
                  ("id", ("lit", r.randint(1, 7)))]
        if "i" in scope.values:
            values.append(("v", ("var", "i")))
        if "p" in scope.nodes:
            values += [("v", ("prop", "p", "v")), ("s", ("prop", "p", "s"))] * 2
        if "made" in scope.values:
            values += [("v", ("lit", 7)), ("s", ("lit", "z"))] * 2
        values.append(("v", ("param", "w")))
        near = self.chance(0.15)
        if near:
            key = r.choice(["v", "s"])
            d_map = [(key, ("prop", r.choice(local[1:]), key))]
        else:
            d_map = [r.choice(values)]
        d = scope.fresh("n") if self.chance(0.8) else None
        hop = self.rel([["R"], ["S"], [], ["R", "S"]], scope=scope)
        far = NodeP(d, r.choice(LABELS), d_map)
        later = [NodeP(a), hop, far] if self.chance(0.6) else [far, hop, NodeP(a)]
        if hop.var:
            scope.rels.append(hop.var)
        patterns = [chain, later]
        if self.chance(0.25):
            e = scope.fresh("n")
            between = [NodeP(local[1]), self.rel([["R"], ["S"]]), NodeP(e, r.choice(LABELS))]
            patterns.insert(1 if self.chance(0.5) else 2, between)
            local.append(e)
        scope.nodes += local + ([d] if d else [])
        where = self.cond(scope) if self.chance(0.15) else None
        return ("match", patterns, False, where), a, local, d, near

    def written_first(self, var, labels):
        """MATCH (p) CREATE (p)-[:T {w}]->(:B {id, v: 7, s: 'z'}) WITH count(*) AS made: a node
        of its own per p, of values no node of the graph holds."""
        r = self.rng
        rel = RelP(None, r.choice([["R"], ["S"]]), r.choice(["out", "in"]),
                   [("w", ("lit", r.randint(0, 3)))])
        made = NodeP(None, ["B"], [("id", ("arith", "+", ("lit", 600), ("prop", var, "id"))),
                                   ("v", ("lit", 7)), ("s", ("lit", "z"))])
        return [("match", [[NodeP(var, labels)]], False, None),
                ("create", [[NodeP(var), rel, made]]),
                ("with", [(COUNT, "made")], False, None, [], None, None)]

    def checked_write(self):
        r = self.rng
        scope = Scope()
        clauses = []
        pick = r.random()
        if pick < 0.15:
            clauses.append(("unwind", ("lit", r.choice([[1, 2], [0, 3]])), "i"))
            scope.values["i"] = "int"
        elif pick < 0.3:
            # A node of an earlier clause, which the named node's map reads.
            earlier = NodeP("p", [], [("id", ("lit", r.randint(1, 4)))])
            clauses.append(("match", [[earlier]], False, None))
            scope.nodes.append("p")
        elif pick < 0.45:
            # Nodes the check must find, written by the statement before the MATCH.
            clauses += self.written_first("p", r.choice([["A"], ["B"], []]))
            scope.values["made"] = "int"
        match, a, local, d, near = self.checked_match(scope)
        clauses.append(match)
        b, c = local[1], local[2]
        pick = r.random()
        if pick < 0.2:
            items = [("prop", b, "seen", ("lit", True))]
            if self.chance(0.4):
                items.append(("prop", c, "k", ("prop", a, "id")))
            if self.chance(0.2):
                items.append(("label", r.choice(local), "C"))
            tail = [("set", items)]
        elif pick < 0.3:
            tail = [("set", [("prop", a, "k", self.count_value(scope, a))])]
        elif pick < 0.4:
            tail = [("remove", [("prop", c, r.choice(["v", "s", "f"]))])]
        elif pick < 0.55:
            tail = [("create", [[NodeP(b), RelP("q", ["L"], r.choice(["out", "in"]),
                                                [("w", ("prop", a, "id"))]), NodeP(d or c)]])]
        elif pick < 0.7:
            if self.chance(0.5):
                tail = [("merge", [NodeP(a), RelP(None, ["L"], "out", []), NodeP(c)], None, None)]
            else:
                tail = [("merge", [NodeP("m", ["M"], [("id", ("prop", a, "id"))])],
                         [("prop", "m", "n", ("prop", a, "v"))], None)]
        elif pick < 0.85 and scope.rels:
            tail = [("delete", [r.choice(scope.rels)], False)]
        else:
            tail = [("delete", [r.choice([b, c] + ([d] if d else []))], True)]
        if self.chance(0.5):
            tail.append(ret((COUNT, "c")))
        name = ("near form, " if near else "") + "checked start before " + tail[0][0]
        return clauses + tail, name

    def draw(self):
        while True:
            clauses, name = self.subquery_write() if self.chance(0.5) else self.checked_write()
            if not (cuts_rows(clauses) and divides(clauses)):
                return clauses, dict(self.params), name


def draws(seed):
    """Endless (graph text, model, clauses, params, text, shape name) of seed `seed`."""
    rng = random.Random(seed)
    while True:
        graph_text, model = random_graph(rng)
        clauses, params, name = RewrittenWrites(rng).draw()
        yield graph_text, model, clauses, params, render(clauses), name
