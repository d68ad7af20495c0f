"""The calendar compute step of a blueprint: day, month and quarter tables under computed/, the
edges between them, and links from other types' rows to their day."""

import json
import os

import pytest

import tovlex


def build(tmp_path, compute, nodes=None, name="bp.json"):
    p = tmp_path / name
    p.write_text(json.dumps({"nodes": nodes or {}, "compute": compute}))
    return tovlex.from_blueprint(str(p))


def refusal(tmp_path, compute, nodes=None):
    with pytest.raises(ValueError) as info:
        build(tmp_path, compute, nodes)
    return str(info.value)


def cal(start, end, **kw):
    return {"op": "calendar", "type": "Date", "start": start, "end": end, **kw}


def read(tmp_path, name):
    return (tmp_path / "computed" / name).read_text()


def count(g, pattern):
    return g.cypher(f"MATCH {pattern} RETURN count(*) AS c").to_list()[0]["c"]


def test_days_next_days_and_months(tmp_path):
    g = build(tmp_path, [cal("2024-01-30", "2024-02-01", in_month_edge="IN_MONTH")])
    assert read(tmp_path, "calendar_Date.csv") == (
        "iso,year,month,day,quarter,weekday\n"
        "2024-01-30,2024,1,30,1,Tuesday\n"
        "2024-01-31,2024,1,31,1,Wednesday\n"
        "2024-02-01,2024,2,1,1,Thursday\n")
    assert read(tmp_path, "calendar_Date_NEXT_DAY.csv") == (
        "iso,next_iso\n2024-01-30,2024-01-31\n2024-01-31,2024-02-01\n")
    assert read(tmp_path, "calendar_Month.csv") == "month_iso\n2024-01\n2024-02\n"
    assert read(tmp_path, "calendar_Date_IN_MONTH.csv") == (
        "iso,month_iso\n2024-01-30,2024-01\n2024-01-31,2024-01\n2024-02-01,2024-02\n")
    assert [count(g, p) for p in ["(:Date)", "(:Month)", "()-[:NEXT_DAY]->()",
                                  "(:Date)-[:IN_MONTH]->(:Month)"]] == [3, 2, 2, 3]
    assert g.cypher("MATCH (d:Date {iso: '2024-02-01'}) RETURN d.year AS y, d.weekday AS w"
                    ).to_list() == [{"y": 2024, "w": "Thursday"}]


def test_year_end_quarters_and_a_rebuild_beside_the_first(tmp_path):
    op = cal("2023-12-30", "2024-01-02", in_month_edge="IN_MONTH", in_quarter_edge="IN_QUARTER")
    g = build(tmp_path, [op])
    assert "2024-01-01,2024,1,1,1,Monday\n" in read(tmp_path, "calendar_Date.csv")
    assert read(tmp_path, "calendar_Month.csv") == "month_iso\n2023-12\n2024-01\n"
    assert read(tmp_path, "calendar_Quarter.csv") == "quarter_iso\n2023-Q4\n2024-Q1\n"
    assert count(g, "(:Date)-[:IN_QUARTER]->(:Quarter)") == 4
    first = {n: read(tmp_path, n) for n in os.listdir(tmp_path / "computed")}
    g = build(tmp_path, [op])
    files = set(os.listdir(tmp_path / "computed"))
    # The earlier outputs stay as they were; the rebuild writes numbered files beside them.
    assert {n: read(tmp_path, n) for n in first} == first
    assert "compute_0.csv" in files and len(files) == 2 * len(first)
    assert count(g, "(:Date)-[:IN_QUARTER]->(:Quarter)") == 4


@pytest.mark.parametrize("start, end, days, nexts, months", [
    ("2024-05-05", "2024-05-05", 1, 0, ["2024-05"]),
    ("2024-02-28", "2024-03-01", 3, 2, ["2024-02", "2024-03"]),   # the leap day is there
    ("0999-12-31", "1000-01-01", 2, 1, ["0999-12", "1000-01"]),
])
def test_ranges(tmp_path, start, end, days, nexts, months):
    g = build(tmp_path, [cal(start, end, in_month_edge="IN_MONTH")])
    assert count(g, "(:Date)") == days and count(g, "()-[:NEXT_DAY]->()") == nexts
    assert read(tmp_path, "calendar_Month.csv").split() == ["month_iso", *months]
    assert count(g, "(:Date)-[:IN_MONTH]->(:Month)") == days


def test_a_year_below_1000_keeps_four_digits_in_keys(tmp_path):
    build(tmp_path, [cal("0999-01-01", "0999-01-01", in_month_edge="M", in_quarter_edge="Q")])
    assert read(tmp_path, "calendar_Date.csv").splitlines()[1] == "0999-01-01,999,1,1,1,Tuesday"
    assert read(tmp_path, "calendar_Month.csv") == "month_iso\n0999-01\n"
    assert read(tmp_path, "calendar_Quarter.csv") == "quarter_iso\n0999-Q1\n"


