"""Computing over a selection level: calculate, count, statistics, unique_values,
collect_children and update, with their stores, reports and refusals."""

import math
import re
import warnings

import pytest

import tovlex

native = tovlex.tovlex


def numbers(values, prop="x"):
    """One X node per value, titled n1, n2, ..."""
    g = tovlex.KnowledgeGraph()
    for i, v in enumerate(values, start=1):
        g.cypher(f"CREATE (:X {{id: $i, title: $t, {prop}: $v}})",
                 params={"i": i, "t": f"n{i}", "v": v})
    return g


def shop():
    """Two stores (s1, s2) selling products with prices; s3 sells nothing."""
    g = tovlex.KnowledgeGraph()
    for i, t in enumerate(["s1", "s2", "s3"], start=1):
        g.cypher("CREATE (:Store {id: $i, title: $t})", params={"i": i, "t": t})
    items = [(10, "p1", 5, "s1", "north"), (11, "p2", 7, "s1", "south"),
             (12, "p3", 20, "s2", "north"), (13, "p4", "abc", "s2", None)]
    for pid, title, price, store, region in items:
        g.cypher("CREATE (:Product {id: $i, title: $t, price: $p, region: $r})",
                 params={"i": pid, "t": title, "p": price, "r": region})
        g.cypher("MATCH (s:Store {title: $s}), (p:Product {id: $i}) "
                 "CREATE (s)-[:SELLS {qty: $q}]->(p)", params={"s": store, "i": pid, "q": pid})
    return g


def traversed(g):
    return g.select("Store").traverse("SELLS", direction="outgoing")


def prop_of(g, label, prop):
    rows = g.cypher(f"MATCH (n:{label}) RETURN n.title AS t, n.{prop} AS v ORDER BY t")
    return {r["t"]: r["v"] for r in rows}


# ---- calculate ---------------------------------------------------------------------------------


@pytest.mark.parametrize("expression, expected", [
    ("mean(x)", {"result_0": 2.5}),
    ("std(x)", {"result_0": math.sqrt(1.25)}),
    ("SUM(x)", {"result_0": 10.0}),
    ("count(x)", {"result_0": 4.0}),
    ("x * 2", {"n1": 2.0, "n2": 4.0, "n3": 6.0, "n4": 8.0}),
    ("x + x", {"n1": 2, "n2": 4, "n3": 6, "n4": 8}),
])
def test_calculate_per_node_and_over_the_level(expression, expected):
    assert numbers([1, 2, 3, 4]).select("X").calculate(expression) == expected


@pytest.mark.parametrize("expression, exc, text", [
    ("median(x)", tovlex.ArgumentError,
     "Error evaluating expression 'median(x)': Unknown aggregate function 'median'. Supported "
     "functions are: sum, mean, avg, std, min, max, count"),
    ("count", tovlex.ArgumentError,
     "Function 'count' requires parentheses. Try 'count(property)' instead."),
    ("x * 2", ValueError, "Error in calculation 'x * 2': Cannot multiply values: "
                          "Boolean(true) and Float64(2.0)"),
])
def test_calculate_refusals(expression, exc, text):
    with pytest.raises(exc) as info:
        numbers([True]).select("X").calculate(expression)
    assert text in str(info.value)


# 20 P nodes, x = 1.5 * i, four G nodes each holding five of them.
def grouped(storage, tmp_path):
    g = (tovlex.KnowledgeGraph() if storage == "memory"
         else tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / "g")))
    g.cypher("UNWIND range(0, 19) AS i CREATE (:P {id: i, x: i * 1.5})")
    g.cypher("UNWIND range(0, 3) AS k CREATE (:G {id: k, title: 'g' + toString(k)})")
    g.cypher("MATCH (g:G), (p:P) WHERE p.id / 5 = g.id CREATE (g)-[:HAS]->(p)")
    return g


