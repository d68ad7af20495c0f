"""table.upsert / table.delete on list-of-maps node properties, the single-property node write
they share with SET, and the write driver's routing of state-changing procedures."""

import pytest

import tovlex


def one(g, query, **kw):
    rows = g.cypher(query, **kw).to_list()
    assert len(rows) == 1, rows
    return rows[0]


def lines(g, oid=1):
    return g.cypher("MATCH (o:Order {id: $id}) RETURN o.lines AS l", params={"id": oid}).to_list()[0]["l"]


def failure(g, query, **kw):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(query, **kw)
    text = str(info.value)
    prefix = "Cypher execution error: "
    assert text.startswith(prefix), text
    return text[len(prefix):]


UPSERT = "CALL table.upsert({type: 'Order', id: 1, property: 'lines', key: 'sku', row: $row})"
DELETE = "CALL table.delete({type: 'Order', id: 1, property: 'lines', key: 'sku', value: $v})"


@pytest.fixture
def g():
    graph = tovlex.KnowledgeGraph()
    graph.cypher("CREATE (:Order {id: 1}), (:Order {id: 2, lines: 'text'})")
    return graph


def test_upsert_inserts_then_updates_and_delete_removes(g):
    assert one(g, UPSERT, params={"row": {"sku": "a", "qty": 1}}) == {"action": "inserted", "rows": 1}
    assert one(g, UPSERT, params={"row": {"sku": "a", "qty": 2}}) == {"action": "updated", "rows": 1}
    assert lines(g) == [{"sku": "a", "qty": 2}]
    assert one(g, DELETE, params={"v": "a"}) == {"removed": 1, "rows": 0}
    assert lines(g) == []
    assert one(g, DELETE, params={"v": "a"}) == {"removed": 0, "rows": 0}


def test_matching_rules_on_a_mixed_list(g):
    g.cypher("MATCH (o:Order {id: 1}) SET o.lines = $l",
             params={"l": [{"sku": 1.0, "n": "float"}, "loose", {"sku": 1, "n": "first", "x": 9},
                           {"sku": 1, "n": "second"}, {"other": 1}]})
    # Int64 1 matches neither the Float64 1.0 cell nor the keyless map; only the first equal
    # row is replaced, whole.
    assert one(g, UPSERT, params={"row": {"sku": 1, "n": "new"}}) == {"action": "updated", "rows": 5}
    assert lines(g) == [{"sku": 1.0, "n": "float"}, "loose", {"sku": 1, "n": "new"},
                        {"sku": 1, "n": "second"}, {"other": 1}]
    # Delete removes every equal row; non-map elements stay in place.
    assert one(g, DELETE, params={"v": 1}) == {"removed": 2, "rows": 3}
    assert lines(g) == [{"sku": 1.0, "n": "float"}, "loose", {"other": 1}]


@pytest.mark.parametrize("query, params, message", [
    (UPSERT.replace("id: 1", "id: 2"), {"row": {"sku": "a"}},
     "table procedure target 'lines' holds String \u2014 expected a list of maps"),
    (DELETE.replace("id: 1", "id: 2"), {"v": "a"},
     "table procedure target 'lines' holds String \u2014 expected a list of maps"),
    (UPSERT.replace("id: 1", "id: 7"), {"row": {"sku": "a"}},
     "CALL table.upsert: no Order node with id 7"),
    (UPSERT.replace("type: 'Order', ", ""), {"row": {"sku": "a"}},
     "CALL table.upsert: missing parameter 'type'"),
    (UPSERT.replace("key: 'sku'", "key: 5"), {"row": {"sku": "a"}},
     "CALL table.upsert: 'key' must be a string, got Int64"),
    (UPSERT.replace("id: 1, ", ""), {"row": {"sku": "a"}},
     "CALL table.upsert: missing parameter 'id'"),
    (UPSERT, {"row": [1]}, "CALL table.upsert: 'row' must be a map, got List"),
    (UPSERT, {"row": {"qty": 1}}, "CALL table.upsert: the row carries no 'sku' cell to key on"),
    ("CALL table.upsert({type: 'Order', id: 1, property: 'lines', key: 'sku'})", {},
     "CALL table.upsert: missing parameter 'row'"),
    ("CALL table.delete({type: 'Order', id: 1, property: 'lines', key: 'sku'})", {},
     "CALL table.delete: missing parameter 'value'"),
])
def test_refusals_change_nothing(g, query, params, message):
    assert failure(g, query, params=params) == message
    assert lines(g) is None
    assert lines(g, 2) == "text"


def test_prefixed_name_runs_and_extra_keys_are_ignored(g):
    q = ("CALL tovlex.table.upsert({type: 'Order', id: 1, property: 'lines', key: 'sku', "
         "row: {sku: 'a'}, unused: 1}) YIELD rows AS a, rows AS b")
    # A column named twice is given once, under the first name.
    assert one(g, q) == {"a": 1, "b": None}
    assert lines(g) == [{"sku": "a"}]


def test_the_write_counts_and_stamps_like_set(g):
    g.define_schema({"nodes": {"Order": {"auto_timestamp": True}}})
    g.cypher(UPSERT, params={"row": {"sku": "a"}})
    assert g.last_mutation_stats["properties_set"] == 1
    row = g.cypher("MATCH (o:Order {id: 1}) RETURN o.updated_at AS t").to_list()[0]
    assert row["t"] is not None


