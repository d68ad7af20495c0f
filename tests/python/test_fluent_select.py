"""Fluent selections: select, where, where_any, the connection filters and the light readers."""
import pytest

import tovlex

# id -> the value of property v (None: the node has no v). w alternates so that a composite
# index on (v, w) has something to tell apart.
VALUES = {
    1: 3,
    2: 3.0,
    3: 3.5,
    4: float("nan"),
    5: "3",
    6: "2024-01-05",
    7: "05/06/2024",
    8: '["red"]',
    9: "red",
    10: "DATE",  # a calendar date, made by Cypher
    11: [1, 2],
    12: None,
    13: True,
    14: -2,
}
PRESENT = {i for i, v in VALUES.items() if v is not None}
NOT_THREE = PRESENT - {1, 2}

# condition dict on v -> ids that survive, whatever path answers it.
CASES = [
    ({"v": 3}, {1, 2}),
    ({"v": 3.5}, {3}),
    ({"v": float("nan")}, set()),
    ({"v": {">": 3}}, {3}),
    ({"v": {"<": 3}}, {14}),
    ({"v": {">": 3, "<": 4}}, {3}),
    ({"v": {"between": [3, 4]}}, {1, 2, 3}),
    ({"v": {"between": [4, 3]}}, set()),
    ({"v": {"between": [3, 3]}}, {1, 2}),
    # Text ordering reads a date in the text; text equality does not.
    ({"v": {">=": "2024-01-05"}}, {5, 6, 8, 9, 10}),
    ({"v": "2024-01-05"}, {6}),
    ({"v": {"<": "2024-05-07"}}, {6, 7, 10}),
    ({"v": "red"}, {8, 9}),
    ({"v": '["red"]'}, {8, 9}),
    ({"v": {"in": [3, "red"]}}, {1, 2, 8, 9}),
    ({"v": {"==": [3, "red"]}}, {1, 2, 8, 9}),
    ({"v": {"in": []}}, set()),
    ({"v": {"not_in": [3]}}, NOT_THREE),
    ({"v": {"!=": 3}}, NOT_THREE),
    ({"v": [1, 2]}, {11}),
    ({"v": [1, 2.0]}, {11}),
    ({"v": True}, {13}),
    ({"v": None}, set()),
    ({"v": {"is_null": False}}, {12}),
    ({"v": {"is_not_null": True}}, PRESENT),
    ({"v": {"regex": "ed"}}, {8, 9}),
    ({"v": {"=~": "re."}}, {9}),
    ({"v": {"=~": "ed"}}, set()),
    ({"v": {"not_regex": "e"}}, PRESENT - {8, 9}),
    ({"v": {"contains": ""}}, {5, 6, 7, 8, 9}),
    ({"v": {"starts_with": "2024"}}, {6}),
    ({"v": 3, "w": "a"}, {1}),
    ({"v": "red", "w": "b"}, {8}),
]
# Text against text compares byte-wise ('05/06/2024' before '2024-05-07', '3' after it); only a
# date against text reads the text as a date. A negated condition holds for values of any kind
# the inner one rejects.

INDEXES = {
    "scan": [],
    "equality": ["CREATE INDEX FOR (n:T) ON (n.v)"],
    "range": ["CREATE RANGE INDEX FOR (n:T) ON (n.v)"],
    "composite": ["CREATE INDEX FOR (n:T) ON (n.v, n.w)"],
}


def build(indexes):
    g = tovlex.KnowledgeGraph()
    for i, v in VALUES.items():
        w = "a" if i % 2 else "b"
        if v is None:
            g.cypher("CREATE (:T {id: $i, title: 't', w: $w})", params={"i": i, "w": w})
        elif v == "DATE":
            g.cypher("CREATE (:T {id: $i, title: 't', w: $w, v: date('2024-01-05')})",
                     params={"i": i, "w": w})
        else:
            g.cypher("CREATE (:T {id: $i, title: 't', w: $w, v: $v})",
                     params={"i": i, "w": w, "v": v})
    g.cypher("CREATE (:Other {id: 100, title: 'o', v: 3})")
    for ddl in indexes:
        g.cypher(ddl)
    return g


@pytest.fixture(scope="module")
def graphs():
    return {name: build(ddl) for name, ddl in INDEXES.items()}


