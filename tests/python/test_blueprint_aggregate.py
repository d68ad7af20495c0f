"""The aggregate compute step of a blueprint: one row per group of the source table under
computed/, read back as a new node type with edges to the types its key cells name."""

import json
import os

import pytest

import tovlex


def build(tmp_path, csv, agg, group_by=("region",), into="RegionStats", edges=None,
          properties=None, extra_nodes=None):
    (tmp_path / "sales.csv").write_text(csv)
    spec = {"csv": "sales.csv", "pk": "id"}
    if properties:
        spec["properties"] = properties
    nodes = {"Sale": spec, **(extra_nodes or {})}
    op = {"op": "aggregate", "from": "Sale", "group_by": list(group_by), "into": into, "agg": agg}
    if edges is not None:
        op["edges"] = edges
    p = tmp_path / "bp.json"
    p.write_text(json.dumps({"nodes": nodes, "compute": [op]}))
    return tovlex.from_blueprint(str(p))


def output(tmp_path, into="RegionStats"):
    return (tmp_path / "computed" / f"aggregate_{into}.csv").read_text()


def refusal(tmp_path, csv, agg, **kw):
    with pytest.raises(ValueError) as info:
        build(tmp_path, csv, agg, **kw)
    return str(info.value)


SALES = "id,region,amount\n1,east,1\n2,west,2.5\n3,east,3\n"


def test_groups_in_key_order_with_counts_sums_and_means(tmp_path):
    g = build(tmp_path, SALES, {"n": "count(*)", "total": "sum(amount)", "mean": "avg(amount)"})
    assert output(tmp_path) == (
        "regionstats_id,region,n,total,mean\n"
        '"group:[""east""]",east,2,4,2.0\n'
        '"group:[""west""]",west,1,2.5,2.5\n')
    got = g.cypher("MATCH (s:RegionStats) RETURN s.region AS r, s.n AS n, s.total AS t, "
                   "s.mean AS m ORDER BY r").to_list()
    assert got == [{"r": "east", "n": 2, "t": 4.0, "m": 2.0},
                   {"r": "west", "n": 1, "t": 2.5, "m": 2.5}]
    # An integer and a float in one column make it a float column; counts stay integers.
    assert isinstance(got[0]["t"], float) and isinstance(got[0]["n"], int)


@pytest.mark.parametrize("csv, expr, cells", [
    ("id,region,x\n1,a,1.5\n2,a,1.5\n", "sum(x)", ["3"]),              # whole float sum
    ("id,region,x\n1,a,p\n2,a,q\n", "sum(x)", [""]),                   # texts are not summed
    ("id,region,x\n1,a,9223372036854775807\n2,a,1\n3,a,-5\n", "sum(x)",
     ["9223372036854775803"]),                                          # exact past 64 bits
    ("id,region,x\n1,a,9223372036854775807\n2,a,1\n3,a,0.5\n", "sum(x)",
     ["9223372036854776000"]),                                         # float path
    ("id,region,x\n1,a,true\n2,a,1\n3,a,1.0\n4,a,\n", "count_distinct(x)", ["2"]),
    ("id,region,x,t\n1,a,p,5\n2,a,q,3\n3,a,r,3\n", "first(x, by=t)", ["q"]),
    ("id,region,x,t\n1,a,p,7\n2,a,q,9\n3,a,r,9\n", "last(x, by=t)", ["q"]),
    ("id,region,x,t\n1,a,p,7\n2,a,q,9\n3,a,r,1\n", "first(x)", ["p"]),
    ("id,region,x,t\n1,a,p,7\n2,a,q,9\n3,a,,1\n", "last(x)", [""]),     # a null is a value
    ("id,region,x,t\n1,a,4,7\n2,a,9,2\n3,b,1,8\n", "max(x, t)", ["7", "8"]),  # row-level
    ("id,region,x\n1,a,4\n2,a,\n3,a,2\n", "min(x)", ["2"]),
    ("id,region,x\n1,a,4\n2,a,zz\n3,a,2\n", "max(x)", ["4"]),          # numbers after texts
    ("id,region,x\n1,a,4\n2,a,\n", "avg(x) * 2", None),
])
def test_item_values(tmp_path, csv, expr, cells):
    if cells is None:
        # An aggregate function below the top is row-level and the evaluator refuses it.
        assert "compute[0] (aggregate): aggregate: row-level agg: " in refusal(
            tmp_path, csv, {"v": expr})
        return
    build(tmp_path, csv, {"v": expr})
    lines = output(tmp_path).splitlines()[1:]
    assert [line.rsplit(",", 1)[1] for line in lines] == cells