GROUP_XS = {f"g{k}": [1.5 * i for i in range(5 * k, 5 * k + 5)] for k in range(4)}
# An expression with aggregates is each aggregate over the group, then the arithmetic.
OVER_GROUPS = {
    "sum(x) / count(x)": lambda xs: sum(xs) / len(xs),
    "sum(x) / 2": lambda xs: sum(xs) / 2,
    "sum(x) * 0": lambda xs: 0.0,
    "sum(x) - sum(x)": lambda xs: 0.0,
    "max(x) / min(x)": lambda xs: max(xs) / min(xs) if min(xs) else None,
    "2 * sum(x) + 1": lambda xs: 2 * sum(xs) + 1,
    "(max(x) - min(x)) / count(x)": lambda xs: (max(xs) - min(xs)) / len(xs),
}


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("expression", list(OVER_GROUPS))
def test_an_expression_of_aggregates_is_computed_and_stored_whole(tmp_path, storage, expression):
    g = grouped(storage, tmp_path)
    want = {title: OVER_GROUPS[expression](xs) for title, xs in GROUP_XS.items()}
    t = g.select("G").traverse("HAS")
    assert t.calculate(expression) == pytest.approx(want)
    stored = t.calculate(expression, store_as="v")
    assert prop_of(stored, "G", "v") == pytest.approx(want)
    path = str(tmp_path / "saved.tvx")
    stored.save(path)
    assert prop_of(tovlex.load(path), "G", "v") == pytest.approx(want)


@pytest.mark.parametrize("expression, text", [
    ("sum(x) + x", "Property 'x' stands outside an aggregate in an expression that holds one"),
    ("sum(sum(x))", "Nested aggregates not supported"),
    ("sum(x) count(x)", "Unexpected token after the end of the expression"),
    ("x y", "Unexpected token after the end of the expression"),
])
def test_an_expression_that_has_no_one_value_is_refused_and_stores_nothing(expression, text):
    g = grouped("memory", None)
    t = g.select("G").traverse("HAS")
    with pytest.raises(tovlex.ArgumentError) as info:
        t.calculate(expression, store_as="v")
    assert text in str(info.value)
    assert set(prop_of(g, "G", "v").values()) == {None}


def test_calculate_level_and_connection_errors():
    g = numbers([1, 2])
    with pytest.raises(tovlex.ArgumentError, match="Invalid level index: 5. Selection only has 1 levels."):
        g.select("X").calculate("x", level_index=5)
    with pytest.raises(ValueError, match="Connection aggregation requires a traversal"):
        g.select("X").calculate("sum(w)", aggregate_connections=True)
    with pytest.raises(tovlex.ArgumentError, match="No nodes found at level 0"):
        g.select("Nothing").calculate("x")


def test_integer_overflow_is_reported_not_wrapped():
    g = numbers([2**62])
    with pytest.raises(ValueError, match="Integer overflow in addition"):
        g.select("X").calculate("x + x + x")


def test_aggregates_after_a_traversal_give_one_result_per_parent_and_store_on_parents():
    g = shop()
    t = traversed(g)
    # p4's price is text that is no number: it is passed over by the sum.
    assert t.calculate("sum(price)") == {"s1": 12.0, "s2": 20.0}
    assert t.calculate("sum(qty)", aggregate_connections=True) == {"s1": 21.0, "s2": 25.0}
    stored = t.calculate("sum(price)", store_as="total")
    assert prop_of(stored, "Store", "total") == {"s1": 12.0, "s2": 20.0, "s3": None}
    assert prop_of(stored, "Product", "total") == {"p1": None, "p2": None, "p3": None, "p4": None}
    report = stored.last_report()
    assert report["operation"] == "process_equation"
    assert report["is_aggregation"] is True
    assert report["nodes_processed"] == 4 and report["nodes_updated"] == 2
    # The calling handle and its graph are untouched.
    assert prop_of(g, "Store", "total") == {"s1": None, "s2": None, "s3": None}
    assert t.last_report() == {}


