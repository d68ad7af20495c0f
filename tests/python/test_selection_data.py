"""Selections as data: per-group sort, limit and offset, and the readers that hand a selection to
Python (to_df, get_properties, relationships/connections, match_pattern)."""
import pytest

import tovlex


def people(n, **extra):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, $n) AS i CREATE (:P {id: i, name: 'p' + toString(i), rank: $n - i})",
             params={"n": n})
    return g


def grouped(handle, groups):
    """The handle with a level of parent -> node groups pushed, as a traversal leaves one."""
    tovlex.tovlex._selection_state(handle, select=groups)
    return handle


def index_of(g, node_id):
    return g.select("P").where({"id": node_id}).indices()[0]


# ---- sort, limit, offset --------------------------------------------------------------------------


def paged_ids(g, groups, *steps):
    h = grouped(g.select("P"), {index_of(g, p) if p else None: [index_of(g, i) for i in ids]
                                 for p, ids in groups.items()})
    for name, arg in steps:
        h = getattr(h, name)(arg)
    out = h.get_properties(["id"], flatten_single_parent=False)
    return {k: [row[0] for row in v] for k, v in out.items()}


def test_offset_then_limit_pages_every_group_and_drops_short_ones():
    g = people(50)
    groups = {1: range(3, 28), 2: range(28, 48)}  # 25 and 20 nodes under parents p1 and p2
    assert paged_ids(g, groups, ("offset", 20), ("limit", 10)) == {"p1": [23, 24, 25, 26, 27]}
    # limit first cuts each group, offset then takes what is left of it.
    assert paged_ids(g, groups, ("limit", 22), ("offset", 20)) == {"p1": [23, 24]}
    assert paged_ids(g, groups, ("limit", 1)) == {"p1": [3], "p2": [28]}
    assert paged_ids(g, groups, ("limit", 0)) == {}
    assert paged_ids(g, groups, ("sort", ("id", False)), ("limit", 2)) == {"p1": [27, 26],
                                                                           "p2": [47, 46]}


def test_sort_orders_a_copy_and_records_no_plan_step():
    g = people(6)
    src = g.select("P")
    before = tovlex.tovlex._selection_state(src)
    by_rank = src.sort("rank")
    assert by_rank.ids() == [6, 5, 4, 3, 2, 1]
    assert src.sort("rank", ascending=False).ids() == [1, 2, 3, 4, 5, 6]
    assert src.sort([("name", False)]).offset(2).limit(2).ids() == [4, 3]
    assert src.ids() == [1, 2, 3, 4, 5, 6]
    for h in (by_rank, src.limit(2), src.offset(1)):
        assert tovlex.tovlex._selection_state(h)["plan_steps"] == before["plan_steps"]
    assert tovlex.tovlex._selection_state(src) == before


@pytest.mark.parametrize("call,exc,text", [
    (lambda s: s.sort(["name", "rank"], ascending=True), TypeError, "not an instance of 'str'"),
    (lambda s: s.sort([]), ValueError, "Sort specification cannot be empty"),
    (lambda s: s.sort("name", ascending="yes"), TypeError, "ascending"),
    (lambda s: s.sort(5), TypeError, "sort"),
    (lambda s: s.limit(-1), OverflowError, "max_per_group"),
    (lambda s: s.limit("3"), TypeError, "max_per_group"),
    (lambda s: s.offset(None), TypeError, "'n'"),
    (lambda s: s.offset(), TypeError, "n"),
])
def test_paging_arguments_are_refused(call, exc, text):
    src = people(3).select("P")
    with pytest.raises(exc) as info:
        call(src)
    assert text in str(info.value) + " ".join(getattr(info.value, "__notes__", []))
    assert src.ids() == [1, 2, 3]


# ---- to_df ----------------------------------------------------------------------------------------


def test_to_df_of_a_new_handle_is_an_empty_frame_without_columns():
    df = tovlex.KnowledgeGraph().to_df()
    assert df.shape == (0, 0) and list(df.columns) == []
    g = people(3)
    assert g.select("P").where({"id": 99}).to_df().shape == (0, 0)