@pytest.mark.parametrize("conditions,expected", CASES, ids=[str(c) for c, _ in CASES])
def test_every_path_gives_the_same_survivors(graphs, conditions, expected):
    for name, g in graphs.items():
        narrowed = g.select("T").where(conditions)
        assert set(narrowed.ids()) == expected, name
        assert narrowed.len() == len(expected), name
        # From an untouched handle the filter starts from every node (the Other node too).
        whole = g.where(conditions)
        other = {100} if g.select("Other").where(conditions).len() else set()
        assert set(whole.ids()) == expected | other, name


def test_where_any_keeps_a_node_meeting_one_set(graphs):
    g = graphs["scan"]
    kept = g.select("T").where_any([{"v": "red"}, {"v": {">": 3}}])
    assert set(kept.ids()) == {3, 8, 9}
    assert set(g.select("T").where_any([{}]).ids()) == set(VALUES)


@pytest.mark.parametrize("call,exc,text", [
    (lambda g: g.where({"v": {"~": 1}}), ValueError,
     "Unsupported operator: ~. Supported: ==, !=, >, >=, <, <=, in, between, is_null, "
     "is_not_null, contains, starts_with, ends_with, regex, =~, not_contains, not_starts_with, "
     "not_ends_with, not_in, not_regex"),
    (lambda g: g.where({"v": {}}), ValueError, "Empty operator dictionary"),
    (lambda g: g.where({"v": {"in": (1, 2)}}), ValueError, "'in' operator requires a list value"),
    (lambda g: g.where({"v": {"between": (1, 2)}}), ValueError,
     "'between' operator requires a list of [min, max] values"),
    (lambda g: g.where({"v": {"between": [1]}}), ValueError,
     "'between' operator requires a list of exactly 2 values [min, max]"),
    (lambda g: g.where({"v": {"regex": 5}}), ValueError, "'regex' operator requires a string pattern"),
    (lambda g: g.where_any([]), tovlex.ArgumentError,
     "Invalid argument: where_any requires at least one condition set"),
    (lambda g: g.where_any([{}, 3]), tovlex.ArgumentError,
     "Invalid argument: where_any expects a list of condition dicts"),
    (lambda g: g.select("T", sort=[]), ValueError, "Sort specification cannot be empty"),
    (lambda g: g.select("T", sort=[["v"]]), ValueError, "List specification must have exactly 2 elements"),
    (lambda g: g.select("T", sort=["v", True]), ValueError, "Invalid sort specification"),
    (lambda g: g.where_connected("R", "Out"), tovlex.ArgumentError,
     "Invalid argument: Invalid direction 'Out'. Use 'outgoing', 'incoming', or 'any'"),
])
def test_bad_arguments_are_refused_with_their_texts(graphs, call, exc, text):
    with pytest.raises(exc) as info:
        call(graphs["scan"])
    assert str(info.value) == text


def test_a_pattern_the_linear_engine_refuses():
    g = tovlex.KnowledgeGraph()
    with pytest.raises(tovlex.ArgumentError, match=r"^Invalid argument: Invalid regex pattern '\(\?=x\)': "):
        g.where({"v": {"regex": "(?=x)"}})
    with pytest.raises(TypeError):
        g.where({5: 1})


def chain_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 6) AS i CREATE (:P {id: i, title: 'p' + toString(i), age: i * 10})")
    g.cypher("CREATE (:C {id: 1, title: 'c1', age: 99})")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:KNOWS]->(b)")
    g.cypher("MATCH (a:P {id: 3}), (b:C) CREATE (a)-[:IN]->(b)")
    return g


def test_chaining_leaves_the_source_handle_as_it_was():
    g = chain_graph()
    people = g.select("P")
    older = people.where({"age": {">": 30}})
    assert sorted(people.ids()) == [1, 2, 3, 4, 5, 6]
    assert sorted(older.ids()) == [4, 5, 6]
    assert g.ids() == [] and g.len() == 7 and len(g) == 7
    assert people.len() == 6


def test_select_narrows_a_level_that_holds_nodes():
    g = chain_graph()
    assert g.select("P").select("C").len() == 0
    assert g.where({"age": {">": 50}}).select("C").ids() == [1]


