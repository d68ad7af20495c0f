"""add_properties: values of each selected node's ancestors copied or renamed onto it, and
aggregates of the selected nodes written onto their ancestors."""

import math
import struct

import pytest

import tovlex


def fields():
    # North has wells of depth 2 and 4, South of depth 7 and '12.5' (numeric text), East one
    # well whose depth is not a number, West one well of depth 'nan'.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Field {id: 1, title: 'North', code: 'N', area: 5.0}), "
             "(:Field {id: 2, title: 'South', code: 'S'}), (:Field {id: 3, title: 'East'}), "
             "(:Field {id: 4, title: 'West'})")
    wells = [(10, "w1", "2", 1), (11, "w2", "4", 1), (12, "w3", "7", 2), (13, "w4", "'12.5'", 2),
             (14, "w5", "'12 m'", 3), (15, "w6", "'nan'", 4)]
    for wid, title, depth, field in wells:
        g.cypher(f"MATCH (f:Field {{id: {field}}}) "
                 f"CREATE (f)-[:HAS]->(:Well {{id: {wid}, title: '{title}', depth: {depth}}})")
    return g


def on(handle, label, prop):
    return {r["t"]: r["v"] for r in handle.cypher(
        f"MATCH (n:{label}) RETURN n.title AS t, n.{prop} AS v")}


def wells_of(g):
    return g.select("Field").traverse("HAS")


@pytest.mark.parametrize("spec, prop, expected", [
    ({"Field": []}, "code", {"w1": "N", "w2": "N", "w3": "S", "w4": "S", "w5": None, "w6": None}),
    ({"Field": ["code"]}, "code", {"w1": "N", "w2": "N", "w3": "S", "w4": "S", "w5": None,
                                   "w6": None}),
    ({"Field": ("area", "code")}, "area", {"w1": 5.0, "w2": 5.0, "w3": None, "w4": None,
                                            "w5": None, "w6": None}),
    ({"Field": ["missing"]}, "missing", {t: None for t in ["w1", "w2", "w3", "w4", "w5", "w6"]}),
    # a rename, its source text trimmed
    ({"Field": {"field_code": "code"}}, "field_code",
     {"w1": "N", "w2": "N", "w3": "S", "w4": "S", "w5": None, "w6": None}),
    ({"Field": {"field_code": "  code "}}, "field_code",
     {"w1": "N", "w2": "N", "w3": "S", "w4": "S", "w5": None, "w6": None}),
    # the leaves' own type reads from the leaf itself
    ({"Well": {"d": "depth"}}, "d", {"w1": 2, "w2": 4, "w3": 7, "w4": "12.5", "w5": "12 m",
                                      "w6": "nan"}),
    # count with an argument is not an aggregate: it names a property
    ({"Field": {"x": "count(code)"}}, "x", {t: None for t in ["w1", "w2", "w3", "w4", "w5", "w6"]}),
])
def test_copies_and_renames_onto_the_leaves(spec, prop, expected):
    g = fields()
    out = wells_of(g).add_properties(spec)
    assert on(out, "Well", prop) == expected


def test_copy_all_skips_the_built_ins_and_overwrites():
    g = fields()
    g.cypher("MATCH (w:Well {title: 'w1'}) SET w.code = 'old'")
    out = wells_of(g).add_properties({"Field": ["id", "code"]})
    assert on(out, "Well", "code")["w1"] == "N"
    assert sorted(on(out, "Well", "id").values()) == [10, 11, 12, 13, 14, 15]


