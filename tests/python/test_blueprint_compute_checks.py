"""The checks of a blueprint's compute list: made in list order before any step runs, so a
refused blueprint writes nothing."""

import json

import pytest

import tovlex
from tovlex import tovlex as native


def build(tmp_path, compute, files=None, nodes=None):
    (tmp_path / "orders.csv").write_text("id,amount\n1,5\n2,7\n")
    doc = {
        "files": files or {},
        "nodes": nodes or {"Orders": {"csv": "orders.csv", "pk": "id"}},
        "compute": compute,
    }
    p = tmp_path / "bp.json"
    p.write_text(json.dumps(doc))
    return native.from_blueprint_native(str(p))


def refusal(tmp_path, compute, **kw):
    with pytest.raises(ValueError) as info:
        build(tmp_path, compute, **kw)
    # Nothing is written before the checks pass.
    assert not (tmp_path / "computed").exists()
    return str(info.value)


@pytest.mark.parametrize("compute, message", [
    ([{"op": "derive", "from": "Orders", "set": {"t": "sum(x) + 1"}}],
     "blueprint compute[0]: derive 't': aggregate function 'sum' not allowed in row-level "
     "expression"),
    ([{"op": "filter", "from": "Orders", "where": "a = 1"}],
     "blueprint compute[0]: filter 'where' parse: unexpected trailing tokens: [Eq, Int(1)]"),
    ([{"op": "derive", "from": "Big", "set": {"t": "amount"}},
      {"op": "filter", "from": "Orders", "where": "amount > 5", "into": "Big"}],
     "blueprint compute[0]: derive: unknown source type 'Big'"),
    ([{"op": "calendar", "start": "2024-1-01", "end": "2024-12-31"}],
     "blueprint compute[0]: calendar 'start': expected YYYY-MM-DD (10 chars), got '2024-1-01'"),
    ([{"op": "derive", "from": "Orders", "set": {"ok": "amount"}},
      {"op": "aggregate", "from": "Orders", "group_by": ["id"], "into": "Orders",
       "agg": {"n": "count(*)"}}],
     "blueprint compute[1]: aggregate: 'into' type 'Orders' collides with existing type"),
])
def test_refusals(tmp_path, compute, message):
    assert refusal(tmp_path, compute) == message


def test_a_derive_reads_a_filter_type_listed_before_it(tmp_path):
    g, _ = build(tmp_path, [
        {"op": "filter", "from": "Orders", "where": "amount > 5", "into": "Big"},
        {"op": "derive", "from": "Big", "set": {"t": "amount * 2"}},
    ])
    assert isinstance(g, tovlex.KnowledgeGraph)


def test_compute_reads_csv_inputs_only(tmp_path):
    files = {"book": {"format": "xlsx", "path": "book.xlsx"}}
    nodes = {"Orders": {"csv": "orders.csv", "pk": "id"}, "Sheet": {"file": "book", "pk": "id"}}
    assert refusal(tmp_path, [{"op": "derive", "from": "Sheet", "set": {"t": "1"}}],
                   files=files, nodes=nodes) == (
        "blueprint compute[0]: source type 'Sheet' reads input 'book' (format 'xlsx'), but "
        "compute reads CSV files only. Materialise that input as CSV, or drop the compute op.")


NO_PK = {"Orders": {"csv": "orders.csv"}}


@pytest.mark.parametrize("compute, message", [
    ([{"op": "derive", "from": "Orders", "set": {"t": "amount"}},
      {"op": "chain", "from": "Orders", "group_by": ["amount"], "order_by": "id", "edge": "E"}],
     "blueprint compute[1]: chain: source type 'Orders' has no pk: declared — a chain links "
     "rows by their key column; add \"pk\": \"id\" (the name of that column) to the "
     "entry of 'Orders'."),
    ([{"op": "derive", "from": "Orders", "set": {"t": "amount"}},
      {"op": "calendar", "start": "2024-01-01", "end": "2024-01-02",
       "links": [{"from": "Orders", "date_col": "amount", "edge": "ON"}]}],
     "blueprint compute[1]: calendar link: source 'Orders' has no pk — a calendar link joins "
     "rows by their key column; add \"pk\": \"id\" (the name of that column) to the "
     "entry of 'Orders'."),
])
def test_a_source_without_pk_is_refused_before_any_step_writes(tmp_path, compute, message):
    assert refusal(tmp_path, compute, nodes=NO_PK) == message


# P holds S, which holds SS.
THREE_LEVELS = {"P": {"csv": "orders.csv", "pk": "id", "sub_nodes": {
    "S": {"csv": "orders.csv", "pk": "id", "sub_nodes": {
        "SS": {"csv": "orders.csv", "pk": "id"}}}}}}


@pytest.mark.parametrize("compute", [
    [{"op": "derive", "from": "SS", "set": {"t": "'x'"}}],
    [{"op": "filter", "from": "SS", "where": "amount > 5"}],
    [{"op": "chain", "from": "SS", "group_by": ["amount"], "order_by": "id", "edge": "NEXT"}],
    [{"op": "aggregate", "from": "SS", "group_by": ["amount"], "into": "Totals",
      "agg": {"n": "count(*)"}}],
])
def test_compute_steps_name_sub_nodes_at_any_depth(tmp_path, compute):
    g, _ = build(tmp_path, compute, nodes=THREE_LEVELS)
    assert g.cypher("MATCH (n:SS) RETURN count(n) AS c").to_list()[0]["c"] >= 1
    assert (tmp_path / "computed").exists()
