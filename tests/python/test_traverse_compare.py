"""traverse(), the temporal declarations and filters (set_temporal, date, valid_at,
valid_during) and compare()."""

import warnings

import pytest

import tovlex

native = tovlex.tovlex


def groups(handle):
    """The current level as {parent title or 'Root': sorted child titles}."""
    out = handle.titles(flatten_single_parent=False)
    return {k: sorted(v) for k, v in out.items()}


def people(padding=0):
    # a -> b twice (parallel), b -> a, a -> a (self-loop), a -> c, c -> d, d has no KNOWS out.
    # Many sources relative to the graph's size are walked by one pass over the relationships,
    # few by following each node's own lists: `padding` unconnected nodes make the sources few.
    g = tovlex.KnowledgeGraph()
    if padding:
        g.cypher("UNWIND range(1, $n) AS i CREATE (:Pad {id: i})", params={"n": padding})
    for i, (name, age) in enumerate([("a", 30), ("b", 20), ("c", 40), ("d", 50)], start=1):
        g.cypher("CREATE (:P {id: $i, title: $t, age: $a})", params={"i": i, "t": name, "a": age})
    g.cypher("CREATE (:City {id: 100, title: 'oslo'})")
    for s, t, props in [("a", "b", "{w: 1}"), ("a", "b", "{w: 2}"), ("b", "a", "{}"),
                        ("a", "a", "{}"), ("a", "c", "{w: 5}"), ("c", "d", "{}")]:
        g.cypher(f"MATCH (x:P {{title: '{s}'}}), (y:P {{title: '{t}'}}) "
                 f"CREATE (x)-[:KNOWS {props}]->(y)")
    g.cypher("MATCH (x:P {title: 'a'}), (c:City) CREATE (x)-[:KNOWS]->(c)")
    return g


# ---- traverse ----------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, expected", [
    # Parallel relationships, both directions and the self-loop give each far node once.
    ({}, {"a": ["a", "b", "c", "oslo"], "b": ["a"], "c": ["a", "d"], "d": ["c"]}),
    ({"direction": "outgoing"}, {"a": ["a", "b", "c", "oslo"], "b": ["a"], "c": ["d"]}),
    ({"direction": "incoming"}, {"a": ["a", "b"], "b": ["a"], "c": ["a"], "d": ["c"]}),
    ({"direction": "outgoing", "target_type": "P"}, {"a": ["a", "b", "c"], "b": ["a"], "c": ["d"]}),
    ({"direction": "outgoing", "target_type": ["City"]}, {"a": ["oslo"]}),
    # Filters switch to per-source groups that may be empty.
    ({"direction": "outgoing", "where_connection": {"w": {">": 1}}},
     {"a": ["b", "c"], "b": [], "c": [], "d": []}),
    ({"direction": "outgoing", "where_connection": {"w": {"is_null": True}}},
     {"a": ["a", "oslo"], "b": ["a"], "c": ["d"], "d": []}),
    ({"direction": "outgoing", "where": {"age": {">=": 40}}},
     {"a": ["c"], "b": [], "c": ["d"], "d": []}),
    ({"direction": "outgoing", "target_type": "P", "sort_target": "age", "limit": 1},
     {"a": ["b"], "b": ["a"], "c": ["d"], "d": []}),
    ({"direction": "outgoing", "target_type": "P", "sort_target": [("age", False)], "limit": 1},
     {"a": ["c"], "b": ["a"], "c": ["d"], "d": []}),
])
@pytest.mark.parametrize("shape", ["memory", "memory-few-sources", "disk"])
def test_traverse_groups_far_nodes_by_source(kwargs, expected, shape):
    g = people(padding=100 if shape == "memory-few-sources" else 0)
    if shape == "disk":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            g.enable_disk_mode()
    h = g.select("P").traverse("KNOWS", **kwargs)
    assert groups(h) == expected
    for titles in h.titles(flatten_single_parent=False).values():
        assert len(titles) == len(set(titles))


