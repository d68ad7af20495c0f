"""A durable graph that dies without closing: the schema declared since the last save comes back
with its writes, and a logged declaration the recovered rows break never keeps the graph shut.
Each writer runs in a child process that ends with os._exit(0)."""
import subprocess
import sys
import textwrap
import warnings

import pytest

import tovlex


def die_after(path, body):
    """Runs `body` (with `g`, a durable handle on `path`) in a child that ends without closing."""
    script = textwrap.dedent("""
        import os, sys, tovlex
        g = tovlex.open(sys.argv[1])
    """) + textwrap.dedent(body) + "\nos._exit(0)\n"
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def reopen(path):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        g = tovlex.open(str(path))
    return g, [str(w.message) for w in seen]


def constraint_kinds(g):
    return sorted((r["type"], tuple(r["labelsOrTypes"]), tuple(r["properties"]))
                  for r in g.cypher("SHOW CONSTRAINTS").to_list())


SCHEMA = {"nodes": {"P": {"primary_key": "k", "required": ["r"]}}}


@pytest.mark.parametrize("saved_first", [False, True], ids=["fresh", "after-a-save"])
def test_a_schema_defined_before_a_crash_is_held_after_it(tmp_path, saved_first):
    path = tmp_path / "g.tvx"
    if saved_first:
        g = tovlex.open(str(path))
        g.cypher("CREATE (:P {id: 0, k: 'z', r: 1})")
        g.save()
        g.close()
    die_after(path, f"""
        g.define_schema({SCHEMA!r})
        g.cypher("CREATE (:P {{id: 1, k: 'a', r: 1}})")
    """)
    g, said = reopen(path)
    assert said == []
    assert g.has_schema()
    assert g.schema_definition()["nodes"]["P"]["primary_key"] == "k"
    assert ("NODE_KEY", ("P",), ("k",)) in constraint_kinds(g)
    with pytest.raises(Exception, match="NODE KEY"):
        g.cypher("CREATE (:P {id: 2, k: 'a', r: 1})")
    with pytest.raises(Exception, match="'r'"):
        g.cypher("CREATE (:P {id: 3, k: 'b'})")
    assert [r["k"] for r in g.cypher("MATCH (n:P) RETURN n.k AS k ORDER BY k").to_list()] == (
        ["a", "z"] if saved_first else ["a"])


