"""Per-node time series: type configuration, a node's time index and channels, the bulk load from
a long DataFrame and range reads."""
import pandas as pd
import pytest

import tovlex

native = tovlex.tovlex


def stations(n=3, label="Station"):
    g = tovlex.KnowledgeGraph()
    g.cypher(f"UNWIND range(1, $n) AS i CREATE (:{label} {{id: i, title: 'S' + toString(i)}})",
             params={"n": n})
    return g


def key_error_text(excinfo):
    return excinfo.value.args[0]


# ---- configuration ------------------------------------------------------------------------------


def test_set_timeseries_stores_the_arguments_alone_and_timeseries_config_reads_them():
    g = stations()
    assert g.timeseries_config() is None
    g.set_timeseries("Station", resolution="month", channels=["rain", "temp"],
                     units={"rain": "mm"}, bin_type="anything goes")
    assert g.timeseries_config("Station") == {"resolution": "month", "channels": ["rain", "temp"],
                                              "units": {"rain": "mm"}, "bin_type": "anything goes"}
    g.set_timeseries("Station", resolution="day")  # replaces: no channels, units or bin_type
    assert g.timeseries_config("Station") == {"resolution": "day"}
    assert g.timeseries_config() == {"Station": {"resolution": "day"}}
    assert g.timeseries_config("Other") is None


@pytest.mark.parametrize("kwargs, error, text", [
    ({"resolution": "Month"}, ValueError,
     "Unknown timeseries resolution 'Month'. Expected: year, month, or day"),
    ({"resolution": "month", "channels": "rain"}, TypeError, None),
    ({"resolution": "month", "units": {"rain": 1}}, TypeError, None),
    ({}, TypeError, None),
])
def test_a_refused_configuration_changes_nothing(kwargs, error, text):
    g = stations()
    g.set_timeseries("Station", resolution="year")
    with pytest.raises(error) as e:
        g.set_timeseries("Station", **kwargs)
    if text:
        assert str(e.value) == text
    assert g.timeseries_config() == {"Station": {"resolution": "year"}}


# ---- one node -----------------------------------------------------------------------------------


@pytest.mark.parametrize("keys, stored", [
    (["2020", "2020-2", "2020-3-15"], ["2020-01-01", "2020-02-01", "2020-03-15"]),
    ([" 2021-12-31 "], ["2021-12-31"]),
    ([[2020, 1], [2020, 2]], ["2020-01-01", "2020-02-01"]),
    ([[2020], [2021, 6, 30, 99]], ["2020-01-01", "2021-06-30"]),
    (([],), ["2000-01-01"]),
    ([], []),
])
def test_set_time_index_reads_date_texts_and_integer_lists(keys, stored):
    g = stations()
    g.set_time_index(1, keys)
    assert g.time_index(1) == stored


@pytest.mark.parametrize("keys, error, text", [
    (["2020-01", "2020-01"], ValueError, "Time index keys are not strictly sorted: 2020-01-01 >= 2020-01-01"),
    (["2020-3", "2020-2"], ValueError, "Time index keys are not strictly sorted: 2020-03-01 >= 2020-02-01"),
    ([[2020, 13]], ValueError, "Invalid date: 2020-13-1"),
    ([[2021, 2, 29]], ValueError, "Invalid date: 2021-2-29"),
    # Only a year inside the calendar is a date; it is never cut down to its low 32 bits.
    ([[2**32 + 2020]], ValueError, f"Invalid date: {2**32 + 2020}-1-1"),
    (["2020-13"], ValueError, None),
    (["20x0"], ValueError, None),
    ("2020", TypeError, "keys must be a list of date strings or a list of integer lists"),
    (["2020", [2021]], TypeError, "keys must be a list of date strings or a list of integer lists"),
    (5, TypeError, "keys must be a list of date strings or a list of integer lists"),
])
def test_refused_keys_leave_the_earlier_series_in_place(keys, error, text):
    g = stations()
    g.set_time_index(1, ["2019"])
    g.add_ts_channel(1, "rain", [1.5])
    with pytest.raises(error) as e:
        g.set_time_index(1, keys)
    if text:
        assert str(e.value) == text
    assert g.timeseries(1) == {"keys": ["2019-01-01"], "channels": {"rain": [1.5]}}


def test_channels_follow_the_time_index():
    g = stations()
    g.set_timeseries("Station", resolution="month", channels=["rain"])
    with pytest.raises(ValueError) as e:
        g.add_ts_channel(1, "rain", [1.0])
    assert str(e.value) == "Node has no time index. Call set_time_index() first."
    g.set_time_index(1, ["2020-1", "2020-2"])
    with pytest.raises(ValueError) as e:
        g.add_ts_channel(1, "rain", [1.0, 2.0, 3.0])
    assert str(e.value) == "Channel 'rain' has 3 values but time index has 2 keys"
    g.add_ts_channel(1, "temp", [3, 4.5])  # ints convert
    assert g.timeseries(1, "temp") == {"keys": ["2020-01-01", "2020-02-01"], "values": [3.0, 4.5]}
    assert g.timeseries_config("Station")["channels"] == ["rain", "temp"]
    g.set_time_index(1, ["2021"])  # starts over without channels
    assert g.timeseries(1) == {"keys": ["2021-01-01"], "channels": {}}