def test_traverse_leaves_the_source_handle_alone_and_records_its_step():
    g = people()
    src = g.select("P").where({"title": "c"})
    state, plan = native._selection_state(src), native._plan_steps(src)
    out = src.traverse("KNOWS", direction="outgoing")
    assert native._selection_state(src) == state
    assert native._plan_steps(src) == plan
    assert src.titles() == ["c"]
    assert out.titles() == ["d"]
    assert native._selection_state(out)["levels"] == state["levels"] + 1
    assert out.explain().endswith("TRAVERSE KNOWS (1 nodes)")
    assert "Traverse: type=KNOWS, dir=outgoing" in out.selection()


def test_new_level_false_regroups_the_source_level():
    g = people()
    first = g.select("P").where({"title": "a"}).traverse("KNOWS", direction="outgoing",
                                                         target_type="P")
    levels = native._selection_state(first)["levels"]
    again = first.traverse("KNOWS", direction="outgoing", new_level=False)
    assert native._selection_state(again)["levels"] == levels
    # a's group now holds what its former children (a, b, c) reach.
    assert groups(again) == {"a": ["a", "b", "c", "d", "oslo"]}
    # On a root level the nodes stay and only the operation list changes.
    root = g.select("P").where({"title": "d"}).traverse("KNOWS", new_level=False)
    assert root.titles() == ["d"]
    assert "Traverse: type=KNOWS" in root.selection()


def test_traverse_from_an_earlier_level_and_chains():
    g = people()
    two = g.select("P").where({"title": "c"}).traverse("KNOWS", direction="outgoing") \
        .traverse("KNOWS", direction="incoming")
    assert groups(two) == {"d": ["c"]}
    from_root = two.traverse("KNOWS", level_index=0, direction="outgoing")
    assert groups(from_root) == {"c": ["d"]}


@pytest.mark.parametrize("call, error, message", [
    (lambda h: h.traverse("LIKES"), tovlex.ArgumentError,
     "Connection type 'LIKES' does not exist in graph"),
    (lambda h: h.traverse("KNOWS", direction="Outgoing"), tovlex.ArgumentError,
     "Invalid direction: Outgoing. Must be 'incoming' or 'outgoing'"),
    (lambda h: h.traverse("KNOWS", direction="both"), tovlex.ArgumentError,
     "Invalid direction: both. Must be 'incoming' or 'outgoing'"),
    (lambda h: h.traverse("KNOWS", level_index=2), tovlex.ArgumentError,
     "No valid source level found for traversal"),
    (lambda h: h.traverse("KNOWS", target_type=5), tovlex.ArgumentError,
     "target_type must be a string or list of strings"),
    (lambda h: h.traverse("KNOWS", at="20x5"), tovlex.ArgumentError, "Invalid"),
    (lambda h: h.traverse("KNOWS", sort_target=[]), ValueError,
     "Sort specification cannot be empty"),
    (lambda h: h.traverse("KNOWS", where=[1]), TypeError, None),
    (lambda h: h.traverse("KNOWS", during=["2000", "2010"]), TypeError, None),
])
def test_traverse_refusals_leave_the_handle_unchanged(call, error, message):
    h = people().select("P")
    state = native._selection_state(h)
    with pytest.raises(error) as info:
        call(h)
    if message is not None:
        assert message in str(info.value)
    assert native._selection_state(h) == state


def test_traverse_needs_source_groups():
    g = people()
    with pytest.raises(tovlex.ArgumentError, match="No source nodes available for traversal"):
        g.traverse("KNOWS")
    # A level whose only group is empty is a source: the new level is empty.
    empty = g.select("P").where({"title": "zzz"})
    native._selection_state(empty, {None: []})
    levels = native._selection_state(empty)["levels"]
    assert native._selection_state(empty.traverse("KNOWS")) == \
        {"levels": levels + 1, "nodes": 0, "plan_steps": 4}