def test_a_per_node_store_writes_null_for_failed_nodes_and_counts_them():
    g = shop()
    stored = g.select("Product").calculate("price * 2", store_as="double")
    assert prop_of(stored, "Product", "double") == {"p1": 10.0, "p2": 14.0, "p3": 40.0, "p4": None}
    report = stored.last_report()
    assert report["nodes_with_errors"] == 1 and report["has_errors"] is True
    assert report["errors"] == ["Node 'p4': Evaluation error: Cannot multiply values: "
                                "String(\"abc\") and Float64(2.0)"]


# ---- count -------------------------------------------------------------------------------------


def test_count_forms():
    g = shop()
    assert tovlex.KnowledgeGraph().count() == 0
    assert g.select("Product").count() == 4
    assert g.select("Product").count(group_by_parent=True) == {"result_0": 4}
    assert traversed(g).count() == {"s1": 2, "s2": 2}
    assert traversed(g).count(group_by_parent=False) == 4
    assert g.select("Product").count(group_by="region") == {"north": 2, "south": 1, "null": 1}
    assert numbers([2.0, 2.5, True]).select("X").count(group_by="x") == {"2": 1, "2.5": 1, "true": 1}
    with pytest.raises(ValueError, match="No valid level found at index 3"):
        g.select("Product").count(level_index=3)


def test_count_stores_totals_or_per_parent_counts():
    g = shop()
    stored = g.select("Product").count(store_as="n")
    assert set(prop_of(stored, "Product", "n").values()) == {4}
    report = stored.last_report()
    assert (report["operation"], report["expression"], report["is_aggregation"]) == (
        "count", "count(current level)", False)
    per_parent = traversed(g).count(store_as="n", keep_selection=True)
    assert prop_of(per_parent, "Store", "n") == {"s1": 2, "s2": 2, "s3": None}
    assert per_parent.count() == {"s1": 2, "s2": 2}  # the selection came along
    assert stored.count() == 0  # a fresh selection
    with pytest.raises(ValueError, match="No valid level found at index 9"):
        traversed(g).count(level_index=9, store_as="n", group_by_parent=False)
    with pytest.raises(ValueError,
                       match=r"No valid nodes found to store 'n' count values\."):
        g.select("Product").count(store_as="n", group_by_parent=True)


def test_eleven_stores_keep_the_last_ten_reports_and_count_eleven():
    h = numbers([1, 2]).select("X")
    for _ in range(11):
        h = h.count(store_as="n", keep_selection=True)
    assert len(h.report_history()) == 10
    assert h.operation_index() == 11


def test_stores_are_refused_on_a_handle_derived_from_a_durable_graph():
    g = shop()
    native._mark_durable_derived(g)
    t = traversed(g)
    calls = [lambda: t.calculate("sum(price)", store_as="a"),
             lambda: t.count(store_as="a"),
             lambda: t.collect_children(store_as="a"),
             lambda: t.unique_values("price", store_as="a"),
             lambda: t.update({"a": 1})]
    for call in calls:
        with pytest.raises(ValueError):
            call()
    assert prop_of(g, "Store", "a") == {"s1": None, "s2": None, "s3": None}


# ---- statistics --------------------------------------------------------------------------------


def test_statistics_per_parent_table():
    g = numbers([10, "20", "abc", ""])
    table = g.select("X").statistics("x")
    assert table == {
        "parent_idx": [None], "parent_type": [""], "parent_title": [None], "parent_id": [None],
        "property": ["x"], "value_type": ["mixed"], "children_count": [4],
        "property_count": [4], "valid_count": [3], "sum": [30.0],
        # The mean of the numeric values: the text that is no number does not lower it.
        "avg": [15.0], "min": [10.0], "max": [20.0]}
    assert g.select("X").statistics("missing")["value_type"] == ["null"]
    assert g.select("X").statistics("missing")["sum"] == [None]
    assert all(v == [] for v in g.select("X").statistics("x", level_index=4).values())
    rows = traversed(shop()).statistics("price")
    assert rows["parent_title"] == ["s1", "s2"] and rows["parent_type"] == ["Store", "Store"]
    assert rows["sum"] == [12.0, 20.0]


