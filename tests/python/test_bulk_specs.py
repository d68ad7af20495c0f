"""Several node or relationship types in one call from a list of specification dicts."""

import pandas as pd
import pytest

import tovlex


def people(ids, names=None):
    return pd.DataFrame({"pid": ids, "name": names or [f"n{i}" for i in ids]})


def node_spec(node_type, frame, **extra):
    return {"node_type": node_type, "unique_id_field": "pid", "node_title_field": "name",
            "data": frame, **extra}


def rel_spec(name, frame, source="P", target="P"):
    return {"source_type": source, "target_type": target, "connection_name": name,
            "data": frame}


def count(g, query):
    return g.cypher(query).to_list()[0]["n"]


def test_nodes_of_several_types_and_repeated_types():
    g = tovlex.KnowledgeGraph()
    result = g.add_nodes_bulk([
        node_spec("P", people([1, 2, 3])),
        node_spec("C", people([10]), ignored_key=1),
        # A second spec of one type replaces the first one's count: created plus updated.
        node_spec("P", people([3, 4])),
    ])
    assert result == {"P": 2, "C": 1}
    assert list(result) == ["P", "C"]
    assert count(g, "MATCH (p:P) RETURN count(p) AS n") == 4
    assert g.cypher("MATCH (p:P {id: 3}) RETURN p.title AS t").to_list() == [{"t": "n3"}]


@pytest.mark.parametrize("spec, exc, text", [
    ({"unique_id_field": "pid", "node_title_field": "name", "data": None}, KeyError,
     "Missing 'node_type' in node spec"),
    ({"node_type": "P", "node_title_field": "name", "data": None}, KeyError,
     "Missing 'unique_id_field' in node spec"),
    ({"node_type": "P", "unique_id_field": "pid", "data": None}, KeyError,
     "Missing 'node_title_field' in node spec"),
    ({"node_type": "P", "unique_id_field": "pid", "node_title_field": "name"},
     tovlex.ArgumentError, "Invalid argument: Missing 'data' in node spec"),
])
def test_node_spec_refusals_keep_earlier_specs(spec, exc, text):
    g = tovlex.KnowledgeGraph()
    with pytest.raises(exc) as err:
        g.add_nodes_bulk([node_spec("A", people([1])), spec])
    assert err.value.args[0] == text
    # The first specification was loaded before the failure and stays.
    assert count(g, "MATCH (a:A) RETURN count(a) AS n") == 1


def test_arguments_must_be_a_list_and_texts():
    g = tovlex.KnowledgeGraph()
    with pytest.raises(TypeError, match="nodes"):
        g.add_nodes_bulk((node_spec("P", people([1])),))
    with pytest.raises(TypeError, match="connections"):
        g.add_relationships_bulk(())
    with pytest.raises(TypeError):
        g.add_nodes_bulk(["not a dict"])
    with pytest.raises(TypeError):
        g.add_nodes_bulk([node_spec(7, people([1]))])
    with pytest.raises(Exception, match="git_sha"):
        g.add_nodes_bulk([], git_sha=3)
    assert count(g, "MATCH (n) RETURN count(n) AS n") == 0


def graph_with_people():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(people([1, 2, 3]), "P", "pid", "name")
    return g


@pytest.mark.parametrize("method", ["add_relationships_bulk", "add_connections_bulk"])
def test_relationships_of_several_types(method):
    g = graph_with_people()
    result = getattr(g, method)([
        rel_spec("K", pd.DataFrame({"source_id": [1, 2], "target_id": [2, 3], "w": [0.5, 1.5]})),
        rel_spec("L", pd.DataFrame({"source_id": [1], "target_id": [9]})),
    ])
    assert result == {"K": 2, "L": 1}
    assert g.cypher("MATCH (a)-[r:K]->(b) RETURN a.id AS a, b.id AS b, r.w AS w "
                    "ORDER BY a").to_list() == [{"a": 1, "b": 2, "w": 0.5},
                                                {"a": 2, "b": 3, "w": 1.5}]
    # An endpoint no node holds gets a provisional node, as a single load does.
    assert count(g, "MATCH (p:P) RETURN count(p) AS n") == 4


def test_missing_id_column_names_the_available_columns_and_loads_nothing_of_it():
    g = graph_with_people()
    frame = pd.DataFrame({"src": [1], "dst": [2]})
    with pytest.raises(tovlex.ArgumentError) as err:
        g.add_relationships_bulk([rel_spec("KNOWS", frame)])
    assert str(err.value) == ("Invalid argument: Relationship spec for 'KNOWS' missing required "
                              "'source_id' column. Available: [src, dst]")
    with pytest.raises(tovlex.ArgumentError) as err:
        g.add_relationships_bulk([rel_spec("KNOWS", pd.DataFrame({"source_id": [1]}))])
    assert str(err.value) == ("Invalid argument: Relationship spec for 'KNOWS' missing required "
                              "'target_id' column. Available: [source_id]")
    assert count(g, "MATCH ()-[r]->() RETURN count(r) AS n") == 0