# ---- temporal ----------------------------------------------------------------------------------


def licences(padding=0):
    g = tovlex.KnowledgeGraph()
    if padding:
        g.cypher("UNWIND range(1, $n) AS i CREATE (:Pad {id: i})", params={"n": padding})
    rows = [(1, "old", "date('2000-01-01')", "date('2010-12-31')"),
            (2, "current", "date('2012-06-01')", "null"),
            (3, "open", "null", "null"),
            (4, "later", "date('2014-01-01')", "date('2020-01-01')"),
            (5, "texty", "'2099-01-01'", "null")]
    for i, t, f, to in rows:
        g.cypher(f"CREATE (:Lic {{id: {i}, title: '{t}', date_from: {f}, date_to: {to}}})")
    g.cypher("CREATE (:Field {id: 10, title: 'f'})")
    for i, t, f, to in rows:
        g.cypher(f"MATCH (f:Field), (l:Lic {{id: {i}}}) "
                 f"CREATE (f)-[:HAS {{vf: {f}, vt: {to}}}]->(l)")
    return g


def test_date_context_filters_select_of_a_declared_type():
    g = licences()
    # A node type keeps only its latest declaration.
    g.set_temporal("Lic", "nope_from", "nope_to")
    g.set_temporal("Lic", "date_from", "date_to")
    assert sorted(g.date("2013").select("Lic").titles()) == ["current", "open", "texty"]
    assert sorted(g.date("2005").select("Lic").titles()) == ["old", "open", "texty"]
    assert len(g.date("all").select("Lic").titles()) == 5
    assert sorted(g.date("2010", "2013").select("Lic").titles()) == \
        ["current", "old", "open", "texty"]
    # An end of a year reaches its last day; valid_during reads its end as the first day.
    assert "later" in g.date("2010", "2014").select("Lic").titles()
    assert "later" in g.select("Lic", temporal=False).valid_during("2010", "2014").titles()
    assert "later" not in g.select("Lic", temporal=False).valid_during("2010", "2013-12").titles()


def test_valid_at_and_valid_during_record_their_steps():
    g = licences()
    h = g.select("Lic", temporal=False)
    at = h.valid_at("2005")
    assert sorted(at.titles()) == ["old", "open", "texty"]
    assert at.explain().endswith("VALID_AT (3 nodes)")
    # Explicit fields override the (absent) declaration; unknown fields leave every node.
    assert len(h.valid_at("2005", date_from_field="nope", date_to_field="nada").titles()) == 5
    during = h.valid_during("2011", "2013")
    assert sorted(during.titles()) == ["current", "open", "texty"]
    assert during.explain().endswith("VALID_DURING (3 nodes)")
    # The handle's point date is valid_at's default.
    assert sorted(g.date("2015").select("Lic", temporal=False).valid_at().titles()) == \
        ["current", "later", "open", "texty"]


@pytest.mark.parametrize("padding", [0, 50])
def test_traverse_follows_the_declared_validity_of_connections(padding):
    g = licences(padding)
    f = g.select("Field")
    # Not declared: every connection.
    assert len(f.traverse("HAS", at="2005").titles()) == 5
    # A connection type keeps every declaration; the first pair a relationship carries decides.
    g.set_temporal("HAS", "other_from", "other_to")
    g.set_temporal("HAS", "vf", "vt")
    f = g.select("Field")
    assert sorted(f.traverse("HAS", at="2005").titles()) == ["old", "open", "texty"]
    assert sorted(f.traverse("HAS", during=("2011", "2013")).titles()) == \
        ["current", "open", "texty"]
    assert sorted(g.date("2013").select("Field").traverse("HAS").titles()) == \
        ["current", "open", "texty"]
    assert len(g.date("all").select("Field").traverse("HAS").titles()) == 5
    assert len(f.traverse("HAS", at="2005", temporal=False).titles()) == 5