def test_nodes_are_found_by_id_across_types_and_unknown_ids_are_key_errors():
    g = stations(2)
    g.cypher("CREATE (:Sensor {id: 'abc'})")
    g.set_time_index("abc", ["2020"])
    assert g.time_index("abc") == ["2020-01-01"]
    assert g.time_index(2) is None  # exists, no series
    for call in (lambda: g.time_index(99), lambda: g.timeseries(99),
                 lambda: g.set_time_index(99, ["2020"]), lambda: g.add_ts_channel(99, "x", [])):
        with pytest.raises(KeyError) as e:
            call()
        assert key_error_text(e) == "No node found with id 99"


def test_a_write_to_an_id_that_several_types_hold_is_refused():
    g = stations(1)
    g.cypher("CREATE (:Sensor {id: 1})")
    with pytest.raises(ValueError, match="held by nodes of several types"):
        g.set_time_index(1, ["2020"])
    with pytest.raises(ValueError, match="held by nodes of several types"):
        g.add_ts_channel(1, "x", [])
    assert g.time_index(1) is None


# ---- bulk load ----------------------------------------------------------------------------------


def test_add_timeseries_groups_sorts_and_attaches_rows_by_node():
    g = stations(2)
    df = pd.DataFrame({
        "station": [1, 1, 2, 1, 7],
        "year": [2021, 2020, 2020, 2020, 2020],
        "month": [1, 5, 5, 3, 1],
        "rain": [1.0, 2.0, 3.0, 4.0, 5.0],
    })
    report = g.add_timeseries("Station", data=df, fk="station", time_key=["year", "month"],
                              channels={"precip": "rain"}, units={"precip": "mm"})
    assert report == {"nodes_loaded": 2, "total_records": 4, "total_rows": 5}
    # Rows in any order come back ascending, each value with its own key.
    assert g.timeseries(1) == {"keys": ["2020-03-01", "2020-05-01", "2021-01-01"],
                               "channels": {"precip": [4.0, 2.0, 1.0]}}
    assert g.timeseries(2, "precip") == {"keys": ["2020-05-01"], "values": [3.0]}
    assert g.timeseries_config("Station") == {"resolution": "month", "channels": ["precip"],
                                              "units": {"precip": "mm"}}

    # A second load replaces a node's whole series; the configuration keeps earlier channels.
    again = pd.DataFrame({"station": ["1"], "date": ["2022-3-4"], "temp": [9]})
    g.add_timeseries("Station", data=again, fk="station", time_key=["date"], channels=["temp"])
    assert g.timeseries(1) == {"keys": ["2022-03-04"], "channels": {"temp": [9.0]}}
    assert g.timeseries_config("Station")["channels"] == ["precip", "temp"]


def test_repeated_keys_get_one_refusal_from_both_writers():
    g = stations(2)
    with pytest.raises(ValueError) as by_index:
        g.set_time_index(1, ["2020-01-01", "2020-01-01"])
    frame = pd.DataFrame({"s": [1, 1], "date": ["2020-01-01", "2020-01-01"], "v": [1.0, 2.0]})
    with pytest.raises(ValueError) as by_load:
        g.add_timeseries("Station", data=frame, fk="s", time_key=["date"], channels=["v"])
    assert str(by_load.value) == str(by_index.value)
    assert g.time_index(1) is None and g.timeseries_config() is None
    # Rows of one node in any order are sorted, distinct keys are kept.
    frame = pd.DataFrame({"s": [1, 1], "date": ["2020-02-01", "2020-01-01"], "v": [1.0, 2.0]})
    g.add_timeseries("Station", data=frame, fk="s", time_key=["date"], channels=["v"])
    assert g.time_index(1) == ["2020-01-01", "2020-02-01"]


@pytest.mark.parametrize("time_key, resolution", [
    (["date"], "month"), (["year", "month"], "month"), (["year", "month", "day"], "day"),
])
def test_add_timeseries_detects_the_resolution_from_the_time_key(time_key, resolution):
    g = stations(1)
    df = pd.DataFrame({"s": [1], "date": ["2020-01-02"], "year": [2020], "month": [1], "day": [2],
                       "v": [1.0]})
    g.add_timeseries("Station", data=df, fk="s", time_key=time_key, channels=["v"])
    assert g.timeseries_config("Station")["resolution"] == resolution


FRAME = pd.DataFrame({"s": [1, 2], "date": ["2020-1", "2020-2"], "y": [2020, 2020],
                      "m": [1, 2], "d": [1, 30], "x": [0, 0], "v": [1.0, 2.0], "t": ["a", "b"]})


