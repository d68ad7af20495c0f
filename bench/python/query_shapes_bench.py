"""Random read queries of many shapes: tovlex beside Kùzu and LadybugDB on one seeded graph.

The graph has Persons (age, level, score, active, nick), Companies (founded, revenue, listed,
sector), Products (price, stock, category, recalled) and Cities (population, area, region,
coastal), every type with id and name, joined by seven relationship types that each carry an
integer `w`:

    (Person)-[:KNOWS]->(Person)        2.5 per Person     (Company)-[:MAKES]->(Product)   2.5 per Company
    (Person)-[:WORKS_AT]->(Company)    0.9 per Person     (Company)-[:LOCATED_IN]->(City) 1.0 per Company
    (Person)-[:LIVES_IN]->(City)       0.9 per Person     (Company)-[:SUPPLIES]->(Company) 1.5 per Company
    (Person)-[:BOUGHT]->(Product)      1.5 per Person

Degrees are skewed (endpoints drawn with Zipf-like weights) and every property other than id
and name is missing on 10 to 40 % of the nodes. Scale 1 is 1,500 Persons, 300 Companies, 800
Products and 100 Cities (~9,900 relationships).

The queries come from a small grammar, drawn from a fixed seed: MATCH and OPTIONAL MATCH over
one- and two-hop chains and variable-length parts, comma-separated parts, WHERE over several
variables (comparisons, arithmetic, IS NULL, IN, STARTS/ENDS WITH, OR and NOT), EXISTS { } and
COUNT { } subqueries, WITH, aggregation, DISTINCT, ORDER BY over every returned column, SKIP and
LIMIT. Queries seen to be slow, and one chain aggregated in several forms, are run first, by
name. In Cypher no relationship appears twice in one match of a MATCH clause; Kùzu and
LadybugDB do not apply that rule, so the peers get the same question with it written out
(`id(r0) <> id(r1)`) and their variable-length parts in their TRAIL form.

Each engine runs in a process of its own and each is started `--rounds` times, the engines
taking turns; each query's best time over every call is kept, and its answers must agree in
every round and across engines (as a sorted multiset of rows unless ORDER BY fixes the order; a
query with LIMIT orders by every column it returns). A query that runs past `--timeout` seconds
counts as that many seconds. The parent prints the slowest queries against the faster peer, the
totals, and the two goals: tovlex's total at most 0.7 of the faster peer's, and no query slower
than 5x the faster peer where that peer needs more than 5 ms.

    PYTHONPATH=build/<dir>/pkg python bench/python/query_shapes_bench.py [--scale 1] [--queries 1000]
"""

import argparse
import json
import os
import platform
import random
import subprocess
import sys
import tempfile
import time
from bisect import bisect
from itertools import accumulate

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import join_bench  # noqa: E402
from join_bench import canonical_rows, fmt  # noqa: E402

ENGINES = ["tovlex", "kuzu", "ladybug"]

NODES = {"Person": 1500, "Company": 300, "Product": 800, "City": 100}
PROPS = {
    "Person": [("id", "INT64"), ("name", "STRING"), ("age", "INT64"), ("level", "INT64"),
               ("score", "DOUBLE"), ("active", "BOOLEAN"), ("nick", "STRING")],
    "Company": [("id", "INT64"), ("name", "STRING"), ("founded", "INT64"),
                ("revenue", "DOUBLE"), ("listed", "BOOLEAN"), ("sector", "STRING")],
    "Product": [("id", "INT64"), ("name", "STRING"), ("price", "DOUBLE"), ("stock", "INT64"),
                ("category", "STRING"), ("recalled", "BOOLEAN")],
    "City": [("id", "INT64"), ("name", "STRING"), ("population", "INT64"), ("area", "DOUBLE"),
             ("region", "STRING"), ("coastal", "BOOLEAN")],
}
# Relationship type: (source type, target type, relationships per source node).
RELS = {
    "KNOWS": ("Person", "Person", 2.5), "WORKS_AT": ("Person", "Company", 0.9),
    "LIVES_IN": ("Person", "City", 0.9), "BOUGHT": ("Person", "Product", 1.5),
    "MAKES": ("Company", "Product", 2.5), "LOCATED_IN": ("Company", "City", 1.0),
    "SUPPLIES": ("Company", "Company", 1.5),
}
NICKS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
SECTORS = ["energy", "retail", "finance", "health", "media", "transport", "food", "software"]
CATEGORIES = ["Books", "Games", "Tools", "Food", "Toys", "Music"]
REGIONS = ["north", "south", "east", "west"]


def skewed_picker(rng, n, exponent=0.9):
    """Draws indices in [0, n) with Zipf-like weights over a shuffled order."""
    order = list(range(n))
    rng.shuffle(order)
    cum = list(accumulate(1.0 / (k + 1) ** exponent for k in range(n)))
    total = cum[-1]
    return lambda: order[min(bisect(cum, rng.random() * total), n - 1)]


