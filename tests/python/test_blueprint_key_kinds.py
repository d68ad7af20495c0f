"""Relationships between node types keyed by fractions, truth values, integers or texts: every
foreign key and junction row reaches the node its key names in the kind the node's key column was
stored in, so the real nodes carry the relationships and only a key that names no node makes a
stub. The expected relationships are a pandas join of the same CSV files."""

import io
import json
import warnings

import pandas as pd
import pytest

import tovlex

from blueprint_builds import build

FK_DOC = {"nodes": {
    "N": {"csv": "n.csv", "pk": "id", "title": "name"},
    "F": {"csv": "f.csv", "pk": "id", "title": "name",
          "connections": {"fk_edges": {"R": {"target": "N", "fk": "ref"}}}}}}

JUNCTION_DOC = {"nodes": {
    "N": {"csv": "n.csv", "pk": "id", "title": "name"},
    "F": {"csv": "f.csv", "pk": "id", "title": "name",
          "connections": {"junction_edges": {"R": {
              "csv": "j.csv", "source_fk": "src", "target_fk": "ref", "target": "N"}}}}}}

PARENT_DOC = {"nodes": {
    "N": {"csv": "n.csv", "pk": "id", "title": "name", "sub_nodes": {
        "F": {"csv": "f.csv", "pk": "id", "title": "name", "parent": "N", "parent_fk": "ref"}}}}}

# road -> (document, relationship type)
ROADS = {"fk": (FK_DOC, "R"), "junction": (JUNCTION_DOC, "R"), "parent": (PARENT_DOC, "OF_N")}

# name -> (n.csv, f.csv); the junction road reads its pairs from f.csv's id and ref columns.
CASES = {
    "integer keys": (
        "id,name\n1,a\n2,b\n3,c\n",
        "id,name,ref\n10,f10,1\n11,f11,2\n12,f12,3\n"),
    "text keys": (
        "id,name\nk-1,a\nk-2,b\n",
        "id,name,ref\nx,fx,k-1\ny,fy,k-2\nz,fz,k-1\n"),
    "fractional source keys": (
        "id,name\n1,a\n2,b\n",
        "id,name,ref\n10.5,f10,1\n11.5,f11,2\n12.25,f12,1\n"),
    "fractional target keys": (
        "id,name\n1,a\n2.5,b\n3.75,c\n",
        "id,name,ref\n10,f10,1\n11,f11,2.5\n12,f12,3.75\n"),
    "fractional keys on both sides": (
        "id,name\n0.5,a\n1.5,b\n",
        "id,name,ref\n10.5,f10,0.5\n11.5,f11,1.5\n12.5,f12,0.5\n"),
    # The CSV reader takes true and false in any case as truth values.
    "truth-value target keys": (
        "id,name\ntrue,yes\nFALSE,no\n",
        "id,name,ref\n10,f10,TRUE\n11,f11,false\n12,f12,True\n"),
    "truth-value source keys": (
        "id,name\n1,a\n2,b\n",
        "id,name,ref\ntrue,ft,1\nFALSE,ff,2\n"),
    # A key column of floats reads inf and -inf as the infinities; keys that name nothing else
    # reach them.
    "infinite target keys": (
        "id,name\ninf,a\n1.5,b\n-inf,c\n",
        "id,name,ref\n10,f10,inf\n11,f11,-inf\n12,f12,inf\n"),
    "infinite source keys": (
        "id,name\n1,a\n2,b\n",
        "id,name,ref\ninf,fi,1\n-inf,fm,2\n0.5,fh,1\n"),
    # Real misses: each missing key makes one stub in the kind its cells read as.
    "a fractional key naming no node": (
        "id,name\n1,a\n2.5,b\n",
        "id,name,ref\n10,f10,2.5\n11,f11,3.5\n12,f12,1\n13,f13,3.5\n"),
    "a truth value naming no node": (
        "id,name\ntrue,yes\n",
        "id,name,ref\n10,f10,TRUE\n11,f11,false\n12,f12,False\n"),
    "an integer naming no node": (
        "id,name\n1,a\n2,b\n",
        "id,name,ref\n10,f10,1\n11,f11,7\n12,f12,2\n"),
}


def kinded(value):
    """A value with its kind, so that True never passes for 1 nor 1 for "1"."""
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, (int, float)):
        return ("number", float(value))
    return ("text", value)