def test_to_df_columns_and_cells():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Q {id: 1, title: 'one', age: 5, Age: 50, type: 'odd'}), (:Q {id: 2, title: 'two', zeta: true})")
    sel = g.select("Q").sort("id")
    # A stored `type` keeps its column; the node type moves to `node_type`, with a warning.
    with pytest.warns(UserWarning, match="under 'node_type'"):
        df = sel.to_df()
    assert list(df.columns) == ["node_type", "title", "id", "Age", "age", "type", "zeta"]
    assert df["node_type"].tolist() == ["Q", "Q"] and df["id"].tolist() == [1, 2]
    assert df["type"].tolist()[0] == "odd" and df["type"].isna().tolist() == [False, True]
    assert df["Age"].tolist()[0] == 50 and df["zeta"].tolist()[1] is True
    assert df["zeta"].isna().tolist() == [True, False]
    full = people(3).select("P").to_df()
    assert {c: str(full[c].dtype) for c in ("id", "rank")} == {"id": "int64", "rank": "int64"}
    g.cypher("CREATE (:F {id: 1, x: 1.5, ok: true, n: 1}), (:F {id: 2, x: 2.0, ok: false, n: 2.5})")
    floats = g.select("F").sort("id").to_df()
    assert floats["x"].tolist() == [1.5, 2.0] and str(floats["x"].dtype) == "float64"
    assert floats["ok"].tolist() == [True, False] and str(floats["ok"].dtype) == "bool"
    assert floats["n"].tolist() == [1, 2.5]
    no_type = sel.to_df(include_type=False, include_id=False)
    assert list(no_type.columns)[0] == "title" and "id" not in no_type.columns
    # The title column is the frame's own; the stored `type` is a column once, either way.
    assert list(no_type.columns).count("title") == 1
    assert no_type.columns.tolist().count("type") == 1
    with pytest.warns(UserWarning):
        assert sel.to_df().columns.tolist().count("type") == 1


@pytest.mark.parametrize("kwargs,exc", [
    ({"include_type": None}, TypeError),
    ({"include_id": 1}, TypeError),
    ({"bogus": True}, TypeError),
])
def test_to_df_flags_are_booleans(kwargs, exc):
    with pytest.raises(exc):
        people(2).select("P").to_df(**kwargs)
    with pytest.raises(TypeError):
        people(2).select("P").to_df(True)


def test_to_df_of_many_nodes_keeps_every_property_and_skips_removed_nodes():
    # Above 50 nodes of one type: nodes made by Cypher hold properties their type never
    # registered, and a later property of a few nodes must still get its column.
    g = people(60)
    g.cypher("MATCH (n:P) WHERE n.id <= 2 SET n.extra = n.id * 10")
    g.cypher("UNWIND range(1, 5) AS i CREATE (:R {id: i, colour: 'red'})")
    sel = g.select("P")
    df = sel.to_df()
    assert len(df) == 60
    assert {"name", "rank", "extra"} <= set(df.columns)
    assert sorted(df["extra"].dropna().tolist()) == [10, 20]
    sel.cypher("MATCH (n:P {id: 7}) DETACH DELETE n")
    assert len(sel.to_df()) == 59
    both = g.select("P").to_df()
    assert len(both) == 60
    mixed = grouped(g.select("P"), {None: g.select("P").indices() + g.select("R").indices()})
    frame = mixed.to_df()
    assert len(frame) == 65 and {"colour", "name", "rank", "extra"} <= set(frame.columns)
    assert sorted(set(frame["type"])) == ["P", "R"]


# ---- get_properties -------------------------------------------------------------------------------


def test_get_properties_shapes():
    g = people(4)
    sel = g.select("P").sort("id")
    assert sel.get_properties(["name", "missing", "id"]) == [
        ("p1", None, 1), ("p2", None, 2), ("p3", None, 3), ("p4", None, 4)]
    assert sel.get_properties([]) == [(), (), (), ()]
    assert sel.get_properties(("name",), limit=0) == []
    assert sel.get_properties(["id"], flatten_single_parent=False) == {"Root": [(1,), (2,), (3,), (4,)]}
    picked = [index_of(g, 3), index_of(g, 1)]
    assert sel.get_properties(["id"], indices=picked) == [(1,), (3,)]
    assert sel.get_properties(["id"], indices=picked, limit=1) == [(1,)]
    assert tovlex.KnowledgeGraph().get_properties(["id"]) == {}


