"""A calendar date keeps its kind across the Python boundary: every road that hands a value to
Python gives a `datetime.date` (a frame column of them), and a `datetime.date` or a pandas
column of dates handed back comes in as a date, so rows read from one graph and written into
another compare and compute as dates there, on every storage, after a save and a reopen."""
import datetime as dt
import warnings

import pandas as pd
import pytest

import tovlex
from storage_stores import STORAGES, Store

DAY = dt.date(2024, 3, 4)
NEXT_DAY = dt.date(2024, 3, 5)


def is_the_day(value, day=DAY):
    return type(value) is dt.date and value == day


# ---- every road out ------------------------------------------------------------------------------

def written_by_cypher(g):
    g.cypher("CREATE (:Issue {id: 1, number: 1, created: date('2024-03-04'),"
             " days: [date('2024-03-04')], at: datetime('2024-03-04T10:20:30')})")


def written_by_a_parameter(g):
    g.cypher("CREATE (:Issue {id: 1, number: 1, created: $d, days: [$d], at: $t})",
             params={"d": DAY, "t": dt.datetime(2024, 3, 4, 10, 20, 30)})


def written_by_add_nodes(g):
    frame = pd.DataFrame({"id": [1], "number": [1], "created": pd.to_datetime(["2024-03-04"]),
                          "at": pd.to_datetime(["2024-03-04T10:20:30"])})
    g.add_nodes(frame, "Issue", "id")
    g.cypher("MATCH (i:Issue) SET i.days = [i.created]")


WRITERS = {"cypher": written_by_cypher, "parameter": written_by_a_parameter,
           "add_nodes": written_by_add_nodes}

ROW_QUERY = "MATCH (i:Issue) RETURN i.created AS created"

# Each road gives the `created` date of the one Issue node as Python sees it.
ROADS = {
    "to_list": lambda g: g.cypher(ROW_QUERY).to_list()[0]["created"],
    "iterated rows": lambda g: next(iter(g.cypher(ROW_QUERY)))["created"],
    "column": lambda g: g.cypher(ROW_QUERY).column("created")[0],
    "to_df cell": lambda g: g.cypher(ROW_QUERY).to_df()["created"][0],
    "to_df=True": lambda g: g.cypher(ROW_QUERY, to_df=True)["created"][0],
    "inside a list": lambda g: g.cypher(
        "MATCH (i:Issue) RETURN [i.created] AS l").to_list()[0]["l"][0],
    "inside a map": lambda g: g.cypher(
        "MATCH (i:Issue) RETURN {c: i.created} AS m").to_list()[0]["m"]["c"],
    "stored list": lambda g: g.cypher(
        "MATCH (i:Issue) RETURN i.days AS l").to_list()[0]["l"][0],
    "node value": lambda g: g.cypher(
        "MATCH (i:Issue) RETURN i").to_list()[0]["i"]["properties"]["created"],
    "node()": lambda g: g.node("Issue", 1)["created"],
    "fluent collect": lambda g: g.select("Issue").collect().to_list()[0]["created"],
    "fluent get_properties": lambda g: g.select("Issue").get_properties(["created"])[0][0],
    "fluent to_df": lambda g: g.select("Issue").to_df()["created"][0],
    "parameter echoed": lambda g: g.cypher("RETURN $d AS d", params={"d": DAY}).to_list()[0]["d"],
}


@pytest.fixture(scope="module", params=[s for s in STORAGES if s != "durable log"])
def store(request, tmp_path_factory):
    return lambda name: Store(request.param, tmp_path_factory.mktemp(name))


@pytest.mark.parametrize("writer", WRITERS)
def test_every_road_out_gives_a_date(store, writer):
    s = store(writer)
    g = s.reopen(s.new(WRITERS[writer]))
    wrong = {road: repr(read(g)) for road, read in ROADS.items() if not is_the_day(read(g))}
    assert wrong == {}
    # the date-time beside it stays a datetime
    at = g.cypher("MATCH (i:Issue) RETURN i.at AS at").to_list()[0]["at"]
    assert type(at) is dt.datetime and at == dt.datetime(2024, 3, 4, 10, 20, 30)


def test_a_date_column_of_a_frame_holds_dates_and_missing_cells():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:D {k: 1, d: date('2024-03-04')}), (:D {k: 2}), "
             "(:D {k: 3, d: date('2024-03-05')})")
    frame = g.cypher("MATCH (n:D) RETURN n.d AS d ORDER BY n.k").to_df()
    cells = list(frame["d"])
    assert [type(c) for c in cells] == [dt.date, type(None), dt.date]
    assert cells == [DAY, None, NEXT_DAY]