def test_runs_once_per_incoming_row_and_never_without_rows(g):
    g.cypher("UNWIND ['a', 'b', 'a'] AS s CALL table.upsert({type: 'Order', id: 1, "
             "property: 'lines', key: 'sku', row: {sku: s}}) YIELD action RETURN action")
    assert lines(g) == [{"sku": "a"}, {"sku": "b"}]
    g.cypher("MATCH (o:Order {id: 99}) CALL table.delete({type: 'Order', id: 1, "
             "property: 'lines', key: 'sku', value: 'a'}) YIELD removed RETURN removed")
    assert lines(g) == [{"sku": "a"}, {"sku": "b"}]


def test_declared_shape_is_enforced_for_set_and_tables(g):
    g.define_schema({"nodes": {"Order": {"types": {"lines": "list<map{sku: string!, qty: int}>"}}}})
    # A Null key cell still keys the row; the shape then refuses it.
    assert failure(g, UPSERT, params={"row": {"qty": 1, "sku": None}}) == (
        "lines[0].sku: required key is missing")
    cases = [
        ([{"qty": 1}], "lines[0].sku: required key is missing"),
        ([{"sku": None}], "lines[0].sku: required key is missing"),
        ([{"sku": "a"}, {"sku": "b", "qty": 1.5}], "lines[1].qty: expected integer, got Float64"),
        ([{"sku": "a", "x": 1}],
         "lines[0].x: key is not in the declared shape (map{qty: integer, sku: string!})"),
        (["a"], "lines[0]: expected a map, got String"),
        ({"sku": "a"}, "lines: expected a list, got Map"),
    ]
    for value, message in cases:
        assert failure(g, "MATCH (o:Order {id: 1}) SET o.lines = $l", params={"l": value}) == message
    assert one(g, UPSERT, params={"row": {"sku": "a", "qty": 2}})["action"] == "inserted"
    assert failure(g, UPSERT, params={"row": {"sku": "b", "bad": 1}}).startswith(
        "lines[1].bad: key is not in the declared shape")
    assert lines(g) == [{"sku": "a", "qty": 2}]


def test_write_scope_is_checked_before_any_change(g):
    g.cypher("CREATE (:Other {id: 1})")
    message = failure(g, UPSERT, params={"row": {"sku": "a"}}, write_scope=["Other"])
    assert message == "write scope violation: node type 'Order' is not in the allowed write set (Other)"
    assert lines(g) is None
    assert one(g, UPSERT, params={"row": {"sku": "a"}}, write_scope=["Order"])["rows"] == 1
    # A text index of a type outside the scope may not be built either.
    assert failure(g, "CALL db.node_text_index.build({type: 'Order', text_column: 'title'})",
                   write_scope=["Other"]).startswith("write scope violation: node type 'Order'")
    # Relationship forms need an endpoint type inside the scope.
    g.cypher("MATCH (o:Order {id: 1}) CREATE (o)-[:SHIPS {note: 'x'}]->(:Depot {id: 1})")
    rel_build = "CALL db.relationship_text_index.build({type: 'SHIPS', text_column: 'note'})"
    assert failure(g, rel_build, write_scope=["Other"]) == (
        "write scope violation: relationship type 'SHIPS' has no endpoint type in the allowed "
        "write set (Other)")
    assert one(g, rel_build, write_scope=["Depot"])["indexed"] == 1
    # Every state-changing family is held to the scope by the types it names, `types` included.
    assert failure(g, "CALL db.node_embeddings.embed({types: ['Other', 'Order'], text_column: 't'})",
                   write_scope=["Other"]).startswith("write scope violation: node type 'Order'")


def test_id_is_immutable_with_its_type_named(g):
    assert failure(g, "MATCH (o:Order {id: 1}) SET o.id = 5") == (
        "Cannot SET node id \u2014 it is immutable ('id' is the id field of node type 'Order', "
        "so it names the identity)")
    assert failure(g, "CALL table.upsert({type: 'Order', id: 1, property: 'id', key: 'k', "
                      "row: {k: 1}})").startswith("Cannot SET node id")


def test_locked_schema_refuses_unknown_and_mistyped_properties(g):
    g.cypher("MATCH (o:Order {id: 1}) SET o.total = 5")
    g.lock_schema()
    assert failure(g, "MATCH (o:Order {id: 1}) SET o.totl = 5") == (
        "Schema violation: Unknown property 'totl' on Order. Did you mean 'total'?\n"
        "  Valid properties: lines, total")
    assert failure(g, "MATCH (o:Order {id: 1}) SET o.total = 'x'") == (
        "Schema violation: Order.total expects integer, got string.")
    # Null values and the built-in names are never refused as unknown.
    g.cypher("MATCH (o:Order {id: 1}) SET o.nothing = null, o.name = 'n', o.title = 't'")


def test_embedding_writes_are_routed_to_their_procedures(g):
    assert one(g, "CALL db.node_embeddings.drop({type: 'Order', text_column: 'x'})") == {
        "dropped": False}