def test_two_calendars_share_one_month_table(tmp_path):
    g = build(tmp_path, [cal("2024-01-31", "2024-01-31", in_month_edge="IN_MONTH"),
                         {**cal("2024-03-01", "2024-03-01", in_month_edge="IN_MONTH"),
                          "type": "Day"}])
    assert read(tmp_path, "calendar_Month.csv") == "month_iso\n2024-01\n2024-03\n"
    assert count(g, "(:Month)") == 2
    assert count(g, "(:Day)-[:IN_MONTH]->(:Month {month_iso: '2024-03'})") == 1
    assert count(g, "(:Date)-[:IN_MONTH]->(:Month {month_iso: '2024-01'})") == 1


def test_links_take_rows_whose_date_starts_with_a_day_key(tmp_path):
    (tmp_path / "events.csv").write_text(
        "id,at\ne1,2024-03-05\ne2,2024-03-05T10:15:00\ne3,2024-3-5\ne4,\ne5,20240305\n"
        "e6,2024-03-06\n")
    g = build(tmp_path, [cal("2024-03-05", "2024-03-06",
                             links=[{"from": "Event", "date_col": "at", "edge": "ON"}])],
              {"Event": {"csv": "events.csv", "pk": "id"}})
    assert read(tmp_path, "calendar_link_Event_ON.csv") == (
        "id,iso\ne1,2024-03-05\ne2,2024-03-05\ne6,2024-03-06\n")
    got = g.cypher("MATCH (e:Event)-[:ON]->(d:Date) RETURN e.id AS e, d.iso AS d ORDER BY e"
                   ).to_list()
    assert got == [{"e": "e1", "d": "2024-03-05"}, {"e": "e2", "d": "2024-03-05"},
                   {"e": "e6", "d": "2024-03-06"}]


def test_a_link_from_the_day_type_itself_uses_date_iso(tmp_path):
    g = build(tmp_path, [cal("2024-03-05", "2024-03-06",
                             links=[{"from": "Date", "date_col": "iso", "edge": "SAME"}])])
    assert read(tmp_path, "calendar_link_Date_SAME.csv").splitlines()[0] == "iso,date_iso"
    assert count(g, "(:Date)-[:SAME]->(:Date)") == 2


YEAR_MESSAGE = (
    "compute[0] (calendar): calendar: 'in_year_edge' (requested 'IN_YEAR') is not implemented "
    "\u2014 no :Year nodes and no 'IN_YEAR' edges would be generated. Use 'in_month_edge' / "
    "'in_quarter_edge', which are implemented, or group on the Date node's own 'year' property "
    "(MATCH (d:Date) RETURN d.year).")


@pytest.mark.parametrize("op, nodes, message", [
    # Refused before the dates are even parsed.
    (cal("2024-02-30", "2024-03-01", in_year_edge="IN_YEAR"), None, YEAR_MESSAGE),
    (cal("2024-02-30", "2024-03-01"), None,
     "compute[0] (calendar): calendar: invalid start '2024-02-30': day out of range"),
    (cal("2024-03-01", "2024-13-01"), None,
     "compute[0] (calendar): calendar: invalid end '2024-13-01': month out of range"),
    ({**cal("2024-03-01", "2024-03-01", in_month_edge="M"), "type": "Month"}, None,
     "compute[0] (calendar): calendar: date type 'Month' collides with its requested "
     "hierarchy type"),
    (cal("2024-03-01", "2024-03-01", in_quarter_edge="Q"),
     {"Quarter": {"csv": "q.csv", "pk": "quarter_iso"}},
     "compute[0] (calendar): calendar: hierarchy type 'Quarter' collides with an existing "
     "unrelated type"),
    (cal("2024-03-01", "2024-03-01", links=[{"from": "Event", "date_col": "when", "edge": "ON"}]),
     {"Event": {"csv": "events.csv", "pk": "id"}},
     "compute[0] (calendar): calendar link: date_col 'when' not in source headers"),
    (cal("2024-03-01", "2024-03-01", links=[{"from": "Bad", "date_col": "at", "edge": "ON"}]),
     {"Bad": {"csv": "bad.csv", "pk": "id"}}, "calendar link: row: "),
])
def test_refusals_write_nothing(tmp_path, op, nodes, message):
    (tmp_path / "events.csv").write_text("id,at\ne1,2024-03-01\n")
    (tmp_path / "q.csv").write_text("quarter_iso\n2024-Q1\n")
    (tmp_path / "bad.csv").write_text("id,at\ne1,2024-03-01,extra\n")
    got = refusal(tmp_path, [op], nodes)
    if message.startswith("compute"):
        assert got == message
    else:
        assert got.startswith("compute[0] (calendar): " + message)
    assert os.listdir(tmp_path / "computed") == []