@pytest.mark.parametrize("call, message", [
    (lambda g: g.date(None, "2015"), "date() end_str requires a start date_str"),
    (lambda g: g.date("All"), "Invalid"),
    (lambda g: g.set_temporal("Nope", "a", "b"),
     "'Nope' is not a known node type or connection type"),
    (lambda g: g.select("Lic").valid_at("2013-13"), "Invalid"),
])
def test_temporal_refusals(call, message):
    g = licences()
    with pytest.raises(tovlex.ArgumentError) as info:
        call(g)
    assert message in str(info.value)


def test_set_temporal_refused_on_a_durable_derived_handle():
    g = licences()
    native._mark_durable_derived(g)
    derived = g.select("Lic")
    with pytest.raises(ValueError):
        derived.set_temporal("Lic", "date_from", "date_to")


def test_temporal_declarations_survive_save_and_load(tmp_path):
    g = licences()
    g.set_temporal("Lic", "date_from", "date_to")
    g.set_temporal("HAS", "vf", "vt")
    path = str(tmp_path / "t.tvx")
    g.save(path)
    loaded = tovlex.load(path)
    assert sorted(loaded.date("2013").select("Lic").titles()) == ["current", "open", "texty"]
    assert sorted(loaded.date("2005").select("Field").traverse("HAS").titles()) == \
        ["old", "open", "texty"]


# ---- compare -----------------------------------------------------------------------------------

SQUARE = "POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))"
FAR_SQUARE = "POLYGON((10 10, 12 10, 12 12, 10 12, 10 10))"
INNER = "POLYGON((1 1, 2 1, 2 2, 1 2, 1 1))"


def places():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Area {id: 1, title: 'sq', wkt: $w})", params={"w": SQUARE})
    g.cypher("CREATE (:Area {id: 2, title: 'far', wkt: $w})", params={"w": FAR_SQUARE})
    g.cypher("CREATE (:Area {id: 3, title: 'inner', wkt: $w})", params={"w": INNER})
    for i, (lat, lon) in enumerate([(1.0, 1.0), ("2.5", 3), (11.0, 11.0), (50.0, 50.0)], start=1):
        g.cypher("CREATE (:Well {id: $i, title: $t, lat: $lat, lon: $lon, depth: $d})",
                 params={"i": i, "t": f"w{i}", "lat": lat, "lon": lon, "d": i * 10})
    g.set_spatial("Area", geometry="wkt")
    g.set_spatial("Well", location=("lat", "lon"))
    return g


def test_contains_puts_points_under_the_polygon_holding_them():
    g = places()
    h = g.select("Area").compare("Well", "contains")
    assert groups(h) == {"sq": ["w1", "w2"], "far": ["w3"]}
    assert h.explain().endswith("COMPARE Well (3 nodes)")
    assert "compare(method='contains')" in h.selection()
    assert groups(g.select("Area").compare(["Well"], "contains", limit=1, sort="depth")) == \
        {"sq": ["w1"], "far": ["w3"]}
    assert groups(g.select("Area").compare("Well", "contains", filter={"depth": {">": 15}})) == \
        {"sq": ["w2"], "far": ["w3"]}