def test_get_properties_groups_with_repeated_parent_titles():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:C {id: 1, name: 'Oslo'}), (:C {id: 2, name: 'Oslo'}), (:C {id: 3, name: 7})")
    g.cypher("UNWIND range(10, 15) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    c = {i: g.select("C").where({"id": i}).indices()[0] for i in (1, 2, 3)}
    p = {i: index_of(g, i) for i in range(10, 16)}
    h = grouped(g.select("P"), {c[2]: [p[12], p[13]], c[1]: [p[10], p[11]], c[3]: [p[14]]})
    out = h.get_properties(["id"], limit=1)
    assert list(out) == ["Oslo", "Oslo_2", "Unknown"]
    assert out == {"Oslo": [(10,)], "Oslo_2": [(12,)], "Unknown": [(14,)]}
    assert h.get_properties(["id"], limit=0) == {"Oslo": [], "Oslo_2": [], "Unknown": []}


@pytest.mark.parametrize("kwargs,exc,param", [
    ({"properties": "name"}, TypeError, "properties"),
    ({"properties": [1]}, TypeError, "properties"),
    ({"properties": ["id"], "indices": "12"}, TypeError, "indices"),
    ({"properties": ["id"], "indices": [-1]}, OverflowError, "indices"),
    ({"properties": ["id"], "limit": -1}, OverflowError, "limit"),
    ({"properties": ["id"], "flatten_single_parent": 1}, TypeError, "flatten_single_parent"),
])
def test_get_properties_refusals_name_the_argument(kwargs, exc, param):
    with pytest.raises(exc) as info:
        people(2).select("P").get_properties(**kwargs)
    assert param in " ".join(getattr(info.value, "__notes__", []))


# ---- relationships / connections ------------------------------------------------------------------


@pytest.fixture
def city_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:C {id: 1, name: 'Oslo'}), (:C {id: 2, name: 'Oslo'}), (:C {id: 3, name: 5})")
    g.cypher("CREATE (:P {id: 10, name: 'A', age: 1}), (:P {id: 11, name: 'A', age: 2}), "
             "(:P {id: 12, name: 'B'}), (:P {id: 13, name: 'Lonely'})")
    g.cypher("MATCH (a:P {id: 10}), (b:P {id: 12}) CREATE (a)-[:LIKES {w: 1}]->(b), (a)-[:KNOWS]->(b)")
    g.cypher("MATCH (a:P {id: 11}), (b:P {id: 12}) CREATE (b)-[:KNOWS]->(a)")
    return g


def test_relationships_of_one_group_is_flat_and_keyed_by_title(city_graph):
    sel = city_graph.select("P").where({"id": 10})
    out = sel.relationships()
    assert list(out) == ["A"]
    assert {k: out["A"][k] for k in ("node_id", "type", "incoming")} == {
        "node_id": 10, "type": "P", "incoming": {}}
    likes = out["A"]["outgoing"]["LIKES"]["B"]
    assert list(likes) == ["node_id", "connection_properties", "node_properties"]
    assert likes["node_id"] == 12 and likes["connection_properties"] == {"w": 1}
    assert out["A"]["outgoing"]["KNOWS"]["B"]["connection_properties"] == {}
    assert list(out["A"]["outgoing"]) == ["KNOWS", "LIKES"]
    assert out["A"]["outgoing"]["LIKES"]["B"]["node_properties"]["name"] == "B"
    lean = sel.relationships(include_node_properties=False)
    assert "node_properties" not in lean["A"]["outgoing"]["LIKES"]["B"]
    assert sel.connections(include_node_properties=False) == lean
    root = sel.relationships(parent_info=True)
    assert list(root) == ["parent_title", "A"] and root["parent_title"] == "Root"
    assert list(sel.relationships(flatten_single_parent=False)) == ["Root"]
    assert list(sel.relationships(flatten_single_parent=False)["Root"]) == ["connections"]


def test_relationships_keys_and_groups(city_graph):
    g = city_graph
    # Two selected nodes titled alike get 'A' and 'A_2'; a node without relationships is left out.
    both = g.select("P").where({"name": {"in": ["A", "Lonely"]}}).relationships(include_node_properties=False)
    assert sorted(both) == ["A", "A_2"]
    c = {i: g.select("C").where({"id": i}).indices()[0] for i in (1, 2, 3)}
    p = {i: index_of(g, i) for i in (10, 11, 12)}
    h = grouped(g.select("P"), {c[2]: [p[11]], c[1]: [p[10]], c[3]: [p[12]]})
    out = h.relationships(parent_info=True, include_node_properties=False)
    assert list(out) == ["Oslo", "Oslo_2", "Unknown"]
    assert out["Oslo"] == {"parent_id": 1, "parent_type": "C", "parent_idx": c[1],
                           "connections": {"A": out["Oslo"]["connections"]["A"]}}
    assert out["Oslo_2"]["connections"]["A"]["incoming"] == {"KNOWS": {"B": {"node_id": 12, "connection_properties": {}}}}
    direct = g.relationships(indices=[p[12], p[10]], include_node_properties=False)
    assert list(direct) == ["B", "A"]
    assert list(g.relationships(indices=[p[12]], flatten_single_parent=False)) == ["Direct Lookup"]
    assert tovlex.KnowledgeGraph().relationships() == {}


