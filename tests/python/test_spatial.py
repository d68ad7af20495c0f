"""Spatial declarations (set_spatial, spatial), the chained spatial filters and the spatial
summaries (bounds, centroid, wkt_centroid)."""
import math
import sys

import pytest

import tovlex

native = tovlex.tovlex

SQUARE = "POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))"
HOLED = "POLYGON((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 2 1, 2 2, 1 2, 1 1))"


def graph(rows, label="N"):
    """One node per dict of properties, ids 1, 2, ... in order."""
    g = tovlex.KnowledgeGraph()
    for i, props in enumerate(rows, start=1):
        g.cypher(f"CREATE (n:{label} {{id: $id}}) SET n += $props", params={"id": i, "props": props})
    return g


def ids(handle):
    return sorted(handle.ids())


# ---- set_spatial, spatial -----------------------------------------------------------------------


def test_set_spatial_replaces_the_whole_declaration_and_spatial_reads_it_back():
    g = tovlex.KnowledgeGraph()
    assert g.spatial() is None
    g.set_spatial("Empty")  # a type without nodes, nothing declared
    assert g.spatial("Empty") == {}
    g.set_spatial("Field", location=("lat", "lon"), geometry="wkt",
                  points={"gate": ("glat", "glon")}, shapes={"outline": "border"})
    assert g.spatial("Field") == {"location": ("lat", "lon"), "geometry": "wkt",
                                  "points": {"gate": ("glat", "glon")},
                                  "shapes": {"outline": "border"}}
    g.set_spatial("Field", location=("lat", "lon"))
    assert g.spatial("Field") == {"location": ("lat", "lon")}
    assert g.spatial() == {"Empty": {}, "Field": {"location": ("lat", "lon")}}
    assert g.spatial("Missing") is None


@pytest.mark.parametrize("kwargs, error, names_param", [
    ({"location": ["lat", "lon"]}, TypeError, "location"),
    ({"location": ("lat", "lon", "x")}, ValueError, "location"),
    ({"location": ("lat", 3)}, TypeError, "location"),
    ({"geometry": 5}, TypeError, "geometry"),
    ({"points": [("a", "b")]}, TypeError, "points"),
    ({"shapes": "border"}, TypeError, "shapes"),
])
def test_a_refused_declaration_names_its_argument_and_changes_nothing(kwargs, error, names_param):
    g = tovlex.KnowledgeGraph()
    g.set_spatial("Field", geometry="wkt")
    with pytest.raises(error) as e:
        g.set_spatial("Field", **kwargs)
    assert names_param in " ".join([str(e.value)] + list(getattr(e.value, "__notes__", [])))
    assert g.spatial() == {"Field": {"geometry": "wkt"}}


@pytest.mark.parametrize("kwargs, error, text", [
    ({"points": {"gate": "glat"}}, TypeError, "'str' object is not an instance of 'tuple'"),
    ({"points": {"gate": ("glat",)}}, ValueError, "expected a tuple of length 2, got one of length 1"),
    ({"points": {"gate": ("glat", 3)}}, TypeError, "'int' object is not an instance of 'str'"),
    ({"points": {5: ("a", "b")}}, TypeError, "'int' object is not an instance of 'str'"),
    ({"shapes": {"area": 5}}, TypeError, "'int' object is not an instance of 'str'"),
    ({"shapes": {5: "border"}}, TypeError, "'int' object is not an instance of 'str'"),
])
def test_a_refused_entry_raises_its_own_error_unwrapped(kwargs, error, text):
    g = tovlex.KnowledgeGraph()
    g.set_spatial("Field", geometry="wkt")
    with pytest.raises(error) as e:
        g.set_spatial("Field", **kwargs)
    assert str(e.value) == text
    assert getattr(e.value, "__notes__", []) == []
    assert g.spatial() == {"Field": {"geometry": "wkt"}}


def test_spatial_declaration_survives_save_and_load(tmp_path):
    g = graph([{"lat": 1.0, "lon": 2.0}], label="Site")
    g.set_spatial("Site", location=("lat", "lon"), shapes={"area": "outline"})
    path = str(tmp_path / "g.tvx")
    g.save(path)
    loaded = tovlex.load(path)
    assert loaded.spatial() == {"Site": {"location": ("lat", "lon"), "shapes": {"area": "outline"}}}
    assert loaded.select("Site").within_bounds(0, 2, 1, 3).ids() == [1]


def test_a_handle_derived_from_a_durable_graph_refuses_set_spatial_and_still_reads():
    g = graph([{"latitude": 1.0, "longitude": 1.0}])
    g.set_spatial("N", geometry="wkt")
    native._mark_durable_derived(g)
    derived = g.select("N")
    with pytest.raises(ValueError):
        derived.set_spatial("N", geometry="other")
    assert derived.spatial() == {"N": {"geometry": "wkt"}}
    assert derived.within_bounds(0, 2, 0, 2).ids() == [1]
    assert derived.bounds() == {"min_lat": 1.0, "max_lat": 1.0, "min_lon": 1.0, "max_lon": 1.0}