@pytest.mark.parametrize("expression, expected", [
    ("count(*)", {"North": 2, "South": 2, "East": 1, "West": 1}),
    ("mean(depth)", {"North": 3.0, "South": 9.75, "East": None, "West": "nan"}),
    ("avg(depth)", {"North": 3.0, "South": 9.75, "East": None, "West": "nan"}),
    ("sum(depth)", {"North": 6.0, "South": 19.5, "East": None, "West": "nan"}),
    ("std(depth)", {"North": math.sqrt(2), "South": math.sqrt(15.125), "East": None,
                    "West": 0.0}),
    # min and max pass NaN over; nothing left writes Null
    ("min(depth)", {"North": 2.0, "South": 7.0, "East": None, "West": None}),
    ("max(depth)", {"North": 4.0, "South": 12.5, "East": None, "West": None}),
    ("collect(depth)", {"North": "2, 4", "South": "7, 12.5", "East": "", "West": "NaN"}),
    ("sum()", {"North": None, "South": None, "East": None, "West": None}),
    ("sum(depth", {"North": None, "South": None, "East": None, "West": None}),
    (" max(depth) ", {"North": 4.0, "South": 12.5, "East": None, "West": None}),
])
def test_aggregates_onto_the_ancestors(expression, expected):
    g = fields()
    out = wells_of(g).add_properties({"Field": {"v": expression}})
    got = on(out, "Field", "v")
    for title, want in expected.items():
        if want == "nan":
            assert math.isnan(got[title]), title
        elif isinstance(want, float):
            assert type(got[title]) is float and got[title] == pytest.approx(want), title
        else:
            assert got[title] == want and type(got[title]) is type(want), title


def loaded_fields(depths):
    # Wells loaded from a frame, so their depths sit in a column of one type; field 1 holds
    # wells 0 and 1, field 2 wells 2 and 3.
    import pandas as pd
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "Field", "id")
    g.add_nodes(pd.DataFrame({"id": [10, 11, 12, 13], "depth": depths}), "Well", "id")
    g.add_relationships(pd.DataFrame({"f": [1, 1, 2, 2], "w": [10, 11, 12, 13]}), "HAS",
                        "Field", "f", "Well", "w")
    return g


# Depths read from integer and float columns, with empty cells and cells emptied or retyped
# after the load.
@pytest.mark.parametrize("depths, after, expected", [
    ([2, 4, 7, 9], None, {1: 3.0, 2: 8.0}),
    ([2.5, 3.5, 7.0, 9.0], None, {1: 3.0, 2: 8.0}),
    ([2.5, None, None, None], None, {1: 2.5, 2: None}),
    ([2.5, 3.5, 7.0, 9.0], "MATCH (w:Well {id: 11}) SET w.depth = null", {1: 2.5, 2: 8.0}),
    ([2, 4, 7, 9], "MATCH (w:Well {id: 13}) SET w.depth = '1.5'", {1: 3.0, 2: 4.25}),
    ([2, 4, 7, 9], "MATCH (w:Well {id: 12}) DETACH DELETE w", {1: 3.0, 2: 9.0}),
])
def test_aggregates_read_typed_columns(depths, after, expected):
    g = loaded_fields(depths)
    if after:
        g.cypher(after)
    out = wells_of(g).add_properties({"Field": {"v": "mean(depth)"}})
    got = {r["i"]: r["v"] for r in out.cypher("MATCH (f:Field) RETURN f.id AS i, f.v AS v")}
    assert got == expected


def test_count_and_mean_write_an_int_and_a_float():
    g = fields()
    out = wells_of(g).add_properties({"Field": {"n": "count(*)", "avg_depth": "mean(depth)"},
                                      "Well": {"field_depth": "depth"}})
    row = [dict(r) for r in out.cypher(
        "MATCH (f:Field {title: 'North'}) RETURN f.n AS n, f.avg_depth AS a")][0]
    assert row == {"n": 2, "a": 3.0}
    assert type(row["n"]) is int and type(row["a"]) is float
    # per-leaf entries go with the aggregates in the same call
    assert on(out, "Well", "field_depth")["w1"] == 2
    # values written: two on each of four fields, one on each of six wells
    assert out.explain().endswith("ADD_PROPERTIES (14 nodes)")


def test_the_receiving_handle_sees_the_values_when_it_holds_the_graph_alone():
    h = wells_of(fields())
    h.add_properties({"Field": {"n": "count(*)"}})
    assert on(h, "Field", "n")["North"] == 2


