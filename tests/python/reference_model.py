"""A plain evaluator of the Cypher statements the random statement tests build, over a plain model
of a graph: nodes and relationships as dicts. It shares nothing with the engine: statements come
as small trees (built by random_statements.py), and every clause is nested loops over the model.

Semantics followed (the engine's own where they differ from other dialects):
- a node has a type (its first label; "Node" when none was written) and secondary labels; a label
  test matches either; `id` is a stored property like the others here (the statements never
  change it); a property set to null is removed;
- the relationships of one MATCH clause are all different, across all its patterns and the hops
  of variable-length patterns; an undirected hop crosses a self-loop once;
- a property map of a pattern filters as `WHERE n.k = value` does (a null value matches nothing),
  reading variables bound before it, in its own pattern or in another pattern of the clause;
- AND and OR decide left to right and skip the right side once the left decides; an error (an
  integer division by zero) raised for a row the statement has ends the statement;
- integer division truncates toward zero, `%` keeps the dividend's sign;
- aggregates skip nulls; sum of integers is an integer; avg a float; min and max ignore DISTINCT;
  count(*) with no grouping key gives one row, also over no rows;
- ORDER BY puts nulls last when ascending, first when descending;
- writes apply row by row, each row seeing the writes of the rows before it; MERGE of a node binds
  the first node it finds, or creates one; a failing statement leaves the graph unchanged.

- a field read applies to the value however it was bound: a node or relationship its property, a
  map its entry, a date its calendar fields, a text that reads as a date its year, month and day;
  an integer, float, list, path or timestamp gives null;
- SET and REMOVE of a variable holding null do nothing; CREATE and MERGE refuse a node variable
  holding null; `SET n = {...}` keeps a node's id; write clauses inside CALL { } are refused;
- a statement whose writes or answer depend on the order of its rows (rows setting one property
  to different values, MERGE choosing among several equal candidates) is not drawn.

Values: None, bool, int, float, str, list, dict, `datetime.date` (a date), `datetime.datetime`
(a timestamp), `Node(nid)`, `Rel(rid)`, `PathV`.
"""
import copy
import datetime
import functools
import math


class EvalError(Exception):
    """An error the statement raises (the engine must fail too)."""


class Ambiguous(Exception):
    """The statement's answer depends on an order the statement does not fix."""


class Node:
    __slots__ = ("nid",)

    def __init__(self, nid):
        self.nid = nid

    def __eq__(self, other):
        return isinstance(other, Node) and other.nid == self.nid

    def __hash__(self):
        return hash(("node", self.nid))

    def __repr__(self):
        return f"Node({self.nid})"


class Rel:
    __slots__ = ("rid",)

    def __init__(self, rid):
        self.rid = rid

    def __eq__(self, other):
        return isinstance(other, Rel) and other.rid == self.rid

    def __hash__(self):
        return hash(("rel", self.rid))

    def __repr__(self):
        return f"Rel({self.rid})"


class PathV:
    """A matched path: its node ids and relationship ids in path order."""
    __slots__ = ("nids", "rids")

    def __init__(self, nids, rids):
        self.nids, self.rids = nids, rids


class Graph:
    """nodes: nid -> {"labels": [type, secondary...], "props": {...}};
    rels: rid -> {"type": T, "src": nid, "dst": nid, "props": {...}}. Dict order is creation
    order."""

    def __init__(self):
        self.nodes = {}
        self.rels = {}
        self.next_nid = 0
        self.next_rid = 0
        self.adjacency = None  # nid -> [rid], set on graphs only read (with_adjacency)

    def add_node(self, labels, props):
        nid = self.next_nid
        self.next_nid += 1
        self.nodes[nid] = {"labels": list(labels) or ["Node"],
                           "props": {k: v for k, v in props.items() if v is not None}}
        return nid

    def add_rel(self, rtype, src, dst, props):
        rid = self.next_rid
        self.next_rid += 1
        self.rels[rid] = {"type": rtype, "src": src, "dst": dst,
                          "props": {k: v for k, v in props.items() if v is not None}}
        return rid

    def with_adjacency(self):
        """The graph with the lists of relationships per node that speed its matching up (made
        again after each write, which does not keep them)."""
        self.adjacency = {}
        for rid, rel in self.rels.items():
            self.adjacency.setdefault(rel["src"], []).append(rid)
            if rel["dst"] != rel["src"]:
                self.adjacency.setdefault(rel["dst"], []).append(rid)
        return self

    def dump(self):
        """The whole graph as comparable values: (nodes, relationships), each a sorted list."""
        nodes = sorted((canon(sorted(n["labels"])), canon(n["props"])) for n in self.nodes.values())
        rels = sorted((r["type"], canon(self.nodes[r["src"]]["props"].get("id")),
                       canon(self.nodes[r["dst"]]["props"].get("id")), canon(r["props"]))
                      for r in self.rels.values())
        return nodes, rels


# ---------------------------------------------------------------------------------------------
# Comparable forms of values