def test_an_emptied_level_stays_empty():
    g = chain_graph()
    nobody = g.select("P").where({"title": "nobody"})
    assert nobody.len() == 0
    # Not the whole graph again: the C node (age 99) must not come back.
    assert nobody.where({"age": {">": 5}}).ids() == []
    assert nobody.where_any([{}]).ids() == []
    assert nobody.where_orphans().ids() == []
    assert nobody.collect_grouped("title") == {}


def test_select_sort_and_limit():
    g = chain_graph()
    assert g.select("P", sort=("age", False), limit=2).ids() == [6, 5]
    assert g.select("P", sort="age", limit=0).len() == 0
    assert g.select("P", sort=[("title", True)]).ids() == [1, 2, 3, 4, 5, 6]


def test_connection_filters():
    g = chain_graph()
    assert sorted(g.select("P").where_orphans().ids()) == [4, 5, 6]
    assert sorted(g.select("P").where_orphans(include_orphans=False).ids()) == [1, 2, 3]
    rows = [
        (None, [1, 2]), ("any", [1, 2]), ("both", [1, 2]), ("outgoing", [1]), ("out", [1]),
        ("incoming", [2]), ("in", [2]),
    ]
    for direction, expected in rows:
        assert sorted(g.select("P").where_connected("KNOWS", direction).ids()) == expected, direction
    assert g.select("P").where_connected("NONE").len() == 0


def test_readers_on_a_new_handle():
    g = chain_graph()
    assert g.len() == 7
    assert g.ids() == [] and g.indices() == []
    assert g.collect().columns == ["type", "title", "id"] and len(g.collect()) == 0
    assert len(g.collect_grouped("anything")) == 7


def test_collect_and_collect_grouped_shapes():
    g = chain_graph()
    sel = g.select("P", sort="age")
    view = sel.collect(limit=2)
    assert [row["id"] for row in view] == [1, 2]
    assert len(sel.collect(limit=0)) == 0
    assert [d["id"] for d in sel.collect_grouped("title", limit=3)] == [1, 2, 3]
    grouped = sel.collect_grouped("idx", flatten_single_parent=False)
    assert list(grouped) == ["no_idx"]
    assert [d["id"] for d in grouped["no_idx"]][:2] == [1, 2]
    assert list(sel.collect_grouped("id", flatten_single_parent=False)) == ["no_id"]
    assert list(sel.collect_grouped("title", flatten_single_parent=False)) == ["Root"]


def test_removed_nodes_count_in_len_and_indices_but_not_in_ids():
    g = chain_graph()
    sel = g.select("P")
    sel.cypher("MATCH (n:P {id: 6}) DETACH DELETE n")
    assert sel.len() == 6 and len(sel.indices()) == 6
    assert sorted(sel.ids()) == [1, 2, 3, 4, 5]
    assert len(sel.collect()) == 5
    # The handle it came from kept the graph as it was.
    assert g.select("P").len() == 6


@pytest.mark.parametrize(
    "writes, expected",
    [
        # the freed slot goes to the next node created, in a later statement or the same one
        (["MATCH (n:P {id: 2}) DETACH DELETE n", "CREATE (:Q {id: 77})"], [1, 3, 4, 5, 6]),
        (["MATCH (n:P {id: 2}) DETACH DELETE n CREATE (:Q {id: 77})"], [1, 3, 4, 5, 6]),
        (["MATCH (n:P {id: 2}) DETACH DELETE n", "CREATE (:P {id: 70})"], [1, 3, 4, 5, 6]),
        # two slots freed, three nodes created
        (["MATCH (n:P) WHERE n.id IN [2, 4] DETACH DELETE n",
          "UNWIND [77, 78, 79] AS i CREATE (:Q {id: i})"], [1, 3, 5, 6]),
        # writes that free nothing leave the selection alone
        (["CREATE (:Q {id: 77})", "MATCH (n:P {id: 1}) SET n.age = 1"], [1, 2, 3, 4, 5, 6]),
    ],
)
def test_a_selection_never_names_a_node_that_took_a_freed_slot(writes, expected):
    g = chain_graph()
    sel = g.select("P")
    for query in writes:
        sel.cypher(query)
    assert sel.ids() == expected
    assert [row["id"] for row in sel.collect()] == expected
    assert all(row["type"] == "P" for row in sel.collect())