def test_sum_overflow_fails_and_leaves_no_output(tmp_path):
    message = refusal(tmp_path, "id,region,x\n1,a,9223372036854775807\n2,a,1\n", {"v": "sum(x)"})
    assert message == ("compute[0] (aggregate): Integer overflow in sum: result is outside the "
                       "64-bit integer range")
    assert os.listdir(tmp_path / "computed") == []


@pytest.mark.parametrize("agg, message", [
    ({"n": "count(x)"}, "aggregate 'n': count: only count(*) supported here "
                        "(use count_distinct for column counts)"),
    ({"f": "first()"}, "aggregate 'f': first: expected at least 1 argument"),
    ({"f": "last(x, y)"}, "aggregate 'f': last: too many positional args"),
    ({"f": "first(x, key=y)"}, "aggregate 'f': first: unknown named arg 'key'"),
    ({"f": "first(by=y)"}, "aggregate 'f': first: missing value argument"),
    ({"s": "sum(x, y)"}, "aggregate 's': sum: expected 1 argument"),
    ({"s": "avg()"}, "aggregate 's': avg: expected 1 argument"),
    ({"s": "count_distinct(x, y)"}, "aggregate 's': count_distinct: expected 1 argument"),
    ({"s": "sum(nope)"}, None),
])
def test_refusals(tmp_path, agg, message):
    got = refusal(tmp_path, SALES, agg)
    if message is None:
        assert got.startswith("compute[0] (aggregate): aggregate: sum/avg: ")
    else:
        assert got == "compute[0] (aggregate): " + message


def test_group_by_missing_from_the_header(tmp_path):
    assert refusal(tmp_path, SALES, {"n": "count(*)"}, group_by=["zone"]) == (
        "compute[0] (aggregate): aggregate: group_by 'zone' not in headers")


@pytest.mark.parametrize("group_by, agg, clash", [
    (["sales_id"], {"n": "count(*)"}, "'group_by' column 'sales_id'"),
    (["region"], {"sales_id": "count(*)"}, "'agg' property 'sales_id'"),
])
def test_id_column_may_not_repeat_a_column_name(tmp_path, group_by, agg, clash):
    # Two header fields of one name would make the key resolve to the wrong column.
    message = refusal(tmp_path, "id,region,sales_id\n1,a,b\n", agg, group_by=group_by,
                      into="Sales")
    assert message.endswith("aggregate: id column 'sales_id' of 'into' type 'Sales' collides "
                            "with " + clash)
    assert not (tmp_path / "computed" / "aggregate_Sales.csv").exists()


def test_padded_keys_are_separate_groups_and_multi_column_keys(tmp_path):
    build(tmp_path, 'id,region,year\n1,east,2024\n2,"east ",2024\n3,east,2023\n',
          {"n": "count(*)"}, group_by=["region", "year"])
    assert output(tmp_path) == (
        "regionstats_id,region,year,n\n"
        '"group:[""east"",""2023""]",east,2023,1\n'
        '"group:[""east"",""2024""]",east,2024,1\n'
        '"group:[""east "",""2024""]",east ,2024,1\n')


def test_header_only_source_and_missing_source(tmp_path):
    g = build(tmp_path, "id,region,amount\n", {"n": "count(*)"})
    assert output(tmp_path) == "regionstats_id,region,n\n"
    assert g.cypher("MATCH (s:RegionStats) RETURN count(s) AS c").to_list() == [{"c": 0}]
    p = tmp_path / "bp2.json"
    p.write_text(json.dumps({"nodes": {"Sale": {"csv": "absent.csv", "pk": "id"}},
                             "compute": [{"op": "aggregate", "from": "Sale",
                                          "group_by": ["region"], "into": "Other",
                                          "agg": {"n": "count(*)"}}]}))
    # The step has nothing to aggregate; the build then stops at the missing input.
    with pytest.raises(ValueError, match=r"^\[Sale\] CSV open absent.csv: No such file"):
        tovlex.from_blueprint(str(p))
    assert not (tmp_path / "computed" / "aggregate_Other.csv").exists()