def expected(n_csv, f_csv, purge):
    """(source, target, is stub) per relationship, and the number of missing keys, as a pandas
    join of the files gives them."""
    n = pd.read_csv(io.StringIO(n_csv))
    f = pd.read_csv(io.StringIO(f_csv))
    joined = f.merge(n[["id"]].rename(columns={"id": "ref"}).assign(found=True), on="ref",
                     how="left")
    found = joined["found"].eq(True).tolist()
    pairs = [(kinded(s), kinded(t), not hit)
             for s, t, hit in zip(joined["id"].tolist(), joined["ref"].tolist(), found)
             if hit or not purge]
    missing = {kinded(t) for t, hit in zip(joined["ref"].tolist(), found) if not hit}
    return sorted(pairs), len(missing)


def relationships(g, rel="R"):
    found = g.cypher(
        f"MATCH (s:F)-[:{rel}]->(t:N) RETURN s.id AS s, t.id AS t, "
        "coalesce(t._provisional, false) AS stub").to_list()
    return sorted((kinded(r["s"]), kinded(r["t"]), r["stub"]) for r in found)


def ids(g, label, provisional):
    flag = "coalesce(n._provisional, false)"
    # A match on a parent type also finds its sub-node types' nodes: keep the type's own.
    found = g.cypher(f"MATCH (n:{label}) WHERE {flag} = {str(provisional).lower()} "
                     f"AND labels(n)[0] = '{label}' RETURN n.id AS id").to_list()
    return sorted(kinded(r["id"]) for r in found)


@pytest.mark.parametrize("purge", [False, True], ids=["kept", "auto_purge"])
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("case", list(CASES))
def test_keys_reach_the_nodes_of_their_kind(tmp_path, monkeypatch, case, road, storage, stream,
                                            purge):
    n_csv, f_csv = CASES[case]
    files = {"n.csv": n_csv, "f.csv": f_csv}
    doc, rel = ROADS[road]
    if road == "junction":
        f = pd.read_csv(io.StringIO(f_csv), dtype=str, keep_default_na=False)
        files["j.csv"] = "src,ref\n" + "".join(f"{s},{t}\n" for s, t in zip(f["id"], f["ref"]))
    g, stubs = build(tmp_path, monkeypatch, doc, files, storage, stream, purge)
    pairs, missing = expected(n_csv, f_csv, purge)
    assert relationships(g, rel) == pairs
    # The nodes of the files, each once, and no stub beside them.
    assert ids(g, "F", False) == sorted(kinded(v) for v in
                                        pd.read_csv(io.StringIO(f_csv))["id"].tolist())
    assert ids(g, "F", True) == []
    assert ids(g, "N", False) == sorted(kinded(v) for v in
                                        pd.read_csv(io.StringIO(n_csv))["id"].tolist())
    assert len(ids(g, "N", True)) == (0 if purge else missing)
    if missing:
        assert stubs == [f"[F] -[{rel}]-> N: {missing} stub node(s) vivified for missing endpoints"]
    else:
        assert stubs == []


# One text among fractional keys makes the column text; the fractions in it still find their
# nodes, and only the text makes a stub.
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_fractions_in_a_text_column_find_their_nodes(tmp_path, monkeypatch, storage, stream):
    files = {"n.csv": "id,name\n1.5,a\n2.5,b\n",
             "f.csv": "id,name,ref\n10,f10,1.5\n11,f11,zz\n12,f12,2.5\n"}
    g, stubs = build(tmp_path, monkeypatch, FK_DOC, files, storage, stream, False)
    assert relationships(g) == sorted([
        (kinded(10), kinded(1.5), False), (kinded(11), kinded("zz"), True),
        (kinded(12), kinded(2.5), False)])
    assert stubs == ["[F] -[R]-> N: 1 stub node(s) vivified for missing endpoints"]


# A junction whose target type is looked up per row: a fraction written among texts goes to the
# type keyed by that fraction, not to a stub of the first type.
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_looked_up_junction_targets_find_fractional_keys(tmp_path, monkeypatch, storage, stream):
    files = {"a.csv": "id,name\na1,x\na2,y\n", "b.csv": "id,name\n1.5,p\n2.5,q\n",
             "p.csv": "id\n10\n11\n12\n", "j.csv": "src,dst\n10,a1\n11,1.5\n12,1.5\n"}
    doc = {"nodes": {
        "A": {"csv": "a.csv", "title": "name"}, "B": {"csv": "b.csv", "title": "name"},
        "P": {"csv": "p.csv", "connections": {"junction_edges": {"R": {
            "csv": "j.csv", "source_fk": "src", "target_fk": "dst", "target": ["A", "B"]}}}}}}
    g, stubs = build(tmp_path, monkeypatch, doc, files, storage, stream, False)
    found = g.cypher("MATCH (p:P)-[:R]->(t) RETURN p.id AS p, labels(t)[0] AS type, t.id AS t "
                     "ORDER BY p").to_list()
    assert found == [{"p": 10, "type": "A", "t": "a1"}, {"p": 11, "type": "B", "t": 1.5},
                     {"p": 12, "type": "B", "t": 1.5}]
    assert g.cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 7}]
    assert stubs == []