def canon(v):
    """A value as a hashable, sortable form in which equal answers are equal: floats rounded (so
    that sums in another order compare), int and float kept apart, lists as multisets (collect()
    keeps an order the statements never fix), maps by key."""
    if v is None:
        return (0,)
    if isinstance(v, bool):
        return (1, v)
    if isinstance(v, int):
        return (2, v)
    if isinstance(v, float):
        if math.isnan(v):
            return (3, "nan")
        return (3, round(v, 9) + 0.0)
    if isinstance(v, str):
        return (4, v)
    if isinstance(v, (list, tuple)):
        return (5, tuple(sorted(canon(x) for x in v)))
    if isinstance(v, dict):
        return (6, tuple(sorted((k, canon(x)) for k, x in v.items())))
    if isinstance(v, datetime.datetime):
        return (10, v.isoformat())
    if isinstance(v, datetime.date):
        return (4, v.isoformat())  # a date reaches Python as its text
    if isinstance(v, Node):
        return (7, v.nid)
    if isinstance(v, Rel):
        return (8, v.rid)
    raise TypeError(f"no comparable form for {v!r}")


def order_form(c):
    """The comparable form `c` (of canon) of a sort key as the query order sees it: an integer
    and the float it equals (2 and 2.0) tie, so either may come first."""
    if c[0] == 2:
        return (3, round(float(c[1]), 9) + 0.0)
    return c


def canon_row(row, columns):
    return tuple(canon(row[c]) for c in columns)


# ---------------------------------------------------------------------------------------------
# Expressions: tuples ("lit", v), ("param", name), ("var", name), ("prop", var, key),
# ("arith", op, a, b), ("cmp", op, a, b), ("and", a, b), ("or", a, b), ("xor", a, b),
# ("not", a), ("isnull", a), ("isnotnull", a), ("in", a, [items]), ("size", a),
# ("agg", fn, distinct, arg) with arg None for count(*).

def is_aggregate(e):
    if e[0] == "agg":
        return True
    return any(isinstance(x, tuple) and is_aggregate(x) for x in e[1:]) or \
        any(isinstance(x, list) and any(is_aggregate(y) for y in x) for x in e[1:])


def frozen(tree):
    """A statement tree with its lists made tuples, so that it can key a dict."""
    if isinstance(tree, (tuple, list)):
        return tuple(frozen(x) for x in tree)
    return tree


def agg_key(agg):
    """Where a row holds the value of the aggregate `agg`."""
    return ("agg", frozen(agg))


class Evaluator:
    def __init__(self, graph, params=None):
        self.g = graph
        self.params = params or {}
        self.deleted_nodes = set()

    # -- values -------------------------------------------------------------------------------

    def prop(self, v, key):
        if v is None:
            return None
        if isinstance(v, Node):
            node = self.g.nodes.get(v.nid)
            return None if node is None else node["props"].get(key)
        if isinstance(v, Rel):
            rel = self.g.rels.get(v.rid)
            return None if rel is None else rel["props"].get(key)
        return field(v, key)

    def eval(self, e, row):
        kind = e[0]
        if kind == "lit":
            return e[1]
        if kind == "param":
            return self.params.get(e[1])
        if kind == "var":
            return row[e[1]]
        if kind == "prop":
            return self.prop(row[e[1]], e[2])
        if kind == "arith":
            a = self.eval(e[2], row)
            b = self.eval(e[3], row)
            return arith(e[1], a, b)
        if kind == "cmp":
            a = self.eval(e[2], row)
            b = self.eval(e[3], row)
            return compare(e[1], a, b)
        if kind == "and":
            a = self.truth(e[1], row)
            if a is False:
                return False
            b = self.truth(e[2], row)
            if b is False:
                return False
            if a is None or b is None:
                return None
            return True
        if kind == "or":
            a = self.truth(e[1], row)
            if a is True:
                return True
            b = self.truth(e[2], row)
            if b is True:
                return True
            if a is None or b is None:
                return None
            return False
        if kind == "xor":
            a = self.truth(e[1], row)
            b = self.truth(e[2], row)
            if a is None or b is None:
                return None
            return a != b
        if kind == "not":
            a = self.truth(e[1], row)
            return None if a is None else not a
        if kind == "isnull":
            return self.eval(e[1], row) is None
        if kind == "isnotnull":
            return self.eval(e[1], row) is not None
        if kind == "starts":
            # a STARTS WITH b: null where either is null, false unless both are texts
            a, b = self.eval(e[1], row), self.eval(e[2], row)
            if a is None or b is None:
                return None
            return a.startswith(b) if isinstance(a, str) and isinstance(b, str) else False
        if kind == "in":
            if not e[2]:
                return False
            # The items are read one by one, as far as the first equal one.
            return list_contains(self.eval(e[1], row), (self.eval(item, row) for item in e[2]))
        if kind == "size":
            a = self.eval(e[1], row)
            return None if a is None else len(a)
        if kind == "agg":
            # Aggregates are computed by the projection and stored in the row by their tree.
            return row[agg_key(e)]
        if kind in ("exists", "countsub"):
            # The subquery's patterns matched from the row, relationships unique among them.
            found = self.runner.match_clause(row, e[1], e[2])
            return bool(found) if kind == "exists" else len(found)
        if kind == "field":
            return self.prop(self.eval(e[1], row), e[2])
        if kind == "list":
            return [self.eval(x, row) for x in e[1]]
        if kind == "map":
            return {k: self.eval(x, row) for k, x in e[1]}
        if kind == "case":
            # ("case", subject or None, [(when, then)], else)
            _, subject, arms, other = e
            if subject is None:
                for when, then in arms:
                    if self.truth(when, row) is True:
                        return self.eval(then, row)
            else:
                value = self.eval(subject, row)
                for when, then in arms:
                    if compare("=", value, self.eval(when, row)) is True:
                        return self.eval(then, row)
            return None if other is None else self.eval(other, row)
        if kind == "coalesce":
            for x in e[1]:
                v = self.eval(x, row)
                if v is not None:
                    return v
            return None
        if kind == "listcomp":
            # ("listcomp", var, source, where, projection)
            _, var, source, where, proj = e
            items = self.eval(source, row)
            if items is None:
                return None
            out = []
            for item in items:
                inner = dict(row)
                inner[var] = item
                if where is not None and self.truth(where, inner) is not True:
                    continue
                out.append(item if proj is None else self.eval(proj, inner))
            return out
        if kind == "inx":
            # a IN <a list value>
            a = self.eval(e[1], row)
            items = self.eval(e[2], row)
            return None if items is None else list_contains(a, items)
        if kind == "fn":
            return self.function(e[1], [self.eval(x, row) for x in e[2]])
        raise ValueError(f"unknown expression {e!r}")

    def function(self, name, args):
        if name == "type":
            rel = self.g.rels.get(args[0].rid) if isinstance(args[0], Rel) else None
            return None if rel is None else rel["type"]
        if name == "properties":
            if args[0] is None:
                return None
            props = dict(self.target_of(args[0])["props"])
            if isinstance(args[0], Rel):
                props["type"] = self.g.rels[args[0].rid]["type"]  # a relationship's carries its type
            return props
        if name == "length":
            return None if args[0] is None else len(args[0].rids)
        if name == "nodes":
            return None if args[0] is None else [Node(n) for n in args[0].nids]
        if name == "relationships":
            return None if args[0] is None else [Rel(r) for r in args[0].rids]
        return scalar_function(name, args)

    def target_of(self, v):
        return self.g.nodes[v.nid] if isinstance(v, Node) else self.g.rels[v.rid]

    def truth(self, e, row):
        v = self.eval(e, row)
        if v is None or isinstance(v, bool):
            return v
        raise ValueError(f"not a condition: {e!r}")