def test_edges_link_each_group_to_the_type_its_key_names(tmp_path):
    (tmp_path / "regions.csv").write_text("code,name\neast,East\nwest,West\n")
    g = build(tmp_path, SALES, {"n": "count(*)"},
              edges=[{"to": "Region", "fk": "region", "edge": "FOR_REGION"}],
              extra_nodes={"Region": {"csv": "regions.csv", "pk": "code"}})
    got = g.cypher("MATCH (s:RegionStats)-[:FOR_REGION]->(r:Region) "
                   "RETURN s.n AS n, r.name AS name ORDER BY name").to_list()
    assert got == [{"n": 2, "name": "East"}, {"n": 1, "name": "West"}]


def test_edge_fk_must_be_a_group_column(tmp_path):
    (tmp_path / "regions.csv").write_text("code\neast\n")
    message = refusal(tmp_path, SALES, {"n": "count(*)"},
                      edges=[{"to": "Region", "fk": "amount", "edge": "FOR_REGION"}],
                      extra_nodes={"Region": {"csv": "regions.csv", "pk": "code"}})
    assert message == ("compute[0] (aggregate): aggregate edge 'FOR_REGION': fk 'amount' must "
                       "be one of group_by [\"region\"]")


def test_group_columns_keep_their_declared_type(tmp_path):
    g = build(tmp_path, "id,region,amount\n1,7,1\n2,7,2\n", {"n": "count(*)"},
              properties={"region": "int"})
    assert g.cypher("MATCH (s:RegionStats) RETURN s.region AS r").to_list() == [{"r": 7}]


def _big_sales():
    # More bytes than the reader holds at once, so that rows come from several refills of its
    # buffer; keys with non-ASCII letters, quoting and a comma; one late text amount.
    keys = ["s1", "s2", "é", "日本", 'a,"b"', "s10", "Z"]
    rows = []
    for i in range(40000):
        key = keys[(i * 7919) % len(keys)]
        amount = str((i * 37) % 1001 - 500)
        if i == 39990:
            amount = "n/a"
        rows.append((str(i), key, amount, f"L{i}"))
    return rows


def _csv_text(header, rows):
    import csv
    import io
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\n")
    w.writerow(header)
    w.writerows(rows)
    return buf.getvalue()


def test_large_source_matches_a_reference_computation(tmp_path):
    import csv
    rows = _big_sales()
    build(tmp_path, _csv_text(["id", "region", "amount", "label"], rows),
          {"n": "count(*)", "total": "sum(amount)", "mean": "avg(amount)",
           "top": "max(amount)", "head": "first(label)", "tail": "last(label)"})
    want = {}
    for _, key, amount, label in rows:
        g = want.setdefault(key, {"n": 0, "nums": [], "head": label})
        g["n"] += 1
        if amount != "n/a":
            g["nums"].append(int(amount))
        g["tail"] = label
    expected = []
    for key in sorted(want, key=lambda k: k.encode()):
        g = want[key]
        mean = 0.0
        for v in g["nums"]:
            mean += float(v)
        mean /= len(g["nums"])
        expected.append([key, str(g["n"]), str(sum(g["nums"])), repr(mean),
                         str(max(g["nums"])), g["head"], g["tail"]])
    with open(tmp_path / "computed" / "aggregate_RegionStats.csv", newline="") as f:
        got = list(csv.reader(f))
    assert got[0] == ["regionstats_id", "region", "n", "total", "mean", "top", "head", "tail"]
    assert [r[1:] for r in got[1:]] == expected