def test_a_schema_cleared_before_a_crash_stays_cleared(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.open(str(path))
    g.define_schema(SCHEMA)
    g.cypher("CREATE (:P {id: 1, k: 'a', r: 1})")
    g.save()
    g.close()
    # Cleared, then rows the schema would have refused: all of them come back, unchecked.
    die_after(path, """
        g.clear_schema()
        g.cypher("CREATE (:P {id: 2, k: 'a'})")
    """)
    g, said = reopen(path)
    assert said == []
    assert not g.has_schema()
    assert constraint_kinds(g) == []
    assert g.cypher("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 2}]


def test_a_schema_redefined_in_the_window_comes_back_in_its_last_form(tmp_path):
    path = tmp_path / "g.tvx"
    die_after(path, """
        g.define_schema({"nodes": {"P": {"primary_key": "k"}}})
        g.cypher("CREATE (:P {id: 1, k: 'a', e: 'x'})")
        g.define_schema({"nodes": {"P": {"primary_key": "e"}}}, replace=True)
        g.cypher("CREATE (:P {id: 2, k: 'a', e: 'y'})")
    """)
    g, said = reopen(path)
    assert said == []
    assert g.schema_definition()["nodes"]["P"]["primary_key"] == "e"
    assert ("NODE_KEY", ("P",), ("e",)) in constraint_kinds(g)
    with pytest.raises(Exception, match="NODE KEY"):
        g.cypher("CREATE (:P {id: 3, e: 'x'})")
    g.cypher("CREATE (:P {id: 4, k: 'a', e: 'z'})")


def test_a_non_durable_graph_keeps_its_schema_through_a_save_only(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.define_schema(SCHEMA)
    g.save(str(path))
    assert tovlex.load(str(path)).has_schema()


def report_of(g, frame):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        report = g.add_nodes(frame, "P", "id")
    return report, [str(w.message) for w in seen]


def test_a_bulk_load_after_a_crash_reports_what_it_reports_without_one(tmp_path):
    """The replay leaves the type's recorded kinds as the live writes did: a bulk load into a
    type Cypher created says the same with or without a crash in between."""
    import pandas as pd

    frame = pd.DataFrame({"id": [2], "name": ["b"], "score": [2.5]})
    writes = """
        g.cypher("CREATE (:P {id: 1, name: 'a', score: 1.5})")
        g.cypher("MATCH (n:P) SET n.title = 'A'")
    """
    live = tovlex.open(str(tmp_path / "live.tvx"))
    exec(textwrap.dedent(writes), {"g": live})
    want_report, want_said = report_of(live, frame)

    path = tmp_path / "g.tvx"
    die_after(path, writes)
    g, said = reopen(path)
    assert said == []
    report, said = report_of(g, frame)
    assert said == want_said == []
    assert report["has_errors"] is want_report["has_errors"] is False
    assert report.get("errors", []) == want_report.get("errors", []) == []
    assert g.cypher("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 2}]


@pytest.mark.parametrize("writes, ids", [
    ("g.cypher('CREATE CONSTRAINT FOR (n:P) REQUIRE n.k IS UNIQUE');"
     " g.cypher('CREATE (:P {id: 1, k: 1.0})'); g.cypher('CREATE (:P {id: 2, k: 1})')", [1, 2]),
    ("g.cypher('CREATE (:P {id: 1, age: 1.5})'); g.cypher('MATCH (n:P) DELETE n');"
     " g.cypher('CREATE CONSTRAINT FOR (n:P) REQUIRE n.age IS :: INTEGER');"
     " g.cypher('CREATE (:P {id: 2, age: 7})')", [2]),
], ids=["unique", "integer type"])
def test_an_integer_a_constraint_judged_reopens_after_a_crash(tmp_path, writes, ids):
    path = tmp_path / "g.tvx"
    die_after(path, writes)
    g, said = reopen(path)
    assert said == []
    got = g.cypher("MATCH (n:P) RETURN n.id AS id ORDER BY id").to_list()
    assert [r["id"] for r in got] == ids
    assert len(g.cypher("SHOW CONSTRAINTS").to_list()) == 1


# ---- the type kinds a replay leaves ----------------------------------------------------------------

# Each road records kinds by its own rules: a bulk load records its id and title columns as it
# reads them, Cypher a title only when one is given, a later write of another kind changes the
# recorded kind. Each case: the writes, then a frame added afterwards (and the id field it keys).
KIND_WRITES = {
    "Cypher CREATE": ("g.cypher(\"CREATE (:P {id: 1, name: 'a'})\")", {"id": [2], "name": ["b"]}),
    "Cypher CREATE with a title": ("g.cypher(\"CREATE (:P {id: 1, title: 'x', v: 1.5})\")",
                                   {"id": [2], "v": [2]}),
    "MERGE then SET": ("g.cypher(\"MERGE (n:P {id: 1}) SET n.v = 2, n.title = 'A'\")",
                       {"id": [2], "v": [2.5]}),
    "add_nodes": ("g.add_nodes(pd.DataFrame({'id': [5], 'name': ['e']}), 'P', 'id')",
                  {"id": [2], "name": ["b"]}),
    "Cypher then add_nodes": ("g.cypher(\"CREATE (:P {id: 1, name: 'a'})\"); "
                              "g.add_nodes(pd.DataFrame({'id': [5], 'name': ['e']}), 'P', 'id')",
                              {"id": [2], "name": ["b"]}),
    "add_nodes then Cypher": ("g.add_nodes(pd.DataFrame({'id': [5], 'name': ['e']}), 'P', 'id'); "
                              "g.cypher(\"CREATE (:P {id: 1, name: 'a'})\")",
                              {"id": [2], "name": ["b"]}),
    "add_nodes keyed by another field": (
        "g.add_nodes(pd.DataFrame({'k': [5], 'name': ['e']}), 'P', 'k')", None),
    "text ids, then integer ids": (
        "g.add_nodes(pd.DataFrame({'id': ['a'], 'name': ['e']}), 'P', 'id')",
        {"id": [2], "name": ["b"]}),
    "a transaction": ("tx = g.begin(); tx.cypher(\"CREATE (:P {id: 1, name: 'a', v: 1.5})\"); "
                      "tx.commit()", {"id": [2], "v": [2]}),
    "a save between": ("g.cypher(\"CREATE (:P {id: 1, name: 'a'})\"); g.save(); "
                       "g.add_nodes(pd.DataFrame({'id': [5], 'n': [1]}), 'P', 'id'); "
                       "g.cypher(\"MATCH (n:P {id: 5}) SET n.n = 'text'\")",
                       {"id": [2], "n": [3]}),
}


def type_kinds(g):
    return {t: d["properties"] for t, d in g.schema()["node_types"].items()}


def later_load(g, frame):
    """The report, its warnings and the Python warnings of a later add_nodes (keyed 'k' when the
    frame is None)."""
    import pandas as pd

    frame = pd.DataFrame(frame) if frame is not None else pd.DataFrame({"k": [6], "name": ["f"]})
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        report = g.add_nodes(frame, "P", "id" if "id" in frame else "k")
    return ({k: report.get(k) for k in ("has_errors", "errors", "warnings", "nodes_created")},
            [str(w.message) for w in seen])


@pytest.mark.parametrize("name", KIND_WRITES)
def test_a_crash_replay_records_the_type_kinds_a_live_write_left(tmp_path, name):
    writes, frame = KIND_WRITES[name]
    writes = "import pandas as pd\n" + writes
    live = tovlex.open(str(tmp_path / "live.tvx"))
    exec(writes, {"g": live})
    path = tmp_path / "g.tvx"
    die_after(path, writes)
    g, said = reopen(path)
    assert said == []
    assert type_kinds(g) == type_kinds(live)
    assert later_load(g, frame) == later_load(live, frame)
    # The replayed kinds are the graph's from here on: a second crash and reopen keeps them.
    kept = type_kinds(g)
    g.close()
    die_after(path, "g.cypher(\"CREATE (:Q {id: 1})\")")
    assert type_kinds(reopen(path)[0]) == kept | {"Q": {}}


def test_a_load_into_a_type_cypher_made_reports_no_error_after_a_crash(tmp_path):
    import pandas as pd

    path = tmp_path / "g.tvx"
    die_after(path, "g.cypher(\"UNWIND range(1, 3) AS i CREATE (:P {id: i, name: 'n' + i})\")")
    g, said = reopen(path)
    assert said == []
    report, said = later_load(g, {"id": [4], "name": ["d"]})
    assert report == {"has_errors": False, "errors": None, "warnings": None, "nodes_created": 1}
    assert said == []
    assert g.cypher("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 4}]


# ---- a report names as errors only what was not written ---------------------------------------

@pytest.mark.parametrize("rows, skipped", [
    ({"id": [2], "score": ["high"]}, 0),
    ({"id": [2, None], "score": ["high", "low"]}, 1),
], ids=["all written", "a row without an id"])
def test_a_kind_change_is_a_warning_and_only_skipped_rows_are_errors(tmp_path, rows, skipped):
    import pandas as pd

    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "score": [3]}), "P", "id")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        report = g.add_nodes(pd.DataFrame(rows), "P", "id")
    said = [str(w.message) for w in seen]
    change = "Type mismatch for property 'score': existing schema has 'Int64', but data has 'String'"
    assert report["nodes_created"] == 1 and report["nodes_skipped"] == skipped
    assert report["warnings"] == [change]
    assert f"add_nodes('P'): {change}" in said
    assert report["has_errors"] is bool(skipped)
    if skipped:
        assert len(report["errors"]) == 1 and report["errors"][0].startswith("Skipped 1 rows")
    else:
        assert "errors" not in report
        assert not any("completed with errors" in s for s in said)
    assert g.last_report()["warnings"] == [change]
    assert g.cypher("MATCH (n:P {id: 2}) RETURN n.score AS s").to_list() == [{"s": "high"}]