# pandas frames as inputs: their float and bool columns key the nodes, and the foreign keys of
# the same kinds reach them.
@pytest.mark.parametrize("n_ids, f_ids, refs", [
    ([1.0, 2.5], [10.5, 11.5], [2.5, 1.0]),
    ([True, False], [0.5, 1.5], [False, True]),
    ([1, 2], [True, False], [2, 1]),
], ids=["fractions", "truth-value targets", "truth-value sources"])
def test_frame_inputs_key_and_reach_nodes_in_their_kinds(tmp_path, n_ids, f_ids, refs):
    doc = {"files": {"n": {"format": "frame"}, "f": {"format": "frame"}}, "nodes": {
        "N": {"file": "n", "pk": "id"},
        "F": {"file": "f", "pk": "id",
              "connections": {"fk_edges": {"R": {"target": "N", "fk": "ref"}}}}}}
    (tmp_path / "bp.json").write_text(json.dumps(doc))
    frames = {"n": pd.DataFrame({"id": n_ids}), "f": pd.DataFrame({"id": f_ids, "ref": refs})}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = tovlex.from_blueprint(str(tmp_path / "bp.json"), frames=frames)
    g.unlock_schema()
    assert [str(w.message) for w in caught if "stub" in str(w.message)] == []
    assert relationships(g) == sorted(
        (kinded(s), kinded(t), False) for s, t in zip(f_ids, refs))
    assert g.cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 4}]


# One key written two ways ("2.5" and "2.50", "TRUE" and "true") in rows of different chunks
# names one node: the second row joins the pair the first joined and makes no second
# relationship.
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("road", ["fk", "junction"])
@pytest.mark.parametrize("n_csv, f_csv", [
    ("id,name\n1,a\n2.5,b\n", "id,name,ref\n10,f10,2.5\n11,f11,1\n10,f10,2.50\n"),
    ("id,name\ntrue,a\nfalse,b\n", "id,name,ref\n10,f10,TRUE\n11,f11,false\n10,f10,true\n"),
], ids=["fractions", "truth values"])
def test_a_key_written_two_ways_makes_one_relationship(tmp_path, monkeypatch, road, stream,
                                                       n_csv, f_csv):
    files = {"n.csv": n_csv, "f.csv": f_csv}
    doc, rel = ROADS[road]
    if road == "junction":
        files["j.csv"] = "src,ref\n" + "".join(
            line.split(",", 2)[0] + "," + line.rsplit(",", 1)[1] + "\n"
            for line in f_csv.splitlines()[1:])
    g, stubs = build(tmp_path, monkeypatch, doc, files, "memory", stream, False)
    pairs, missing = expected(n_csv, f_csv, False)
    assert missing == 0 and stubs == []
    assert relationships(g, rel) == sorted(set(pairs))


# A type keyed by texts ('2.5' and 'TRUE' among them, as one text among its keys makes them):
# keys pointing at it that are all numbers or all truth values find those texts.
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("refs, targets", [
    (["2.5", "2.5", "2.5"], ["2.5", "2.5", "2.5"]),
    (["TRUE", "TRUE", "TRUE"], ["TRUE", "TRUE", "TRUE"]),
], ids=["numbers", "truth values"])
def test_keys_find_the_texts_of_a_text_keyed_type(tmp_path, monkeypatch, road, storage, stream,
                                                  refs, targets):
    f_csv = "id,name,ref\n" + "".join(f"{10 + i},f{i},{r}\n" for i, r in enumerate(refs))
    files = {"n.csv": "id,name\n2.5,a\nx,b\nTRUE,c\n", "f.csv": f_csv}
    doc, rel = ROADS[road]
    if road == "junction":
        files["j.csv"] = "src,ref\n" + "".join(f"{10 + i},{r}\n" for i, r in enumerate(refs))
    g, stubs = build(tmp_path, monkeypatch, doc, files, storage, stream, False)
    assert relationships(g, rel) == sorted(
        (kinded(10 + i), kinded(t), False) for i, t in enumerate(targets))
    assert stubs == []