@pytest.mark.parametrize("kwargs,exc,param", [
    ({"indices": "37"}, TypeError, "indices"),
    ({"indices": [1.5]}, TypeError, "indices"),
    ({"parent_info": "yes"}, TypeError, "parent_info"),
    ({"include_node_properties": 0}, TypeError, "include_node_properties"),
    ({"flatten_single_parent": "no"}, TypeError, "flatten_single_parent"),
])
def test_relationships_refusals_name_the_argument(city_graph, kwargs, exc, param):
    for method in ("relationships", "connections"):
        with pytest.raises(exc) as info:
            getattr(city_graph.select("P"), method)(**kwargs)
        assert param in " ".join(getattr(info.value, "__notes__", []))


# ---- match_pattern --------------------------------------------------------------------------------


def test_match_pattern_bindings(city_graph):
    g = city_graph
    out = g.match_pattern("(a:P {id: 10})-[r:LIKES]->(b)")
    assert len(out) == 1 and list(out[0]) == ["a", "r", "b"]
    a, r = out[0]["a"], out[0]["r"]
    assert list(a) == ["type", "title", "id", "properties"]
    assert a["type"] == "P" and a["title"] == "A" and a["id"] == 10 and a["properties"]["age"] == 1
    assert r == {"source_idx": index_of(g, 10), "target_idx": index_of(g, 12),
                 "edge_index": r["edge_index"], "connection_type": "LIKES", "properties": {"w": 1}}
    # Unnamed elements get no key, except a variable-length relationship, named by its place.
    anon = g.match_pattern("(:P {id: 10})-[:LIKES]->(b)")
    assert [list(m) for m in anon] == [["b"]]
    vl = g.match_pattern("(a:P {id: 11})<-[*1..2]-(b:P {id: 10})")
    assert len(vl) == 2 and all(list(m) == ["a", "__anon_vlpath_1", "b"] for m in vl)
    paths = [m["__anon_vlpath_1"] for m in vl]
    assert all(p["hops"] == 2 and len(p["path"]) == 2 for p in paths)
    assert sorted(tuple(s["connection_type"] for s in p["path"]) for p in paths) == [
        ("KNOWS", "KNOWS"), ("KNOWS", "LIKES")]
    assert g.match_pattern("(a:P)-[:NOPE]->(b)") == []
    # Nothing supplies a variable's value here, so a filter naming one matches nothing.
    for pattern in ("(b:P {name: x})", "(b:P {name: a.name})", "(a:P)-[:LIKES {w: x}]->(b)"):
        assert g.match_pattern(pattern) == []
    # A title that is not text is shown as text; the id keeps its type.
    city = g.match_pattern("(c:C {id: 3})")
    assert city[0]["c"]["title"] == "5" and city[0]["c"]["id"] == 3


def test_match_pattern_max_matches_bounds_the_result():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 60) AS i CREATE (:N {id: i})")
    g.cypher("MATCH (a:N), (b:N) WHERE a.id <> b.id CREATE (a)-[:E]->(b)")
    assert len(g.match_pattern("(a:N)-[:E]->(b:N)", max_matches=10)) == 10
    assert len(g.match_pattern("(a:N)-[:E]->(b:N)")) == 60 * 59
    assert g.match_pattern("(a:N)-[:E]->(b:N)", max_matches=0) == []
    # Few matches far apart: the bounded first pass runs dry and the retry finds them all.
    assert len(g.match_pattern("(a:N)-[:E]->(b:N {id: 60})", max_matches=100)) == 59


@pytest.mark.parametrize("args,exc,text", [
    (("(p:Person",), ValueError, "Pattern syntax error: "),
    (("p:Person)",), ValueError, "Pattern syntax error: Syntax error: expected '('"),
    ((b"(n)",), TypeError, "pattern"),
    (("(n)", -1), OverflowError, "max_matches"),
    (("(n)", "3"), TypeError, "max_matches"),
])
def test_match_pattern_refusals(args, exc, text):
    with pytest.raises(exc) as info:
        people(2).match_pattern(*args)
    message = str(info.value) + " ".join(getattr(info.value, "__notes__", []))
    assert text in message
    if exc is ValueError:
        assert str(info.value).startswith(text)
