"""Seeded random graphs and random Cypher statements, built as small trees (those of
reference_model.py) and rendered to text, so that the engine runs the text and the reference
evaluator the tree.

The statements take the shapes the planner rewrites: two patterns joined at a node, chains,
variable-length hops, property maps reading another variable (of the same pattern, of another
pattern of the clause, of an earlier clause), counts and other aggregates under WITH, LIMIT after
WHERE, OPTIONAL MATCH, UNWIND, EXISTS { } and COUNT { } over two joined patterns (in conditions,
values, aggregate arguments and before writes), and writes after aggregations and after LIMIT.
Conditions and
aggregate arguments may fail for some rows (an integer division by zero)."""
import random

from reference_model import Graph, NodeP, PathPattern, RelP

LABELS = [[], ["A"], ["B"], ["A", "B"], ["B", "A"], ["A"], ["B"]]
TYPES = ["R", "S"]


# ---------------------------------------------------------------------------------------------
# Graphs

def random_graph(rng):
    """(the CREATE text that builds the graph, the model of the graph). Up to eight nodes of the
    labels A, B, both or none; up to fourteen relationships R and S with self-loops and parallel
    ones; properties v (integer), s (text), f (float) and w (integer, on relationships), each
    missing at times."""
    g = Graph()
    parts = []
    n = rng.randint(3, 7)
    for i in range(n):
        # The first A and B hold every property, so that maps may name them (a map naming a
        # property that no node of its label has is refused).
        full = i < 2
        labels = [["A"], ["B"]][i] if full else rng.choice(LABELS)
        props = {"id": i + 1,
                 "v": rng.choice([0, 1, 2, 3] if full else [0, 1, 2, 3, None]),
                 "s": rng.choice(["a", "b"] if full else ["a", "b", None]),
                 "f": rng.choice([0.5, 1.5, 2.5] if full else [0.5, 1.5, 2.5, None])}
        g.add_node(labels, props)
        parts.append(f"(n{i}{''.join(':' + x for x in labels)} {render_map(props)})")
    for k in range(rng.randint(4, 20)):
        a = rng.randrange(n)
        b = a if rng.random() < 0.15 else rng.randrange(n)
        rtype = TYPES[k] if k < 2 else rng.choice(TYPES)
        props = {"w": rng.choice([0, 1, 2, 3] if k < 2 else [0, 1, 2, 3, None])}
        g.add_rel(rtype, a, b, props)
        parts.append(f"(n{a})-[:{rtype} {render_map(props)}]->(n{b})")
    return "CREATE " + ", ".join(parts), g


def render_map(props):
    items = [f"{k}: {render_value(v)}" for k, v in props.items() if v is not None]
    return "{" + ", ".join(items) + "}"


# ---------------------------------------------------------------------------------------------
# Rendering