def test_leaf_type_as_source_counts_each_leaf_as_its_own_group():
    g = fields()
    out = wells_of(g).add_properties({"Well": {"one": "count(*)"}})
    assert set(on(out, "Well", "one").values()) == {1}


@pytest.mark.parametrize("spec, error, message", [
    ({"Field": "code"}, "ArgumentError",
     "Invalid argument: Value for type 'Field' must be a list (copy) or dict (rename/aggregate). "
     "Got: str"),
    ({"Field": 5}, "ArgumentError",
     "Invalid argument: Value for type 'Field' must be a list (copy) or dict (rename/aggregate). "
     "Got: int"),
    ({"Field": [1, 2]}, "ArgumentError",
     "Invalid argument: Value for type 'Field' must be a list (copy) or dict (rename/aggregate). "
     "Got: list"),
    ({"Missing": []}, "ArgumentError",
     "Invalid argument: Source type 'Missing' not found in traversal chain. "
     "Available: [\"Field\", \"Well\"]"),
    # the first entry is valid, the second refused: nothing is written
    ({"Field": ["code"], "Nope": {"n": "count(*)"}}, "ArgumentError",
     "Source type 'Nope' not found in traversal chain"),
    ({"Field": ["code"], "Well": 3.5}, "ArgumentError", "Got: float"),
    ({"Field": {"a": 1}}, "TypeError", None),
    ({1: ["code"]}, "TypeError", None),
])
def test_refusals_write_nothing(spec, error, message):
    g = fields()
    h = wells_of(g)
    with pytest.raises(Exception) as caught:
        h.add_properties(spec)
    assert type(caught.value).__name__ == error
    if message is not None:
        assert message in str(caught.value)
    assert set(on(h, "Well", "code").values()) == {None}
    assert set(on(h, "Field", "n").values()) == {None}


@pytest.mark.parametrize("kwargs", [{"properties": ["Field"]}, {"properties": {},
                                                                 "keep_selection": "no"}])
def test_argument_types(kwargs):
    with pytest.raises(TypeError):
        wells_of(fields()).add_properties(**kwargs)


def test_fresh_selection_fails_with_an_empty_chain():
    with pytest.raises(Exception, match=r"Source type 'A' not found in traversal chain\. "
                                        r"Available: \[\]"):
        tovlex.KnowledgeGraph().add_properties({"A": []})
    assert tovlex.KnowledgeGraph().add_properties({}).explain().endswith("ADD_PROPERTIES (0 nodes)")


def test_keep_selection_and_the_plan_step():
    g = fields()
    h = wells_of(g)
    kept = h.add_properties({"Field": ["code"]})
    assert kept.explain() == ("SELECT Field (4 nodes) -> TRAVERSE HAS (6 nodes) -> "
                              "ADD_PROPERTIES (4 nodes)")
    assert h.explain() == "SELECT Field (4 nodes) -> TRAVERSE HAS (6 nodes)"
    fresh = h.add_properties({"Field": ["code"]}, keep_selection=False)
    assert fresh.explain() == "ADD_PROPERTIES (4 nodes)"


def test_the_original_graph_keeps_its_values_when_shared():
    g = fields()
    out = wells_of(g).add_properties({"Field": {"n": "count(*)"}})
    assert set(on(g, "Field", "n").values()) == {None}
    assert on(out, "Field", "n")["North"] == 2


# ---- spatial keywords -------------------------------------------------------------------------

SQUARE = "POLYGON((10 60, 10.01 60, 10.01 60.01, 10 60.01, 10 60))"


def sites(field_spatial, well_spatial):
    # One field (a small square, or a point / a line) with one well 0.001 degrees north of the
    # square's south-west corner.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Field {id: 1, title: 'f', wkt: $wkt, lat: 60.0, lon: 10.0})"
             "-[:HAS]->(:Well {id: 5, title: 'w', lat: '60.001', lon: 10.0, "
             "wkt: 'POINT(10 60.001)'})", params={"wkt": field_spatial.pop("wkt", SQUARE)})
    g.set_spatial("Field", **field_spatial)
    if well_spatial is not None:
        g.set_spatial("Well", **well_spatial)
    return g.select("Field").traverse("HAS")


