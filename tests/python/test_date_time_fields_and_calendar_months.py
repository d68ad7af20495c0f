"""A date-time answers the fields of its date and its time of day, whatever brought it into the
graph (Cypher, a pandas datetime column, a blueprint `datetime` column, an RDF xsd:dateTime) and
whichever front end asks (Python, `tovlex query`, the shell, the MCP server); `date()` of it is
its date. Adding months or years to a date or a date-time moves it on the calendar, the day
clamped to the month's length, then by the days and seconds; a stored duration stays as given."""
import datetime as dt
import json
import subprocess
import sys

import pandas as pd
import pexpect
import pytest

import tovlex
from mcp_calls import call_tools
from storage_stores import STORAGES, Store

# 2024-03-04 was a Monday, the 64th day of a leap year.
AT = dt.datetime(2024, 3, 4, 10, 20, 30)
FIELDS = {"year": 2024, "month": 3, "day": 4, "hour": 10, "minute": 20, "second": 30,
          "dayOfYear": 64, "dayOfWeek": 1,
          "epochSeconds": int(AT.replace(tzinfo=dt.timezone.utc).timestamp())}
FIELD_QUERY = ("MATCH (c:Commit) RETURN " + ", ".join(f"c.at.{f} AS {f}" for f in FIELDS)
               + ", date(c.at) AS the_date")


def by_cypher(g):
    g.cypher("CREATE (:Commit {id: 1, at: datetime('2024-03-04T10:20:30')}), "
             "(:Commit {id: 2, at: datetime('2023-12-31T23:59:59')})")


def by_a_pandas_column(g):
    g.add_nodes(pd.DataFrame({"id": [1, 2], "at": pd.to_datetime(
        ["2024-03-04 10:20:30", "2023-12-31 23:59:59"])}), "Commit", "id")


def by_a_parameter(g):
    g.cypher("UNWIND $at AS at CREATE (:Commit {at: at})",
             params={"at": [AT, dt.datetime(2023, 12, 31, 23, 59, 59)]})


WRITERS = {"cypher": by_cypher, "pandas column": by_a_pandas_column, "parameter": by_a_parameter}


def assert_fields_of_the_first_commit(g):
    rows = g.cypher(FIELD_QUERY + " ORDER BY c.at DESC").to_list()
    assert rows[0] == dict(FIELDS, the_date=dt.date(2024, 3, 4))
    assert g.cypher("MATCH (c:Commit) WHERE c.at.year = 2024 RETURN count(*) AS n").scalar() == 1
    per_month = g.cypher("MATCH (c:Commit) RETURN c.at.year AS y, c.at.month AS m, count(*) AS n "
                         "ORDER BY y, m").to_list()
    assert per_month == [{"y": 2023, "m": 12, "n": 1}, {"y": 2024, "m": 3, "n": 1}]


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("storage", [s for s in STORAGES if s != "durable log"])
def test_the_fields_of_a_stored_date_time(storage, writer, tmp_path):
    s = Store(storage, tmp_path)
    g = s.reopen(s.new(WRITERS[writer]))
    assert_fields_of_the_first_commit(g)


def test_the_fields_of_a_computed_date_time():
    g = tovlex.KnowledgeGraph()
    row = g.cypher("WITH datetime('2024-03-04T10:20:30') AS at RETURN "
                   + ", ".join(f"at.{f} AS {f}" for f in FIELDS)).to_list()[0]
    assert row == FIELDS
    # a field a date-time does not have is null, as a date's is
    assert g.cypher("RETURN datetime('2024-03-04T10:20:30').week AS w").scalar() is None
    # a date's time fields are midnight's
    assert g.cypher("RETURN date('2024-03-04').hour AS h, date('2024-03-04').second AS s"
                    ).to_list() == [{"h": 0, "s": 0}]
    # before 1970 and at the last second of a day
    assert g.cypher("WITH datetime('1969-12-31T23:59:59') AS t RETURN t.epochSeconds AS e, "
                    "t.dayOfWeek AS w, t.second AS s").to_list() == [{"e": -1, "w": 3, "s": 59}]


def test_the_fields_of_a_blueprint_datetime_column(tmp_path):
    (tmp_path / "c.csv").write_text("id,at\n1,2024-03-04T10:20:30\n2,2023-12-31T23:59:59\n")
    (tmp_path / "bp.json").write_text(json.dumps(
        {"nodes": {"Commit": {"csv": "c.csv", "pk": "id", "properties": {"at": "datetime"}}}}))
    assert_fields_of_the_first_commit(tovlex.from_blueprint(str(tmp_path / "bp.json")))


def test_the_fields_of_an_rdf_date_time(tmp_path):
    (tmp_path / "c.ttl").write_text(
        "@prefix ex: <http://example.org/> .\n"
        "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
        'ex:c1 a ex:Commit ; ex:at "2024-03-04T12:20:30+02:00"^^xsd:dateTime .\n')
    g = tovlex.load_rdf(str(tmp_path / "c.ttl"))
    rows = g.cypher("MATCH (c) WHERE c.ex__at IS NOT NULL RETURN "
                    + ", ".join(f"c.ex__at.{f} AS {f}" for f in FIELDS)).to_list()
    assert rows == [FIELDS]


