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
