"""Compute steps of a blueprint: derive, filter and chain write their tables under computed/
beside the inputs, with names fixed before the first step, and the build reads those tables."""

import json
import os

import pytest

from tovlex import tovlex as native


def write(tmp_path, name, text, mode="w"):
    p = tmp_path / name
    p.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        p.write_bytes(text)
    else:
        p.write_text(text)
    return p


def run(tmp_path, nodes, compute, **doc):
    bp = {"nodes": nodes, "compute": compute, **doc}
    p = tmp_path / "bp.json"
    p.write_text(json.dumps(bp))
    return native.from_blueprint_native(str(p))


def refusal(tmp_path, nodes, compute):
    with pytest.raises(ValueError) as info:
        run(tmp_path, nodes, compute)
    return str(info.value)


def computed(tmp_path):
    return sorted(os.listdir(tmp_path / "computed"))


def rows(g, query):
    return g.cypher(query).to_list()


ORDERS = {"Orders": {"csv": "orders.csv", "pk": "id"}}


# ---- derive -------------------------------------------------------------------------------------

def test_derive_replaces_and_appends_columns_and_declares_their_types(tmp_path):
    write(tmp_path, "orders.csv", "id,price\n1,2\n2,2.5\n")
    g, _ = run(tmp_path, ORDERS, [
        {"op": "derive", "from": "Orders", "set": {"total": "price * 2", "price": "price + 1"}}])
    # Both expressions read the source price; total mixes ints and floats and is declared float.
    assert (tmp_path / "computed/Orders_derived.csv").read_text() == (
        "id,price,total\n1,3,4\n2,3.5,5.0\n")
    assert rows(g, "MATCH (o:Orders {id: 2}) RETURN o.total AS t") == [{"t": 5.0}]
    assert rows(g, "MATCH (o:Orders) RETURN o.id AS id, o.total AS t ORDER BY id") == [
        {"id": 1, "t": 4.0}, {"id": 2, "t": 5.0}]


@pytest.mark.parametrize("expr, cells, declared", [
    ("price > 2", ["false", "true"], bool),
    ("'n'", ["n", "n"], str),
    ("price - price", ["0", "0.0"], float),
    ("null", ["", ""], str),
])
def test_derive_column_kinds(tmp_path, expr, cells, declared):
    write(tmp_path, "orders.csv", "id,price\n1,2\n2,2.5\n")
    g, _ = run(tmp_path, ORDERS, [{"op": "derive", "from": "Orders", "set": {"x": expr}}])
    lines = (tmp_path / "computed/Orders_derived.csv").read_text().splitlines()
    assert [line.split(",")[2] if line.count(",") == 2 else None for line in lines[1:]] == cells
    values = [r["x"] for r in rows(g, "MATCH (o:Orders) RETURN o.x AS x ORDER BY o.id")]
    assert all(v is None or isinstance(v, declared) for v in values)


def test_cells_not_recomputed_are_copied_as_written(tmp_path):
    write(tmp_path, "orders.csv", 'id,code,note\n1,007," a, b "\n')
    run(tmp_path, ORDERS, [{"op": "derive", "from": "Orders", "set": {"n": "code + 1"}}])
    assert (tmp_path / "computed/Orders_derived.csv").read_text() == (
        'id,code,note,n\n1,007," a, b ",8\n')


def test_two_derives_on_one_type_share_its_file(tmp_path):
    write(tmp_path, "orders.csv", "id,price\n1,2\n")
    g, _ = run(tmp_path, ORDERS, [
        {"op": "derive", "from": "Orders", "set": {"a": "price + 1"}},
        {"op": "derive", "from": "Orders", "set": {"b": "a * 10"}}])
    assert computed(tmp_path) == ["Orders_derived.csv"]
    assert (tmp_path / "computed/Orders_derived.csv").read_text() == "id,price,a,b\n1,2,3,30\n"
    assert rows(g, "MATCH (o:Orders) RETURN o.b AS b") == [{"b": 30}]


# ---- filter -------------------------------------------------------------------------------------