def test_distance_and_intersects():
    g = places()
    near = g.select("Well").where({"id": 1}).compare("Well", {"type": "distance", "max_m": 200_000})
    # Distance keeps the source itself (distance zero) and w2 about 250 km away is out.
    assert groups(near) == {"w1": ["w1"]}
    wider = g.select("Well").where({"id": 1}).compare("Well", {"type": "distance", "max_m": 300_000})
    assert groups(wider) == {"w1": ["w1", "w2"]}
    # Closest approach: inner's centroid lies in sq, and sq's centroid on inner's corner.
    closest = g.select("Area").compare(
        "Area", {"type": "distance", "max_m": 0, "resolve": "closest"})
    assert groups(closest) == {"sq": ["inner", "sq"], "far": ["far"], "inner": ["inner", "sq"]}
    # The nearer of the two approaches: sq's corner (4, 4) to far's centroid (11, 11), about
    # 1,090 km; far's corner (10, 10) to sq's centroid (2, 2) is about 1,250 km.
    for max_m, reached in [(1_000_000, ["inner", "sq"]), (1_200_000, ["far", "inner", "sq"])]:
        reach = g.select("Area").where({"title": "sq"}).compare(
            "Area", {"type": "distance", "max_m": max_m, "resolve": "closest"})
        assert groups(reach) == {"sq": reached}
    inter = g.select("Area").compare("Area", "intersects")
    assert groups(inter) == {"sq": ["inner", "sq"], "far": ["far"], "inner": ["inner", "sq"]}
    # resolve='geometry' asks for the whole target shape inside the source.
    whole = g.select("Area").compare("Area", {"type": "contains", "resolve": "geometry"})
    assert groups(whole) == {"sq": ["inner", "sq"], "far": ["far"], "inner": ["inner"]}


def test_text_score_never_matches_a_node_with_itself():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 3) AS i CREATE (:Doc {id: i, title: 'd' + toString(i), s: 'x'})")
    g.set_node_embeddings("Doc", "s", {0: [1.0, 0.0], 1: [0.9, 0.1], 2: [0.0, 1.0]})
    h = g.select("Doc").compare("Doc", {"type": "text_score", "property": "s", "threshold": -5})
    assert groups(h) == {"d0": ["d1", "d2"], "d1": ["d0", "d2"], "d2": ["d0", "d1"]}
    high = g.select("Doc").compare("Doc", {"type": "text_score", "property": "s",
                                           "threshold": 0.9})
    assert groups(high) == {"d0": ["d1"], "d1": ["d0"]}
    # An unknown metric name scores by cosine; euclidean with threshold 0 keeps only equals.
    same = g.select("Doc").compare("Doc", {"type": "text_score", "property": "s",
                                           "metric": "manhattan", "threshold": 0.9})
    assert groups(same) == groups(high)
    eu = g.select("Doc").compare("Doc", {"type": "text_score", "property": "s",
                                         "metric": "euclidean"})
    assert groups(eu) == {}
    with pytest.raises(tovlex.ArgumentError,
                       match=r"No embeddings found for type 'Doc', property 'other'\. "
                             r"Use set_embedder\(\) first\."):
        g.select("Doc").compare("Doc", {"type": "text_score", "property": "other"})


def test_kmeans_clusters_of_five_four_and_one():
    g = tovlex.KnowledgeGraph()
    values = [0, 1, 2, 3, 4, 100, 101, 102, 103, 1000]
    for i, v in enumerate(values):
        g.cypher("CREATE (:Pt {id: $i, title: $t, x: $x})",
                 params={"i": i, "t": f"p{i}", "x": v})
    src = g.select("Pt").sort("id")
    state = native._selection_state(src)
    h = src.compare([], {"type": "cluster", "algorithm": "kmeans", "features": ["x"], "k": 3},
                    limit=1, sort="x")
    got = h.titles(flatten_single_parent=False)
    assert sorted(len(v) for v in got.values()) == [1, 3, 4]
    assert got["Root"] == ["p9"]
    assert h.explain().endswith("COMPARE cluster (8 nodes)")
    assert "compare(method='cluster', algorithm='kmeans')" in h.selection()
    assert native._selection_state(src) == state


def test_dbscan_noise_goes_to_the_root_group_and_geographic_mode_skips_unplaced_nodes():
    g = tovlex.KnowledgeGraph()
    pts = [(0.0, 0.0), (0.001, 0.0), (0.0, 0.001), (0.001, 0.001), (40.0, 40.0), (None, 0.0)]
    for i, (lat, lon) in enumerate(pts):
        g.cypher("CREATE (:S {id: $i, title: $t, lat: $lat, lon: $lon})",
                 params={"i": i, "t": f"s{i}", "lat": lat, "lon": lon})
    g.set_spatial("S", location=("lat", "lon"))
    h = g.select("S").sort("id").compare(
        None, {"type": "cluster", "algorithm": "dbscan", "features": ["lon", "lat"],
               "eps": 1000.0, "min_samples": 2})
    assert groups(h) == {"s0": ["s1", "s2", "s3"], "Root": ["s4"]}