def geodesic(lat1, lon1, lat2, lon2):
    out = tovlex.KnowledgeGraph().cypher(
        "RETURN distance(point($a, $b), point($c, $d)) AS m",
        params={"a": lat1, "b": lon1, "c": lat2, "d": lon2})
    return [dict(r) for r in out][0]["m"]


@pytest.mark.parametrize("field, well, keyword, expected", [
    ({"geometry": "wkt"}, {"location": ("lat", "lon")}, "centroid_lat", 60.005),
    ({"geometry": "wkt"}, {"location": ("lat", "lon")}, "centroid_lon", 10.005),
    ({"geometry": "wkt"}, None, " area ", "positive"),
    ({"geometry": "wkt"}, None, "perimeter", "positive"),
    ({"geometry": "wkt", "wkt": "LINESTRING(10 60, 10 60.01)"}, None, "perimeter", "positive"),
    # area of a point or a line is not a value: nothing is written
    ({"geometry": "wkt", "wkt": "POINT(10 60)"}, None, "area", None),
    ({"geometry": "wkt", "wkt": "LINESTRING(10 60, 10 60.01)"}, None, "area", None),
    # the ancestor's point is its declared location; the leaf's point the centroid of its
    # geometry when that is all it declares
    ({"location": ("lat", "lon")}, {"geometry": "wkt"}, "distance",
     ("geo", 60.001, 10.0, 60.0, 10.0)),
    ({"geometry": "wkt"}, {"location": ("lat", "lon")}, "distance",
     ("geo", 60.001, 10.0, 60.005, 10.005)),
    # no spatial declaration for the leaf: no distance
    ({"geometry": "wkt"}, None, "distance", None),
    # a capitalised keyword is a property name
    ({"geometry": "wkt"}, None, "Area", None),
])
def test_spatial_keywords(field, well, keyword, expected):
    out = sites(dict(field), well).add_properties({"Field": {"v": keyword}})
    got = on(out, "Well", "v")["w"]
    if expected is None:
        assert got is None
    elif expected == "positive":
        assert type(got) is float and got > 0
    elif isinstance(expected, tuple):
        assert got == pytest.approx(geodesic(*expected[1:]))
    else:
        assert got == pytest.approx(expected)


def test_distance_from_a_leaf_to_itself_is_zero():
    out = sites({"geometry": "wkt"}, {"location": ("lat", "lon")}).add_properties(
        {"Well": {"v": "distance"}})
    assert on(out, "Well", "v") == {"w": 0.0}


def test_a_leaf_reached_along_two_paths_counts_for_each():
    # r -> m1 -> leaf, r -> m2 -> leaf: the leaf is listed twice below r.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (r:Root {id: 1, title: 'r'}), (m1:Mid {id: 2, title: 'm1'}), "
             "(m2:Mid {id: 3, title: 'm2'}), (l:Leaf {id: 4, title: 'l', v: 5}), "
             "(l2:Leaf {id: 5, title: 'l2', v: 1}), "
             "(r)-[:E]->(m1), (r)-[:E]->(m2), (m1)-[:E]->(l), (m2)-[:E]->(l), (m2)-[:E]->(l2)")
    h = g.select("Root").traverse("E", direction="outgoing").traverse("E", direction="outgoing")
    out = h.add_properties({"Root": {"n": "count(*)", "s": "sum(v)"},
                            "Mid": {"n": "count(*)"}})
    assert on(out, "Root", "n") == {"r": 3}
    assert on(out, "Root", "s") == {"r": 11.0}
    assert on(out, "Mid", "n") == {"m1": 1, "m2": 2}