@pytest.mark.parametrize("missing", ["source_type", "target_type", "connection_name", "data"])
def test_relationship_spec_key_missing_fails_before_any_load(missing):
    g = graph_with_people()
    good = rel_spec("K", pd.DataFrame({"source_id": [1], "target_id": [2]}))
    bad = dict(good)
    del bad[missing]
    with pytest.raises(KeyError) as err:
        g.add_relationships_bulk([good, bad])
    assert err.value.args[0] == f"Missing '{missing}' in relationship spec"
    # The first pass reads every spec before the first load: nothing of the good one landed.
    assert count(g, "MATCH ()-[r]->() RETURN count(r) AS n") == 0


@pytest.mark.parametrize("method", ["add_relationships_from_source",
                                    "add_connections_from_source"])
def test_from_source_skips_specs_whose_types_are_absent(method):
    g = tovlex.KnowledgeGraph()
    g.add_nodes_bulk([node_spec("A", people([1])), node_spec("B", people([2]))])
    result = getattr(g, method)([
        rel_spec("AB", pd.DataFrame({"source_id": [1], "target_id": [2]}), "A", "B"),
        rel_spec("AC", pd.DataFrame({"source_id": [1], "target_id": [3]}), "A", "C"),
        # A type created during the call (here none exists yet) does not count either.
        rel_spec("CA", pd.DataFrame({"source_id": [3], "target_id": [1]}), "C", "A"),
    ])
    assert result == {"AB": 1}
    assert count(g, "MATCH ()-[r]->() RETURN count(r) AS n") == 1
    assert count(g, "MATCH (c:C) RETURN count(c) AS n") == 0
    # On an empty graph nothing loads.
    assert getattr(tovlex.KnowledgeGraph(), method)(
        [rel_spec("AB", pd.DataFrame({"source_id": [1], "target_id": [2]}), "A", "B")]) == {}


def test_bulk_loads_reach_the_write_ahead_log(tmp_path):
    import shutil
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    g.save()
    g.add_nodes_bulk([node_spec("P", people([1, 2])), node_spec("Q", people([7]))])
    g.add_relationships_bulk([rel_spec("K", pd.DataFrame({"source_id": [1], "target_id": [2]}))])
    # The graph file and sidecar as a crash right now would leave them.
    copy = str(tmp_path / "crashed.tvx")
    shutil.copyfile(path, copy)
    shutil.copyfile(path + "-wal", copy + "-wal")
    r = tovlex.open(copy)
    query = "MATCH (n) OPTIONAL MATCH (n)-[k:K]->(m) RETURN n.id AS n, m.id AS m ORDER BY n"
    assert r.cypher(query).to_list() == g.cypher(query).to_list() == [
        {"n": 1, "m": 2}, {"n": 2, "m": None}, {"n": 7, "m": None}]


def test_stored_signatures():
    import inspect
    g = tovlex.KnowledgeGraph()
    assert str(inspect.signature(g.add_nodes_bulk)) == \
        "(nodes, *, git_sha=None, modified_by=None)"
    for name in ["add_relationships_bulk", "add_relationships_from_source",
                 "add_connections_bulk", "add_connections_from_source"]:
        assert str(inspect.signature(getattr(g, name))) == \
            "(connections, *, git_sha=None, modified_by=None)"
    # The list is taken by keyword as well as by position.
    assert g.add_nodes_bulk(nodes=[]) == {} and g.add_connections_bulk(connections=[]) == {}


def test_from_source_counts_the_internal_types_as_present():
    # Hidden from node_types, yet a type of the graph for this check: the relationship source is
    # not skipped as naming an absent type, it reaches the refusal of relationships to hidden nodes.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:TovlexSkill {id: 's1', title: 's'}), (:P {id: 1, title: 'p'})")
    assert "TovlexSkill" not in g.node_types
    with pytest.raises(tovlex.ArgumentError, match="cannot start or end at a TovlexSkill node"):
        g.add_relationships_from_source([
            rel_spec("USES", pd.DataFrame({"source_id": [1], "target_id": ["s1"]}), "P",
                     "TovlexSkill")])
    assert g.cypher("MATCH (:P)-[r]->(:TovlexSkill) RETURN count(r) AS c").to_list() == [{"c": 0}]