def test_statistics_by_value():
    g = shop()
    by_region = g.select("Product").statistics("price", group_by="region")
    assert by_region["north"] == {"count": 2, "sum": 25.0, "mean": 12.5, "min": 5.0, "max": 20.0,
                                  "std": math.sqrt(112.5)}
    assert by_region["south"] == {"count": 1, "sum": 7.0, "mean": 7.0, "min": 7.0, "max": 7.0}
    assert by_region["null"] == {"count": 0}
    assert g.select("Product").statistics("price", level_index=3, group_by="region") == {}
    assert "parent_idx" in g.select("Product").statistics("price", group_by="")


# ---- unique_values -----------------------------------------------------------------------------


def test_unique_values_per_group_and_stored_as_listing():
    g = shop()
    assert {k: sorted(map(str, v)) for k, v in
            traversed(g).unique_values("region").items()} == {"s1": ["north", "south"],
                                                              "s2": ["north"]}
    assert list(g.select("Product").unique_values("region", group_by_parent=False)) == ["All"]
    t = traversed(g)
    assert t.unique_values("price", store_as="prices") is t
    assert prop_of(t, "Store", "prices") == {"s1": "5, 7", "s2": "20, abc", "s3": None}
    assert t.count() == 0  # the selection was cleared
    with pytest.raises(ValueError, match="No valid nodes found to store 'r' unique values"):
        g.select("Product").unique_values("region", store_as="r")


# ---- collect_children --------------------------------------------------------------------------


def test_collect_children_joins_cuts_and_stores():
    g = shop()
    t = traversed(g)
    assert g.select("Store").collect_children() == {}
    assert t.collect_children() == {"s1": "p1, p2", "s2": "p3, p4"}
    assert t.collect_children("price", max_length=4) == {"s1": "5, 7", "s2": "2..."}
    assert t.collect_children("price", where={"price": {">": 6}}) == {"s1": "7", "s2": "20"}
    assert t.collect_children("missing") == {"s1": "", "s2": ""}
    assert t.collect_children(sort=[("title", False)], limit=1) == {"s1": "p2", "s2": "p4"}
    assert t.collect_children("price", where={"price": {">": 0}}, sort=[("price", False)],
                              limit=1) == {"s1": "7", "s2": "20"}
    assert t.collect_children() == {"s1": "p1, p2", "s2": "p3, p4"}  # this selection is untouched
    stored = t.collect_children(store_as="names")
    assert prop_of(stored, "Store", "names") == {"s1": "p1, p2", "s2": "p3, p4", "s3": None}
    assert stored.last_report()["operation"] == "update_node_properties"
    with pytest.raises(tovlex.ArgumentError, match="No nodes to update"):
        g.select("Store").collect_children(store_as="names")


def test_collect_children_keeps_parents_with_the_same_title_apart():
    g = shop()
    g.cypher("MATCH (s:Store {title: 's2'}) SET s.title = 's1'")
    assert traversed(g).collect_children() == {"s1": "p1, p2", "s1_2": "p3, p4"}


def test_collect_children_cuts_on_character_boundaries():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'p'})-[:HAS]->(:C {id: 2, title: 'ééé'})")
    t = g.select("P").traverse("HAS")
    # 'ééé' is 6 bytes; a cut at 2 bytes of text would split the second character.
    assert t.collect_children(max_length=6) == {"p": "ééé"}
    assert t.collect_children(max_length=5) == {"p": "é..."}
    assert t.collect_children(max_length=2) == {"p": "..."}


# ---- update ------------------------------------------------------------------------------------