def two_paths():
    # r -> m1 -> l, r -> m2 -> l, m2 -> l2: l is listed under both mids, so twice below r.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (r:Root {id: 1, title: 'r'}), (m1:Mid {id: 2, title: 'm1'}), "
             "(m2:Mid {id: 3, title: 'm2'}), (l:Leaf {id: 4, title: 'l', v: 5}), "
             "(l2:Leaf {id: 5, title: 'l2', v: 1}), "
             "(r)-[:E]->(m1), (r)-[:E]->(m2), (m1)-[:E]->(l), (m2)-[:E]->(l), (m2)-[:E]->(l2)")
    return g.select("Root").traverse("E", direction="outgoing").traverse("E",
                                                                          direction="outgoing")


# Several aggregates of one property in one call, onto ancestors of different levels and onto
# the leaves themselves: each listing of a leaf counts for its ancestor.
@pytest.mark.parametrize("label, prop, expected", [
    ("Root", "n", {"r": 3}),
    ("Root", "s", {"r": 11.0}),
    ("Root", "hi", {"r": 5.0}),
    ("Root", "sd", {"r": math.sqrt(48 / 9)}),
    ("Mid", "lo", {"m1": 5.0, "m2": 1.0}),
    ("Mid", "avg", {"m1": 5.0, "m2": 3.0}),
    ("Mid", "sd", {"m1": 0.0, "m2": math.sqrt(8)}),
    ("Leaf", "n", {"l": 2, "l2": 1}),
    ("Leaf", "s", {"l": 10.0, "l2": 1.0}),
])
def test_aggregates_of_one_property_onto_several_levels(label, prop, expected):
    out = two_paths().add_properties({
        "Root": {"n": "count(*)", "s": "sum(v)", "hi": "max(v)", "sd": "std(v)"},
        "Mid": {"lo": "min(v)", "avg": "mean(v)", "sd": "std(v)"},
        "Leaf": {"n": "count(*)", "s": "sum(v)"}})
    got = on(out, label, prop)
    assert got == pytest.approx(expected)
    assert all(type(got[k]) is type(v) for k, v in expected.items())


def test_aggregates_over_leaves_of_two_types():
    # Field 1 holds wells 10 and 11 (an integer column) and a bore whose depth is inline text;
    # the leaves alternate between the two types.
    g = loaded_fields([2, 4, 7, 9])
    g.cypher("MATCH (f:Field {id: 1}) CREATE (f)-[:HAS]->(:Bore {id: 20, depth: '6'})")
    g.cypher("MATCH (f:Field {id: 2}) CREATE (f)-[:HAS]->(:Bore {id: 21, depth: 'deep'})")
    out = wells_of(g).add_properties({"Field": {"m": "mean(depth)", "n": "count(*)"}})
    got = {r["i"]: (r["m"], r["n"]) for r in out.cypher(
        "MATCH (f:Field) RETURN f.id AS i, f.m AS m, f.n AS n")}
    assert got == {1: (4.0, 3), 2: (8.0, 3)}


ORDER_SENSITIVE_WELLS = [
    # (field, value) per well: the wells of one field
    [(1, 1e16), (1, 1.0), (1, -1e16), (1, 1.0)],
    # the wells of three fields, made in turn; enough of them that a traversal lists each
    # field's wells from the newest down
    [(1 + i % 3, [1e16, 1.0, -1e16, 3.0, 0.5][i % 5]) for i in range(30)],
]


def wells_by_statements(wells):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Field {id: 1}), (:Field {id: 2}), (:Field {id: 3})")
    for i, (field, v) in enumerate(wells):
        g.cypher(f"MATCH (f:Field {{id: {field}}}) "
                 f"CREATE (f)-[:HAS]->(:Well {{id: {10 + i}, v: {v}}})")
    return g


def wells_by_frames(wells):
    import pandas as pd
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "Field", "id")
    g.add_nodes(pd.DataFrame({"id": [10 + i for i in range(len(wells))],
                              "v": [v for _, v in wells]}), "Well", "id")
    g.add_relationships(pd.DataFrame({"f": [f for f, _ in wells],
                                      "w": [10 + i for i in range(len(wells))]}),
                        "HAS", "Field", "f", "Well", "w")
    return g


