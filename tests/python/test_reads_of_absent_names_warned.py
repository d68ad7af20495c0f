"""Reads of a name the graph does not hold say so, and reads of one it does stay silent: a fluent
filter on a property no node of the type has warns as the Cypher lint does, vectors whose keys
name no node (given, imported from a file or copied from another graph) are counted in a warning
that says when the keys would match as the type's kind of id, and a time-series channel read by a ts_* function is no missing property."""

import warnings

import pandas as pd
import pytest

import tovlex

from exact_rows import graph_on


def warned(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        answer = call()
    return answer, [str(w.message) for w in caught]


def courses(g):
    g.cypher("UNWIND range(1, 40) AS i CREATE (:Course {id: i, credits: i % 4, name: 'c' + i})")
    g.cypher("CREATE (:Room {id: 1, seats: 30})")
    return g


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def g(request, tmp_path_factory):
    return graph_on(request.param, tmp_path_factory, courses)


CYPHER_WARNING = ("WHERE references property 'credts' which no Course node has — every Course "
                  "node reads it as null, so a comparison with it keeps no row (and an IS NULL "
                  "test holds for every row). Did you mean 'credits'?")


@pytest.mark.parametrize("call", [
    lambda g: g.select("Course").where({"credts": 3}).ids(),
    lambda g: g.select("Course").where_any([{"credits": 9}, {"credts": 3}]).ids(),
], ids=["where", "where_any"])
def test_a_fluent_filter_on_an_absent_property_warns_as_cypher_does(g, call):
    ids, said = warned(lambda: call(g))
    assert ids == []
    assert len(said) == 1, said
    assert "references property 'credts' which no Course node has" in said[0], said
    assert said[0].endswith("Did you mean 'credits'?"), said
    # The Cypher form names the same property and the same suggestion.
    assert g.cypher("MATCH (c:Course) WHERE c.credts = 3 RETURN c.id").warnings == [CYPHER_WARNING]


@pytest.mark.parametrize("conditions", [{"credits": 3}, {"id": 3}, {"title": "c3"}, {"name": "c3"}])
def test_a_fluent_filter_on_a_held_property_is_silent(g, conditions):
    ids, said = warned(lambda: g.select("Course").where(conditions).ids())
    assert said == [] and ids, (said, ids)


def test_the_warning_names_only_the_types_the_selection_holds(g):
    # 'seats' is a Room property: a selection of courses is told, the rooms are not.
    _, said = warned(lambda: g.select("Course").where({"seats": 30}).ids())
    assert len(said) == 1 and "which no Course node has" in said[0], said
    _, said = warned(lambda: g.select("Room").where({"seats": 30}).ids())
    assert said == []


# ---- every fluent filter that reads a property by name ----------------------------------------

def campus(g):
    g.cypher("UNWIND range(1, 40) AS i CREATE (:Course {id: i, credits: i % 4, "
             "valid_from: date('2020-01-01'), valid_to: date('2030-01-01'), lat: 10.0, "
             "lon: 20.0, geometry: 'POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))'})")
    g.cypher("CREATE (:Room {id: 1, seats: 30, lat: 10.0, lon: 20.0})")
    g.cypher("MATCH (c:Course), (r:Room) CREATE (c)-[:IN]->(r)")
    g.set_temporal("Course", "valid_from", "valid_to")
    g.set_spatial("Course", location=("lat", "lon"))
    g.set_spatial("Room", location=("lat", "lon"))
    return g


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def campus_g(request, tmp_path_factory):
    return graph_on(request.param, tmp_path_factory, campus)


def courses_of(g):
    return g.select("Course")


# Each fluent filter that reads properties by name: the call with a name no node of the type it
# reads holds, the name, the type, the suggestion, and the call with the right name.
FLUENT_FILTERS = {
    "where": (lambda g, p: courses_of(g).where({p: 3}), "credts", "credits", "Course"),
    "where_any": (lambda g, p: courses_of(g).where_any([{"id": 99}, {p: 3}]), "credts", "credits",
                  "Course"),
    "collect_children": (lambda g, p: g.select("Room").traverse("IN", direction="incoming")
                         .collect_children("id", where={p: 3}), "credts", "credits", "Course"),
    "traverse": (lambda g, p: courses_of(g).traverse("IN", where={p: 30}), "seets", "seats",
                 "Room"),
    "traverse target_type": (lambda g, p: courses_of(g).traverse("IN", target_type="Room",
                                                                  where={p: 30}),
                             "seets", "seats", "Room"),
    "compare": (lambda g, p: courses_of(g).compare("Room", {"type": "distance", "max_m": 1000},
                                                   filter={p: 30}), "seets", "seats", "Room"),
    "valid_at": (lambda g, p: courses_of(g).valid_at("2025-01-01", date_from_field=p),
                 "valid_fro", "valid_from", "Course"),
    "valid_during": (lambda g, p: courses_of(g).valid_during("2025", "2026", date_to_field=p),
                     "valid_too", "valid_to", "Course"),
    "within_bounds": (lambda g, p: courses_of(g).within_bounds(0, 90, 0, 90, lat_field=p), "lati",
                      "lat", "Course"),
    "near_point": (lambda g, p: courses_of(g).near_point(10, 20, 5, lon_field=p), "lonn", "lon",
                   "Course"),
    "near_point_m": (lambda g, p: courses_of(g).near_point_m(10, 20, 5000, lat_field=p), "lati",
                     "lat", "Course"),
    "contains_point": (lambda g, p: courses_of(g).contains_point(1, 1, geometry_field=p),
                       "geometri", "geometry", "Course"),
    "intersects_geometry": (lambda g, p: courses_of(g).intersects_geometry(
        "POINT(1 1)", geometry_field=p), "geometri", "geometry", "Course"),
}


@pytest.mark.parametrize("case", list(FLUENT_FILTERS))
def test_every_fluent_filter_warns_of_a_property_no_node_it_reads_has(campus_g, case):
    call, wrong, right, type_name = FLUENT_FILTERS[case]
    _, said = warned(lambda: call(campus_g, wrong))
    method = case.split()[0]
    assert len(said) == 1, said
    assert said[0].startswith(f"{method}() references property '{wrong}' which no {type_name} "
                              "node has"), said
    assert said[0].endswith(f"Did you mean '{right}'?"), said
    # The right name is read silently.
    _, said = warned(lambda: call(campus_g, right))
    assert said == [], said


# Methods with a parameter that names a property but filter nothing by it: loaders name the
# columns they read, summaries and lookups answer about the property itself.
NOT_FILTERS = {"add_nodes", "add_connections", "add_relationships", "replace_connections",
               "replace_relationships", "bounds", "centroid"}
FILTER_PARAMETER = ("where", "filter", "conditions")


def test_the_table_holds_every_fluent_method_that_filters_by_a_property_name():
    import inspect
    filters = set()
    for name in dir(tovlex.KnowledgeGraph):
        if name.startswith("_") or name in NOT_FILTERS:
            continue
        try:
            parameters = inspect.signature(getattr(tovlex.KnowledgeGraph, name)).parameters
        except (TypeError, ValueError):
            continue
        if any(p in FILTER_PARAMETER or p.endswith("_field") for p in parameters):
            filters.add(name)
    assert filters == {case.split()[0] for case in FLUENT_FILTERS}


# ---- vectors for keys that name no node ------------------------------------------------------

@pytest.mark.parametrize("method", ["set_node_embeddings", "add_node_embeddings"])
@pytest.mark.parametrize("ids, keys, hint", [
    ([1, 2, 3], {"1": [1.0, 0.0], "2": [0.0, 1.0]}, "integers (int(key))"),
    (["1", "2", "3"], {1: [1.0, 0.0], 2: [0.0, 1.0]}, "text (str(key))"),
    ([1, 2, 3], {7: [1.0, 0.0], 8: [0.0, 1.0]}, None),
], ids=["text keys, integer ids", "integer keys, text ids", "no such ids"])
def test_skipped_embedding_keys_are_warned(method, ids, keys, hint):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND $ids AS i CREATE (:P {id: i, t: 'text'})", params={"ids": ids})
    report, said = warned(lambda: getattr(g, method)("P", "t", keys))
    assert report["skipped"] == 2 and report["embeddings_stored"] == 0
    first = next(iter(keys))
    shown = f"'{first}'" if isinstance(first, str) else str(first)
    assert len(said) == 1, said
    assert said[0].startswith(f"{method}('P', 't'): 2 of 2 key(s) name no P node and were "
                              f"skipped (the first: {shown}).")
    if hint:
        assert said[0].endswith(f"2 of them name a node when read as "
                                f"{'an integer' if hint.startswith('int') else 'text'}, the kind "
                                f"of the type's ids: pass the keys as {hint}."), said[0]
    else:
        assert "pass the keys" not in said[0]
    # Keys that all name nodes stay silent.
    _, said = warned(lambda: getattr(g, method)("P", "t", {ids[0]: [1.0, 0.0]}))
    assert said == []


def import_from_file(target, source, tmp_path):
    path = str(tmp_path / "v.tvxe")
    source.export_embeddings(path)
    return f"import_embeddings('{path}')", lambda: target.import_embeddings(path)


def copy_from_graph(target, source, tmp_path):
    return "copy_embeddings_from(other)", lambda: target.copy_embeddings_from(source)


@pytest.mark.parametrize("road", [import_from_file, copy_from_graph], ids=["import", "copy"])
@pytest.mark.parametrize("source_ids, target_ids, first, other_kind", [
    # Three vectors, one of them for a node both graphs hold.
    (["1", "2", "3"], ["1", 2, 3], "'2'", "an integer"),
    ([1, 2, 3], [1, "2", "3"], "2", "text"),
    ([1, 2, 3], [1, 8, 9], "2", None),
], ids=["text ids into integer ids", "integer ids into text ids", "no such ids"])
def test_vectors_of_another_graph_for_nodes_this_one_lacks_are_warned(
        tmp_path, road, source_ids, target_ids, first, other_kind):
    source, target = tovlex.KnowledgeGraph(), tovlex.KnowledgeGraph()
    for g, ids in ((source, source_ids), (target, target_ids)):
        g.cypher("UNWIND $ids AS i CREATE (:P {id: i, t: 'text'})", params={"ids": ids})
    source.set_node_embeddings("P", "t", {i: [1.0, float(k)] for k, i in enumerate(source_ids)})
    call, run = road(target, source, tmp_path)
    _, said = warned(run)
    text = (f"{call} into ('P', 't'): 2 of 3 key(s) name no P node and were skipped (the first: "
            f"{first}).")
    if other_kind:
        text += (f" 2 of them name a node when read as {other_kind}, the kind of the type's ids: "
                 "the graph the vectors come from holds these ids as "
                 f"{'texts' if other_kind == 'an integer' else 'integers'}.")
    assert said == [text]
    assert target.node_embeddings("P", "t") == {target_ids[0]: [1.0, 0.0]}
    # Vectors whose nodes are all there go in without a word.
    _, said = warned(road(source, source, tmp_path)[1])
    assert said == []


# ---- time-series channels --------------------------------------------------------------------

def series(g):
    g.cypher("CREATE (:S {id: 0, v: 1})")
    g.add_timeseries("S", data=pd.DataFrame({"fk": [0, 0], "y": [2020, 2020], "m": [1, 2],
                                             "x": [1.0, 2.0]}),
                     fk="fk", time_key=["y", "m"], channels=["x"])
    return g


@pytest.fixture(scope="module", params=["memory", "disk"])
def ts(request, tmp_path_factory):
    return graph_on(request.param, tmp_path_factory, series)


@pytest.mark.parametrize("query, rows", [
    ("MATCH (n:S) WHERE ts_sum(n.x) > 0 RETURN n.id AS id", [{"id": 0}]),
    ("MATCH (n:S) RETURN ts_sum(n.x) AS s", [{"s": 3.0}]),
    ("MATCH (n:S) WITH n, ts_last(n.x) AS last RETURN last", [{"last": 2.0}]),
])
def test_a_channel_read_by_a_ts_function_is_no_missing_property(ts, query, rows):
    result = ts.cypher(query)
    assert result.to_list() == rows
    assert result.warnings == []


def test_a_misspelled_channel_still_warns_with_the_channels_suggested(ts):
    # Over no rows the statement answers, and the lint is seen.
    none = ts.cypher("MATCH (n:S) WHERE n.id = 99 RETURN ts_sum(n.xx) AS s")
    assert none.to_list() == []
    assert none.warnings == ["RETURN projects property 'xx' which no S node has — every value "
                             "will be null. Did you mean 'x'?"], none.warnings
    # A plain read of the channel's name is still a missing property.
    assert ts.cypher("MATCH (n:S) RETURN n.x AS x").warnings == [
        "RETURN projects property 'x' which no S node has — every value will be null. "
        "Did you mean 'v'?"]