def generate(scale, seed):
    """The graph as {type: [row dicts]} and {rel: [(src, dst, w)]}; a missing property is None."""
    rng = random.Random(seed)
    counts = {t: n * scale for t, n in NODES.items()}
    makers = {
        "Person": lambda i: {"age": 18 + rng.randrange(60), "level": rng.randrange(6),
                             "score": round(rng.uniform(-1, 1), 2),
                             "active": rng.random() < 0.5, "nick": rng.choice(NICKS)},
        "Company": lambda i: {"founded": 1950 + rng.randrange(75),
                              "revenue": round(rng.uniform(1, 400), 2),
                              "listed": rng.random() < 0.4, "sector": rng.choice(SECTORS)},
        "Product": lambda i: {"price": round(rng.uniform(1, 100), 2), "stock": rng.randrange(50),
                              "category": rng.choice(CATEGORIES),
                              "recalled": rng.random() < 0.1},
        "City": lambda i: {"population": 1000 + rng.randrange(1_000_000),
                           "area": round(rng.uniform(5, 900), 1), "region": rng.choice(REGIONS),
                           "coastal": rng.random() < 0.3},
    }
    nodes = {}
    for t, n in counts.items():
        null_rate = {c: rng.uniform(0.1, 0.4) for c, _ in PROPS[t][2:]}
        rows = []
        for i in range(n):
            row = {"id": i, "name": f"{t.lower()}{i}"}
            for c, v in makers[t](i).items():
                row[c] = None if rng.random() < null_rate[c] else v
            rows.append(row)
        nodes[t] = rows
    rels = {}
    for rel, (s, d, per) in RELS.items():
        ns, nd = counts[s], counts[d]
        pick_s, pick_d = skewed_picker(rng, ns, 0.6), skewed_picker(rng, nd, 0.9)
        seen, rows = set(), []
        while len(rows) < int(ns * per):
            a, b = pick_s(), pick_d()
            if (s == d and a == b) or (a, b) in seen:
                continue
            seen.add((a, b))
            rows.append((a, b, 1 + rng.randrange(9)))
        rels[rel] = rows
    return nodes, rels


# ---------------------------------------------------------------------------------------------
# The query grammar. A query is built once as a structure and written out per engine: tovlex
# gets the Cypher as written, the peers the same with relationship uniqueness spelled out.

VAR_LENGTH_TYPES = {"KNOWS", "SUPPLIES"}
INT_PROPS = {t: [c for c, ty in PROPS[t][2:] if ty == "INT64"] for t in PROPS}
NUM_PROPS = {t: [c for c, ty in PROPS[t][2:] if ty in ("INT64", "DOUBLE")] for t in PROPS}


class Peer:
    """Writes one engine's text of a query: names every relationship and adds id conjuncts."""

    def __init__(self, engine):
        self.tovlex = engine == "tovlex"
        self.counter = 0

    def rel_name(self, given):
        if given or self.tovlex:
            return given
        self.counter += 1
        return f"q{self.counter}"


class Segment:
    def __init__(self, rel, direction, name=None, hops=None):
        self.rel, self.direction, self.name, self.hops = rel, direction, name, hops


class Chain:
    """(v0:L0)-[seg]-(v1:L1)... ; labels are written on a variable's first appearance only."""

    def __init__(self, nodes, segments):
        self.nodes, self.segments = nodes, segments  # nodes: [(var, label or None, props)]

    def text(self, peer, names_out):
        parts = [node_text(*self.nodes[0])]
        for seg, node in zip(self.segments, self.nodes[1:]):
            name = peer.rel_name(seg.name)
            if seg.hops is None:
                names_out.append((seg.rel, name))
            hops = ""
            if seg.hops is not None:
                lo, hi = seg.hops
                hops = f"*{'' if peer.tovlex else ' TRAIL '}{lo}..{hi}"
            inner = f"{name or ''}:{seg.rel}{hops}"
            left, right = {"out": ("-", "->"), "in": ("<-", "-"), "both": ("-", "-")}[seg.direction]
            parts.append(f"{left}[{inner}]{right}{node_text(*node)}")
        return "".join(parts)


def node_text(var, label, props):
    inner = var + (f":{label}" if label else "")
    if props:
        inner += " {" + ", ".join(f"{k}: {lit(v)}" for k, v in props.items()) + "}"
    return f"({inner})"