# A type whose key column is declared of a kind: the keys pointing at it are read in that kind,
# as its own cells were ("1" and "no" truth values of a "bool" key, a date text the day of a
# "date" key), and reach its nodes.
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("kind, keys, refs", [
    ("bool", ["1", "no"], ["1", "no", "1"]),
    ("bool", ["yes", "0"], ["y", "0", "t"]),
    ("date", ["2024-03-05", "2024-03-06"], ["2024-03-06", "2024-03-05", "2024-03-06"]),
    ("datetime", ["2024-03-05T10:00:00Z", "2024-03-06T00:00:00Z"],
     ["2024-03-05T10:00:00Z", "2024-03-06", "2024-03-05T12:00:00+02:00"]),
    ("float", ["1", "2"], ["2", "1", "1.0"]),
    ("string", ["1", "2.5"], ["1", "2.5", "2.5"]),
], ids=["bool digits", "bool words", "date", "datetime", "float", "string"])
def test_keys_are_read_in_the_declared_kind_of_their_target(tmp_path, monkeypatch, road, storage,
                                                            stream, kind, keys, refs):
    n_csv = "id,name\n" + "".join(f"{k},n{i}\n" for i, k in enumerate(keys))
    f_csv = "id,name,ref\n" + "".join(f"{10 + i},f{i},{r}\n" for i, r in enumerate(refs))
    files = {"n.csv": n_csv, "f.csv": f_csv}
    doc, rel = ROADS[road]
    doc = json.loads(json.dumps(doc))
    doc["nodes"]["N"]["properties"] = {"id": kind}
    if road == "junction":
        files["j.csv"] = "src,ref\n" + "".join(f"{10 + i},{r}\n" for i, r in enumerate(refs))
    g, stubs = build(tmp_path, monkeypatch, doc, files, storage, stream, False)
    # Every reference names the node of the same key (the declared kind reads both alike).
    found = g.cypher(f"MATCH (s:F)-[:{rel}]->(t:N) RETURN s.title AS s, t.title AS t, "
                     "coalesce(t._provisional, false) AS stub ORDER BY s").to_list()
    names = {"bool": lambda r: "n0" if r in ("1", "y", "t") else "n1",
             "date": lambda r: f"n{keys.index(r)}",
             "datetime": lambda r: "n1" if r == "2024-03-06" else "n0",
             "float": lambda r: "n0" if float(r) == 1 else "n1",
             "string": lambda r: f"n{keys.index(r)}"}[kind]
    assert found == [{"s": f"f{i}", "t": names(r), "stub": False} for i, r in enumerate(refs)]
    assert stubs == []
    assert g.cypher("MATCH (n) RETURN count(n) AS n").to_list() == [
        {"n": len(keys) + len(refs)}]


# The same for a type keyed by a declared kind: "1" and "yes" name one truth value, a date and
# its midnight one day.
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("road", ["fk", "junction"])
@pytest.mark.parametrize("kind, keys, refs", [
    ("bool", ["1", "0"], ["1", "0", "yes"]),
    ("date", ["2024-03-05", "2024-03-06"], ["2024-03-05", "2024-03-06", "2024-03-05T00:00:00"]),
], ids=["bool", "date"])
def test_a_declared_key_written_two_ways_makes_one_relationship(tmp_path, monkeypatch, road,
                                                                stream, kind, keys, refs):
    n_csv = "id,name\n" + "".join(f"{k},n{i}\n" for i, k in enumerate(keys))
    # The first and the last row join the same two nodes.
    f_csv = "id,name,ref\n10,f10,{}\n11,f11,{}\n10,f10,{}\n".format(*refs)
    files = {"n.csv": n_csv, "f.csv": f_csv}
    doc, rel = ROADS[road]
    doc = json.loads(json.dumps(doc))
    doc["nodes"]["N"]["properties"] = {"id": kind}
    if road == "junction":
        files["j.csv"] = "src,ref\n10,{}\n11,{}\n10,{}\n".format(*refs)
    g, stubs = build(tmp_path, monkeypatch, doc, files, "memory", stream, False)
    assert stubs == []
    assert g.cypher(f"MATCH (s:F)-[:{rel}]->(t:N) RETURN s.title AS s, t.title AS t "
                    "ORDER BY s").to_list() == [{"s": "f10", "t": "n0"}, {"s": "f11", "t": "n1"}]