@pytest.mark.parametrize("bad", ["utf8", "short"])
@pytest.mark.parametrize("rows, quoted", [(30000, True), (150000, False)])
def test_a_late_bad_record_is_reported_at_its_position(tmp_path, bad, rows, quoted):
    # ASCII and non-ASCII records, a quoted field over two lines (or, in a source large enough
    # to be read in pieces, no quote at all), then the bad record past the reader's first
    # buffer: record number, line and byte must count everything before it.
    lines = ["id,region,amount"]
    for i in range(rows):
        region = "é" if i % 3 == 0 else "west"
        amount = '"1\n2"' if quoted and i == 5 else str(i)
        lines.append(f"{i},{region},{amount}")
    head = ("\n".join(lines) + "\n").encode()
    record = rows + 1
    line = head.count(b"\n") + 1
    byte = len(head)
    if bad == "utf8":
        tail = b"%d,ab\xffc,1\n31,x,2\n" % rows
        message = (f"CSV parse error: record {record} (line {line}, field: 1, byte: {byte}): "
                   "invalid utf-8 sequence of 1 bytes from index 2")
    else:
        tail = b"%d,east\n31,x,2\n" % rows
        message = (f"CSV error: record {record} (line: {line}, byte: {byte}): found record "
                   "with 2 fields, but the previous record has 3 fields")
    (tmp_path / "sales.csv").write_bytes(head + tail)
    p = tmp_path / "bp.json"
    p.write_text(json.dumps({
        "nodes": {"Sale": {"csv": "sales.csv", "pk": "id"}},
        "compute": [{"op": "aggregate", "from": "Sale", "group_by": ["region"],
                     "into": "RegionStats", "agg": {"n": "count(*)"}}]}))
    with pytest.raises(ValueError) as info:
        tovlex.from_blueprint(str(p))
    assert str(info.value) == f"compute[0] (aggregate): aggregate: row: {message}"
    assert not (tmp_path / "computed").exists() or not any((tmp_path / "computed").iterdir())


def _mixed_sales(n, line_end):
    # Float amounts whose sums round differently in another order, integers, nulls, texts,
    # bools and padded cells; non-ASCII keys; a group whose integer sum passes 2^63 on the way.
    import random
    rnd = random.Random(20261219)
    lines = ["id,region,zone,amount"]
    for i in range(n):
        r = rnd.random()
        if i in (0, n // 2, n - 1):
            region, amount = "big", ["9223372036854775807", "1", "-9"][[0, n // 2, n - 1].index(i)]
        else:
            region = f"r{rnd.randrange(300)}" if r > 0.01 else f"é{rnd.randrange(4)}"
            amount = rnd.choice(["", "n/a", "true", " 12 ", str(rnd.randrange(-10**6, 10**6)),
                                 repr(rnd.uniform(-1e3, 1e3)), repr(rnd.uniform(-1e3, 1e3))])
        lines.append(f"{i},{region},{'zb' if region == 'big' else f'z{i % 3}'},{amount}")
    return line_end.join(lines) + line_end


AGG = {"n": "count(*)", "total": "sum(amount)", "mean": "avg(amount)", "low": "min(amount)",
       "high": "max(amount)"}


@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\n\n"])
@pytest.mark.parametrize("group_by, properties", [
    (["region"], None),
    (["region", "zone"], {"amount": "float"}),
])
def test_a_large_source_read_in_pieces_gives_the_one_pass_table(tmp_path, line_end, group_by,
                                                                   properties):
    # Over a megabyte without quotes, the source is folded in pieces side by side; one quoted
    # key cell (the same key once unquoted) makes the reader take it record by record instead.
    # Both must write the same table, float sums rounded alike.
    text = _mixed_sales(120000, line_end)
    assert len(text) > 2 << 20
    tables = []
    for name, source in [("pieces", text), ("records", text.replace(",r7,", ',"r7",', 1))]:
        d = tmp_path / name
        d.mkdir()
        build(d, source, AGG, group_by=group_by, properties=properties)
        tables.append(output(d))
    assert tables[0] == tables[1]
    assert "\n\"group:[\"\"big\"\"" in tables[0]
    if properties is None:
        # Exact integers past 64 bits on the way, back in range at the end.
        big = [line for line in tables[0].splitlines() if line.startswith('"group:[""big""')]
        assert big[0].split(",")[2:4] == ["3", "9223372036854775799"]


def test_a_large_source_read_in_pieces_refuses_an_overflowing_sum(tmp_path):
    lines = ["id,region,amount"] + [f"{i},a,{(1 << 62) if i % 50000 == 0 else 1}"
                                    for i in range(150000)]
    message = refusal(tmp_path, "\n".join(lines) + "\n", {"v": "sum(amount)"})
    assert message == ("compute[0] (aggregate): Integer overflow in sum: result is outside the "
                       "64-bit integer range")
    assert os.listdir(tmp_path / "computed") == []