@pytest.mark.parametrize("target, method, error, message", [
    ("Well", "Contains", tovlex.ArgumentError,
     "Unknown traversal method: 'Contains'. Valid: 'contains', 'intersects', 'distance', "
     "'text_score', 'cluster'"),
    ([], "contains", tovlex.ArgumentError,
     "method 'contains' requires a target_type (first arg to compare())"),
    (["Well", "Area"], "contains", tovlex.ArgumentError,
     "compare() supports one target_type; got 2. Pass a single type, or call compare() once "
     "per type."),
    ("Well", "distance", tovlex.ArgumentError,
     "method 'distance' requires 'max_m' (dict) or max_distance_m parameter"),
    ("Nope", "contains", tovlex.ArgumentError,
     "Target type 'Nope' not found in graph. Available: [\"Area\", \"Well\"]"),
    ("Well", 5, TypeError, "method= must be a string (e.g. 'contains')"),
    ("Well", {"max_m": 10}, ValueError,
     "method dict must contain 'type' key (e.g. {'type': 'contains'})"),
    ("Well", {"type": "distance", "resolve": "Centroid"}, tovlex.ArgumentError,
     "Unknown resolve mode: 'Centroid'. Valid: 'centroid', 'closest', 'geometry'"),
    ("Well", "cluster", tovlex.ArgumentError,
     "method 'cluster' requires 'algorithm' (e.g. 'kmeans')"),
    ("Area", {"type": "cluster", "algorithm": "kmeans", "features": ["x"]},
     tovlex.ArgumentError, "No nodes remain after type filter for clustering"),
    (None, {"type": "cluster", "algorithm": "optics", "features": ["x"]},
     tovlex.ArgumentError, "Unknown clustering algorithm: 'optics'. Valid: 'kmeans', 'dbscan'"),
    (None, {"type": "cluster", "algorithm": "kmeans", "features": ["x"]},
     tovlex.ArgumentError, "method='cluster' with algorithm='kmeans' requires k parameter"),
    ("Area", "intersects", tovlex.ArgumentError,
     "method 'intersects' requires source type 'Well' to have a geometry. Set via set_spatial() "
     "or pass geometry='field' in method dict"),
])
def test_compare_refusals_leave_the_handle_unchanged(target, method, error, message):
    h = places().select("Well")
    state = native._selection_state(h)
    with pytest.raises(error) as info:
        h.compare(target, method)
    assert message in str(info.value)
    assert native._selection_state(h) == state


def test_compare_ignores_level_index_and_new_level_but_checks_them():
    g = places()
    a = g.select("Area").compare("Well", "contains", level_index=5, new_level=False)
    assert groups(a) == groups(g.select("Area").compare("Well", "contains"))
    with pytest.raises((OverflowError, ValueError, TypeError)):
        g.select("Area").compare("Well", "contains", level_index=-1)


def test_traverse_on_a_durable_graph(tmp_path):
    # An opened graph records its changes for the log: the walks read through that wrapper.
    path = str(tmp_path / "p.tvx")
    people().save(path)
    g = tovlex.open(path)
    try:
        g.cypher("MATCH (x:P {title: 'd'}), (y:P {title: 'b'}) CREATE (x)-[:KNOWS]->(y)")
        h = g.select("P").traverse("KNOWS", direction="outgoing", target_type="P")
        assert groups(h) == {"a": ["a", "b", "c"], "b": ["a"], "c": ["d"], "d": ["b"]}
        g.set_temporal("KNOWS", "vf", "vt")
        assert groups(g.select("P").where({"title": "d"}).traverse("KNOWS")) == {"d": ["b", "c"]}
    finally:
        g.close()