def render_value(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return "'" + v + "'"
    if isinstance(v, list):
        return "[" + ", ".join(render_value(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join(f"{k}: {render_value(x)}" for k, x in v.items()) + "}"
    return repr(v)


def render_expr(e):
    kind = e[0]
    if kind == "lit":
        return render_value(e[1])
    if kind == "param":
        return "$" + e[1]
    if kind == "var":
        return e[1]
    if kind == "prop":
        return f"{e[1]}.{e[2]}"
    if kind in ("arith", "cmp"):
        return f"({render_expr(e[2])} {e[1]} {render_expr(e[3])})"
    if kind in ("and", "or", "xor"):
        return f"({render_expr(e[1])} {kind.upper()} {render_expr(e[2])})"
    if kind == "not":
        return f"(NOT {render_expr(e[1])})"
    if kind == "starts":
        return f"({render_expr(e[1])} STARTS WITH {render_expr(e[2])})"
    if kind == "isnull":
        return f"({render_expr(e[1])} IS NULL)"
    if kind == "isnotnull":
        return f"({render_expr(e[1])} IS NOT NULL)"
    if kind == "in":
        return f"({render_expr(e[1])} IN [{', '.join(render_expr(x) for x in e[2])}])"
    if kind == "size":
        return f"size({render_expr(e[1])})"
    if kind in ("exists", "countsub"):
        _, patterns, where = e
        body = "MATCH " + ", ".join(render_pattern(p) for p in patterns)
        if where is not None:
            body += " WHERE " + render_expr(where)
        return ("EXISTS" if kind == "exists" else "COUNT") + " { " + body + " }"
    if kind == "field":
        inner = render_expr(e[1])
        if e[1][0] not in ("var", "param", "fn", "prop", "field"):
            inner = f"({inner})"
        return f"{inner}.{e[2]}"
    if kind == "list":
        return "[" + ", ".join(render_expr(x) for x in e[1]) + "]"
    if kind == "map":
        return "{" + ", ".join(f"{k}: {render_expr(x)}" for k, x in e[1]) + "}"
    if kind == "case":
        _, subject, arms, other = e
        text = "CASE" + ("" if subject is None else " " + render_expr(subject))
        for when, then in arms:
            text += f" WHEN {render_expr(when)} THEN {render_expr(then)}"
        if other is not None:
            text += f" ELSE {render_expr(other)}"
        return text + " END"
    if kind == "coalesce":
        return "coalesce(" + ", ".join(render_expr(x) for x in e[1]) + ")"
    if kind == "listcomp":
        _, var, source, where, proj = e
        text = f"[{var} IN {render_expr(source)}"
        if where is not None:
            text += f" WHERE {render_expr(where)}"
        if proj is not None:
            text += f" | {render_expr(proj)}"
        return text + "]"
    if kind == "inx":
        return f"({render_expr(e[1])} IN {render_expr(e[2])})"
    if kind == "fn":
        return f"{e[1]}(" + ", ".join(render_expr(x) for x in e[2]) + ")"
    if kind == "agg":
        _, fn, distinct, arg = e
        if arg is None:
            return "count(*)"
        return f"{fn}({'DISTINCT ' if distinct else ''}{render_expr(arg)})"
    raise ValueError(e)


def render_props(props):
    if not props:
        return ""
    return " {" + ", ".join(f"{k}: {render_expr(x)}" for k, x in props) + "}"


def render_pattern(pattern):
    out = [f"{pattern.var} = "] if isinstance(pattern, PathPattern) else []
    for el in pattern:
        if isinstance(el, NodeP):
            out.append("(" + (el.var or "") + "".join(":" + x for x in el.labels)
                       + render_props(el.props) + ")")
        else:
            inner = (el.var or "") + (":" + "|".join(el.types) if el.types else "")
            if el.hops is not None:
                inner += f"*{el.hops[0]}..{el.hops[1]}"
            inner += render_props(el.props)
            body = f"[{inner}]" if inner else ""
            if el.direction == "out":
                out.append(f"-{body}->")
            elif el.direction == "in":
                out.append(f"<-{body}-")
            else:
                out.append(f"-{body}-")
    return "".join(out)


def render_item(expr, alias):
    if expr == ("var", alias):
        return alias
    return f"{render_expr(expr)} AS {alias}"


def render_set_item(item):
    if item[0] == "addmap":
        return f"{item[1]} += {render_expr(item[2])}"
    if item[0] == "setmap":
        return f"{item[1]} = {render_expr(item[2])}"
    if item[0] == "prop":
        return f"{item[1]}.{item[2]} = {render_expr(item[3])}"
    return f"{item[1]}:{item[2]}"


def render(clauses):
    if clauses[0][0] == "union":
        _, keep_all, arms = clauses[0]
        return (" UNION ALL " if keep_all else " UNION ").join(render(arm) for arm in arms)
    out = []
    for c in clauses:
        kind = c[0]
        if kind == "load_csv":
            out.append(f"LOAD CSV WITH HEADERS FROM 'file://{c[3]}' AS {c[1]}")
        elif kind == "match":
            _, patterns, optional, where = c
            text = ("OPTIONAL MATCH " if optional else "MATCH ") + \
                ", ".join(render_pattern(p) for p in patterns)
            if where is not None:
                text += " WHERE " + render_expr(where)
            out.append(text)
        elif kind == "unwind":
            out.append(f"UNWIND {render_expr(c[1])} AS {c[2]}")
        elif kind in ("with", "return"):
            _, items, distinct, where, order, skip, limit = c
            text = kind.upper() + (" DISTINCT " if distinct else " ") + \
                ", ".join(render_item(e, a) for e, a in items)
            if order:
                text += " ORDER BY " + ", ".join(
                    render_expr(e) + (" DESC" if d else "") for e, d in order)
            if skip is not None:
                text += f" SKIP {skip}"
            if limit is not None:
                text += f" LIMIT {limit}"
            if where is not None:
                text += " WHERE " + render_expr(where)
            out.append(text)
        elif kind == "create":
            out.append("CREATE " + ", ".join(render_pattern(p) for p in c[1]))
        elif kind == "merge":
            _, pattern, on_create, on_match = c
            text = "MERGE " + render_pattern(pattern)
            if on_create:
                text += " ON CREATE SET " + ", ".join(render_set_item(i) for i in on_create)
            if on_match:
                text += " ON MATCH SET " + ", ".join(render_set_item(i) for i in on_match)
            out.append(text)
        elif kind == "set":
            out.append("SET " + ", ".join(render_set_item(i) for i in c[1]))
        elif kind == "remove":
            out.append("REMOVE " + ", ".join(
                f"{i[1]}.{i[2]}" if i[0] == "prop" else f"{i[1]}:{i[2]}" for i in c[1]))
        elif kind == "delete":
            out.append(("DETACH DELETE " if c[2] else "DELETE ") + ", ".join(c[1]))
        elif kind == "foreach":
            _, var, source, body = c
            out.append(f"FOREACH ({var} IN {render_expr(source)} | {render(body)})")
        elif kind == "call":
            _, imports, body = c
            head = f"WITH {', '.join(imports)} " if imports else ""
            out.append("CALL { " + head + render(body) + " }")
        else:
            raise ValueError(kind)
    return " ".join(out)


# ---------------------------------------------------------------------------------------------
# Statements

class Scope:
    def __init__(self):
        self.nodes = []      # node variables (always bound to a node)
        self.maybe = []      # node variables of an OPTIONAL MATCH (may be null)
        self.rels = []
        self.values = {}     # name -> "int", "str", "float", "list"
        self.counter = 0

    def fresh(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def all_nodes(self):
        return self.nodes + self.maybe


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.params = {"w": rng.choice([None, 0, 1, 2])}
        self.in_subquery = False

    def subquery(self, scope, kind):
        """EXISTS { } or COUNT { } of two patterns from a node the row binds, the second joined
        to the first and its map perhaps reading the first's variables. Its variables stay
        inside; its condition cannot fail (a failing row does not end an EXISTS search)."""
        inner = Scope()
        inner.nodes = list(scope.nodes)
        inner.counter = scope.counter
        self.in_subquery = True
        local = []
        first = self.chain(inner, NodeP(self.rng.choice(scope.nodes)), 1, local)
        second = self.chain(inner, NodeP(self.rng.choice(local)), 1, local)
        where = self.cond(inner) if self.chance(0.3) else None
        self.in_subquery = False
        scope.counter = inner.counter
        return (kind, (tuple(first), tuple(second)), where)

    def chance(self, p):
        return self.rng.random() < p

    # -- expressions ----------------------------------------------------------------------------

    def int_expr(self, scope, fallible=False, depth=0):
        r = self.rng
        options = []
        nodes = scope.all_nodes()
        if nodes:
            options += [lambda: ("prop", r.choice(nodes), "v")] * 3
            options += [lambda: ("prop", r.choice(nodes), "id")]
        if scope.rels:
            options += [lambda: ("prop", r.choice(scope.rels), "w")] * 2
        ints = [k for k, t in scope.values.items() if t == "int"]
        if ints:
            options += [lambda: ("var", r.choice(ints))] * 2
        options.append(lambda: ("lit", r.randint(0, 3)))
        if depth < 1 and scope.nodes and not self.in_subquery:
            options.append(lambda: self.subquery(scope, "countsub"))
        if depth < 1 and nodes:
            # Functions of one node, which a grouping or a WHERE may compute once per node: a
            # call, a coalesce, a CASE, the size of a text; one that fails for some nodes.
            def of_one_node():
                n = r.choice(nodes)
                v = ("prop", n, "v")
                return r.choice([
                    ("fn", "abs", [("arith", "-", v, ("lit", 2))]),
                    ("coalesce", [v, ("lit", 0)]),
                    ("case", None, [(("isnull", v), ("lit", 0))], ("arith", "*", v, ("lit", 2))),
                    ("size", ("prop", n, "s")),
                ] + ([("fn", "abs", [("arith", "/", ("lit", 12), v)])] if fallible else []))
            options.append(of_one_node)
        if depth < 1:
            options.append(lambda: ("arith", r.choice("+-*"), self.int_expr(scope, False, 1),
                                    self.int_expr(scope, False, 1)))
            options.append(lambda: ("arith", "%", self.int_expr(scope, False, 1),
                                    ("lit", r.randint(2, 3))))
            if fallible and nodes:
                options.append(lambda: ("arith", "/", ("lit", 12), ("prop", r.choice(nodes), "v")))
        return r.choice(options)()

    def str_expr(self, scope):
        nodes = scope.all_nodes()
        strs = [k for k, t in scope.values.items() if t == "str"]
        options = [("lit", self.rng.choice(["a", "b"]))]
        if nodes:
            options += [("prop", self.rng.choice(nodes), "s")] * 3
        if strs:
            options += [("var", self.rng.choice(strs))] * 2
        return self.rng.choice(options)

    def cond(self, scope, fallible=False, depth=0):
        r = self.rng
        if scope.nodes and not self.in_subquery and self.chance(0.06):
            return self.subquery(scope, "exists")
        pick = r.random()
        if depth < 2 and pick < 0.3:
            op = r.choice(["and", "and", "or", "xor"])
            return (op, self.cond(scope, fallible, depth + 1), self.cond(scope, fallible, depth + 1))
        if depth < 2 and pick < 0.36:
            return ("not", self.cond(scope, fallible, depth + 1))
        if pick < 0.5:
            target = self.int_expr(scope) if r.random() < 0.6 else self.str_expr(scope)
            return (r.choice(["isnull", "isnotnull"]), target)
        if pick < 0.58:
            return ("in", self.int_expr(scope), [("lit", x) for x in r.sample([0, 1, 2, 3, None], 2)])
        if pick < 0.66 and scope.rels:
            rel = r.choice(scope.rels)
            return ("or", ("and", ("isnull", ("prop", rel, "w")), ("isnull", ("param", "w"))),
                    ("cmp", "=", ("prop", rel, "w"), ("param", "w")))
        if pick < 0.72 and scope.nodes:
            # A range on a node's id: the id index may answer it and weigh the start by it.
            bound = r.choice([0, 1, 2, 3, 5, 8, 2.5, -1])
            return ("cmp", r.choice(["<", "<=", ">", ">="]), ("prop", r.choice(scope.nodes), "id"),
                    ("lit", bound))
        if pick < 0.78:
            return ("cmp", r.choice(["=", "<>"]), self.str_expr(scope), self.str_expr(scope))
        return ("cmp", r.choice(["=", "<>", "<", "<=", ">", ">="]),
                self.int_expr(scope, fallible), self.int_expr(scope, fallible))

    # -- patterns -------------------------------------------------------------------------------

    def node_map(self, scope, readable):
        """A property map: a literal, or a property of a variable bound before."""
        r = self.rng
        if not self.chance(0.3):
            return []
        if readable and self.chance(0.65):
            other = r.choice(readable)
            key = r.choice(["v", "s", "s"])
            return [(key, ("prop", other, key))]
        key = r.choice(["v", "s"])
        return [(key, ("lit", r.randint(0, 3) if key == "v" else r.choice(["a", "b"])))]

    def new_node(self, scope, readable, named=True):
        var = scope.fresh("n") if named else None
        labels = self.rng.choice([[], [], [], ["A"], ["B"], ["A"], ["B"], ["A", "B"]])
        return NodeP(var, labels, self.node_map(scope, readable))

    def new_rel(self, scope, allow_hops=True):
        r = self.rng
        types = r.choice([["R"], ["R"], ["S"], [], ["R", "S"]])
        direction = r.choice(["out", "out", "in", "both"])
        if allow_hops and self.chance(0.15):
            hops = r.choice([(1, 2), (1, 3), (2, 2), (0, 1), (2, 3)])
            props = [("w", ("lit", r.randint(0, 3)))] if self.chance(0.1) else []
            return RelP(None, types, direction, props, hops)
        var = scope.fresh("r") if self.chance(0.6) else None
        props = [("w", ("lit", r.randint(0, 3)))] if self.chance(0.1) else []
        return RelP(var, types, direction, props, None)

    def chain(self, scope, start, hops, local):
        """A pattern from node pattern `start`; `local` collects the variables bound by the
        clause so far (maps may read them)."""
        pattern = [start]
        if start.var and start.var not in local:
            local.append(start.var)
        for _ in range(hops):
            rel = self.new_rel(scope)
            node = self.new_node(scope, list(local), named=self.chance(0.8))
            pattern += [rel, node]
            if rel.var:
                scope.rels.append(rel.var)
            if node.var:
                local.append(node.var)
        return pattern

    def joined_clause(self, scope):
        """Two short patterns joined at a node, the second's map reading the first."""
        r = self.rng
        a = NodeP(scope.fresh("n"), r.choice([["A"], ["B"], []]))
        rel1 = self.new_rel(scope, allow_hops=self.chance(0.3))
        b = NodeP(scope.fresh("n"), r.choice([["A"], ["B"], []]))
        join = NodeP(r.choice([a.var, a.var, b.var]))
        rel2 = self.new_rel(scope, allow_hops=False)
        key = r.choice(["s", "v"])
        c = NodeP(scope.fresh("n"), r.choice([["A"], ["B"], []]),
                  [(key, ("prop", r.choice([a.var, b.var]), key))])
        second = [join, rel2, c]
        if self.chance(0.3):
            second += [self.new_rel(scope, allow_hops=False), NodeP(scope.fresh("n"))]
        for rel in (rel1, rel2) + tuple(x for x in second[3:4]):
            if rel.var:
                scope.rels.append(rel.var)
        scope.nodes += [a.var, b.var, c.var] + [x.var for x in second[4:]]
        where = self.cond(scope, fallible=self.fallible) if self.chance(0.25) else None
        return ("match", [[a, rel1, b], second], False, where)

    def match_clause(self, scope, optional=False):
        if not optional and not scope.nodes and self.chance(0.35):
            return self.joined_clause(scope)
        local = []
        patterns = []
        if scope.nodes and (optional or self.chance(0.5)):
            start = NodeP(self.rng.choice(scope.nodes))
        else:
            start = self.new_node(scope, [])
        patterns.append(self.chain(scope, start, self.rng.choice([0, 1, 1, 1, 2, 2, 3]) if not optional
                                   else self.rng.choice([1, 1, 2]), local))
        if not optional and self.chance(0.5):
            # A second pattern joined at a node of the first (or, rarely, apart from it).
            joinable = [v for v in local if v in local]
            if joinable and self.chance(0.9):
                start = NodeP(self.rng.choice(joinable))
            else:
                start = self.new_node(scope, list(local))
            patterns.append(self.chain(scope, start, self.rng.choice([1, 1, 2]), local))
        new_nodes = [v for v in local if v not in scope.all_nodes()]
        if optional:
            scope.maybe += new_nodes
        else:
            scope.nodes += new_nodes
        where = None
        if self.chance(0.4):
            where = self.cond(scope, fallible=self.fallible)
        return ("match", patterns, optional, where)

    # -- statements -----------------------------------------------------------------------------

    def statement(self, write):
        """(clauses, params). `write` asks for a statement with a write clause. A statement
        whose rows are cut by SKIP or LIMIT has no condition that may fail (whether the rows
        after the cut are evaluated is not fixed)."""
        while True:
            clauses, params = self.draw(write)
            if not (cuts_rows(clauses) and divides(clauses)):
                return clauses, params

    def draw(self, write):
        r = self.rng
        scope = Scope()
        self.fallible = self.chance(0.25)
        clauses = []
        if self.chance(0.12):
            var = scope.fresh("i")
            clauses.append(("unwind", ("lit", r.choice([[1, 2], [0, 1, 1], [2, None, 3], []])), var))
            scope.values[var] = "int"
            first = self.match_clause(scope)
            node = first[1][0][0]
            if not node.props:
                node.props = [("v", ("var", var))]
            clauses.append(first)
        else:
            clauses.append(self.match_clause(scope))
        if self.chance(0.35):
            clauses.append(self.match_clause(scope, optional=self.chance(0.5)))
        if self.chance(0.1):
            clauses.append(self.filtering_with(scope))
        if write:
            clauses += self.write_tail(scope)
        else:
            clauses += self.read_tail(scope)
        return clauses, dict(self.params)

    def filtering_with(self, scope):
        """WITH of every name the row binds, and a WHERE: it neither groups nor cuts, so its
        condition may go before the projection, next to the MATCH, read over what its names stand
        for. At times a node goes on under a new name and a value of arithmetic joins the row,
        and the WHERE reads them."""
        names = scope.all_nodes() + scope.rels + sorted(scope.values)
        items = [(("var", v), v) for v in names]
        # The value reads the names as they are before the WITH.
        value = self.int_expr(scope, fallible=self.fallible) if self.chance(0.4) else None
        if scope.nodes and self.chance(0.3):
            old = self.rng.choice(scope.nodes)
            new = scope.fresh("a")
            items[names.index(old)] = (("var", old), new)
            scope.nodes[scope.nodes.index(old)] = new
        if value is not None:
            name = scope.fresh("w")
            items.append((value, name))
            scope.values[name] = "int"
        return ("with", items, False, self.cond(scope, fallible=self.fallible), [], None, None)

    def aggregate(self, scope, fallible):
        r = self.rng
        fn = r.choice(["count", "count", "count", "sum", "avg", "min", "max", "collect"])
        if fn == "count":
            choice = r.random()
            if choice < 0.4:
                return ("agg", "count", False, None)
            if choice < 0.7 and scope.all_nodes():
                return ("agg", "count", self.chance(0.5), ("var", r.choice(scope.all_nodes())))
            return ("agg", "count", self.chance(0.4), self.int_expr(scope, fallible))
        if fn in ("min", "max") and self.chance(0.3):
            return ("agg", fn, False, self.str_expr(scope))
        if fn in ("sum", "avg") and self.chance(0.3) and scope.all_nodes():
            return ("agg", fn, self.chance(0.3), ("prop", r.choice(scope.all_nodes()), "f"))
        return ("agg", fn, self.chance(0.3), self.int_expr(scope, fallible))

    def key_item(self, scope):
        r = self.rng
        options = []
        if scope.nodes:
            options.append(lambda: ("prop", r.choice(scope.nodes), r.choice(["id", "v", "s"])))
        if scope.rels:
            options.append(lambda: ("prop", r.choice(scope.rels), "w"))
        options.append(lambda: self.int_expr(scope))
        return r.choice(options)()

    def columns(self, scope, n):
        return [(self.key_item(scope), f"k{i}") for i in range(n)]

    def limit_part(self, items):
        r = self.rng
        skip = r.choice([None, None, 1, 2, 4]) if self.chance(0.3) else None
        limit = r.choice([0, 1, 1, 2, 3]) if self.chance(0.8) or skip is None else None
        order = []
        if self.chance(0.6):
            order = [(("var", alias), self.chance(0.4)) for _, alias in items]
        return order, skip, limit

    def read_tail(self, scope):
        r = self.rng
        shape = r.random()
        fallible = self.fallible
        if shape < 0.3:
            # Rows, perhaps DISTINCT, perhaps ORDER BY, SKIP and LIMIT.
            items = self.columns(scope, r.randint(1, 3))
            order, skip, limit = self.limit_part(items) if self.chance(0.4) else ([], None, None)
            return [("return", items, self.chance(0.3), None, order, skip, limit)]
        if shape < 0.6:
            # Aggregates with grouping keys.
            keys = self.columns(scope, r.choice([0, 0, 1, 1, 2]))
            aggs = [(self.aggregate(scope, fallible), f"a{i}") for i in range(r.randint(1, 3))]
            items = keys + aggs
            order, skip, limit = ([], None, None)
            if self.chance(0.25):
                order, skip, limit = self.limit_part(items)
            return [("return", items, False, None, order, skip, limit)]
        if shape < 0.85:
            # A count (or other aggregate) under WITH, then an aggregate over it.
            keys = []
            if scope.nodes and self.chance(0.6):
                v = r.choice(scope.nodes)
                keys = [(("var", v), v)]
            elif self.chance(0.5):
                keys = self.columns(scope, 1)
            agg = self.aggregate(scope, fallible)
            if aggregate_kind(agg) in ("str", "list"):
                agg = ("agg", "count", False, None)
            with_items = keys + [(agg, "x0")]
            where = ("cmp", r.choice([">", ">=", "<>"]), ("var", "x0"), ("lit", r.randint(0, 2))) \
                if self.chance(0.3) else None
            items = [(("agg", "count", False, None), "c")]
            if aggregate_kind(agg) == "int":
                items += [(("agg", "sum", False, ("var", "x0")), "s"),
                          (("agg", "max", False, ("var", "x0")), "m")]
            else:
                items += [(("agg", "min", False, ("var", "x0")), "m")]
            return [("with", with_items, False, where, [], None, None),
                    ("return", items, False, None, [], None, None)]
        # WITH a variable LIMIT n after a WHERE, then rows or a count.
        v = r.choice(scope.nodes)
        order = [(("prop", v, "id"), self.chance(0.5))] if self.chance(0.5) else []
        with_clause = ("with", [(("var", v), v)], self.chance(0.2), None, order, None,
                       r.choice([1, 1, 2, 3]))
        if self.chance(0.5):
            ret = ("return", [(("prop", v, "id"), "i"), (("prop", v, "v"), "x")], False, None,
                   [], None, None)
        else:
            ret = ("return", [(("agg", "count", False, None), "c"),
                              (("agg", "sum", False, ("prop", v, "v")), "s")],
                   False, None, [], None, None)
        return [with_clause, ret]

    def write_tail(self, scope):
        r = self.rng
        shape = r.random()
        if shape < 0.35:
            return self.write_after_aggregate(scope)
        if shape < 0.55:
            return self.write_after_limit(scope)
        return self.plain_write(scope)

    def write_after_aggregate(self, scope):
        r = self.rng
        fallible = self.fallible
        agg = self.aggregate(scope, fallible)
        pick = r.random()
        if pick < 0.5 and scope.nodes:
            v = r.choice(scope.nodes)
            clauses = [("with", [(("var", v), v), (agg, "x0")], False, None, [], None, None),
                       ("set", [("prop", v, "k", ("var", "x0"))])]
            if self.chance(0.6):
                clauses.append(("return", [(("prop", v, "id"), "i"), (("var", "x0"), "x")],
                                False, None, [], None, None))
            return clauses
        with_clause = ("with", [(agg, "x0")], False, None, [], None, None)
        if pick < 0.75:
            tail = [("create", [[NodeP("m", ["M"], [("id", ("lit", 900)), ("n", ("var", "x0"))])]])]
        else:
            tail = [("merge", [NodeP("m", ["M"], [("id", ("lit", 10))])], None, None),
                    ("set", [("prop", "m", "n", ("var", "x0"))])]
        if self.chance(0.5):
            tail.append(("return", [(("var", "x0"), "x")], False, None, [], None, None))
        return [with_clause] + tail

    def write_after_limit(self, scope):
        r = self.rng
        use_rel = scope.rels and self.chance(0.35)
        v = r.choice(scope.rels) if use_rel else r.choice(scope.nodes)
        order = []
        if not use_rel and self.chance(0.4):
            order = [(("prop", v, "id"), self.chance(0.5))]
        with_clause = ("with", [(("var", v), v)], False, None, order, None, r.choice([1, 1, 2]))
        pick = r.random()
        if pick < 0.5:
            tail = [("set", [("prop", v, "k", ("lit", 1))])]
            if not use_rel:
                tail.append(("return", [(("prop", v, "id"), "i")], False, None, [], None, None))
        else:
            tail = [("delete", [v], not use_rel)]
            tail.append(("return", [(("agg", "count", False, None), "c")], False, None, [], None,
                         None))
        return [with_clause] + tail

    def plain_write(self, scope):
        r = self.rng
        pick = r.random()
        nodes = scope.nodes
        if pick < 0.25:
            v = r.choice(nodes)
            items = [("prop", v, r.choice(["k", "v", "s"]),
                      self.int_expr(scope, self.fallible) if self.chance(0.7) else ("lit", None))]
            if self.chance(0.3):
                items.append(("label", v, "C"))
            return [("set", items)]
        if pick < 0.35:
            v = r.choice(nodes)
            return [("remove", [("prop", v, r.choice(["v", "s", "f"]))])]
        if pick < 0.55:
            a, b = r.choice(nodes), r.choice(nodes)
            rel = RelP("q", ["L"], r.choice(["out", "in"]), [("w", self.int_expr(scope))])
            if self.chance(0.3):
                return [("merge", [NodeP(a), RelP(None, ["L"], "out", []), NodeP(b)], None, None)]
            return [("create", [[NodeP(a), rel, NodeP(b)]])]
        if pick < 0.7:
            v = r.choice(nodes)
            return [("create", [[NodeP("m", ["M"], [("id", ("arith", "+", ("lit", 500),
                                                             ("prop", v, "id"))),
                                                   ("v", self.int_expr(scope))])]])]
        if pick < 0.85 and scope.rels:
            return [("delete", [r.choice(scope.rels)], False)]
        return [("delete", [r.choice(nodes)], self.chance(0.7)),
                ("return", [(("agg", "count", False, None), "c")], False, None, [], None, None)]


def aggregate_kind(agg):
    """"int", "float", "str" or "list": what the aggregate gives."""
    _, fn, _, arg = agg
    if fn == "count":
        return "int"
    if fn == "collect":
        return "list"
    if fn == "avg":
        return "float"
    if arg[0] == "prop" and arg[2] == "f":
        return "float"
    if arg[0] == "prop" and arg[2] == "s" or arg[0] == "lit" and isinstance(arg[1], str):
        return "str"
    return "int"


def walk(tree):
    """Every tuple and list inside a statement tree."""
    if isinstance(tree, (NodeP, RelP)):
        for _, e in tree.props:
            yield from walk(e)
        return
    if isinstance(tree, (tuple, list)):
        yield tree
        for x in tree:
            yield from walk(x)


def cuts_rows(clauses):
    return any(c[0] in ("with", "return") and (c[5] is not None or c[6] is not None)
               for c in clauses)


def divides(clauses):
    return any(isinstance(t, tuple) and len(t) == 4 and t[:2] == ("arith", "/")
               for t in walk(clauses))


def draws(seed, writes):
    """Endless (graph text, graph model, clauses, params, statement text) of seed `seed`: the
    caller takes the first whose answer the statement fixes."""
    rng = random.Random(seed)
    while True:
        graph_text, model = random_graph(rng)
        clauses, params = Gen(rng).statement(writes)
        yield graph_text, model, clauses, params, render(clauses)


# ---------------------------------------------------------------------------------------------
# Graphs of a regular schema: every relationship type runs between one pair of labels (U from
# either A or C, always to C), so that what the graph records of a type's ends, of its count and
# of its labels lets the planner skip label tests and take counts; statements that walk towards
# labelled nodes with hops that may take no step (their rows, counts and distinct ends), write
# there, write and then read again (after CREATE, MERGE or SET n:Label, in a UNION part after a
# part that writes, in a CALL { } body after a write), and CREATE paths whose elements read one
# another.

SCHEMA = {"R": (["A"], "B"), "S": (["B"], "C"), "U": (["A", "C"], "C")}


def regular_graph(rng):
    g = Graph()
    parts = []
    labels = [["A"], ["B"], ["C"]] + [[rng.choice("ABC")] for _ in range(rng.randint(2, 6))]
    by_label = {}
    for i, node_labels in enumerate(labels):
        props = {"id": i + 1, "v": rng.choice([0, 1, 2, None])}
        g.add_node(node_labels, props)
        by_label.setdefault(node_labels[0], []).append(i)
        parts.append(f"(n{i}:{node_labels[0]} {render_map(props)})")
    for _ in range(rng.randint(3, 10)):
        rtype = rng.choice(sorted(SCHEMA))
        sources, target = SCHEMA[rtype]
        a = rng.choice([n for label in sources for n in by_label.get(label, [])])
        b = rng.choice(by_label[target])
        props = {"w": rng.choice([0, 1, 2, None])}
        g.add_rel(rtype, a, b, props)
        parts.append(f"(n{a})-[:{rtype} {render_map(props)}]->(n{b})")
    return "CREATE " + ", ".join(parts), g


class RegularGen:
    def __init__(self, rng):
        self.rng = rng

    def walk_towards_label(self, near, far):
        """(x:near)-[:T*0..k]->(y:far) or its mirror, T a type that ends at `far`."""
        r = self.rng
        rtype = r.choice([t for t, (_, target) in SCHEMA.items() if target == far] + [None])
        hops = r.choice([(0, 1), (0, 2), (0, 1), (1, 2), (0, 3)])
        types = [rtype] if rtype else sorted(SCHEMA)
        if r.random() < 0.5:
            return [NodeP("x", [near]), RelP(None, types, "out", [], hops), NodeP("y", [far])]
        return [NodeP("y", [far]), RelP(None, types, "in", [], hops), NodeP("x", [near])]

    def labels_pair(self):
        r = self.rng
        return r.choice("ABC"), r.choice(["B", "C", "C"])

    def read(self):
        r = self.rng
        near, far = self.labels_pair()
        pattern = self.walk_towards_label(near, far)
        pick = r.random()
        if pick < 0.4:
            return [("match", [pattern], False, None),
                    ("return", [(("prop", "x", "id"), "a"), (("prop", "y", "id"), "b")], False, None,
                     [], None, None)]
        if pick < 0.6:
            return [("match", [pattern], False, None),
                    ("return", [(("agg", "count", False, None), "c")], False, None, [], None, None)]
        if pick < 0.7:
            return [("match", [[NodeP("x", [near])]], False, None),
                    ("match", [pattern], True, None),
                    ("return", [(("prop", "x", "id"), "a"), (("prop", "y", "id"), "b")], False, None,
                     [], None, None)]
        if pick < 0.8:
            return [("match", [pattern], False, None)] + self.distinct_ends()
        if pick < 0.9:
            # A WITH that neither groups nor cuts: its condition goes before its projection.
            where = r.choice([("cmp", "<=", ("prop", "x", "id"), ("prop", "y", "id")),
                              ("isnotnull", ("prop", "y", "v")),
                              ("cmp", "<>", ("prop", "x", "v"), ("lit", r.randint(0, 2)))])
            clauses = [("match", [pattern], False, None),
                       ("with", [(("var", "x"), "x"), (("var", "y"), "y")], False, where, [], None, None)]
            if r.random() < 0.4:
                clauses.append(("match", [[NodeP("y"), RelP(None, sorted(SCHEMA), "both", []), NodeP("z")]],
                                r.random() < 0.5, None))
            return clauses + [("return", [(("prop", "x", "id"), "a"), (("prop", "y", "id"), "b")], False,
                               None, [], None, None)]
        # A relationship of the type to a node of another label, created before the walk.
        write, rtype = self.off_schema_link("create")
        return write + [("with", [(("var", "p"), "p")], True, None, [], None, None),
                        ("match", [[NodeP("p"), RelP(None, [rtype], "out", [], r.choice([None, (1, 2)])),
                                    NodeP("y", [SCHEMA[rtype][1]])]], False, None),
                        ("return", [(("prop", "p", "id"), "a"), (("prop", "y", "id"), "b")], False, None,
                         [], None, None)]

    def distinct_ends(self):
        """The far ends of the walk once each: DISTINCT rows, or count(DISTINCT y), perhaps per x."""
        r = self.rng
        pick = r.random()
        if pick < 0.35:
            return [("return", [(("prop", "y", "id"), "b")], True, None, [], None, None)]
        if pick < 0.7:
            return [("return", [(("agg", "count", True, ("var", "y")), "c")], False, None, [], None, None)]
        return [("return", [(("prop", "x", "id"), "a"), (("agg", "count", True, ("var", "y")), "c")],
                 False, None, [], None, None)]

    def off_schema_link(self, verb):
        """(clauses, T): MATCH (p:source), (q:other) then CREATE or MERGE (p)-[:T]->(q), q of a
        label T never ends at, so what the graph recorded of T's ends no longer holds."""
        r = self.rng
        rtype = r.choice(sorted(SCHEMA))
        other = r.choice([x for x in "ABC" if x != SCHEMA[rtype][1]])
        link = [NodeP("p"), RelP(None, [rtype], "out", []), NodeP("q")]
        write = ("create", [link]) if verb == "create" else ("merge", link, None, None)
        return [("match", [[NodeP("p", [SCHEMA[rtype][0][0]])], [NodeP("q", [other])]], False, None),
                write], rtype

    def relabel(self, far):
        """MATCH (n:label {id: k}) SET n:far: a node a walk may now end at, though by the graph's
        records no type ends at a node of that label."""
        r = self.rng
        return [("match", [[NodeP("n", [r.choice("ABC")], [("id", ("lit", r.randint(1, 5)))])]], False,
                 None), ("set", [("label", "n", far)])]

    def walk_read(self, near, far):
        """A read of a walk towards `far`: its rows, its count or its distinct far ends; or the
        count of a label's nodes or of one hop's matches, which the graph's counts would answer."""
        r = self.rng
        pick = r.random()
        if pick < 0.3:
            return self.counted_read(near, far, "c")
        clauses = [("match", [self.walk_towards_label(near, far)], False, None)]
        pick = r.random()
        if pick < 0.35:
            return clauses + [("return", [(("prop", "x", "id"), "a"), (("prop", "y", "id"), "b")], False,
                               None, [], None, None)]
        if pick < 0.65:
            return clauses + [("return", [(("agg", "count", False, None), "c")], False, None, [], None, None)]
        return clauses + self.distinct_ends()

    def counted_read(self, near, far, alias):
        """One count, as `alias`: of the nodes of `far`, of one hop's or of a walk's matches, or of
        a walk's distinct far ends."""
        r = self.rng
        pattern = self.walk_towards_label(near, far)
        pick = r.random()
        if pick < 0.3:
            pattern = [NodeP("y", [far])]
        elif pick < 0.6:
            pattern[1] = RelP(None, pattern[1].types, pattern[1].direction, [], None)
        count = ("agg", "count", r.random() < 0.3, ("var", "y"))
        return [("match", [pattern], False, None),
                ("return", [(count, alias)], False, None, [], None, None)]

    def some_write(self, far):
        r = self.rng
        if r.random() < 0.5:
            return self.off_schema_link(r.choice(["merge", "create"]))[0]
        return self.relabel(far)

    def after_write(self):
        """A write, then a read that what the graph recorded of its types and labels would answer
        wrongly: a MATCH after MERGE or SET n:Label in the same statement, a UNION part after a
        part that writes, a CALL { } body after a write, and a body that writes and then reads
        (refused by both for now; run for each of two rows, its second run would read what the
        first wrote)."""
        r = self.rng
        near, far = self.labels_pair()
        counted = ("with", [(("agg", "count", False, None), "w")], False, None, [], None, None)
        pick = r.random()
        if pick < 0.35:
            return self.some_write(far) + [counted] + self.walk_read(near, far)
        if pick < 0.65:
            first = self.some_write(far) + [
                ("return", [(("agg", "count", False, None), "k")], False, None, [], None, None)]
            return [("union", r.random() < 0.7, [first, self.counted_read(near, far, "k")])]
        body = self.walk_read(near, far)
        columns = [(("var", alias), alias) for _, alias in body[-1][1]]
        if pick < 0.9:
            return self.some_write(far) + [counted, ("call", [], body),
                                           ("return", [(("var", "w"), "w")] + columns, False, None, [], None, None)]
        return [("unwind", ("lit", [1, 2]), "i"), ("call", [], self.some_write(far) + [counted] + body),
                ("return", [(("var", "i"), "i")] + columns, False, None, [], None, None)]

    def write(self):
        r = self.rng
        pick = r.random()
        if pick < 0.3:
            return self.create_path()
        near, far = self.labels_pair()
        clauses = [("match", [self.walk_towards_label(near, far)], False, None)]
        pick = r.random()
        if pick < 0.3:
            clauses.append(("set", [("prop", "y", "k", ("prop", "x", "id"))]))
        elif pick < 0.5:
            clauses.append(("set", [("label", "y", "D")]))
        elif pick < 0.65:
            clauses.append(("remove", [("prop", "y", "v")]))
        elif pick < 0.85:
            clauses.append(("delete", ["y"], True))
        else:
            clauses.append(("delete", ["y"], False))
        clauses.append(("return", [(("agg", "count", False, None), "c")], False, None, [], None, None))
        return clauses

    def create_path(self):
        """CREATE (p:Q {..})-[r:L {..}]->(q:Q {..})[-[s:L {..}]->(t:Q {..})]: each map reads an
        element before it (its value) or, at times, one after it (refused)."""
        r = self.rng
        names = ["p", "r", "q", "s", "t"][:r.choice([3, 5])]
        elements = []
        for i, name in enumerate(names):
            earlier = names[:i]
            later = names[i + 1:]
            if r.random() < 0.15 and later:
                read = ("prop", r.choice(later), r.choice(["v", "w"]))
            elif earlier and r.random() < 0.8:
                read = ("arith", "+", ("prop", r.choice(earlier), r.choice(["v", "w"])), ("lit", 1))
            else:
                read = ("lit", r.randint(0, 3))
            if i % 2 == 0:
                elements.append(NodeP(name, ["Q"], [("id", ("lit", 100 + i)), ("v", read)]))
            else:
                elements.append(RelP(name, ["L"], r.choice(["out", "in"]), [("w", read)]))
        return [("create", [elements]),
                ("return", [(("prop", names[-1], "v"), "v")], False, None, [], None, None)]


def regular_draws(seed):
    """Endless (graph text, model, clauses, params, text) of the regular schema, reads and
    writes alike."""
    rng = random.Random(seed)
    while True:
        graph_text, model = regular_graph(rng)
        gen = RegularGen(rng)
        pick = rng.random()
        clauses = gen.write() if pick < 0.4 else gen.read() if pick < 0.75 else gen.after_write()
        yield graph_text, model, clauses, {}, render(clauses)


# ---------------------------------------------------------------------------------------------
# Statements that start with LOAD CSV over more than one batch of rows, on graphs of the regular
# schema: the clauses after LOAD CSV run once per batch, so a later batch reads what an earlier
# one wrote. A row names a node p by its id and a node q; the statement walks from p towards
# the far label of a type, writes there (or deletes the hop it walked), then links p to q by the
# type, which may end at a node of another label: what the graph recorded of the type's ends
# when the statement was planned holds for no batch after that. The meaningful rows stand in the
# first batch and in later ones, or only in later ones (the first batch then writes nothing),
# among rows that name no node.

def load_csv_statement(rng, g, path):
    """(clauses, rows) of one LOAD CSV statement over `g` (a regular_graph model)."""
    rtype = rng.choice(sorted(SCHEMA))
    sources, far = SCHEMA[rtype]
    ids = {label: [n["props"]["id"] for n in g.nodes.values() if n["labels"][0] == label]
           for label in "ABC"}
    starts = [i for label in sources for i in ids.get(label, [])]
    hops = rng.choice([None, None, (0, 1), (1, 2)])
    walk = [NodeP("p"), RelP("r" if hops is None else None, [rtype], "out", [], hops), NodeP("y", [far])]
    write = rng.choice(["count", "label", "delete", "detach"] if hops is None else
                       ["count", "label", "detach"])
    if write == "count":
        after = ("set", [("prop", "y", "k", ("arith", "+", ("coalesce", [("prop", "y", "k"), ("lit", 0)]),
                                              ("lit", 1)))])
    elif write == "label":
        after = ("set", [("label", "y", "D")])
    elif write == "delete":
        after = ("delete", ["r"], False)
    else:
        after = ("delete", ["y"], True)
    to_int = lambda key: ("fn", "toInteger", [("prop", "row", key)])  # noqa: E731
    clauses = [("load_csv", "row", None, path),
               ("match", [[NodeP("p", [sources[0] if len(sources) == 1 else rng.choice(sources)],
                                 [("id", to_int("a"))])]], False, None),
               ("match", [walk], rng.random() < 0.6, None),
               after,
               ("with", [(("var", "p"), "p"), (("var", "row"), "row")], False, None, [], None, None),
               ("match", [[NodeP("q", [], [("id", to_int("b"))])]], False, None),
               ("merge", [NodeP("p"), RelP(None, [rtype], "out", []), NodeP("q")], None, None)
               if rng.random() < 0.3 else
               ("create", [[NodeP("p"), RelP(None, [rtype], "out", []), NodeP("q")]])]
    # The first clause's label is that of the starts drawn.
    start_label = clauses[1][1][0][0].labels[0]
    starts = ids.get(start_label) or starts
    every = [i for label in "ABC" for i in ids.get(label, [])]
    total = rng.choice([1001, 1500, 2001, 2500])
    rows = [{"a": "999", "b": "999"} for _ in range(total)]
    first_batch = rng.random() < 0.7
    places = ([0] if first_batch else []) + sorted(rng.sample(range(1000, total), min(rng.randint(1, 3), total - 1000)))
    for at in places:
        rows[at] = {"a": str(rng.choice(starts)), "b": str(rng.choice(every))}
    clauses[0] = ("load_csv", "row", rows, path)
    return clauses


def load_csv_draws(seed, directory):
    """Endless (graph text, model, clauses, params, text) of LOAD CSV statements over batches;
    each draw writes its rows to a CSV file in `directory`."""
    rng = random.Random(seed)
    n = 0
    while True:
        graph_text, model = regular_graph(rng)
        n += 1
        path = directory / f"rows{seed}_{n}.csv"
        clauses = load_csv_statement(rng, model, str(path))
        path.write_text("a,b\n" + "".join(f"{r['a']},{r['b']}\n" for r in clauses[0][2]))
        yield graph_text, model, clauses, {}, render(clauses)


# ---------------------------------------------------------------------------------------------
# One node pattern ordered by properties the RETURN may not project (`RETURN n.id ORDER BY n.f
# DESC LIMIT 3`), with inline and WHERE conditions on the same node and SKIP / LIMIT: the shapes
# a scan's top-k answers without projecting the rows it passes over.

SCAN_ORDER_PROPS = ["id", "v", "f", "s"]


def scan_order_statement(rng, labels, props=SCAN_ORDER_PROPS, values=(0, 1, 2, 3)):
    node = NodeP("n", list(labels))
    if rng.random() < 0.25:
        node.props = [("v", ("lit", rng.choice(values)))]
    where = None
    if rng.random() < 0.6:
        parts = []
        for _ in range(rng.choice([1, 1, 2])):
            p = rng.choice(["v", "f", "id"])
            if rng.random() < 0.15:
                parts.append((rng.choice(["isnull", "isnotnull"]), ("prop", "n", p)))
                continue
            bound = rng.choice(values) if p == "v" else rng.choice([0.5, 1.5, 2, 4, 40.5, 300])
            parts.append(("cmp", rng.choice(["<", "<=", ">", ">=", "=", "<>"]),
                          ("prop", "n", p), ("lit", bound)))
        where = parts[0] if len(parts) == 1 else ("and", parts[0], parts[1])
    returned = rng.sample(props, rng.choice([1, 1, 2]))
    items = [(("prop", "n", p), f"r{i}") for i, p in enumerate(returned)]
    order = []
    for _ in range(rng.choice([1, 1, 2, 3])):
        pick = rng.random()
        if pick < 0.55:
            key = ("prop", "n", rng.choice(props))
        elif pick < 0.75:
            key = ("var", rng.choice(items)[1])
        elif pick < 0.9:
            key = ("arith", rng.choice(["*", "-"]), ("prop", "n", rng.choice(["v", "id"])),
                   ("lit", rng.choice([2, -1])))
        else:
            key = ("prop", "n", "id")
        order.append((key, rng.random() < 0.5))
    skip = rng.choice([None, None, 0, 1, 3, 7]) if rng.random() < 0.5 else None
    limit = rng.choice([0, 1, 2, 3, 5, 10])
    return [("match", [[node]], False, where),
            ("return", items, False, None, order, skip, limit)]


def scan_order_draws(seed):
    """Endless (graph text, graph model, clauses, params, statement text) of seed `seed` for the
    scan orders above, over the small random graphs."""
    rng = random.Random(seed)
    while True:
        graph_text, model = random_graph(rng)
        clauses = scan_order_statement(rng, rng.choice([[], ["A"], ["B"], ["A", "B"]]))
        yield graph_text, model, clauses, {}, render(clauses)


# ---------------------------------------------------------------------------------------------
# Patterns of one or two hops whose nodes carry ranges on any property, IN lists and prefix
# tests, so that the walk may start from any of them (the planner weighs each condition by the
# rows it leaves); their rows, counts and groups, and writes to the nodes they reach.

def node_condition(rng, v):
    pick = rng.random()
    if pick < 0.3:
        return ("cmp", rng.choice(["<", "<=", ">", ">="]), ("prop", v, rng.choice(["v", "f"])),
                ("lit", rng.choice([0, 1, 2, 1.5, 2.5])))
    if pick < 0.5:
        return ("in", ("prop", v, rng.choice(["v", "s", "id"])),
                [("lit", x) for x in rng.sample([0, 1, 2, 3, "a", "b", None], rng.choice([1, 2, 3]))])
    if pick < 0.7:
        return ("starts", ("prop", v, "s"), ("lit", rng.choice(["a", "b", "", "ab"])))
    if pick < 0.85:
        return ("cmp", rng.choice(["<", ">="]), ("prop", v, "id"), ("lit", rng.choice([2, 4, 6])))
    return ("isnotnull", ("prop", v, rng.choice(["v", "s", "f"])))


def filtered_walk_statement(rng, write):
    names = ["a", "b", "c"][:rng.choice([2, 2, 3])]
    elements = [NodeP(names[0], rng.choice([[], ["A"], ["B"]]))]
    for n in names[1:]:
        elements.append(RelP(None, [rng.choice(TYPES)], rng.choice(["out", "in", "both"])))
        elements.append(NodeP(n, rng.choice([[], ["A"], ["B"]])))
    conds = [node_condition(rng, rng.choice(names)) for _ in range(rng.choice([1, 2, 2, 3]))]
    where = conds[0]
    for c in conds[1:]:
        where = (rng.choice(["and", "and", "or"]), where, c)
    clauses = [("match", [elements], False, where)]
    last = names[-1]
    if write:
        clauses.append(("set", [("prop", last, "k", ("prop", names[0], "id"))]
                        if rng.random() < 0.5 else [("label", last, "T")]))
        return clauses
    shape = rng.random()
    if shape < 0.4:
        clauses.append(("return", [(("prop", n, "id"), n) for n in names], False, None, [], None,
                        None))
    elif shape < 0.7:
        clauses.append(("return", [(("agg", "count", False, None), "c")], False, None, [], None,
                        None))
    else:
        clauses.append(("return", [(("prop", last, "s"), "k"),
                                   (("agg", "count", False, None), "c"),
                                   (("agg", "sum", False, ("prop", names[0], "v")), "t")],
                        False, None, [], None, None))
    return clauses


def filtered_walk_draws(seed, write):
    """Endless (graph text, graph model, clauses, params, statement text) of seed `seed` for the
    filtered walks above, over the small random graphs."""
    rng = random.Random(seed)
    while True:
        graph_text, model = random_graph(rng)
        clauses = filtered_walk_statement(rng, write)
        yield graph_text, model, clauses, {}, render(clauses)
