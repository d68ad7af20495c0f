"""A spatial condition counted per binding drops the rows the WHERE clause drops.

The WHERE clause judges contains(d, s) by a row test of its own, which drops a row whose zone
has no geometry or whose point has no location, negated or not. A part counted or tested by a
subquery (the count-only rewrite, or one written by hand) must count the same rows: each count
here is compared with the rows the plain plan returns one by one, on memory, mapped and disk
graphs."""
from collections import Counter

import pytest

from exact_rows import graphs_on_every_storage


def build(g):
    # Points: inside zone 1, inside zone 2, NaN latitude, no location at all, latitude 91.
    g.cypher("CREATE (:S {id: 1, lat: 0.5, lon: 0.5}), (:S {id: 2, lat: 5.0, lon: 5.0}), "
             "(:S {id: 3, lat: toFloat('nan'), lon: 1.0}), (:S {id: 4}), (:S {id: 5, lat: 91.0, lon: 1.0})")
    # Zones: two squares and one without a geometry.
    g.cypher("CREATE (:D {id: 1, wkt: 'POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'}), "
             "(:D {id: 2, wkt: 'POLYGON((4 4, 6 4, 6 6, 4 6, 4 4))'}), (:D {id: 3})")
    g.set_spatial("S", location=("lat", "lon"))
    g.set_spatial("D", geometry="wkt")
    return g


g = graphs_on_every_storage(build)

ROADS = [{}, {"disable_optimizer": True}, {"streaming": False}, {"parallel": True}]


def pairs(g, condition):
    rows = g.cypher(f"MATCH (d:D), (s:S) WHERE {condition} RETURN d.id AS d, s.id AS s",
                    disable_optimizer=True).to_list()
    return [(r["d"], r["s"]) for r in rows]


@pytest.mark.parametrize("condition", ["NOT contains(d, s)", "contains(d, s)"])
@pytest.mark.parametrize("road", ROADS)
def test_a_counted_containment_counts_the_rows_the_where_keeps(g, condition, road):
    kept = pairs(g, condition)
    # the plain plan drops zone 3 and point 4 in both forms
    assert all(d != 3 and s != 4 for d, s in kept)
    per_zone = Counter(d for d, _ in kept)
    per_point = Counter(s for _, s in kept)

    def one(query):
        return g.cypher(query, **road).to_list()

    base = f"MATCH (d:D), (s:S) WHERE {condition} "
    assert one(base + "RETURN count(*) AS c") == [{"c": len(kept)}]
    assert one(base + "WITH d, s RETURN count(*) AS c") == [{"c": len(kept)}]
    assert sorted((r["d"], r["c"]) for r in one(base + "RETURN d.id AS d, count(*) AS c")) == \
        sorted(per_zone.items())
    assert sorted((r["s"], r["c"]) for r in one(base + "RETURN s.id AS s, count(*) AS c")) == \
        sorted(per_point.items())
    assert sorted(r["d"] for r in one(base + "RETURN DISTINCT d.id AS d")) == sorted(per_zone)
    assert one(base + "RETURN count(DISTINCT s) AS c") == [{"c": len(per_point)}]
    # the same condition in subqueries written by hand
    counted = one(f"MATCH (d:D) RETURN d.id AS d, COUNT {{ MATCH (s:S) WHERE {condition} }} AS c")
    assert sorted((r["d"], r["c"]) for r in counted if r["c"]) == sorted(per_zone.items())
    tested = one(f"MATCH (d:D) WHERE EXISTS {{ MATCH (s:S) WHERE {condition} }} RETURN d.id AS d")
    assert sorted(r["d"] for r in tested) == sorted(per_zone)