@pytest.mark.parametrize("expression, text", [("date('9999-12-31') + 1", "+10000-01-01"),
                                              ("date('0001-01-01') - 1", "0000-12-31")])
def test_a_date_that_datetime_cannot_hold_keeps_its_text(expression, text):
    g = tovlex.KnowledgeGraph()
    assert g.cypher(f"RETURN {expression} AS d").to_list()[0]["d"] == text


# ---- read, written back, the same value ------------------------------------------------------

@pytest.mark.parametrize("storage", STORAGES)
def test_rows_written_into_another_graph_stay_dates(storage, tmp_path):
    src = tovlex.KnowledgeGraph()
    src.cypher("CREATE (:Issue {number: 1, created: date('2024-03-04')})")
    rows = src.cypher("MATCH (i:Issue) RETURN i.number AS number, i.created AS created").to_list()

    def write_rows(h):
        h.cypher("UNWIND $rows AS r CREATE (:Issue {number: r.number, created: r.created})",
                 params={"rows": rows})
        return h, 0

    s = Store(storage, tmp_path)
    dst, _ = s.write(s.new(), write_rows)
    dst = s.reopen(dst)
    answer = dst.cypher(
        "MATCH (i:Issue) WHERE i.created = date('2024-03-04') "
        "RETURN i.created + duration({days: 1}) AS next, i.created - date('2024-03-01') AS gap"
    ).to_list()
    assert len(answer) == 1
    assert is_the_day(answer[0]["next"], NEXT_DAY), answer
    assert answer[0]["gap"] == {"months": 0, "days": 3, "seconds": 0}
    assert dst.cypher("MATCH (i:Issue) RETURN i.created AS created").to_list() == [
        {"created": DAY}]


def a_date_column_read_back():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND [date('2024-03-04'), date('2024-03-05')] AS d CREATE (:S {d: d})")
    return g.cypher("MATCH (s:S) RETURN s.d AS d ORDER BY d").to_df()["d"]


DAY_COLUMNS = {
    "datetime64[ns]": lambda: pd.Series(pd.to_datetime(["2024-03-04", "2024-03-05"])),
    "datetime64[s]": lambda: pd.Series(pd.to_datetime(["2024-03-04", "2024-03-05"]))
    .astype("datetime64[s]"),
    "datetime.date objects": lambda: pd.Series([DAY, NEXT_DAY]),
    "dates from .dt.date": lambda: pd.Series(pd.to_datetime(["2024-03-04", "2024-03-05"])).dt.date,
    "a frame column read back": a_date_column_read_back,
}


@pytest.mark.parametrize("column", DAY_COLUMNS)
def test_add_nodes_takes_a_column_of_dates_as_dates(column):
    g = tovlex.KnowledgeGraph()
    frame = pd.DataFrame({"id": [1, 2], "created": DAY_COLUMNS[column]()})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g.add_nodes(frame, "Issue", "id")
    rows = g.cypher("MATCH (i:Issue) WHERE i.created >= date('2024-03-04') "
                    "RETURN i.created + 1 AS next ORDER BY next").to_list()
    assert [r["next"] for r in rows] == [NEXT_DAY, dt.date(2024, 3, 6)]


def test_an_object_column_with_a_time_among_its_dates_keeps_the_time():
    g = tovlex.KnowledgeGraph()
    frame = pd.DataFrame({"id": [1, 2],
                          "at": pd.Series([DAY, dt.datetime(2024, 3, 4, 10, 20)], dtype=object)})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g.add_nodes(frame, "C", "id")
    rows = g.cypher("MATCH (c:C) RETURN c.at AS at ORDER BY c.id").to_list()
    assert [r["at"] for r in rows] == [dt.datetime(2024, 3, 4), dt.datetime(2024, 3, 4, 10, 20)]


# ---- a duration's text --------------------------------------------------------------------------

@pytest.mark.parametrize("duration", ["{days: 1}", "{months: 14, days: 3, hours: 5}",
                                      "{seconds: -90}"])
def test_a_duration_in_a_text_reads_as_its_tostring(duration):
    g = tovlex.KnowledgeGraph()
    row = g.cypher(f"WITH duration({duration}) AS d "
                   "RETURN 'x' + d AS left, d + 'x' AS right, toString(d) AS text").to_list()[0]
    assert row["left"] == "x" + row["text"] and row["right"] == row["text"] + "x"
