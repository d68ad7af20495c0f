"""Chains through nodes whose relationship lists hold a few relationships of the walked type among
thousands of another type: countries with a few cities and many messages located in them, in
both directions. Walks of such lists read the type's table once enough entries of the other
type were passed over; the rows must be those of a plain evaluation over the relationships, the
same before and after that, and after writes made once the table exists (a relationship of the
walked type added, one deleted, both inside a transaction), on memory, mapped and disk storage."""

from collections import Counter

import pytest

import tovlex

COUNTRIES = 3
CITIES = 4  # per country
NOISE = 2500  # relationships of another type at each country, each way


class Model:
    """The relationships as a list of (type, source, target, properties), nodes by name."""

    def __init__(self):
        self.rels = []
        self.label = {}

    def node(self, label, name):
        self.label[name] = label

    def rel(self, kind, a, b, **props):
        self.rels.append((kind, a, b, props))

    def into(self, kind, b):
        return [(a, p) for k, a, t, p in self.rels if k == kind and t == b]

    def out_of(self, kind, a):
        return [(b, p) for k, s, b, p in self.rels if k == kind and s == a]

    def alumni(self, country):
        years = Counter()
        for city, _ in self.into("IS_PART_OF", country):
            if self.label[city] != "City":
                continue
            for uni, _ in self.into("IS_LOCATED_IN", city):
                if self.label[uni] != "University":
                    continue
                for person, p in self.into("STUDY_AT", uni):
                    years[p["classYear"]] += 1
        return sorted(years.items())

    def listed(self, country):
        return sorted(b for b, _ in self.out_of("LISTS", country) if self.label[b] == "City")

    def either_way(self, country):
        ends = [a for a, _ in self.into("IS_PART_OF", country)]
        ends += [b for b, _ in self.out_of("IS_PART_OF", country)]
        return sorted(e for e in ends if self.label[e] == "City")


QUERIES = [
    ("MATCH (:Country {name: $n})<-[:IS_PART_OF]-(:City)<-[:IS_LOCATED_IN]-(u:University)"
     "<-[s:STUDY_AT]-(p:Person) RETURN s.classYear AS year, count(*) AS n ORDER BY year",
     lambda rows: [(r["year"], r["n"]) for r in rows], Model.alumni),
    ("MATCH (:Country {name: $n})-[:LISTS]->(c:City) RETURN c.name AS c ORDER BY c",
     lambda rows: [r["c"] for r in rows], Model.listed),
    ("MATCH (:Country {name: $n})-[:IS_PART_OF]-(c:City) RETURN c.name AS c ORDER BY c",
     lambda rows: [r["c"] for r in rows], Model.either_way),
]


def add_city(g, model, country, city, year):
    """A city in `country` with a university and two alumni, written through `g` (a graph or a
    transaction)."""
    uni, people = f"{city}-u", [f"{city}-p{k}" for k in range(2)]
    g.cypher("MATCH (k:Country {name: $k}) CREATE (c:City {name: $c})-[:IS_PART_OF]->(k), "
             "(k)-[:LISTS]->(c), (u:University {name: $u})-[:IS_LOCATED_IN]->(c) "
             "WITH u UNWIND $people AS p CREATE (:Person {name: p})-[:STUDY_AT {classYear: $y}]->(u)",
             params={"k": country, "c": city, "u": uni, "people": people, "y": year})
    model.node("City", city)
    model.node("University", uni)
    model.rel("IS_PART_OF", city, country)
    model.rel("LISTS", country, city)
    model.rel("IS_LOCATED_IN", uni, city)
    for p in people:
        model.node("Person", p)
        model.rel("STUDY_AT", p, uni, classYear=year)


def build(g):
    model = Model()
    for k in range(COUNTRIES):
        country = f"C{k}"
        g.cypher("CREATE (:Country {name: $k})", params={"k": country})
        model.node("Country", country)
        for c in range(CITIES):
            add_city(g, model, country, f"{country}-city{c}", 2000 + (k + c) % 3)
            # The many relationships of other types come between the few, each way.
            post = f"{country}-post{c}"
            g.cypher("MATCH (k:Country {name: $k}) CREATE (p:Post {name: $p}) "
                     "WITH k, p UNWIND range(1, $n) AS i CREATE (p)-[:IS_LOCATED_IN]->(k), "
                     "(k)-[:MENTIONS]->(p)", params={"k": country, "p": post, "n": NOISE // CITIES})
            model.node("Post", post)
            for _ in range(NOISE // CITIES):
                model.rel("IS_LOCATED_IN", post, country)
                model.rel("MENTIONS", country, post)
    return model


def make(kind, tmp_path):
    if kind == "disk":
        return tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "graph"))
    return tovlex.KnowledgeGraph(storage=kind)


def check(g, model, step, rounds=3):
    # Several rounds: the first walks read the lists, the later ones the table they paid for.
    for _ in range(rounds):
        for query, shape, want in QUERIES:
            for k in range(COUNTRIES):
                country = f"C{k}"
                got = shape(g.cypher(query, params={"n": country}).to_list())
                assert got == want(model, country), (step, query, country)


@pytest.mark.parametrize("kind", ["memory", "mapped", "disk"])
def test_chains_past_other_types_follow_every_write(kind, tmp_path):
    g = make(kind, tmp_path)
    model = build(g)
    check(g, model, "loaded")
    # A relationship of the walked type written once the table exists.
    add_city(g, model, "C1", "C1-late", 2007)
    check(g, model, "added")
    # One deleted.
    g.cypher("MATCH (:City {name: 'C0-city1'})-[r:IS_PART_OF]->(:Country) DELETE r")
    model.rels = [r for r in model.rels
                  if not (r[0] == "IS_PART_OF" and r[1] == "C0-city1")]
    check(g, model, "deleted")
    # Inside a transaction: its own reads see its writes, the graph's see them once committed.
    with g.begin() as tx:
        add_city(tx, model, "C2", "C2-tx", 2011)
        tx.cypher("MATCH (k:Country {name: 'C2'})-[r:LISTS]->(:City {name: 'C2-city0'}) DELETE r")
        model.rels = [r for r in model.rels
                      if not (r[0] == "LISTS" and r[2] == "C2-city0")]
        check(tx, model, "in transaction", rounds=2)
    check(g, model, "committed")