def field(v, key):
    """A field of a value that is not a node or relationship."""
    if isinstance(v, dict):
        return v.get(key)
    if isinstance(v, datetime.datetime):
        # A date-time answers its date's fields and its time of day, in UTC.
        if v.tzinfo is not None:
            v = v.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        day = v.date()
        fields = {"year": v.year, "month": v.month, "day": v.day,
                  "dayOfYear": v.timetuple().tm_yday, "dayOfWeek": v.isoweekday(),
                  "hour": v.hour, "minute": v.minute, "second": v.second,
                  "epochSeconds": (day - datetime.date(1970, 1, 1)).days * 86400
                  + v.hour * 3600 + v.minute * 60 + v.second}
        return fields.get(key)
    if isinstance(v, datetime.date):
        fields = {"year": v.year, "month": v.month, "day": v.day,
                  "dayOfYear": v.timetuple().tm_yday, "dayOfWeek": v.isoweekday(),
                  "hour": 0, "minute": 0, "second": 0,
                  "epochSeconds": (v - datetime.date(1970, 1, 1)).days * 86400}
        return fields.get(key)
    if isinstance(v, str):
        if key not in ("year", "month", "day"):
            return None
        for form in ("%Y-%m-%d", "%Y-%m-%dT%H:%M:%S"):
            try:
                d = datetime.datetime.strptime(v, form)
            except ValueError:
                continue
            return getattr(d, key)
        return None
    return None  # integers, floats, booleans, lists, and paths have no fields


def scalar_function(name, args):
    """The string, list, number and temporal functions the statements call (nulls in, null out)."""
    if name == "range":
        lo, hi = args
        return list(range(lo, hi + 1))
    if any(a is None for a in args):
        return None
    if name == "abs":
        return abs(args[0])
    if name == "toUpper":
        return args[0].upper()
    if name == "toLower":
        return args[0].lower()
    if name == "trim":
        return args[0].strip(" ")
    if name == "replace":
        return args[0].replace(args[1], args[2])
    if name == "substring":
        text, start = args[0], args[1]
        return text[start:] if len(args) == 2 else text[start:start + args[2]]
    if name == "toString":
        return str(args[0])
    if name == "toInteger":
        try:
            return int(args[0])
        except ValueError:
            return None
    if name == "date":
        return datetime.date.fromisoformat(args[0])
    if name == "datetime":
        text = args[0]
        if text.endswith("Z"):
            text = text[:-1]
        return datetime.datetime.fromisoformat(text)
    if name == "add_days":
        return args[0] + datetime.timedelta(days=args[1])
    if name == "date_diff":
        return (args[0] - args[1]).days
    raise ValueError(f"function {name} is not generated")


def arith(op, a, b):
    if a is None or b is None:
        return None
    if op != "+" and not (is_number(a) and is_number(b)):
        return None  # a text, a boolean or a list has no difference, product or quotient
    if op == "+":
        return a + b
    if op == "-":
        return a - b
    if op == "*":
        return a * b
    if op == "/":
        if isinstance(a, int) and isinstance(b, int):
            if b == 0:
                raise EvalError("Integer division by zero")
            q = abs(a) // abs(b)
            return q if (a >= 0) == (b >= 0) else -q
        if b == 0:
            raise ValueError("float division by zero is not generated")
        return a / b
    if op == "%":
        if isinstance(a, int) and isinstance(b, int):
            if b == 0:
                raise EvalError("Integer modulo by zero")
            r = abs(a) % abs(b)
            return r if a >= 0 else -r
        raise ValueError("float modulo is not generated")
    raise ValueError(op)


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)