# ---- filters ----------------------------------------------------------------------------------


@pytest.mark.parametrize("props, box, kept", [
    ({"latitude": 10.0, "longitude": 20.0}, (10, 11, 19, 20), True),  # on the corner
    ({"latitude": 10.0, "longitude": 20.0}, (10, 11, 21, 19), False),  # min_lon > max_lon
    ({"latitude": "10.5", "longitude": 20}, (10, 11, 19, 21), True),  # numeric text, an int
    ({"latitude": "10.5x", "longitude": 20.0}, (10, 11, 19, 21), False),
    ({"latitude": 10.5}, (10, 11, 19, 21), False),
    ({"latitude": float("nan"), "longitude": 20.0}, (-90, 90, -180, 180), False),
])
def test_within_bounds_reads_positions_from_numbers_and_numeric_text(props, box, kept):
    g = graph([props])
    assert g.select("N").within_bounds(*box).ids() == ([1] if kept else [])


@pytest.mark.parametrize("center, max_distance, kept", [
    ((60.0, 10.0), 0.5, [1, 2]),  # 0.5 degrees east at latitude 60: no cosine scaling
    ((60.0, 10.0), 0.0, [1]),
    ((60.0, 10.0), -1.0, []),
    ((60.0, 10.0), float("nan"), []),
])
def test_near_point_measures_plain_degrees(center, max_distance, kept):
    g = graph([{"latitude": 60.0, "longitude": 10.0}, {"latitude": 60.0, "longitude": 10.5}])
    assert ids(g.select("N").near_point(*center, max_distance)) == kept


def test_near_point_m_measures_geodesic_metres():
    # One degree of latitude at the equator is 110,574 m on the WGS84 ellipsoid.
    g = graph([{"latitude": 0.0, "longitude": 0.0}, {"latitude": 1.0, "longitude": 0.0}])
    assert ids(g.select("N").near_point_m(0.0, 0.0, 110_600)) == [1, 2]
    assert ids(g.select("N").near_point_m(0.0, 0.0, 110_500)) == [1]
    assert ids(g.select("N").near_point_m(1.0, 0.0, 0)) == [2]


def test_position_fields_come_from_the_declared_location_of_the_first_node_type():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Site {id: 1, y: 5.0, x: 5.0, latitude: 50.0, longitude: 50.0, alt_y: 50.0}),"
             " (:Other {id: 2, y: 5.0, x: 5.0})")
    g.set_spatial("Site", location=("y", "x"))
    sites = g.select("Site")
    assert sites.within_bounds(4, 6, 4, 6).ids() == [1]
    assert sites.within_bounds(49, 51, 49, 51).ids() == []
    assert sites.within_bounds(49, 51, 49, 51, lat_field="latitude",
                               lon_field="longitude").ids() == [1]
    # An explicit latitude field alone keeps the declared longitude field.
    assert sites.within_bounds(49, 51, 4, 6, lat_field="alt_y").ids() == [1]
    # Without a declaration for its type, Other reads latitude/longitude, which it lacks.
    assert g.select("Other").within_bounds(4, 6, 4, 6).ids() == []


def test_a_declared_geometry_places_nodes_without_coordinates_at_its_centroid():
    rows = [{"wkt": SQUARE}, {"geometry": SQUARE}]
    g = graph(rows)
    # Nothing declared: no fallback, even for a property called "geometry".
    assert g.select("N").within_bounds(1, 3, 1, 3).ids() == []
    g.set_spatial("N", geometry="wkt")
    assert g.select("N").within_bounds(1.9, 2.1, 1.9, 2.1).ids() == [1]
    # Summaries see the centroid, not the polygon's extent.
    assert g.select("N").bounds() == {"min_lat": 2.0, "max_lat": 2.0, "min_lon": 2.0, "max_lon": 2.0}


@pytest.mark.parametrize("wkt, point, kept", [
    (SQUARE, (2.0, 3.0), True),  # (lat, lon): x = 3, y = 2
    (SQUARE, (0.0, 2.0), False),  # on the exterior ring
    (HOLED, (1.5, 1.5), False),  # inside the hole
    (HOLED, (1.0, 1.5), False),  # on the hole's ring
    (HOLED, (3.0, 3.0), True),
    ("MULTIPOLYGON(((10 10, 11 10, 11 11, 10 10)), ((0 0, 4 0, 4 4, 0 4, 0 0)))", (1, 1), True),
    ("POINT(2 2)", (2.0, 2.0), False),
    ("LINESTRING(0 0, 4 4)", (2.0, 2.0), False),
    ("not wkt", (2.0, 2.0), False),
])
def test_contains_point_keeps_areas_holding_the_point_strictly_inside(wkt, point, kept):
    g = graph([{"geometry": wkt}])
    assert g.select("N").contains_point(*point).ids() == ([1] if kept else [])