# ---- the front ends that are not Python ----------------------------------------------------------

FRONT_QUERY = ("MATCH (c:Commit) WHERE c.at.year = 2024 "
               "RETURN c.at.month AS m, c.at.hour AS h, date(c.at) AS d")


@pytest.fixture
def commit_file(tmp_path):
    g = tovlex.KnowledgeGraph()
    by_cypher(g)
    g.save(str(tmp_path / "g.tvx"))
    return tmp_path / "g.tvx"


def test_tovlex_query_reads_date_time_fields(commit_file):
    out = subprocess.run([sys.executable, "-m", "tovlex", "query", str(commit_file), FRONT_QUERY,
                          "--format", "json"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert '"m":3' in out.stdout.replace(" ", "") and '"h":10' in out.stdout.replace(" ", "")
    assert "2024-03-04" in out.stdout


def test_the_shell_reads_date_time_fields(commit_file):
    child = pexpect.spawn(sys.executable, ["-m", "tovlex", str(commit_file)], encoding="utf-8",
                          timeout=30, dimensions=(50, 400))
    try:
        child.expect("Type .help")
        child.sendline("MATCH (c:Commit) RETURN c.at.year * 100 + c.at.hour AS yh;")
        child.expect("202410")
        child.sendline(".quit")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)


def test_the_mcp_server_reads_date_time_fields(commit_file):
    [(text, failed)] = call_tools(commit_file.parent, ["--graph", str(commit_file)], [
        ("cypher_query", {"query": "MATCH (c:Commit) WHERE c.at.year = 2024 "
                                   "RETURN c.at.year * 100 + c.at.hour AS yh"})])
    assert not failed, text
    assert "202410" in text


# ---- calendar months -----------------------------------------------------------------------------

CALENDAR = [
    ("date('2024-01-31') + duration({months: 1})", dt.date(2024, 2, 29)),
    ("date('2023-01-31') + duration({months: 1})", dt.date(2023, 2, 28)),
    ("date('2024-02-29') + duration({years: 1})", dt.date(2025, 2, 28)),
    ("date('2024-02-29') + duration({years: 4})", dt.date(2028, 2, 29)),
    ("date('2024-06-15') + duration({months: 6})", dt.date(2024, 12, 15)),
    ("date('2024-11-30') + duration({months: 3})", dt.date(2025, 2, 28)),
    ("date('2024-01-31') + duration({months: -2})", dt.date(2023, 11, 30)),
    ("duration({months: 1}) + date('2024-01-31')", dt.date(2024, 2, 29)),
    ("date('2024-03-31') - duration({months: 1})", dt.date(2024, 2, 29)),
    ("date('2024-03-31') - duration({years: 1, months: 1})", dt.date(2023, 2, 28)),
    # the months move first, the day clamped, then the days
    ("date('2024-01-31') + duration({months: 1, days: 1})", dt.date(2024, 3, 1)),
    ("date('2024-03-31') - duration({months: 1, days: 1})", dt.date(2024, 2, 28)),
    # a date ignores the seconds of a duration
    ("date('2024-01-31') + duration({months: 1, seconds: 86400})", dt.date(2024, 2, 29)),
    ("datetime('2024-01-31T10:00:00') + duration({months: 1})", dt.datetime(2024, 2, 29, 10)),
    ("datetime('2024-01-31T10:00:00') + duration({months: 1, hours: 20})",
     dt.datetime(2024, 3, 1, 6)),
    ("datetime('2024-03-31T10:00:00') - duration({months: 1, hours: 11})",
     dt.datetime(2024, 2, 28, 23)),
    ("duration({years: 1}) + datetime('2024-02-29T23:59:59')", dt.datetime(2025, 2, 28, 23, 59, 59)),
    # beyond the calendar: null, not an error
    ("date('262142-12-01') + duration({months: 1})", None),
    ("date('2024-01-01') + duration({months: 2147483647})", None),
]


@pytest.mark.parametrize("expression, expected", CALENDAR, ids=[c[0] for c in CALENDAR])
def test_months_move_on_the_calendar(expression, expected):
    g = tovlex.KnowledgeGraph()
    got = g.cypher(f"RETURN {expression} AS x").scalar()
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("storage", STORAGES)
def test_stored_dates_and_durations_move_by_calendar_months(storage, tmp_path):
    s = Store(storage, tmp_path)

    def write(h):
        h.cypher("CREATE (:E {d: date('2024-01-31'), t: datetime('2024-01-31T08:00:00'), "
                 "du: duration({months: 1}), thirty: duration({days: 30})})")
        return h, 0

    g, _ = s.write(s.new(), write)
    g = s.reopen(g)
    row = g.cypher("MATCH (e:E) RETURN e.d + e.du AS d, e.t + e.du AS t, e.d - e.du AS back, "
                   "e.du = e.thirty AS same, e.du.months AS m, e.du.days AS days").to_list()[0]
    assert row == {"d": dt.date(2024, 2, 29), "t": dt.datetime(2024, 2, 29, 8),
                   "back": dt.date(2023, 12, 31), "same": False, "m": 1, "days": 0}