@pytest.mark.parametrize("make", [wells_by_statements, wells_by_frames])
@pytest.mark.parametrize("wells", ORDER_SENSITIVE_WELLS)
def test_sums_do_not_depend_on_the_order_the_leaves_are_listed(make, wells):
    # With these values a running sum would depend on the order of its terms (the order in which
    # the selection lists each field's wells): the sum is exact, as Cypher's sum() is.
    h = wells_of(make(wells))
    listed = {}
    for well in h.ids():
        field, v = wells[well - 10]
        listed.setdefault(field, []).append(v)
    expected = {field: math.fsum(values) for field, values in listed.items()}
    out = h.add_properties({"Field": {"s": "sum(v)"}})
    got = {r["i"]: r["s"] for r in out.cypher("MATCH (f:Field) RETURN f.id AS i, f.s AS s")}
    assert got == {field: expected.get(field) for field in (1, 2, 3)}


def test_collect_writes_plain_shortest_decimals():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (p:P {id: 1, title: 'p'})")
    for i, v in enumerate([1e20, 0.1 + 0.2, -0.0, 3.0, 1.5e-7, -42], start=2):
        g.cypher("MATCH (p:P) CREATE (p)-[:E]->(:C {id: $i, title: toString($i), v: $v})",
                 params={"i": i, "v": v})
    out = g.select("P").traverse("E").add_properties({"P": {"c": "collect(v)"}})
    assert on(out, "P", "c") == {
        "p": "100000000000000000000, 0.30000000000000004, -0, 3, 0.00000015, -42"}


def test_a_refused_value_leaves_every_property_unwritten():
    # "a_first" is fine, "tag" gives two wells the same unique value: nothing is written, and
    # the unique constraint still holds afterwards.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE CONSTRAINT FOR (n:Well) REQUIRE n.tag IS UNIQUE")
    g.cypher("CREATE (f:Field {id: 1, title: 'f', code: 'X'})-[:HAS]->(:Well {id: 2, title: 'w1'}), "
             "(f)-[:HAS]->(:Well {id: 3, title: 'w2'}), (:Well {id: 4, title: 'w3', tag: 'Y'})")
    h = g.select("Field").traverse("HAS")
    del g
    with pytest.raises(tovlex.ArgumentError, match="UNIQUE constraint on Well.tag"):
        h.add_properties({"Field": {"a_first": "code", "tag": "code"}})
    assert on(h, "Well", "a_first") == {"w1": None, "w2": None, "w3": None}
    assert on(h, "Well", "tag") == {"w1": None, "w2": None, "w3": "Y"}
    with pytest.raises(Exception, match="UNIQUE"):
        h.cypher("MATCH (w:Well {title: 'w1'}) SET w.tag = 'Y'")
    out = h.add_properties({"Well": {"tag": "title"}})
    assert on(out, "Well", "tag") == {"w1": "w1", "w2": "w2", "w3": "Y"}


# A NaN whose bits a reader might take for "no value here"; every NaN is a value.
ODD_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF4A5E1D0C0FFEE))[0]


def spread_wells(depths, fillers, filler_depth, storage=None):
    # Field 1 holds the even wells, field 2 the odd ones; `fillers` unselected nodes (Wells of
    # no field, with a depth when filler_depth is given) are made before each well, so the
    # selected wells lie that far apart among the graph's nodes. A NaN depth is set after the
    # load (a frame's NaN is a missing cell).
    import pandas as pd
    g = tovlex.KnowledgeGraph(storage=storage) if storage else tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "Field", "id")
    next_id = 100
    for i, d in enumerate(depths):
        if fillers:
            ids = list(range(next_id, next_id + fillers))
            frame = pd.DataFrame({"id": ids})
            if filler_depth is not None:
                frame["depth"] = [filler_depth] * fillers
            g.add_nodes(frame, "Well", "id")
            next_id += fillers
        g.add_nodes(pd.DataFrame({"id": [10 + i], "depth": [0.0 if math.isnan(d) else d]}),
                    "Well", "id")
        if math.isnan(d):
            g.cypher("MATCH (w:Well {id: $i}) SET w.depth = $d", params={"i": 10 + i, "d": d})
    g.add_relationships(pd.DataFrame({"f": [1 + i % 2 for i in range(len(depths))],
                                      "w": [10 + i for i in range(len(depths))]}),
                        "HAS", "Field", "f", "Well", "w")
    return g