def lit(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return "'" + v + "'"
    return repr(v)


class Clause:
    """MATCH or OPTIONAL MATCH of comma-separated chains with an optional WHERE (as text)."""

    def __init__(self, optional, chains, where):
        self.optional, self.chains, self.where = optional, chains, where

    def text(self, peer):
        names = []
        body = ", ".join(c.text(peer, names) for c in self.chains)
        conds = [self.where] if self.where else []
        if not peer.tovlex:
            for i in range(len(names)):
                for j in range(i + 1, len(names)):
                    if names[i][0] == names[j][0]:
                        conds.append(f"id({names[i][1]}) <> id({names[j][1]})")
        where = f" WHERE {' AND '.join(conds)}" if conds else ""
        return f"{'OPTIONAL ' if self.optional else ''}MATCH {body}{where}"


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.nvar = 0

    def fresh(self, prefix="n"):
        v = f"{prefix}{self.nvar}"
        self.nvar += 1
        return v

    # -- values and predicates ------------------------------------------------------------
    def const(self, label, prop):
        r = self.rng
        ty = dict(PROPS[label])[prop]
        if prop == "nick":
            return r.choice(NICKS)
        if prop == "sector":
            return r.choice(SECTORS)
        if prop == "category":
            return r.choice(CATEGORIES)
        if prop == "region":
            return r.choice(REGIONS)
        if prop == "name":
            return f"{label.lower()}{r.randrange(NODES[label])}"
        if ty == "BOOLEAN":
            return r.random() < 0.5
        ranges = {"age": (18, 78), "level": (0, 6), "founded": (1950, 2025), "stock": (0, 50),
                  "population": (1000, 1_000_000), "id": (0, NODES[label])}
        if ty == "INT64":
            lo, hi = ranges[prop]
            return lo + r.randrange(hi - lo)
        spans = {"score": (-1, 1), "revenue": (1, 400), "price": (1, 100), "area": (5, 900)}
        lo, hi = spans[prop]
        return round(r.uniform(lo, hi), 2)

    def atom(self, bound):
        """One predicate over the bound variables {var: label}."""
        r = self.rng
        var = r.choice(sorted(bound))
        label = bound[var]
        props = [c for c, _ in PROPS[label][2:]]
        kind = r.random()
        if kind < 0.35:
            p = r.choice(props)
            boolean = dict(PROPS[label])[p] == "BOOLEAN"
            op = r.choice(["=", "<>"] if boolean else ["=", "<>", "<", "<=", ">", ">="])
            return f"{var}.{p} {op} {lit(self.const(label, p))}"
        if kind < 0.45:
            p = r.choice(props)
            return f"{var}.{p} IS {'NOT ' if r.random() < 0.5 else ''}NULL"
        if kind < 0.55 and INT_PROPS[label]:
            a, b = r.sample(INT_PROPS[label], 2) if len(INT_PROPS[label]) > 1 else \
                INT_PROPS[label] * 2
            op = r.choice(["+", "-", "*"])
            cmp = r.choice(["=", "<", ">", "<>"])
            return f"({var}.{a} {op} {var}.{b}) {cmp} {r.randrange(100)}"
        if kind < 0.63:
            p = r.choice([c for c, ty in PROPS[label][2:] if ty != "BOOLEAN"])
            vals = sorted({self.const(label, p) for _ in range(1 + r.randrange(4))}, key=str)
            return f"{'NOT ' if r.random() < 0.3 else ''}{var}.{p} IN [{', '.join(lit(v) for v in vals)}]"
        if kind < 0.7:
            s = r.choice([c for c, ty in PROPS[label] if ty == "STRING"])
            fn = r.choice(["STARTS WITH", "ENDS WITH"])
            text = self.const(label, s)
            return f"{var}.{s} {fn} {lit(text[:2] if fn == 'STARTS WITH' else text[-2:])}"
        if kind < 0.8 and len(bound) > 1:
            other = r.choice([v for v in sorted(bound) if v != var])
            common = sorted(set(NUM_PROPS[label]) & set(NUM_PROPS[bound[other]])) or None
            if common:
                p = r.choice(common)
                return f"{var}.{p} {r.choice(['<', '>', '=', '<>'])} {other}.{p}"
            return f"{var}.id {r.choice(['<', '>'])} {other}.id"
        if kind < 0.9:
            return f"({self.atom(bound)} OR {self.atom(bound)})"
        return f"NOT ({self.atom(bound)})"

    def where(self, bound, max_atoms=3):
        n = self.rng.choice([0, 1, 1, 2, 2, 3][: max_atoms + 3])
        if n == 0:
            return None
        return " AND ".join(self.atom(bound) for _ in range(min(n, max_atoms)))

    # -- patterns -------------------------------------------------------------------------
    def step(self, label, used_types, allow_var=True):
        """A relationship from a node of `label`: (segment, other label)."""
        r = self.rng
        options = []
        for rel, (s, d, _) in RELS.items():
            if s == label:
                options.append((rel, "out", d))
            if d == label:
                options.append((rel, "in", s))
        rel, direction, other = r.choice(options)
        if r.random() < 0.3:
            direction = "both"
        hops = None
        if allow_var and rel in VAR_LENGTH_TYPES and rel not in used_types["var"] \
                and rel not in used_types["fixed"] and r.random() < 0.35:
            hops = r.choice([(1, 2), (0, 2), (2, 2), (1, 3), (0, 1)])
        if hops is None and rel in used_types["var"]:
            return None
        (used_types["var"] if hops else used_types["fixed"]).add(rel)
        return Segment(rel, direction, hops=hops), other

    def chain(self, start_var, start_label, bound, used_types, hops, first_label=True,
              allow_var=True):
        nodes = [(start_var, start_label if first_label else None, None)]
        segs = []
        label = start_label
        for _ in range(hops):
            got = self.step(label, used_types, allow_var)
            if got is None:
                break
            seg, other = got
            v = self.fresh()
            props = None
            if self.rng.random() < 0.08:
                p = self.rng.choice([c for c, _ in PROPS[other][2:]])
                props = {p: self.const(other, p)}
            if self.rng.random() < 0.2:
                seg.name = self.fresh("r")
            nodes.append((v, other, props))
            segs.append(seg)
            bound[v] = other
            label = other
        return Chain(nodes, segs) if segs else None

    def subquery(self, bound):
        r = self.rng
        var = r.choice(sorted(bound))
        used = {"var": set(), "fixed": set()}
        inner = {}
        x = self.fresh("x")
        got = self.step(bound[var], used)
        seg, other = got
        inner[x] = other
        ch = Chain([(var, None, None), (x, other, None)], [seg])
        cond = self.where(inner, 2)
        q = Clause(False, [ch], cond)
        if r.random() < 0.5:
            return ("exists", q, var)
        return ("count", q, var, r.choice(["<", ">", "=", "<>", ">="]), r.randrange(4))

    def query(self):
        r = self.rng
        self.nvar = 0
        clauses = []  # list of Clause or ("with", text)
        bound = {}
        start_label = r.choice(list(NODES))
        v0 = self.fresh()
        bound[v0] = start_label
        used = {"var": set(), "fixed": set()}
        first = self.chain(v0, start_label, bound, used, r.choice([1, 2, 2, 3]))
        chains = [first]
        if r.random() < 0.4:
            src = r.choice(sorted(bound))
            c = self.chain(src, bound[src], bound, used, r.choice([1, 2]), first_label=False)
            if c:
                chains.append(c)
        subs = []
        where = self.where(bound)
        if r.random() < 0.25:
            subs.append(self.subquery(bound))
        clauses.append(Clause(False, chains, where))
        if r.random() < 0.35:
            used2 = {"var": set(), "fixed": set()}
            src = r.choice(sorted(bound))
            c = self.chain(src, bound[src], dict(bound), used2, r.choice([1, 2]),
                           first_label=False)
            if c:
                newly = {v: lab for v, lab, _ in c.nodes[1:]}
                bound.update(newly)
                clauses.append(Clause(False, [c], self.where(newly, 1) if r.random() < 0.3 else None))
        if r.random() < 0.35:
            used3 = {"var": set(), "fixed": set()}
            src = r.choice(sorted(bound))
            scope = dict(bound)
            c = self.chain(src, bound[src], scope, used3, r.choice([1, 2]), first_label=False)
            if c:
                newly = {v: lab for v, lab, _ in c.nodes[1:]}
                bound.update(newly)
                clauses.append(Clause(True, [c], self.where(newly, 1) if r.random() < 0.3 else None))
        if r.random() < 0.25:
            keep = r.sample(sorted(bound), k=min(len(bound), r.choice([1, 2])))
            items = list(keep)
            carried = {v: bound[v] for v in keep}
            if r.random() < 0.5:
                items.append("count(*) AS w0")
            clauses.append(("with", "WITH " + ", ".join(items)))
            bound = carried
            if r.random() < 0.5:
                used4 = {"var": set(), "fixed": set()}
                src = r.choice(sorted(bound))
                c = self.chain(src, bound[src], bound, used4, 1, first_label=False)
                if c:
                    clauses.append(Clause(r.random() < 0.5, [c], None))
        return self.finish(clauses, bound, subs)

    def finish(self, clauses, bound, subs):
        r = self.rng
        cols = []
        aggregate = r.random() < 0.55
        nkeys = r.choice([0, 1, 1, 2]) if aggregate else r.choice([1, 2, 3])
        for _ in range(nkeys):
            var = r.choice(sorted(bound))
            p = r.choice([c for c, _ in PROPS[bound[var]][1:]])
            expr = f"{var}.{p}"
            if r.random() < 0.15 and p in NUM_PROPS[bound[var]]:
                expr = f"coalesce({expr}, {self.const(bound[var], p)})"
            cols.append(expr)
        if subs and subs[-1][2] in bound and r.random() < 0.6:
            cols.append(subs.pop())
        if aggregate:
            for _ in range(r.choice([1, 1, 2, 3])):
                var = r.choice(sorted(bound))
                num = NUM_PROPS[bound[var]]
                kind = r.random()
                if kind < 0.35 or not num:
                    cols.append("count(*)")
                elif kind < 0.55:
                    cols.append(f"count(DISTINCT {var}.{r.choice(num)})")
                elif kind < 0.8:
                    cols.append(f"min({var}.{r.choice(num + ['name'])})")
                else:
                    cols.append(f"max({var}.{r.choice(num)})")
        distinct = not aggregate and r.random() < 0.4
        # A query that returns rows as they come is always cut by a LIMIT: answers of millions of
        # rows would measure the conversion to Python, not the query.
        limit = (not aggregate and not distinct) or r.random() < 0.45
        skip = limit and r.random() < 0.2
        order = limit or r.random() < 0.5
        return {"clauses": clauses, "subs": subs, "cols": cols, "distinct": distinct,
                "order": [r.choice(["", " DESC"]) for _ in cols] if order else None,
                "skip": r.randrange(1, 20) if skip else None,
                "limit": r.randrange(1, 30) if limit else None}


def write_sub(sub, peer):
    inner = sub[1].text(peer)
    if sub[0] == "exists":
        return f"EXISTS {{ {inner} }}"
    return f"COUNT {{ {inner} }} {sub[3]} {sub[4]}"


def render(q, engine):
    peer = Peer(engine)
    parts = []
    subs = list(q["subs"])
    for i, c in enumerate(q["clauses"]):
        if isinstance(c, tuple):
            parts.append(c[1])
            continue
        text = c.text(peer)
        if i == 0 and subs:
            sub = write_sub(subs.pop(), peer)
            text += (" AND " if " WHERE " in text else " WHERE ") + sub
        parts.append(text)
    items = []
    for k, col in enumerate(q["cols"]):
        expr = write_sub(col, peer) if isinstance(col, tuple) else col
        items.append(f"{expr} AS c{k}")
    ret = "RETURN " + ("DISTINCT " if q["distinct"] else "") + ", ".join(items)
    if q["order"] is not None:
        ret += " ORDER BY " + ", ".join(f"c{k}{d}" for k, d in enumerate(q["order"]))
    if q["skip"]:
        ret += f" SKIP {q['skip']}"
    if q["limit"]:
        ret += f" LIMIT {q['limit']}"
    return " ".join(parts + [ret])


# The shapes seen slowest, as (key, tovlex text, the peers' text).
NAMED = [
    ("books_level_age",
     "MATCH (n0:Product {category: 'Books'})<-[:BOUGHT]-(n1:Person), (n1)<-[:KNOWS*0..2]-(n2:Person) "
     "WHERE (n1.level + n1.age) = 1 MATCH (n0)<-[:BOUGHT]-(n3:Person) "
     "RETURN n0.category AS c0, count(*) AS c1, count(DISTINCT abs(n1.age)) AS c2 "
     "ORDER BY c2 DESC, c0 DESC, c1",
     "MATCH (n0:Product {category: 'Books'})<-[:BOUGHT]-(n1:Person), (n1)<-[:KNOWS* TRAIL 0..2]-(n2:Person) "
     "WHERE (n1.level + n1.age) = 1 MATCH (n0)<-[:BOUGHT]-(n3:Person) "
     "RETURN n0.category AS c0, count(*) AS c1, count(DISTINCT abs(n1.age)) AS c2 "
     "ORDER BY c2 DESC, c0 DESC, c1"),
    ("city_neighbours_exists_count",
     "MATCH (n0:Person)-[r0:LIVES_IN]-(n1:City)-[:LIVES_IN]-(n2:Person) "
     "WHERE (r0.w <= 3 OR (n2.nick < 'delta' AND n0.nick <> 'beta')) "
     "OPTIONAL MATCH (n1)-[:LOCATED_IN]-(n3:Company)-[r1:LOCATED_IN]->(n4:City) "
     "RETURN EXISTS { MATCH (n1)<-[:LOCATED_IN]-(x5:Company) WHERE (COUNT { MATCH (x5)<-[:SUPPLIES]-(x6:Company) "
     "WHERE (x6.founded IS NOT NULL OR x6.name ENDS WITH 'e4') } <> 4 AND x5.id = 298) } AS c0, "
     "n4.coastal AS c1, min(n2.nick) AS c2, (max(n3.founded) - min(n3.founded)) AS c3 "
     "ORDER BY c2, c3 DESC, c1, c0 SKIP 10",
     "MATCH (n0:Person)-[r0:LIVES_IN]-(n1:City)-[q1:LIVES_IN]-(n2:Person) "
     "WHERE (r0.w <= 3 OR (n2.nick < 'delta' AND n0.nick <> 'beta')) AND id(r0) <> id(q1) "
     "OPTIONAL MATCH (n1)-[q2:LOCATED_IN]-(n3:Company)-[r1:LOCATED_IN]->(n4:City) WHERE id(q2) <> id(r1) "
     "RETURN EXISTS { MATCH (n1)<-[:LOCATED_IN]-(x5:Company) WHERE (COUNT { MATCH (x5)<-[:SUPPLIES]-(x6:Company) "
     "WHERE (x6.founded IS NOT NULL OR x6.name ENDS WITH 'e4') } <> 4 AND x5.id = 298) } AS c0, "
     "n4.coastal AS c1, min(n2.nick) AS c2, (max(n3.founded) - min(n3.founded)) AS c3 "
     "ORDER BY c2, c3 DESC, c1, c0 SKIP 10"),
    ("makers_employees_suppliers",
     "MATCH (n0:Product)-[r0:MAKES]-(n1:Company)<-[r1:WORKS_AT]-(n2:Person), (n2)-[:KNOWS*1..2]-(n3:Person) "
     "WHERE n1.listed <> false WITH n1, n2.active AS w0 MATCH (n1)-[r2:SUPPLIES]->(n4:Company) "
     "WHERE (NOT (COUNT { MATCH (n1)-[:SUPPLIES*1..2]-(x5:Company) WHERE (x5.founded > 2008 AND x5.revenue > 60.19) } < 0) "
     "AND NOT (n4.revenue IN [103.65, 110.34, 229.22, 329.53])) "
     "RETURN n4.sector AS c0, COUNT { MATCH (n1)<-[:SUPPLIES]-(:Company) } AS c1, min(n1.founded) AS c2, "
     "count(*) AS c3, (count(*) + 3) AS c4 ORDER BY c4 DESC, c3, c1 DESC, c2, c0 DESC",
     "MATCH (n0:Product)-[r0:MAKES]-(n1:Company)<-[r1:WORKS_AT]-(n2:Person), (n2)-[:KNOWS* TRAIL 1..2]-(n3:Person) "
     "WHERE n1.listed <> false WITH n1, n2.active AS w0 MATCH (n1)-[r2:SUPPLIES]->(n4:Company) "
     "WHERE (NOT (COUNT { MATCH (n1)-[:SUPPLIES* TRAIL 1..2]-(x5:Company) WHERE (x5.founded > 2008 AND x5.revenue > 60.19) } < 0) "
     "AND NOT (n4.revenue IN [103.65, 110.34, 229.22, 329.53])) "
     "RETURN n4.sector AS c0, COUNT { MATCH (n1)<-[:SUPPLIES]-(:Company) } AS c1, min(n1.founded) AS c2, "
     "count(*) AS c3, (count(*) + 3) AS c4 ORDER BY c4 DESC, c3, c1 DESC, c2, c0 DESC"),
    ("buyers_friends_neighbours",
     "MATCH (n0:Product)-[:BOUGHT]-(n1:Person)-[:KNOWS]-(n2:Person) "
     "OPTIONAL MATCH (n2)-[r0:LIVES_IN]-(n3:City)<-[:LIVES_IN]-(n4:Person) "
     "WITH n4, count(*) AS w0 RETURN DISTINCT n4.nick AS c0 ORDER BY c0 LIMIT 25",
     "MATCH (n0:Product)-[:BOUGHT]-(n1:Person)-[:KNOWS]-(n2:Person) "
     "OPTIONAL MATCH (n2)-[r0:LIVES_IN]-(n3:City)<-[q1:LIVES_IN]-(n4:Person) WHERE id(r0) <> id(q1) "
     "WITH n4, count(*) AS w0 RETURN DISTINCT n4.nick AS c0 ORDER BY c0 LIMIT 25"),
    ("coworkers_makers_knows",
     "MATCH (n0:Company)<-[:WORKS_AT]-(n1:Person)-[:WORKS_AT]->(n2:Company)<-[r0:WORKS_AT]-(n3:Person) "
     "OPTIONAL MATCH (n2)-[:MAKES]-(n4:Product) WITH n1 "
     "OPTIONAL MATCH (n1)<-[:KNOWS]-(n5:Person {score: -0.88}) RETURN DISTINCT n5.id AS c0",
     "MATCH (n0:Company)<-[q1:WORKS_AT]-(n1:Person)-[q2:WORKS_AT]->(n2:Company)<-[r0:WORKS_AT]-(n3:Person) "
     "WHERE id(q1) <> id(q2) AND id(q1) <> id(r0) AND id(q2) <> id(r0) "
     "OPTIONAL MATCH (n2)-[:MAKES]-(n4:Product) WITH n1 "
     "OPTIONAL MATCH (n1)<-[:KNOWS]-(n5:Person {score: -0.88}) RETURN DISTINCT n5.id AS c0"),
    ("buyers_two_hop_city",
     "MATCH (n0:Product)<-[:BOUGHT]-(n1:Person)<-[:KNOWS*2..2]-(n2:Person), (n2)-[:LIVES_IN]->(n3:City) "
     "RETURN coalesce(n3.population, 804476) AS c0, n1.active AS c1 ORDER BY c1, c0 DESC LIMIT 8",
     "MATCH (n0:Product)<-[:BOUGHT]-(n1:Person)<-[:KNOWS* TRAIL 2..2]-(n2:Person), (n2)-[:LIVES_IN]->(n3:City) "
     "RETURN coalesce(n3.population, 804476) AS c0, n1.active AS c1 ORDER BY c1, c0 DESC LIMIT 8"),
]

# One pattern of three LIVES_IN hops and what its RETURN aggregates: the shapes that took a fast
# counted road and those that built every row.
_LIVES = ("MATCH (n0:Person)-[r0:LIVES_IN]->(n1:City)<-[r1:LIVES_IN]-(n2:Person)-[r2:LIVES_IN]-(n3:City) ")
_LIVES_PEER_IDS = "id(r0) <> id(r1) AND id(r0) <> id(r2) AND id(r1) <> id(r2)"
_LIVES_SCORE = "NOT (n2.score < 0.25)"
_LIVES_RETURNS = [
    ("lives_by_city", "n1.id AS k, count(*) AS c0"),
    ("lives_count_sum", "count(*) AS c0, sum(n0.age) AS s"),
    ("lives_count_times_one", "count(*) * 1 AS c1"),
    ("lives_count_min", "count(*) AS c0, min(n3.population) AS m"),
    ("lives_count", "count(*) AS c0"),
    ("lives_count_twice", "count(*) AS c0, (count(*) * 1) AS c1"),
    ("lives_count_avg", "count(*) AS c0, avg(n0.age) AS a"),
    ("lives_float_sum", "count(*) AS c0, sum(n0.score) AS s"),
    ("lives_by_city_avg", "n3.id AS k, avg(n2.score) AS a, max(n0.age) AS m"),
]
_LIVES_XOR = ("(COUNT { MATCH (n1)<-[:LIVES_IN]-(x4:Person) WHERE x4.name ENDS WITH '30' } < 4 "
              "XOR NOT (n2.score < 0.25))")
NAMED += [
    ("lives_xor_count",
     _LIVES + f"WHERE {_LIVES_XOR} RETURN count(*) AS c0, (count(*) * 1) AS c1",
     _LIVES + f"WHERE {_LIVES_XOR} AND {_LIVES_PEER_IDS} RETURN count(*) AS c0, (count(*) * 1) AS c1"),
] + [
    (key, _LIVES + f"WHERE {_LIVES_SCORE} RETURN {ret}",
     _LIVES + f"WHERE {_LIVES_SCORE} AND {_LIVES_PEER_IDS} RETURN {ret}")
    for key, ret in _LIVES_RETURNS
]


# Three shapes of random queries seen 3-9x behind Kùzu: an OPTIONAL MATCH after a fixed-length
# variable hop under an aggregate, a count of undirected chains, and two MATCHes of LIVES_IN
# whose rows are only counted per n4 after WITH n4 (taken at scale 2, where it was seen). The
# peers exclude the fixed hops from the variable-length parts themselves (Cypher's rule).
_OPT_AFTER_HOP = ("OPTIONAL MATCH (n2)-[r1:KNOWS]->(n3:Person) WHERE ((n3.level IS NOT NULL AND "
                  "n3.id >= 196) AND (n3.score <> -0.25 AND n3.age IS NOT NULL)) "
                  "RETURN n2.id AS c0, r1.w AS c1, {} AS c2 ORDER BY c1, c0")
_ID_LIST = "properties(rels({}), '_id')"
_TWO_LIVES_RETURN = ("WITH n4 RETURN n4.active AS c0, (n4.age + n4.level) AS c1, "
                     "count(n4.active) AS c2, count(n4.nick) AS c3, count(*) AS c4 "
                     "ORDER BY c4, c2 DESC, c0, c3 DESC, c1 SKIP 7 LIMIT 11")
NAMED += [
    ("optional_after_two_hop",
     "MATCH (n0:Person)-[r0:KNOWS]->(n1:Person)<-[:KNOWS*2..2]-(n2:Person) WHERE n0.name IS NOT NULL "
     + _OPT_AFTER_HOP.format("sum(n2.score)"),
     # The peers sum no values to null, Cypher to 0.
     "MATCH (n0:Person)-[r0:KNOWS]->(n1:Person)<-[q1:KNOWS* TRAIL 2..2]-(n2:Person) "
     f"WHERE n0.name IS NOT NULL AND NOT list_contains({_ID_LIST.format('q1')}, id(r0)) "
     + _OPT_AFTER_HOP.format("coalesce(sum(n2.score), 0)")),
    ("undirected_chain_count",
     "MATCH (n0:Person)-[:KNOWS*1..1]-(n1:Person)-[:KNOWS*1..2]-(n2:Person)-[:KNOWS]->(n3:Person) "
     "WHERE n3.active IS NOT NULL RETURN count(*)",
     "MATCH (n0:Person)-[q1:KNOWS* TRAIL 1..1]-(n1:Person)-[q2:KNOWS* TRAIL 1..2]-(n2:Person)"
     "-[q3:KNOWS]->(n3:Person) WHERE n3.active IS NOT NULL "
     f"AND NOT list_contains({_ID_LIST.format('q2')}, id(q3)) "
     f"AND NOT list_contains({_ID_LIST.format('q2')}, {_ID_LIST.format('q1')}[1]) "
     f"AND {_ID_LIST.format('q1')}[1] <> id(q3) RETURN count(*)"),
    ("two_lives_in_counted_per_n4",
     "MATCH (n0:Person)<-[:KNOWS]-(n1:Person)-[:LIVES_IN]->(n2:City) "
     "MATCH (n1)-[:LIVES_IN]->(n3:City)<-[:LIVES_IN]-(n4:Person) " + _TWO_LIVES_RETURN,
     "MATCH (n0:Person)<-[:KNOWS]-(n1:Person)-[:LIVES_IN]->(n2:City) "
     "MATCH (n1)-[q1:LIVES_IN]->(n3:City)<-[q2:LIVES_IN]-(n4:Person) WHERE id(q1) <> id(q2) "
     + _TWO_LIVES_RETURN),
]


def query_list(n, seed, only=None):
    """[(key, tovlex text, peer text, ordered)]: the named ones (those of `only` when given),
    then n drawn from the seed."""
    out = [(k, t, p, " ORDER BY " in t) for k, t, p in NAMED if not only or k in only]
    gen = Gen(random.Random(seed * 7919 + 1))
    for i in range(n):
        q = gen.query()
        # Only an ORDER BY over every column fixes the order of every row.
        out.append((f"q{i:04d}", render(q, "tovlex"), render(q, "kuzu"), q["order"] is not None))
    return out


# ---------------------------------------------------------------------------------------------
# Engines.

class TovlexEngine:
    name = "tovlex"

    def __init__(self, timeout):
        import pandas
        import tovlex

        self.pd, self.tovlex = pandas, tovlex
        self.version = tovlex.__version__
        self.kg = tovlex.KnowledgeGraph()
        self.timeout_ms = int(timeout * 1000)

    def load(self, nodes, rels):
        pd = self.pd
        dtypes = {"INT64": "Int64", "DOUBLE": "Float64", "BOOLEAN": "boolean", "STRING": "string"}
        for t, rows in nodes.items():
            frame = pd.DataFrame(rows, columns=[c for c, _ in PROPS[t]])
            frame = frame.astype({c: dtypes[ty] for c, ty in PROPS[t]})
            self.kg.add_nodes(frame, t, "id")
        for rel, rows in rels.items():
            s, d, _ = RELS[rel]
            self.kg.add_relationships(pd.DataFrame(rows, columns=["src", "dst", "w"]), rel, s,
                                      "src", d, "dst")

    def counts(self):
        return [self.kg.cypher("MATCH (n) RETURN count(n) AS n").scalar(),
                self.kg.cypher("MATCH ()-[r]->() RETURN count(r) AS n").scalar()]

    def fetch(self, query, params=None):
        return [list(r.values()) for r in
                self.kg.cypher(query, params=params, timeout_ms=self.timeout_ms).to_list()]

    def is_timeout(self, e):
        return "timeout" in str(e).lower() or "timed out" in str(e).lower()


class KuzuEngine(join_bench.KuzuEngine):
    """Kùzu with a deadline per query and a bounded buffer pool; rows come back as lists."""

    def __init__(self, timeout):
        mod = __import__(self.module)
        self.mod = mod
        self.version = mod.__version__
        # Left to itself the engine takes 80 % of the machine's memory as its buffer pool, and a
        # query that expands far fills it; 2 GiB is far more than this graph needs.
        self.db = mod.Database(":memory:", buffer_pool_size=2 << 30)
        self.conn = mod.Connection(self.db)
        self.conn.set_query_timeout(int(timeout * 1000))

    def execute(self, query, params=None):
        return [list(r) for r in super().execute(query, params)]

    def fetch(self, query, params=None):
        return self.execute(query, params)

    def load(self, nodes, rels):
        import csv
        for t, props in PROPS.items():
            cols = ", ".join(f"{c} {ty}" for c, ty in props)
            self.execute(f"CREATE NODE TABLE {t}({cols}, PRIMARY KEY (id))")
        for rel, (s, d, _) in RELS.items():
            self.execute(f"CREATE REL TABLE {rel}(FROM {s} TO {d}, w INT64)")
        with tempfile.TemporaryDirectory(prefix="query_shapes_") as scratch:
            tables = [(t, [[row[c] for c, _ in PROPS[t]] for row in rows])
                      for t, rows in nodes.items()] + list(rels.items())
            for table, rows in tables:
                path = os.path.join(scratch, table + ".csv")
                with open(path, "w", newline="") as f:
                    w = csv.writer(f)
                    for r in rows:
                        w.writerow(["" if v is None else ("true" if v else "false")
                                    if isinstance(v, bool) else v for v in r])
                self.execute(f"COPY {table} FROM '{path}' (HEADER=false)")

    def is_timeout(self, e):
        return "interrupt" in str(e).lower() or "timeout" in str(e).lower()


class LadybugEngine(KuzuEngine):
    """LadybugDB keeps Kùzu's Python API and Cypher dialect; only the module differs."""

    name = "ladybug"
    module = "ladybug"


ENGINE_CLASSES = {"tovlex": TovlexEngine, "kuzu": KuzuEngine, "ladybug": LadybugEngine}


def only_keys(args):
    return {k for k in args.only.split(",") if k}


def run_worker(args):
    report = {"engine": args.worker, "times": {}, "answers": {}, "errors": {}, "timeouts": []}
    engine = join_bench.loaded_engine(report, lambda: ENGINE_CLASSES[args.worker](args.timeout),
                                      lambda: generate(args.scale, args.seed))
    if engine is None:
        return report
    peer = args.worker != "tovlex"
    for key, text, peer_text, keep_order in query_list(args.queries, args.seed, only_keys(args)):
        q = peer_text if peer else text
        best, rows = float("inf"), None
        try:
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                rows = engine.fetch(q)
                best = min(best, time.perf_counter() - t0)
        except Exception as e:  # an engine that refuses a query is reported, not fatal
            if engine.is_timeout(e):
                report["timeouts"].append(key)
                report["times"][key] = args.timeout
            else:
                report["errors"][key] = f"{type(e).__name__}: {e}"[:300]
            continue
        report["times"][key] = best
        report["answers"][key] = canonical_rows(rows, keep_order)
    return report


def spawn(engine, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", engine, "--scale",
           str(args.scale), "--seed", str(args.seed), "--repeat", str(args.repeat),
           "--queries", str(args.queries), "--timeout", str(args.timeout), "--only", args.only]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-5:])
        return {"engine": engine, "failed": f"exit {proc.returncode}: {tail}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def merge(reports, engine, rep, problems):
    if "version" not in rep:
        reports.setdefault(engine, rep)
        return
    kept = reports.get(engine)
    if kept is None or "version" not in kept:
        reports[engine] = rep
        return
    for key, t in rep["times"].items():
        if key in rep["answers"] and key in kept["answers"] \
                and rep["answers"][key] != kept["answers"][key]:
            problems.append(f"{key}: {engine}'s answer changed between rounds")
        if key not in kept["times"] or t < kept["times"][key]:
            kept["times"][key] = t
        if key in rep["answers"]:
            kept["answers"].setdefault(key, rep["answers"][key])
    # A query out of time in one round and refused in another is refused: it never answered.
    for key, error in rep["errors"].items():
        if key not in kept["answers"]:
            kept["errors"].setdefault(key, error)
    kept["timeouts"] = sorted((set(kept["timeouts"]) & set(rep["timeouts"])) - set(kept["errors"]))
    kept["load_s"] = min(kept["load_s"], rep["load_s"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--queries", type=int, default=1000, help="random queries after the named ones")
    parser.add_argument("--repeat", type=int, default=2, help="best of N calls per round")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds per query")
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--show", type=int, default=15, help="slowest queries to print")
    parser.add_argument("--print-queries", action="store_true",
                        help="print the queries (tovlex text) and stop")
    parser.add_argument("--json", help="also write every engine's raw report to this file")
    parser.add_argument("--only", default="", help="comma-separated named queries to run (default: all)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.print_queries:
        for key, text, _, _ in query_list(args.queries, args.seed, only_keys(args)):
            print(f"{key}\t{text}")
        return 0
    if args.worker:
        print(json.dumps(run_worker(args)))
        return 0
    engines = [e.strip() for e in args.engines.split(",") if e.strip()]
    if "tovlex" not in engines or any(e not in ENGINE_CLASSES for e in engines):
        parser.error(f"engines must include tovlex and come from {ENGINES}")
    print(f"query shapes: scale {args.scale}, seed {args.seed}, {args.queries} random queries "
          f"and {len(NAMED)} named, best of {args.repeat} in each of {args.rounds} round(s), timeout "
          f"{args.timeout:g} s; {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}, "
          f"Python {platform.python_version()}", flush=True)
    reports, problems = {}, []
    for r in range(args.rounds):
        for e in engines[r % len(engines):] + engines[:r % len(engines)]:
            t0 = time.perf_counter()
            rep = spawn(e, args)
            status = (f"missing ({rep['missing']})" if "missing" in rep else
                      f"FAILED {rep['failed']}" if "failed" in rep else
                      f"version {rep['version']}, {rep['counts'][0]:,} nodes, "
                      f"{rep['counts'][1]:,} relationships, load {fmt(rep['load_s'])}")
            print(f"  round {r + 1}, {e}: {status}, {time.perf_counter() - t0:.0f} s", flush=True)
            merge(reports, e, rep, problems)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(reports, f)
    base = reports["tovlex"]
    if "version" not in base:
        print("tovlex did not run; nothing to compare")
        return 1
    peers = [e for e in engines if e != "tovlex" and "version" in reports[e]]
    if not peers:
        print("no peer ran; nothing to compare")
        return 1
    compared, refused, differ = [], [], []
    partly = 0
    for key, text, _, _ in query_list(args.queries, args.seed, only_keys(args)):
        if any(key in reports[p]["errors"] for p in peers) or key in base["errors"]:
            refused.append((key, {e: reports[e]["errors"].get(key) for e in ["tovlex"] + peers}))
            continue
        # The peers disagree with each other now and then (and with the sorted order their
        # own ORDER BY asks for), so tovlex is held to the peers that give its answer; a query
        # no peer answers alike is listed below, unless every engine ran out of time.
        mine = base["answers"].get(key)
        agree = [p for p in peers if key not in reports[p]["timeouts"]
                 and reports[p]["answers"].get(key) == mine]
        if key in base["timeouts"]:
            agree = [p for p in peers if key not in reports[p]["timeouts"]] or peers
        if not agree:
            differ.append((key, text))
            continue
        if len(agree) < len(peers):
            partly += 1
        best_peer = min(reports[p]["times"][key] for p in agree)
        compared.append((key, base["times"][key], best_peer,
                         {p: reports[p]["times"][key] for p in peers}))
    total = sum(c[1] for c in compared)
    peer_totals = {p: sum(c[3][p] for c in compared) for p in peers}
    best_total = min(peer_totals.values())
    slow = [c for c in compared if c[2] > 0.005 and c[1] > 5 * c[2]]
    peer_timeouts = {p: len(reports[p]["timeouts"]) for p in peers}
    print(f"\n{len(compared)} queries compared ({partly} where one peer's answer differs), "
          f"{len(differ)} that no peer answers as tovlex does, {len(refused)} refused by an "
          f"engine; tovlex ran out of time on {len(base['timeouts'])}")
    print(f"{'query':<32}{'tovlex':>10}" + "".join(f"{p:>10}" for p in peers) + f"{'ratio':>9}")
    named = {k for k, *_ in NAMED}
    shown = [c for c in compared if c[0] in named]
    shown += sorted((c for c in compared if c[0] not in named),
                    key=lambda c: -c[1] / max(c[2], 1e-4))[: args.show]
    for key, t, best, per in shown:
        print(f"{key:<32}{fmt(t):>10}" + "".join(f"{fmt(per[p]):>10}" for p in peers)
              + f"{t / best:>8.2f}x")
    print(f"{'total':<32}{fmt(total):>10}" + "".join(f"{fmt(peer_totals[p]):>10}" for p in peers)
          + f"{total / best_total:>8.2f}x")
    print(f"goal: total at most 0.70 of the faster peer's: {total / best_total:.2f} "
          f"({'met' if total <= 0.7 * best_total else 'not met'}); queries over 5x the faster "
          f"peer where it needs more than 5 ms: {len(slow)}; peers out of time: {peer_timeouts}")
    for key, text in differ[:10]:
        print(f"DIFF {key}: {text}")
        for e in ["tovlex"] + peers:
            print(f"    {e}: {json.dumps(reports[e]['answers'].get(key))[:240]}")
    for key, errs in refused[:10]:
        print(f"REFUSED {key}: {errs}")
    for msg in problems:
        print(f"PROBLEM {msg}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