def list_contains(a, items):
    """a IN items, three-valued: False for an empty list, else True on an equal item, None where
    a is null or an item compares as null, False otherwise. `items` may be a generator: it is
    read only as far as the first equal item, and not at all when a is null."""
    if not items:
        return False
    if a is None:
        return None
    seen_null = False
    for item in items:
        r = compare("=", a, item)
        if r is True:
            return True
        if r is None:
            seen_null = True
    return None if seen_null else False


def compare(op, a, b):
    if a is None or b is None:
        return None
    if op in ("=", "<>"):
        if is_number(a) and is_number(b):
            eq = a == b
        elif type(a) is not type(b):
            eq = False
        else:
            eq = a == b
        return eq if op == "=" else not eq
    if is_number(a) and is_number(b) or isinstance(a, str) and isinstance(b, str):
        return {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]
    return None


def order_key(v):
    """The query order within the kinds the statements sort: numbers, strings; null greatest."""
    if v is None:
        return (9,)
    if isinstance(v, bool):
        return (3, v)
    if is_number(v):
        return (4, v)
    if isinstance(v, str):
        return (2, v)
    if isinstance(v, Node):
        return (1, v.nid)
    raise ValueError(f"sort of {v!r} is not generated")


# ---------------------------------------------------------------------------------------------
# Aggregates

def aggregate(ev, e, rows):
    _, fn, distinct, arg = e
    if arg is None:
        return len(rows)
    values = []
    for row in rows:
        v = ev.eval(arg, row)
        if v is not None:
            values.append(v)
    if distinct and fn != "min" and fn != "max":
        seen, kept = set(), []
        for v in values:
            key = distinct_key(v)
            if key not in seen:
                seen.add(key)
                kept.append(v)
        values = kept
    if fn == "count":
        return len(values)
    if fn == "collect":
        return values
    if fn == "sum":
        nums = [v for v in values if is_number(v)]
        if all(isinstance(v, int) for v in nums):
            return sum(nums)
        return float(sum(float(v) for v in nums))
    if fn == "avg":
        nums = [float(v) for v in values if is_number(v)]
        return sum(nums) / len(nums) if nums else None
    if fn in ("min", "max"):
        if not values:
            return None
        best = values[0]
        for v in values[1:]:
            if (order_key(v) < order_key(best)) if fn == "min" else (order_key(v) > order_key(best)):
                best = v
        # The first of equal extremes is kept: where an integer and the float it equals tie
        # (2 and 2.0), the kind of the answer is that of the row met first, in no fixed order.
        if any(order_key(v) == order_key(best) and type(v) is not type(best) for v in values):
            raise Ambiguous(f"{fn} of an integer and the float it equals")
        return best
    raise ValueError(fn)


def distinct_key(v):
    """DISTINCT equality: same kind and equal value (1 and 1.0 are two values)."""
    if isinstance(v, list):
        return ("list", tuple(distinct_key(x) for x in v))
    return (type(v).__name__, v)


def collect_aggregates(e, out):
    if isinstance(e, tuple):
        if e[0] == "agg":
            if e not in out:
                out.append(e)
            return
        for x in e[1:]:
            if isinstance(x, tuple):
                collect_aggregates(x, out)
            elif isinstance(x, list):
                for y in x:
                    collect_aggregates(y, out)


# ---------------------------------------------------------------------------------------------
# Statement trees (built by random_statements.py):
#   NodeP(var, labels, props)            props: list of (key, expr)
#   RelP(var, types, direction, props, hops)   direction "out", "in", "both"; hops None or (lo, hi)
#   pattern: [NodeP, RelP, NodeP, ...]
#   ("match", patterns, optional, where)
#   ("unwind", expr, var)
#   ("with"/"return", items, distinct, where, order, skip, limit)  items: list of (expr, alias);
#        order: list of (expr, descending) over the projected aliases and variables
#   ("create", patterns)
#   ("merge", NodeP or pattern of three elements, on_create, on_match)
#   ("set", items) items: ("prop", var, key, expr) | ("label", var, label)
#   ("remove", items) items: ("prop", var, key) | ("label", var, label)
#   ("delete", vars, detach)

class NodeP:
    def __init__(self, var=None, labels=(), props=()):
        self.var, self.labels, self.props = var, list(labels), list(props)


class RelP:
    def __init__(self, var=None, types=(), direction="out", props=(), hops=None):
        self.var, self.types, self.direction = var, list(types), direction
        self.props, self.hops = list(props), hops


class PathPattern(list):
    """A pattern bound to a path variable: `var = (a)-[...]->(b)`."""

    def __init__(self, var, elements):
        super().__init__(elements)
        self.var = var


def run(graph, clauses, params=None, order_check=False, check_assigned=None):
    """The answer of the statement on `graph` (changed in place by writes): a dict with "rows"
    (a list of dicts), "columns", and "ordered" / "cut" telling how the rows may be compared.
    Raises EvalError when the statement fails; the graph is then restored.

    With `order_check`, the writes are also applied to the rows in the reverse order, and a
    statement whose graph or answer then differs is Ambiguous (in place of the check that no two
    rows set one property to different values, which refuses a counter that rows increment,
    unless `check_assigned` asks for both)."""
    before = copy.deepcopy((graph.nodes, graph.rels, graph.next_nid, graph.next_rid))
    if check_assigned is None:
        check_assigned = not order_check
    try:
        if not order_check:
            return Runner(graph, params, check_assigned=check_assigned).run(clauses)
        other = copy.deepcopy(graph)
        answer = Runner(graph, params, check_assigned=check_assigned).run(clauses)
        reverse = Runner(other, params, check_assigned=check_assigned, reverse=True).run(clauses)
        if graph.dump() != other.dump() or rows_of(answer) != rows_of(reverse):
            raise Ambiguous("the writes depend on the order of the rows")
        return answer
    except Exception:
        graph.nodes, graph.rels, graph.next_nid, graph.next_rid = before
        raise