@pytest.mark.parametrize("kwargs, error, text", [
    ({"time_key": ["y", "m", "d", "x"]}, ValueError,
     "Cannot auto-detect resolution. Pass resolution= or call set_timeseries() first."),
    ({"time_key": [], "resolution": "month"}, ValueError, None),
    ({"resolution": "Month"}, ValueError,
     "Unknown timeseries resolution 'Month'. Expected: year, month, or day"),
    ({"time_key": ["y", "m", "d"]}, ValueError, "Invalid date: 2020-2-30"),
    ({"channels": ["t"]}, TypeError, None),
    ({"channels": ["missing"]}, KeyError, None),
    ({"fk": "nope"}, KeyError, None),
    # a key given twice for one node, in two spellings, after a good node: set_time_index's rule
    ({"data": pd.DataFrame({"s": [2, 1, 1], "date": ["2020-3", "2020-1", "2020-01"],
                            "v": [1.0, 2.0, 3.0]})},
     ValueError, "Time index keys are not strictly sorted: 2020-01-01 >= 2020-01-01"),
])
def test_a_refused_load_changes_nothing(kwargs, error, text):
    g = stations(2)
    g.set_time_index(1, ["1999"])
    args = {"data": FRAME, "fk": "s", "time_key": ["date"], "channels": ["v"]} | kwargs
    with pytest.raises(error) as e:
        g.add_timeseries("Station", **args)
    if text:
        assert str(e.value) == text
    assert g.time_index(1) == ["1999-01-01"] and g.time_index(2) is None
    assert g.timeseries_config() is None


# ---- range reads --------------------------------------------------------------------------------


@pytest.mark.parametrize("start, end, expected", [
    ("2020", "2020", [f"2020-{m:02d}-01" for m in range(1, 13)]),
    ("2020-11", None, ["2020-11-01", "2020-12-01", "2021-01-01"]),
    (None, "2019-2", []),
    ("2020-2-15", "2020-2", []),
    ("2020-6", "2020-3", []),  # an end before the start
    ("2020-12-01", "2020-12-01", ["2020-12-01"]),
])
def test_timeseries_range_is_inclusive_to_the_end_of_the_named_period(start, end, expected):
    g = stations(1)
    keys = [f"2020-{m:02d}-01" for m in range(1, 13)] + ["2021-01-01"]
    g.set_time_index(1, keys)
    g.add_ts_channel(1, "v", list(range(13)))
    out = g.timeseries(1, "v", start=start, end=end)
    assert out["keys"] == expected
    assert out["values"] == [float(keys.index(k)) for k in expected]


def test_timeseries_end_month_stops_at_that_months_key_whatever_its_day():
    g = stations(1)
    g.set_time_index(1, ["2020-1-31", "2020-2-29", "2020-3-1"])
    assert g.timeseries(1, end="2020-2")["keys"] == ["2020-01-31", "2020-02-29"]


def test_timeseries_refusals():
    g = stations(2)
    g.set_time_index(1, ["2020"])
    assert g.timeseries(2, start="garbage") is None  # no series: the range is not read
    with pytest.raises(ValueError):
        g.timeseries(1, start="garbage")
    with pytest.raises(KeyError) as e:
        g.timeseries(1, "nope")
    assert key_error_text(e) == "Channel 'nope' not found"


# ---- persistence and derived handles -------------------------------------------------------------


def test_time_series_and_configuration_survive_save_and_load(tmp_path):
    g = stations(2)
    g.set_timeseries("Station", resolution="day", channels=["v"], units={"v": "K"}, bin_type="mean")
    g.set_time_index(2, ["2020-1-1", "2020-1-2"])
    g.add_ts_channel(2, "v", [1.25, -3.0])
    path = str(tmp_path / "ts.tvx")
    g.save(path)
    loaded = tovlex.load(path)
    assert loaded.timeseries_config() == g.timeseries_config()
    assert loaded.timeseries(2) == {"keys": ["2020-01-01", "2020-01-02"], "channels": {"v": [1.25, -3.0]}}


def test_a_handle_derived_from_a_durable_graph_refuses_the_writers_and_answers_the_readers():
    g = stations(2)
    g.set_timeseries("Station", resolution="year")
    g.set_time_index(1, ["2020"])
    native._mark_durable_derived(g)
    derived = g.select("Station")
    frame = pd.DataFrame({"s": [2], "date": ["2020"], "v": [1.0]})
    writers = [
        lambda: derived.set_timeseries("Station", resolution="day"),
        lambda: derived.set_time_index(2, ["2021"]),
        lambda: derived.add_ts_channel(1, "v", [1.0]),
        lambda: derived.add_timeseries("Station", data=frame, fk="s", time_key=["date"],
                                       channels=["v"]),
    ]
    for write in writers:
        with pytest.raises(ValueError):
            write()
    assert derived.timeseries_config() == {"Station": {"resolution": "year"}}
    assert derived.time_index(1) == ["2020-01-01"] and derived.time_index(2) is None
    assert derived.timeseries(1) == {"keys": ["2020-01-01"], "channels": {}}