def test_filter_into_builds_a_new_type_and_keeps_the_source(tmp_path):
    write(tmp_path, "orders.csv", "id,price\n1,2\n2,9\n3,12\n")
    g, _ = run(tmp_path, {"Orders": {"csv": "orders.csv", "pk": "id", "labels": ["Sale"]}},
               [{"op": "filter", "from": "Orders", "where": "price > 5", "into": "Big"}])
    assert (tmp_path / "computed/Big_filtered.csv").read_text() == "id,price\n2,9\n3,12\n"
    assert rows(g, "MATCH (b:Big) RETURN b.id AS id ORDER BY id") == [{"id": 2}, {"id": 3}]
    assert rows(g, "MATCH (o:Orders) RETURN count(o) AS c") == [{"c": 3}]


def test_filter_truth_of_the_condition(tmp_path):
    # flag is read as text (declared "string"); num by inference.
    write(tmp_path, "orders.csv",
          "id,flag,num\n1,0,0\n2,false,0.0\n3,,nan\n4,x,1\n5,0,-2.5\n")
    nodes = {"Orders": {"csv": "orders.csv", "pk": "id", "properties": {"flag": "string"}}}
    cases = {
        "flag": [1, 2, 4, 5],   # the string "0" and "false" are non-empty texts; empty is null
        "num": [4, 5],          # the integer 0, the float 0.0 and NaN are false
    }
    for column, kept in cases.items():
        g, _ = run(tmp_path, nodes,
                   [{"op": "filter", "from": "Orders", "where": column}])
        ids = [r["id"] for r in rows(g, "MATCH (o:Orders) RETURN o.id AS id ORDER BY id")]
        assert ids == kept, column


def test_filter_without_into_narrows_the_source_and_filters_combine(tmp_path):
    write(tmp_path, "orders.csv", "id,price\n1,2\n2,9\n3,12\n")
    g, _ = run(tmp_path, ORDERS, [
        {"op": "filter", "from": "Orders", "where": "price > 5"},
        {"op": "filter", "from": "Orders", "where": "price < 10"}])
    assert rows(g, "MATCH (o:Orders) RETURN o.id AS id") == [{"id": 2}]


# ---- chain --------------------------------------------------------------------------------------

VISITS = ("id,patient,visited,n\n"
          "v1,p2,2024-03-01,10\n"
          "v2,p1,2024-01-05,9\n"
          "v3,p2,2024-01-10,100\n"
          "v4,p1,2024-02-01,1\n"
          "v5,p2,2024-02-11,5\n"
          ",p1,2024-01-01,0\n"
          "v6,p3,2024-01-01,3\n")


def test_chain_writes_links_in_group_and_order(tmp_path):
    write(tmp_path, "visits.csv", VISITS)
    run(tmp_path, {"Visit": {"csv": "visits.csv", "pk": "id"}},
        [{"op": "chain", "from": "Visit", "group_by": ["patient"], "order_by": "visited",
          "edge": "NEXT_VISIT"}])
    # Groups in byte order (p1, p2); the row without a key is left out; p3 has one visit.
    assert (tmp_path / "computed/chain_NEXT_VISIT.csv").read_text() == (
        "id_prev,id_next,step_index\n"
        "v2,v4,0\n"
        "v3,v5,0\n"
        "v5,v1,1\n")


@pytest.mark.parametrize("declared, order", [
    (None, ["v5", "v1", "v3"]),       # inferred integers
    ("int", ["v5", "v1", "v3"]),
    ("string", ["v1", "v3", "v5"]),   # 10, 100, 5 as texts
])
def test_chain_order_follows_the_declared_type(tmp_path, declared, order):
    write(tmp_path, "visits.csv", VISITS)
    spec = {"csv": "visits.csv", "pk": "id"}
    if declared:
        spec["properties"] = {"n": declared}
    run(tmp_path, {"Visit": spec},
        [{"op": "chain", "from": "Visit", "group_by": ["patient"], "order_by": "n",
          "edge": "E"}])
    lines = (tmp_path / "computed/chain_E.csv").read_text().splitlines()[1:]
    p2 = [line.split(",")[:2] for line in lines if line.split(",")[0] in {"v1", "v3", "v5"}]
    assert [p2[0][0]] + [pair[1] for pair in p2] == order


def test_chain_repeated_key_repeats_its_first_position(tmp_path):
    write(tmp_path, "visits.csv", "id,g,o\na,x,1\nb,x,2\na,x,3\nc,x,4\n")
    run(tmp_path, {"V": {"csv": "visits.csv", "pk": "id"}},
        [{"op": "chain", "from": "V", "group_by": ["g"], "order_by": "o", "edge": "E"}])
    assert (tmp_path / "computed/chain_E.csv").read_text() == (
        "id_prev,id_next,step_index\na,b,0\nb,a,1\na,c,0\n")