def test_a_slot_freed_in_one_write_and_filled_in_a_later_one_leaves_the_selection():
    g = chain_graph()
    sel = g.select("P")
    sel.cypher("MATCH (n:P {id: 2}) DETACH DELETE n")
    # Python writes that free and fill nothing keep the freed slot (it names nothing).
    sel.add_label("P", [1], "Extra")
    assert sel.len() == 6
    sel.set_time_index(3, ["2020-01-01"])
    assert sel.len() == 6
    # A handle chained from it holds the freed slot as well.
    chained = sel.limit(10)
    sel.cypher("CREATE (:Q {id: 77})")
    assert sel.ids() == [1, 3, 4, 5, 6] and sel.len() == 5
    chained.cypher("CREATE (:Q {id: 77})")
    assert chained.ids() == [1, 3, 4, 5, 6]


def test_groups_drop_a_reused_slot_as_parent_and_as_member():
    g = chain_graph()
    known = g.select("P").traverse("KNOWS")
    assert known.ids() == [2, 1]
    # A statement never hands a node it creates the slot of one it deleted: the slot stays in
    # the selection naming no node, until a later statement gives it to another node.
    known.cypher("MATCH (n:P {id: 1}) DETACH DELETE n CREATE (:Q {id: 77})")
    assert known.ids() == [2]
    known.cypher("CREATE (:Q {id: 78})")
    assert known.ids() == []



@pytest.mark.parametrize("spec,expected", [
    ("age", [1, 2, 3, 4, 5, 6]),
    (("age", False), [6, 5, 4, 3, 2, 1]),
    (["title", ("age", False)], [1, 2, 3, 4, 5, 6]),
    ([["age", False]], [6, 5, 4, 3, 2, 1]),
])
def test_sort_specifications(spec, expected):
    assert chain_graph().select("P", sort=spec).ids() == expected


@pytest.mark.parametrize("spec,exc,text", [
    ([("name", "desc")], ValueError, "Invalid sort specification"),
    ([("name",)], ValueError, "Invalid sort specification"),
    ([["name", "desc"]], TypeError, None),
    (("name",), TypeError, None),
    (5, TypeError, None),
])
def test_malformed_sort_specifications(spec, exc, text):
    with pytest.raises(exc) as info:
        chain_graph().select("P", sort=spec)
    if text is not None:
        assert str(info.value) == text


def test_argument_types_are_checked_before_any_work():
    g = chain_graph()
    with pytest.raises(TypeError):
        g.select("P", include_secondary=None)
    with pytest.raises((OverflowError, ValueError)):
        g.select("P", limit=-1)
    with pytest.raises(TypeError):
        g.where([("age", 1)])
    with pytest.raises(TypeError):
        g.where_any({"age": 1})
    with pytest.raises(TypeError):
        g.collect_grouped(5)
    with pytest.raises(TypeError):
        g.collect(limit="3")


def test_select_with_secondary_labels():
    g = chain_graph()
    g.cypher("MATCH (c:C) SET c:P")
    assert sorted(g.select("P", include_secondary=True).ids()) == [1, 1, 2, 3, 4, 5, 6]
    assert g.select("P", include_secondary=True).where({"title": "c1"}).len() == 1
    assert g.select("P").len() == 6


def test_a_chained_handle_does_not_save_over_its_sources_file(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = chain_graph()
    g.save(path)
    chained = g.select("P")
    with pytest.raises(ValueError):
        chained.save()
    other = str(tmp_path / "other.tvx")
    chained.save(other)
    assert tovlex.load(other).select("P").len() == 6



def test_type_reads_a_stored_type_before_the_node_type():
    g = chain_graph()
    g.cypher("CREATE (:C {id: 2, title: 'c2', type: 'P'})")
    # Alone, "type" reads a stored `type` first and the node type where none is stored, as
    # Cypher's n.type does, on a fresh handle and on a level that holds nodes.
    assert sorted(g.where({"type": "P"}).ids()) == [1, 2, 2, 3, 4, 5, 6]
    assert g.select("C").where({"type": "P"}).ids() == [2]
    assert g.select("C").where({"type": "C"}).ids() == [1]
    # Beside another condition it reads the same.
    assert g.where({"type": "P", "title": "c2"}).ids() == [2]
    assert sorted(g.where({"type": "P", "age": {">": 0}}).ids()) == [1, 2, 3, 4, 5, 6]