ORDER_SENSITIVE = [1e16, 2.0, 1.0, 4.0, -1e16, 6.0, 1.0, 0.5]


# Each field's values arrive (collected in the order the selection lists its wells, summed
# exactly) wherever the wells lie
# among the graph's nodes (in memory or with mapped columns), and a NaN of any bit pattern is a
# value like any other.
@pytest.mark.parametrize("storage", [None, "mapped"])
@pytest.mark.parametrize("depths, fillers, filler_depth", [
    # neighbours in the node space, and with unselected wells (depth or none) between them
    (ORDER_SENSITIVE, 0, None),
    (ORDER_SENSITIVE, 3, 99.0),
    # so far apart that the wells are read one by one
    (ORDER_SENSITIVE, 2000, None),
    ([ODD_NAN, 2.0, 3.0, 4.0], 0, None),
    ([ODD_NAN, 2.0, 3.0, 4.0], 2000, 1.0),
])
def test_leaves_anywhere_in_the_node_space(depths, fillers, filler_depth, storage):
    h = wells_of(spread_wells(depths, fillers, filler_depth, storage))
    out = h.add_properties({"Field": {"c": "collect(depth)", "s": "sum(depth)",
                                      "n": "count(*)"}})
    got = {r["i"]: (r["c"], r["s"], r["n"]) for r in out.cypher(
        "MATCH (f:Field) RETURN f.id AS i, f.c AS c, f.s AS s, f.n AS n")}
    listed = {}
    for well in h.ids():
        listed.setdefault(1 + (well - 10) % 2, []).append(depths[well - 10])
    for field, values in listed.items():
        collected, total, n = got[field]
        assert [float(x) for x in collected.split(", ")] == pytest.approx(values, nan_ok=True)
        expected = math.fsum(values)
        assert total == expected or (math.isnan(total) and math.isnan(expected))
        assert n == len(values)


def mids_apart(fillers):
    # r -> m0, m1, m2 -> two leaves each; `fillers` unrelated nodes are made before each mid,
    # so the mids (the parents of the leaf groups) lie that far apart.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Root {id: 1})")
    values = [1e16, 1.0, -1e16, 3.0, 0.5, 1e16]
    for m in range(3):
        if fillers:
            g.cypher("UNWIND range(1, $n) AS i CREATE (:Filler {n: i})", params={"n": fillers})
        g.cypher("MATCH (r:Root) CREATE (r)-[:E]->(:Mid {id: $m})", params={"m": 10 + m})
    for k, v in enumerate(values):
        g.cypher("MATCH (m:Mid {id: $m}) CREATE (m)-[:E]->(:Leaf {id: $i, v: $v})",
                 params={"m": 10 + k // 2, "i": 100 + k, "v": v})
    h = g.select("Root").traverse("E", direction="outgoing").traverse("E", direction="outgoing")
    return h, {100 + k: v for k, v in enumerate(values)}


@pytest.mark.parametrize("fillers", [0, 400])
def test_an_ancestor_sums_its_groups_exactly(fillers):
    # The root's sum takes its three leaf groups exactly, however far apart their parents lie;
    # its collect lists them in the order the selection lists them.
    h, value_of = mids_apart(fillers)
    expected = math.fsum(value_of[leaf] for leaf in h.ids())
    out = h.add_properties({"Root": {"s": "sum(v)", "c": "collect(v)"}})
    row = [dict(r) for r in out.cypher("MATCH (r:Root) RETURN r.s AS s, r.c AS c")][0]
    assert row["s"] == expected
    assert [float(x) for x in row["c"].split(", ")] == [value_of[leaf] for leaf in h.ids()]