# ---- failures -----------------------------------------------------------------------------------

@pytest.mark.parametrize("csv, nodes, compute, message", [
    ("id,price,zero\n1,2,0\n", ORDERS,
     [{"op": "derive", "from": "Orders", "set": {"r": "1 / zero"}}],
     "compute[0] (derive): derive 'r': eval: division by zero"),
    ("id,price\n1,2\n2\n", ORDERS,
     [{"op": "derive", "from": "Orders", "set": {"r": "price"}}],
     "compute[0] (derive): derive: csv row: CSV error: record 2 (line: 3, byte: 13): found "
     "record with 1 fields, but the previous record has 2 fields"),
    ('id,price\n1,"a\nb"\n2,3,4\n', ORDERS,
     [{"op": "filter", "from": "Orders", "where": "price"}],
     "compute[0] (filter): filter: csv row: CSV error: record 2 (line: 4, byte: 17): found "
     "record with 3 fields, but the previous record has 2 fields"),
    ("id,price\n1,2\n", ORDERS,
     [{"op": "filter", "from": "Orders", "where": "cost > 1"}],
     "compute[0] (filter): filter 'where' eval: undefined identifier: cost"),
    ("id,price\n1,2\n", ORDERS,
     [{"op": "chain", "from": "Orders", "group_by": ["a", "b"], "order_by": "id", "edge": "E"}],
     "compute[0] (chain): chain: group_by column 'a' not in csv headers"),
    ("id,price\n1,2\n", {"Orders": {"csv": "orders.csv", "pk": "key"}},
     [{"op": "chain", "from": "Orders", "group_by": ["price"], "order_by": "id", "edge": "E"}],
     "compute[0] (chain): chain: pk column 'key' not in csv headers"),
    ("id,price\n1,2\n", {"Orders": {"csv": "orders.csv", "pk": "id"}, "M": {"pk": "id"}},
     [{"op": "derive", "from": "M", "set": {"r": "1"}}],
     "compute[0] (derive): source type 'M' has no csv: declared (compute on synthesised types "
     "is deferred)"),
])
def test_step_failures(tmp_path, csv, nodes, compute, message):
    write(tmp_path, "orders.csv", csv)
    assert refusal(tmp_path, nodes, compute) == message
    # No temporary file and no half-written output.
    assert computed(tmp_path) == []


def test_invalid_utf8_row_names_the_record_and_field(tmp_path):
    write(tmp_path, "orders.csv", b"id,price\n1,2\n2,\xff\n")
    message = refusal(tmp_path, ORDERS, [{"op": "derive", "from": "Orders", "set": {"r": "1"}}])
    assert message.startswith(
        "compute[0] (derive): derive: csv row: CSV parse error: record 2 (line 3, field: 1, "
        "byte: 13): ")
    assert computed(tmp_path) == []


def test_a_failing_step_keeps_earlier_outputs(tmp_path):
    write(tmp_path, "orders.csv", "id,price\n1,2\n")
    write(tmp_path, "items.csv", "id,zero\n1,0\n")
    nodes = {**ORDERS, "Items": {"csv": "items.csv", "pk": "id"}}
    message = refusal(tmp_path, nodes, [
        {"op": "derive", "from": "Orders", "set": {"t": "price * 2"}},
        {"op": "derive", "from": "Items", "set": {"r": "1 / zero"}}])
    assert message == "compute[1] (derive): derive 'r': eval: division by zero"
    assert computed(tmp_path) == ["Orders_derived.csv"]


def test_a_missing_source_file_is_nothing_to_do(tmp_path):
    # The steps write nothing; the build then stops at the missing input.
    with pytest.raises(ValueError, match=r"^\[Orders\] CSV open nowhere.csv: No such file"):
        run(tmp_path, {"Orders": {"csv": "nowhere.csv", "pk": "id"}}, [
            {"op": "derive", "from": "Orders", "set": {"t": "price * 2"}},
            {"op": "filter", "from": "Orders", "where": "no_such_column", "into": "Big"},
            {"op": "chain", "from": "Orders", "group_by": ["g"], "order_by": "o", "edge": "E"}])
    assert computed(tmp_path) == []