def rows_of(answer):
    rows = answer["cut"]["all"] if answer["cut"] else answer["rows"]
    return sorted(canon_row(r, answer["columns"]) for r in rows)


WRITES = ("create", "merge", "set", "remove", "delete", "foreach")
# The rows of a LOAD CSV that the clauses after it take at a time.
LOAD_CSV_BATCH = 1000


def expression_names(e):
    """The variables an expression tree reads (of "var" and "prop" leaves), outside the EXISTS
    and COUNT subqueries, which bind their own."""
    if not isinstance(e, tuple) or not e or e[0] in ("exists", "countsub"):
        return []
    if e[0] in ("var", "prop") and isinstance(e[1], str):
        return [e[1]]
    out = []
    for x in (e[1:] if isinstance(e[0], str) else e):
        if isinstance(x, tuple):
            out += expression_names(x)
        elif isinstance(x, list):
            for y in x:
                out += expression_names(y)
    return out


def writes_in(clauses):
    return any(c[0] in WRITES or c[0] == "call" and writes_in(c[2]) for c in clauses)


class Runner:
    def __init__(self, graph, params, check_assigned=True, reverse=False):
        self.g = graph
        self.ev = Evaluator(graph, params)
        self.ev.runner = self
        self.assigned = {}  # (entity, key) -> the values rows set it to
        self.check_assigned = check_assigned
        self.reverse = reverse

    def run(self, clauses):
        if clauses[0][0] == "union":
            answer = self.union(clauses[0])
        elif clauses[0][0] == "load_csv":
            answer = self.load_csv(clauses[0], clauses[1:])
        else:
            answer = self.run_clauses(clauses, [{}], final=True)[1]
        if self.check_assigned and any(len(values) > 1 for values in self.assigned.values()):
            raise Ambiguous("rows set one property to different values, in no fixed order")
        return answer

    def load_csv(self, clause, rest):
        """LOAD CSV WITH HEADERS: the clauses after it run once per batch of LOAD_CSV_BATCH rows
        (each batch reading what the earlier ones wrote), or once over every row when one of them
        needs the whole input (an aggregate, DISTINCT, ORDER BY, SKIP, LIMIT, UNION, CALL { })."""
        _, var, records, _path = clause
        whole = any(c[0] in ("union", "call") or
                    c[0] in ("with", "return") and (c[2] or c[4] or c[5] is not None
                                                   or c[6] is not None
                                                   or any(is_aggregate(e) for e, _ in c[1]))
                    for c in rest)
        size = len(records) if whole else LOAD_CSV_BATCH
        answer = {"rows": [], "columns": [], "ordered": None, "cut": None}
        for start in range(0, len(records), max(size, 1)):
            seeds = [{var: dict(r)} for r in records[start:start + size]]
            part = self.run_clauses(rest, seeds, final=whole)[1]
            answer["rows"] += part["rows"]
            answer["columns"] = part["columns"]
            if whole:
                answer = part
        return answer

    def union(self, clause):
        _, keep_all, arms = clause
        rows, columns = [], None
        for arm in arms:
            answer = self.run_clauses(arm, [{}], final=False)[1]
            if columns is not None and answer["columns"] != columns:
                raise EvalError("the arms of a UNION return other columns")
            columns = answer["columns"]
            rows += answer["rows"]
        if not keep_all:
            seen, kept = set(), []
            for row in rows:
                key = canon_row(row, columns)
                if key not in seen:
                    seen.add(key)
                    kept.append(row)
            rows = kept
        return {"rows": rows, "columns": columns, "ordered": None, "cut": None}

    def in_order(self, rows):
        return list(reversed(rows)) if self.reverse else rows

    def each(self, rows, fn):
        """fn(row) for every row, in the runner's row order; the results in the rows' order."""
        out = [fn(row) for row in self.in_order(rows)]
        return list(reversed(out)) if self.reverse else out

    def run_clauses(self, clauses, rows, final):
        answer = {"rows": [], "columns": [], "ordered": None, "cut": None}
        for i, clause in enumerate(clauses):
            kind = clause[0]
            last = final and i == len(clauses) - 1
            if kind == "match":
                rows = self.match(rows, clause)
            elif kind == "unwind":
                rows = self.unwind(rows, clause)
            elif kind in ("with", "return"):
                rows, columns, ordered, cut = self.project(rows, clause, final=last)
                if kind == "return":
                    answer = {"rows": rows, "columns": columns, "ordered": ordered, "cut": cut,
                              "order_keys": self.order_keys}
            elif kind == "create":
                rows = self.each(rows, lambda row: self.create_row(row, clause[1]))
            elif kind == "merge":
                rows = self.each(rows, lambda row: self.merge_row(row, clause))
            elif kind == "set":
                self.each(rows, lambda row: self.set_items(row, clause[1]))
            elif kind == "remove":
                self.each(rows, lambda row: self.remove_items(row, clause[1]))
            elif kind == "delete":
                self.delete(self.in_order(rows), clause)
            elif kind == "foreach":
                self.each(rows, lambda row: self.foreach_row(row, clause))
            elif kind == "call":
                rows = self.call(rows, clause)
            else:
                raise ValueError(kind)
        return rows, answer

    def foreach_row(self, row, clause):
        _, var, source, body = clause
        items = self.ev.eval(source, row)
        for item in items or []:
            inner = dict(row)
            inner[var] = item
            self.run_clauses(body, [inner], final=False)

    def call(self, rows, clause):
        """CALL { } of a reading body: each row joined with the body's rows from it (a body
        opening with `WITH v, ...` sees those variables of the row, another none of them)."""
        _, imports, body = clause
        if writes_in(body):
            raise EvalError("write clauses inside a CALL { } subquery are refused")
        out = []
        for row in rows:
            start = {v: row[v] for v in imports}
            found, answer = self.run_clauses(body, [start], final=False)
            for inner in found:
                joined = dict(row)
                joined.update(inner)
                out.append(joined)
        return out

    # -- MATCH ----------------------------------------------------------------------------------

    def node_ok(self, nid, np):
        node = self.g.nodes.get(nid)
        if node is None:
            return False
        return all(label in node["labels"] for label in np.labels)

    def rel_steps(self, nid, rp, used):
        """(rid, other end) for every relationship of node `nid` that `rp` crosses (one hop)."""
        out = []
        if self.g.adjacency is not None:
            candidates = ((rid, self.g.rels[rid]) for rid in self.g.adjacency.get(nid, ()))
        else:
            candidates = self.g.rels.items()
        for rid, rel in candidates:
            if rid in used or (rp.types and rel["type"] not in rp.types):
                continue
            if rp.direction in ("out", "both") and rel["src"] == nid:
                out.append((rid, rel["dst"]))
            if rp.direction in ("in", "both") and rel["dst"] == nid:
                if not (rp.direction == "both" and rel["src"] == nid):
                    out.append((rid, rel["src"]))
        return out

    def match_pattern(self, pattern, row, used, pos=0, at=None):
        """Every (row, used relationships) extending `row` by `pattern` from element `pos`, the
        node before being `at`. Maps are checked afterwards."""
        if pos == len(pattern):
            yield row, used
            return
        el = pattern[pos]
        name = el.var if el.var is not None else ("anon", id(el))
        if isinstance(el, NodeP):
            if pos == 0:
                if row.get(name) is not None:
                    candidates = [row[name].nid]
                elif name in row:  # bound to null (OPTIONAL MATCH)
                    return
                else:
                    candidates = list(self.g.nodes)
            else:
                candidates = [at]
            for nid in candidates:
                if not self.node_ok(nid, el):
                    continue
                if name in row:
                    if row[name] != Node(nid):
                        continue
                    new = row
                else:
                    new = dict(row)
                    new[name] = Node(nid)
                yield from self.match_pattern(pattern, new, used, pos + 1, nid)
            return
        # A relationship element: the next element is its far node.
        if el.hops is None:
            for rid, other in self.rel_steps(at, el, used):
                new = row
                if name in row:
                    if row[name] != Rel(rid):
                        continue
                else:
                    new = dict(row)
                    new[name] = Rel(rid)
                yield from self.match_pattern(pattern, new, used | {rid}, pos + 1, other)
            return
        lo, hi = el.hops
        for trail, end in self.trails(at, el, used, lo, hi):
            new = dict(row)
            new[name] = [Rel(r) for r in trail]
            yield from self.match_pattern(pattern, new, used | set(trail), pos + 1, end)

    def trails(self, start, rp, used, lo, hi):
        out = []

        def walk(nid, trail):
            if len(trail) >= lo:
                out.append((list(trail), nid))
            if len(trail) == hi:
                return
            for rid, other in self.rel_steps(nid, rp, used | set(trail)):
                if all(self.ev.prop(Rel(rid), k) == self.ev.eval(v, {}) for k, v in rp.props):
                    trail.append(rid)
                    walk(other, trail)
                    trail.pop()

        walk(start, [])
        return out

    def maps_hold(self, patterns, row):
        for pattern in patterns:
            for el in pattern:
                if isinstance(el, RelP) and el.hops is not None:
                    continue
                if not el.props:
                    continue
                name = el.var if el.var is not None else ("anon", id(el))
                for key, expr in el.props:
                    if self.ev.truth(("cmp", "=", ("prop", name, key), expr), row) is not True:
                        return False
        return True

    def match_clause(self, row, patterns, where):
        # Anonymous elements with maps get names of their own for the filter.
        results = []

        def rec(i, cur, used):
            if i == len(patterns):
                if not self.maps_hold(patterns, cur):
                    return
                if where is not None and self.ev.truth(where, cur) is not True:
                    return
                results.append({k: v for k, v in cur.items() if isinstance(k, str)})
                return
            for new, new_used in self.match_pattern(patterns[i], cur, used):
                if isinstance(patterns[i], PathPattern):
                    new = dict(new)
                    new[patterns[i].var] = self.path_value(patterns[i], new)
                rec(i + 1, new, new_used)

        rec(0, row, frozenset())
        return results

    def path_value(self, pattern, row):
        nids, rids = [], []
        for el in pattern:
            name = el.var if el.var is not None else ("anon", id(el))
            if isinstance(el, NodeP):
                if not nids:
                    nids.append(row[name].nid)
                continue
            steps = [row[name]] if el.hops is None else row[name]
            for rel in steps:
                r = self.g.rels[rel.rid]
                at = nids[-1]
                if el.direction == "out" or el.direction == "both" and r["src"] == at:
                    nids.append(r["dst"])
                else:
                    nids.append(r["src"])
                rids.append(rel.rid)
        return PathV(nids, rids)

    def match(self, rows, clause):
        _, patterns, optional, where = clause
        new_vars = [el.var for p in patterns for el in p if el.var is not None] + \
            [p.var for p in patterns if isinstance(p, PathPattern)]
        out = []
        for row in rows:
            found = self.match_clause(row, patterns, where)
            if found:
                out.extend(found)
            elif optional:
                extra = dict(row)
                for v in new_vars:
                    extra.setdefault(v, None)
                out.append(extra)
        return out

    # -- UNWIND ---------------------------------------------------------------------------------

    def unwind(self, rows, clause):
        _, expr, var = clause
        out = []
        for row in rows:
            value = self.ev.eval(expr, row)
            if value is None:
                continue
            for item in value:
                new = dict(row)
                new[var] = item
                out.append(new)
        return out

    # -- WITH and RETURN ------------------------------------------------------------------------

    def project(self, rows, clause, final):
        kind, items, distinct, where, order, skip, limit = clause
        columns = [alias for _, alias in items]
        aggs = []
        for expr, _ in items:
            collect_aggregates(expr, aggs)
        if aggs:
            keys = [(expr, alias) for expr, alias in items if not is_aggregate(expr)]
            groups = {}
            for row in rows:
                key = tuple(canon(self.ev.eval(expr, row)) for expr, _ in keys)
                groups.setdefault(key, (row, []))[1].append(row)
            if not keys and not groups:
                groups[()] = ({}, [])
            out = []
            for first, members in groups.values():
                scope = dict(first)
                for agg in aggs:
                    scope[agg_key(agg)] = aggregate(self.ev, agg, members)
                out.append((scope, {alias: self.ev.eval(expr, scope) for expr, alias in items}))
        else:
            out = [(row, {alias: self.ev.eval(expr, row) for expr, alias in items}) for row in rows]
        if distinct:
            seen, kept = set(), []
            for scope, proj in out:
                key = canon_row(proj, columns)
                if key not in seen:
                    seen.add(key)
                    kept.append((scope, proj))
            out = kept
        # ORDER BY reads the projected aliases, and the variables before them where not hidden.
        # Each key by its alias where it names a projected column, else None: such rows are
        # compared by the keys of "order_keys" (and the cut's "all_keys").
        ordered = [(expr[1] if expr[0] == "var" and expr[1] in columns else None, desc)
                   for expr, desc in order] if order else None
        cut = None
        if order:
            def sort_scope(pair):
                scope, proj = pair
                s = dict(scope) if not aggs and not distinct else {}
                s.update(proj)
                return s

            keyed = [(tuple(self.ev.eval(expr, sort_scope(pair)) for expr, _ in order), pair)
                     for pair in out]

            def cmp(x, y):
                for (_, desc), a, b in zip(order, x[0], y[0]):
                    ka, kb = order_key(a), order_key(b)
                    if ka != kb:
                        less = ka < kb
                        return (1 if less else -1) if desc else (-1 if less else 1)
                return 0

            keyed.sort(key=functools.cmp_to_key(cmp))
        else:
            keyed = [((), pair) for pair in out]
        if skip is not None or limit is not None:
            start = skip or 0
            stop = len(keyed) if limit is None else start + limit
            ambiguous = self.cut_is_ambiguous(keyed, columns, start, stop, order)
            if ambiguous:
                if not final:
                    raise Ambiguous("a SKIP or LIMIT cuts rows of no fixed order")
                cut = {"all": [proj for _, (_, proj) in keyed],
                       "count": max(0, min(stop, len(keyed)) - start),
                       "keys": [tuple(canon(x) for x in k) for k, _ in keyed[start:stop]],
                       "all_keys": [tuple(canon(x) for x in k) for k, _ in keyed]}
            keyed = keyed[start:stop]
        self.order_keys = [tuple(canon(x) for x in k) for k, _ in keyed] if order else None
        result = []
        for _, (scope, proj) in keyed:
            if kind == "with":
                result.append(dict(proj))
            else:
                result.append(proj)
        if where is not None:
            result = [r for r in result if self.ev.truth(where, r) is True]
        return result, columns, ordered, cut

    def cut_is_ambiguous(self, keyed, columns, start, stop, order):
        n = len(keyed)
        if start >= n or stop <= start:
            return False
        if start == 0 and stop >= n:
            return False
        if not order:
            first = canon_row(keyed[0][1][1], columns)
            return any(canon_row(p[1], columns) != first for _, p in keyed)
        # Each group of equal sort keys that the cut splits must hold equal rows only.
        groups = []
        for i, (k, pair) in enumerate(keyed):
            ck = tuple(order_form(canon(x)) for x in k)
            if groups and groups[-1][0] == ck:
                groups[-1][1].append(i)
            else:
                groups.append((ck, [i]))
        for _, idx in groups:
            kept = [i for i in idx if start <= i < stop]
            if kept and len(kept) < len(idx):
                if len({canon_row(keyed[i][1][1], columns) for i in idx}) > 1:
                    return True
        return False

    # -- writes ---------------------------------------------------------------------------------

    def eval_props(self, props, row):
        return {k: self.ev.eval(e, row) for k, e in props}

    def create_row(self, row, patterns):
        """A CREATE path is written in path order: each element's map reads the row and the
        elements before it; a node reads the relationship that leads to it (stored here before
        its far node is, then ended at it). A read of anything else not bound yet fails."""
        row = dict(row)
        for pattern in patterns:
            prev = None
            pending = None
            for el in pattern:
                for _, expr in el.props:
                    for name in expression_names(expr):
                        if name not in row:
                            raise EvalError(f"Undefined variable '{name}'")
                if isinstance(el, RelP):
                    a = prev
                    rid = self.g.add_rel(el.types[0], a, a, self.eval_props(el.props, row))
                    if el.var is not None:
                        row[el.var] = Rel(rid)
                    pending = (rid, el.direction)
                    continue
                if el.var is not None and el.var in row:
                    if not isinstance(row[el.var], Node):
                        raise EvalError(f"CREATE cannot use {row[el.var]!r} for node '{el.var}'")
                    nid = row[el.var].nid
                else:
                    nid = self.g.add_node(el.labels, self.eval_props(el.props, row))
                    if el.var is not None:
                        row[el.var] = Node(nid)
                if pending is not None:
                    rid, direction = pending
                    rel = self.g.rels[rid]
                    if direction == "in":
                        rel["src"], rel["dst"] = nid, prev
                    else:
                        rel["dst"] = nid
                    pending = None
                prev = nid
        return row

    def merge_row(self, row, clause):
        _, pattern, on_create, on_match = clause
        row = dict(row)
        for el in pattern:
            for key, expr in el.props:
                if self.ev.eval(expr, row) is None:
                    raise EvalError(f"MERGE cannot use null for property '{key}'")
        if len(pattern) == 1:
            np = pattern[0]
            want = self.eval_props(np.props, row)
            label = np.labels[0] if np.labels else "Node"
            found = [nid for nid, node in self.g.nodes.items()
                     if label in node["labels"] and all(
                         compare("=", node["props"].get(k), v) is True for k, v in want.items())]
            if len(found) > 1 and (on_match or not self.check_assigned):
                raise Ambiguous("MERGE chooses among several nodes")
            found = found[0] if found else None
            if found is None:
                nid = self.g.add_node(np.labels, want)
                row[np.var] = Node(nid)
                self.set_items(row, on_create or [])
            else:
                row[np.var] = Node(found)
                self.set_items(row, on_match or [])
            return row
        a, rp, b = pattern
        for end in (a.var, b.var):
            if not isinstance(row.get(end), Node):
                raise EvalError(f"MERGE cannot use {row.get(end)!r} for node '{end}'")
        src, dst = row[a.var].nid, row[b.var].nid
        if rp.direction != "out":
            src, dst = dst, src
        want = self.eval_props(rp.props, row)
        found = [rid for rid, rel in self.g.rels.items()
                 if rel["src"] == src and rel["dst"] == dst and rel["type"] == rp.types[0] and all(
                     compare("=", rel["props"].get(k), v) is True for k, v in want.items())]
        if len(found) > 1 and (on_match or rp.var):
            raise Ambiguous("MERGE chooses among several relationships")
        found = found[0] if found else None
        if found is None:
            found = self.g.add_rel(rp.types[0], src, dst, want)
            if rp.var:
                row[rp.var] = Rel(found)
            self.set_items(row, on_create or [])
        else:
            if rp.var:
                row[rp.var] = Rel(found)
            self.set_items(row, on_match or [])
        return row

    def target(self, row, var):
        v = row.get(var)
        if isinstance(v, Node):
            return self.g.nodes.get(v.nid)
        if isinstance(v, Rel):
            return self.g.rels.get(v.rid)
        if v is None:
            return None
        raise ValueError(f"write to {v!r}")

    def set_items(self, row, items):
        for item in items:
            if item[0] in ("addmap", "setmap"):
                value = self.ev.eval(item[2], row)
                if not isinstance(value, dict):
                    raise EvalError(f"SET {item[1]} expects a map expression")
                target = self.target(row, item[1])
                if target is None:
                    continue
                if item[0] == "setmap":
                    keep = ("id",) if isinstance(row[item[1]], Node) else ()
                    for key in [k for k in target["props"] if k not in keep]:
                        target["props"].pop(key)
                for key, v in value.items():
                    if v is None:
                        target["props"].pop(key, None)
                    else:
                        target["props"][key] = v
                continue
            target = self.target(row, item[1])
            if item[0] == "prop":
                value = self.ev.eval(item[3], row)
                if target is None:
                    continue
                self.assigned.setdefault((canon(row[item[1]]), item[2]), set()).add(canon(value))
                if value is None:
                    target["props"].pop(item[2], None)
                else:
                    target["props"][item[2]] = value
            else:
                if target is not None and item[2] not in target["labels"]:
                    target["labels"].append(item[2])

    def remove_items(self, row, items):
        for item in items:
            target = self.target(row, item[1])
            if target is None:
                continue
            if item[0] == "prop":
                target["props"].pop(item[2], None)
            elif item[2] == target["labels"][0]:
                raise EvalError("a node's primary label cannot be removed")
            elif item[2] in target["labels"][1:]:
                target["labels"].remove(item[2])

    def delete(self, rows, clause):
        _, names, detach = clause
        for row in rows:
            for name in names:
                v = row.get(name)
                if v is None:
                    continue
                if isinstance(v, Rel):
                    self.g.rels.pop(v.rid, None)
                    continue
                if v.nid not in self.g.nodes:
                    continue
                attached = [rid for rid, r in self.g.rels.items()
                            if r["src"] == v.nid or r["dst"] == v.nid]
                if attached and not detach:
                    raise EvalError("Cannot delete node: it still has relationships")
                for rid in attached:
                    del self.g.rels[rid]
                del self.g.nodes[v.nid]