def test_geometry_methods_read_the_declared_or_given_field():
    g = graph([{"outline": SQUARE}, {"geometry": SQUARE}])
    assert g.select("N").contains_point(2, 2).ids() == [2]
    assert g.select("N").contains_point(2, 2, geometry_field="outline").ids() == [1]
    g.set_spatial("N", geometry="outline")
    assert g.select("N").contains_point(2, 2).ids() == [1]
    assert g.select("N").intersects_geometry("LINESTRING(-1 2, 1 2)").ids() == [1]


class Shape:
    def __init__(self, wkt):
        self.wkt = wkt


def test_intersects_geometry_takes_text_or_an_object_with_wkt():
    g = graph([{"geometry": SQUARE}, {"geometry": "POINT(10 10)"}, {"geometry": 7}])
    sel = g.select("N")
    assert sel.intersects_geometry("POINT(4 4)").ids() == [1]  # a boundary point touches
    assert sel.intersects_geometry(Shape("POLYGON((9 9, 11 9, 11 11, 9 11, 9 9))")).ids() == [2]
    with pytest.raises(TypeError, match=r"^Expected a WKT string or a geometry object with a "
                                        r"\.wkt property \(e\.g\. shapely geometry\)$"):
        sel.intersects_geometry(5)
    with pytest.raises(TypeError, match="did not return a string"):
        sel.intersects_geometry(Shape(5))
    for handle in (sel, sel.where({"id": 99})):
        with pytest.raises(ValueError, match=r"^Invalid WKT: "):
            handle.intersects_geometry("POLYGON((0 0")


def test_a_filter_returns_one_root_group_with_its_plan_step_and_leaves_the_source_alone():
    g = graph([{"latitude": float(i), "longitude": 0.0} for i in range(4)])
    src = g.select("N")
    before = native._selection_state(src)
    idx = src.indices()
    # A level grouped under two parents, as a traversal leaves it; node 2 is under both.
    native._selection_state(src, select={idx[0]: [idx[1], idx[2]], idx[3]: [idx[2]]})
    grouped_state = native._selection_state(src)
    kept = src.within_bounds(1.5, 2.5, -1, 1)
    assert kept.indices() == [idx[2], idx[2]]
    assert native._selection_state(kept) == {"levels": 1, "nodes": 2, "plan_steps": 1}
    assert native._plan_steps(kept) == [("WITHIN_BOUNDS", 2)]
    assert native._selection_state(src) == grouped_state != before

    empty = g.select("N").where({"id": 99}).near_point_m(0, 0, 1)
    assert native._selection_state(empty) == {"levels": 1, "nodes": 0, "plan_steps": 1}
    assert native._plan_steps(empty) == [("NEAR_POINT_M", 0)]
    assert empty.ids() == []
    for method, args, step in [("near_point", (0, 0, 1), "NEAR_POINT"),
                               ("contains_point", (0, 0), "CONTAINS_POINT"),
                               ("intersects_geometry", ("POINT(0 0)",), "INTERSECTS_GEOMETRY")]:
        assert native._plan_steps(getattr(g.select("N"), method)(*args))[0][0] == step


@pytest.mark.parametrize("method, args, param", [
    ("within_bounds", ("a", 1, 2, 3), "min_lat"),
    ("near_point", (1, 2, "x"), "max_distance"),
    ("near_point_m", (1, "x", 3), "center_lon"),
    ("contains_point", (1, 2, 3), "geometry_field"),
    ("within_bounds", (0, 1, 0, 1, 5), "lat_field"),
])
def test_filter_arguments_of_the_wrong_type_name_their_parameter(method, args, param):
    g = graph([{"latitude": 0.5, "longitude": 0.5}])
    with pytest.raises(TypeError) as e:
        getattr(g.select("N"), method)(*args)
    assert param in " ".join([str(e.value)] + list(getattr(e.value, "__notes__", [])))


# ---- summaries ----------------------------------------------------------------------------------


def test_bounds_and_centroid_over_the_placed_nodes():
    g = graph([{"latitude": 10.0, "longitude": 179.0}, {"latitude": 20.0, "longitude": -179.0},
               {"latitude": "n/a", "longitude": 0.0}])
    sel = g.select("N")
    assert sel.bounds() == {"min_lat": 10.0, "max_lat": 20.0, "min_lon": -179.0, "max_lon": 179.0}
    assert list(sel.bounds()) == ["min_lat", "max_lat", "min_lon", "max_lon"]
    assert sel.centroid() == {"latitude": 15.0, "longitude": 0.0}  # a plain mean
    nobody = sel.where({"id": 3})
    assert nobody.bounds() is None and nobody.centroid() is None