# ---- output names -------------------------------------------------------------------------------

def test_a_rebuild_never_overwrites_an_earlier_output(tmp_path):
    write(tmp_path, "orders.csv", "id,price\n1,2\n")
    compute = [{"op": "derive", "from": "Orders", "set": {"t": "price * 2"}}]
    run(tmp_path, ORDERS, compute)
    first = (tmp_path / "computed/Orders_derived.csv").read_bytes()
    write(tmp_path, "orders.csv", "id,price\n1,5\n")
    g, _ = run(tmp_path, ORDERS, compute)
    assert computed(tmp_path) == ["Orders_derived.csv", "compute_0.csv"]
    assert (tmp_path / "computed/Orders_derived.csv").read_bytes() == first
    assert (tmp_path / "computed/compute_0.csv").read_text() == "id,price,t\n1,5,10\n"
    assert rows(g, "MATCH (o:Orders) RETURN o.t AS t") == [{"t": 10}]


def test_names_equal_ignoring_case_both_fall_back(tmp_path):
    write(tmp_path, "a.csv", "id,x\n1,1\n")
    write(tmp_path, "b.csv", "id,x\n2,2\n")
    nodes = {"orders": {"csv": "b.csv", "pk": "id"}, "Orders": {"csv": "a.csv", "pk": "id"},
             "Other": {"csv": "a.csv", "pk": "id"}}
    run(tmp_path, nodes, [
        {"op": "derive", "from": "orders", "set": {"y": "x + 100"}},
        {"op": "derive", "from": "Orders", "set": {"y": "x"}},
        {"op": "derive", "from": "Other", "set": {"y": "x"}}])
    assert computed(tmp_path) == ["Other_derived.csv", "compute_0.csv", "compute_1.csv"]
    # Numbers go in key order: "Orders" sorts before "orders".
    assert (tmp_path / "computed/compute_0.csv").read_text() == "id,x,y\n1,1,1\n"
    assert (tmp_path / "computed/compute_1.csv").read_text() == "id,x,y\n2,2,102\n"


def test_files_the_blueprint_reads_in_computed_keep_their_names(tmp_path):
    write(tmp_path, "computed/chain_E.csv", "kept\n")
    write(tmp_path, "visits.csv", "id,g,o\na,x,1\nb,x,2\n")
    g, _ = run(tmp_path, {"V": {"csv": "visits.csv", "pk": "id"},
                          "Kept": {"csv": "./computed/../computed/chain_E.csv", "pk": "kept"}},
               [{"op": "chain", "from": "V", "group_by": ["g"], "order_by": "o", "edge": "E"}])
    assert (tmp_path / "computed/chain_E.csv").read_text() == "kept\n"
    assert (tmp_path / "computed/compute_0.csv").read_text().startswith("id_prev,id_next")


def test_hostile_type_names_stay_inside_computed(tmp_path):
    write(tmp_path, "orders.csv", "id,price\n1,2\n")
    name = "../../evil/x"
    g, _ = run(tmp_path, {name: {"csv": "orders.csv", "pk": "id"}},
               [{"op": "derive", "from": name, "set": {"t": "price"}},
                {"op": "filter", "from": name, "where": "price", "into": "/tmp/é"}])
    assert computed(tmp_path) == ["______evil_x_derived.csv", "_tmp___filtered.csv"]
    assert sorted(os.listdir(tmp_path)) == ["bp.json", "computed", "orders.csv"]


def test_a_sub_node_type_is_a_source(tmp_path):
    write(tmp_path, "orders.csv", "id,price\n1,2\n")
    write(tmp_path, "lines.csv", "lid,order_id,q\nl1,1,3\n")
    nodes = {"Orders": {"csv": "orders.csv", "pk": "id", "sub_nodes": {
        "Line": {"csv": "lines.csv", "pk": "lid", "parent_fk": "order_id"}}}}
    g, _ = run(tmp_path, nodes, [{"op": "derive", "from": "Line", "set": {"q2": "q * 2"}}])
    assert (tmp_path / "computed/Line_derived.csv").read_text() == "lid,order_id,q,q2\nl1,1,3,6\n"
    assert rows(g, "MATCH (l:Line) RETURN l.q2 AS q2") == [{"q2": 6}]