def test_update_writes_every_property_on_every_node():
    g = numbers(list(range(10)))
    out = g.select("X").update({"flag": True, "n": 1})
    assert out["nodes_updated"] == 20
    assert out["report_index"] == out["graph"].operation_index() == 1
    assert set(prop_of(out["graph"], "X", "flag").values()) == {True}
    assert set(prop_of(g, "X", "flag").values()) == {None}
    assert out["graph"].last_report()["operation"] == "update"
    kept = g.select("X").update({"flag": False}, keep_selection=True)["graph"]
    assert kept.count() == 10
    with pytest.raises(tovlex.ArgumentError, match="Invalid argument: Property names must be strings"):
        g.select("X").update({1: 2})
    with pytest.raises(tovlex.ArgumentError, match="No nodes selected for update"):
        g.select("Nothing").update({"a": 1})
    empty = g.select("X").update({})
    assert empty["nodes_updated"] == 0 and empty["graph"].last_report()["has_errors"] is False


def test_a_changed_property_type_is_a_warning_and_the_values_are_written():
    # The values are stored all the same, so the report names no error (a caller that trusts
    # has_errors would write them again) and warns of the changed kind.
    g = numbers([1, 2])
    first = g.select("X").update({"kind": "text"})["graph"]
    mismatch = "Type mismatch for property 'kind': existing schema has 'String', but data has 'Int64'"
    with pytest.warns(UserWarning, match=re.escape("update(): " + mismatch)):
        second = first.select("X").update({"kind": 5})["graph"]
    report = second.last_report()
    assert report["warnings"] == [mismatch]
    assert not report["has_errors"] and "errors" not in report
    assert prop_of(second, "X", "kind") == {"n1": 5, "n2": 5}


def test_a_store_that_breaks_a_constraint_is_refused_and_leaves_the_graph_as_it_was():
    g = numbers([1, 2, 3])
    g.cypher("CREATE CONSTRAINT FOR (x:X) REQUIRE x.code IS UNIQUE")
    with pytest.raises(ValueError, match="Failed to update node properties: Failed to execute "
                                         "batch update: .*UNIQUE"):
        g.select("X").count(store_as="code")
    assert prop_of(g, "X", "code") == {"n1": None, "n2": None, "n3": None}
    # update() reports a refused property and goes on with the others.
    out = g.select("X").update({"code": "same", "other": 1})
    assert out["nodes_updated"] == 3
    assert out["graph"].last_report()["errors"][0].startswith(
        "Error updating property 'code': Failed to execute batch update: ")
    assert prop_of(out["graph"], "X", "code") == {"n1": None, "n2": None, "n3": None}
    out["graph"].cypher("MATCH (x:X {id: 1}) SET x.code = 'same'")  # the unique store is clean
    # Distinct values pass, and the unique store follows them.
    out = g.select("X").calculate("x * 10", store_as="code")
    assert prop_of(out, "X", "code") == {"n1": 10.0, "n2": 20.0, "n3": 30.0}
    with pytest.raises(Exception):
        out.cypher("CREATE (:X {id: 9, code: 20.0})")


def test_stores_on_a_disk_graph():
    g = shop()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.enable_disk_mode()
    t = traversed(g)
    assert prop_of(t.calculate("sum(price)", store_as="total"), "Store", "total") == {
        "s1": 12.0, "s2": 20.0, "s3": None}
    assert prop_of(t.collect_children(store_as="names"), "Store", "names") == {
        "s1": "p1, p2", "s2": "p3, p4", "s3": None}
    assert t.update({"z": 1})["nodes_updated"] == 4


def test_a_schema_node_names_the_properties_an_expression_may_use():
    g = numbers([1, 2])
    g.cypher("CREATE (:SchemaNode {id: 100, title: 'X', x: 'Int64'})")
    with pytest.raises(tovlex.ArgumentError,
                       match="Property 'y' does not exist on 'X' nodes. Available properties: x"):
        g.select("X").calculate("x + y")
    # The built-in fields pass the check and, not being stored properties, evaluate as null.
    assert g.select("X").calculate("x + id") == {"n1": 1, "n2": 2}
