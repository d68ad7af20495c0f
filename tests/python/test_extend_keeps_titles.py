"""extend() writes only what the other graph holds: a node the other graph loaded without titles
(its title is its id) or a stub a relationship load made for a missing end gives no title, so the
node it meets keeps its own, whatever the conflict mode."""
import subprocess
import sys
import textwrap
import warnings

import pandas as pd
import pytest

import tovlex

MODES = [None, "update", "replace", "preserve", "sum", "skip"]


def merge(g, other, mode):
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        report = g.extend(other) if mode is None else g.extend(other, conflict_handling=mode)
    return report, [str(w.message) for w in said]


def modules(ids, **columns):
    g = tovlex.KnowledgeGraph()
    frame = pd.DataFrame({"mid": ids, **columns})
    if "path" in columns:
        g.add_nodes(frame, "Module", "mid", "path")
    else:
        g.add_nodes(frame, "Module", "mid")
    return g


def module_rows(g):
    return g.cypher("MATCH (m:Module) RETURN m.mid AS id, m.title AS title, m.path AS path, "
                    "m.extra AS extra ORDER BY id").to_list()


@pytest.mark.parametrize("ids", [["M00", "M01"], [0, 1]], ids=["text-ids", "integer-ids"])
@pytest.mark.parametrize("mode", MODES)
def test_a_source_without_titles_leaves_the_titles(ids, mode):
    g = modules(ids[:1], path=["src/parser/mod0.cpp"])
    report, said = merge(g, modules(ids, extra=["y", "z"]), mode)
    assert not [s for s in said if "title" in s], said
    extra = None if mode == "skip" else "y"
    assert module_rows(g) == [
        {"id": ids[0], "title": "src/parser/mod0.cpp", "path": "src/parser/mod0.cpp",
         "extra": extra},
        # A new node takes its id as its title, as in the other graph.
        {"id": ids[1], "title": ids[1], "path": ids[1], "extra": "z"}]
    assert report["nodes_created"] == 1


def test_a_title_the_source_gives_is_still_written():
    g = modules(["M00"], path=["old.cpp"])
    g.extend(modules(["M00"], path=["new.cpp"]))
    assert module_rows(g)[0]["title"] == "new.cpp"
    # Given explicitly, a title equal to the id is not told from a default one: it is the
    # title a load without titles would have made, and the node keeps its own.
    g.extend(modules(["M00"], path=["M00"]))
    assert module_rows(g)[0]["title"] == "new.cpp"


@pytest.mark.parametrize("mode", MODES)
def test_a_source_node_without_a_title_leaves_the_title_under_every_mode(mode):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'Ann', age: 3})")
    h = tovlex.KnowledgeGraph()
    h.cypher("CREATE (:P {id: 1, age: 4})")
    assert h.cypher("MATCH (p:P) RETURN p.title AS t").to_list() == [{"t": None}]
    merge(g, h, mode)
    assert g.cypher("MATCH (p:P) RETURN p.title AS t").to_list() == [{"t": "Ann"}]


def relationships_only():
    h = tovlex.KnowledgeGraph()
    h.add_nodes(pd.DataFrame({"id": [9], "title": ["q"]}), "Q", "id", "title")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        h.add_relationships(pd.DataFrame({"s": [1, 1], "t": [2, 3]}), "KNOWS", "P", "s", "P", "t")
    return h


@pytest.mark.parametrize("mode", MODES)
def test_stubs_of_a_relationship_load_meet_nodes_as_ends_alone(mode):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'Ann', age: 3}), (:P {id: 2, title: 'Bob'})")
    report, said = merge(g, relationships_only(), mode)
    assert not [s for s in said if "title" in s], said
    people = g.cypher("MATCH (p:P) RETURN p.id AS id, p.title AS title, p.age AS age, "
                      "p._provisional AS stub ORDER BY id").to_list()
    assert people == [{"id": 1, "title": "Ann", "age": 3, "stub": None},
                      {"id": 2, "title": "Bob", "age": None, "stub": None},
                      # The end the target lacks comes over as the stub it was.
                      {"id": 3, "title": 3, "age": None, "stub": True}]
    assert g.cypher("MATCH (:P {id: 1})-[:KNOWS]->(p) RETURN p.id AS id ORDER BY id").to_list() \
        == [{"id": 2}, {"id": 3}]
    assert report["nodes_updated"] == 0
    # Dropping the stubs leaves the real nodes.
    g.purge_provisional()
    assert g.cypher("MATCH (p:P) RETURN p.id AS id ORDER BY id").to_list() == [{"id": 1}, {"id": 2}]


def test_an_unknown_mode_is_refused_when_only_stubs_meet_nodes():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'Ann'}), (:P {id: 2, title: 'Bob'}), (:P {id: 3})")
    h = tovlex.KnowledgeGraph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        h.add_relationships(pd.DataFrame({"s": [1], "t": [2]}), "KNOWS", "P", "s", "P", "t")
    with pytest.raises(tovlex.ArgumentError, match="Unknown conflict handling mode: 'bogus'"):
        g.extend(h, conflict_handling="bogus")


def test_a_durable_graph_keeps_the_titles_after_its_log_is_replayed(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.open(str(path))
    g.add_nodes(pd.DataFrame({"mid": ["M00"], "path": ["src/parser/mod0.cpp"]}), "Module", "mid",
                "path")
    g.save()
    g.close()
    # The merge is written to the log alone: the child ends without saving or closing.
    script = textwrap.dedent("""
        import os, sys, warnings
        import pandas as pd
        import tovlex
        g = tovlex.open(sys.argv[1])
        e = tovlex.KnowledgeGraph()
        e.add_nodes(pd.DataFrame({"mid": ["M00", "M01"], "extra": ["y", "z"]}), "Module", "mid")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            h = tovlex.KnowledgeGraph()
            h.add_relationships(pd.DataFrame({"s": ["M00"], "t": ["M02"]}), "USES", "Module", "s",
                                "Module", "t")
        g.extend(e)
        g.extend(h, conflict_handling="replace")
        os._exit(0)
    """)
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    g = tovlex.open(str(path))
    assert module_rows(g) == [
        {"id": "M00", "title": "src/parser/mod0.cpp", "path": "src/parser/mod0.cpp",
         "extra": "y"},
        {"id": "M01", "title": "M01", "path": "M01", "extra": "z"},
        {"id": "M02", "title": "M02", "path": "M02", "extra": None}]
    assert g.cypher("MATCH (:Module {mid: 'M00'})-[:USES]->(m) RETURN m.mid AS id").to_list() == [
        {"id": "M02"}]
    g.close()