def test_wkt_centroid_of_text_objects_and_refused_geometries():
    g = tovlex.KnowledgeGraph()
    assert g.wkt_centroid("POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))") == {"latitude": 0.5, "longitude": 0.5}
    assert g.wkt_centroid(Shape("LINESTRING(0 0, 0 2)")) == {"latitude": 1.0, "longitude": 0.0}
    assert g.wkt_centroid("MULTIPOINT((0 0), (2 4))") == {"latitude": 2.0, "longitude": 1.0}
    assert g.wkt_centroid("GEOMETRYCOLLECTION(POINT(1 3))") == {"latitude": 3.0, "longitude": 1.0}
    for text in ("GEOMETRYCOLLECTION EMPTY", "POLYGON EMPTY"):
        with pytest.raises(ValueError) as e:
            g.wkt_centroid(text)
        assert str(e.value) == "Failed to calculate centroid: Could not calculate centroid for geometry"
    with pytest.raises(ValueError, match=r"^Failed to calculate centroid: Invalid WKT: "):
        g.wkt_centroid("POLYGON((0 0, 1")
    with pytest.raises(TypeError, match="Expected a WKT string"):
        g.wkt_centroid(3.5)


def test_as_shapely_builds_shapely_objects_with_x_as_longitude():
    import shapely

    g = graph([{"latitude": 1.0, "longitude": 2.0}, {"latitude": 3.0, "longitude": 6.0}])
    sel = g.select("N")
    box = sel.bounds(as_shapely=True)
    assert isinstance(box, shapely.Polygon)
    assert box.bounds == (2.0, 1.0, 6.0, 3.0)
    centre = sel.centroid(as_shapely=True)
    assert isinstance(centre, shapely.Point) and (centre.x, centre.y) == (4.0, 2.0)
    point = g.wkt_centroid("POINT(7 8)", as_shapely=True)
    assert isinstance(point, shapely.Point) and (point.x, point.y) == (7.0, 8.0)
    square = g.wkt_centroid("POLYGON((0 0, 4 0, 4 2, 0 2, 0 0))", as_shapely=True)
    assert (square.x, square.y) == (2.0, 1.0)


def test_without_shapely_as_shapely_fails_only_when_there_is_something_to_convert(monkeypatch):
    monkeypatch.setitem(sys.modules, "shapely", None)
    monkeypatch.setitem(sys.modules, "shapely.geometry", None)
    g = graph([{"latitude": 1.0, "longitude": 2.0}, {"name": "nowhere"}])
    message = "shapely is required for as_shapely=True. Install it with: pip install shapely"
    for call in (lambda: g.select("N").bounds(as_shapely=True),
                 lambda: g.select("N").centroid(as_shapely=True),
                 lambda: g.wkt_centroid("POINT(0 0)", as_shapely=True)):
        with pytest.raises(ImportError) as e:
            call()
        assert str(e.value) == message
    assert g.select("N").where({"id": 2}).bounds(as_shapely=True) is None
    assert math.isclose(g.select("N").centroid()["latitude"], 1.0)


def test_shape_text_nested_past_the_bound_is_refused_not_a_crash(tmp_path):
    # In a child process: the fault was a crash of the whole process in the WKT reader.
    script = r"""
import json
import tovlex
g = tovlex.KnowledgeGraph()
def wkt(n):
    return "GEOMETRYCOLLECTION(" * n + "POINT(1 2)" + ")" * n
out = {"near": g.cypher("RETURN centroid($w) AS c", params={"w": wkt(900)}).to_list()}
deep = wkt(50000)
out["centroid"] = g.cypher("RETURN centroid($w) AS c", params={"w": deep}).to_list()
try:
    g.cypher("RETURN geom_is_valid($w) AS c", params={"w": deep})
except Exception as e:
    out["geom"] = str(e)
try:
    g.wkt_centroid(deep)
except ValueError as e:
    out["wkt_centroid"] = str(e)
print(json.dumps(out))
"""
    import json
    import subprocess

    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == {
        "near": [{"c": {"latitude": 2.0, "longitude": 1.0}}],
        # Text that does not read as a shape is no spatial value.
        "centroid": [{"c": None}],
        "geom": "Cypher execution error: Invalid WKT: geometry nested deeper than 1000 levels",
        "wkt_centroid": "Failed to calculate centroid: Invalid WKT: geometry nested deeper than "
                        "1000 levels",
    }
