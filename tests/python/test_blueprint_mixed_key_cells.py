"""Key columns with one cell of another kind: a foreign key or junction column holding one text
among numbers (or a type's keys holding one text among numbers, the keys pointing at them staying
numbers) still reaches every node its cells name; only the cell naming no node makes a stub."""

import pytest

from blueprint_builds import build


def edges(g):
    return g.cypher(
        "MATCH (s)-[:TO]->(t) RETURN s.id AS s, t.id AS t, t.title AS title, "
        "coalesce(t._provisional, false) AS stub ORDER BY toString(s), toString(t)").to_list()


def node_count(g, label):
    return g.cypher(f"MATCH (n:{label}) RETURN count(n) AS n").to_list()[0]["n"]


FK_DOC = {"nodes": {
    "C": {"csv": "c.csv", "pk": "cid", "title": "name"},
    "P": {"csv": "p.csv", "pk": "id",
          "connections": {"fk_edges": {"TO": {"target": "C", "fk": "cid"}}}}}}

JUNCTION_DOC = {"nodes": {
    "C": {"csv": "c.csv", "pk": "cid", "title": "name"},
    "P": {"csv": "p.csv", "pk": "id",
          "connections": {"junction_edges": {"TO": {
              "csv": "j.csv", "source_fk": "src", "target_fk": "dst", "target": "C"}}}}}}

CASES = {
    # One text among the foreign keys: 1 and 2 still reach the nodes 1 and 2.
    "fk text among numbers": (
        FK_DOC, {"c.csv": "cid,name\n1,one\n2,two\n", "p.csv": "id,cid\n10,1\n11,zz\n12,2\n"},
        [{"s": 10, "t": 1, "title": "one", "stub": False},
         {"s": 11, "t": "zz", "title": "zz", "stub": True},
         {"s": 12, "t": 2, "title": "two", "stub": False}], 3, 1),
    # One text among the target's keys: its keys are texts, the numeric foreign keys find them.
    "fk numbers into text keys": (
        FK_DOC, {"c.csv": "cid,name\n1,one\n2,two\nc-9,nine\n",
                 "p.csv": "id,cid\n10,1\n12,2\n13,7\n"},
        [{"s": 10, "t": "1", "title": "one", "stub": False},
         {"s": 12, "t": "2", "title": "two", "stub": False},
         {"s": 13, "t": 7, "title": 7, "stub": True}], 4, 1),
    "junction text among numbers": (
        JUNCTION_DOC, {"c.csv": "cid,name\n1,one\n2,two\n", "p.csv": "id\n10\n11\n12\n",
                       "j.csv": "src,dst\n10,1\n11,zz\n12,2\n"},
        [{"s": 10, "t": 1, "title": "one", "stub": False},
         {"s": 11, "t": "zz", "title": "zz", "stub": True},
         {"s": 12, "t": 2, "title": "two", "stub": False}], 3, 1),
    "junction numbers into text keys": (
        JUNCTION_DOC, {"c.csv": "cid,name\n1,one\n2,two\nc-9,nine\n", "p.csv": "id\n10\n12\n",
                       "j.csv": "src,dst\n10,1\n12,2\n"},
        [{"s": 10, "t": "1", "title": "one", "stub": False},
         {"s": 12, "t": "2", "title": "two", "stub": False}], 3, 0),
    # The source side of a junction: one text source id among numbers (q is no P: a stub P).
    "junction source text among numbers": (
        JUNCTION_DOC, {"c.csv": "cid,name\n1,one\n", "p.csv": "id\n10\n12\n",
                       "j.csv": "src,dst\n10,1\nq,1\n12,1\n"},
        [{"s": 10, "t": 1, "title": "one", "stub": False},
         {"s": 12, "t": 1, "title": "one", "stub": False},
         {"s": "q", "t": 1, "title": "one", "stub": False}], 1, 1),
    # A key written with leading zeros names the text it is written as: '01' finds the text key
    # '01' (not a stub 1), '007' with no such key makes the stub '007'; among numeric keys it
    # still finds the number.
    "fk zeros into text keys": (
        FK_DOC, {"c.csv": "cid,name\n01,zero-one\nx,ex\n", "p.csv": "id,cid\n10,01\n12,007\n"},
        [{"s": 10, "t": "01", "title": "zero-one", "stub": False},
         {"s": 12, "t": "007", "title": "007", "stub": True}], 3, 1),
    "fk zeros into numeric keys": (
        FK_DOC, {"c.csv": "cid,name\n1,one\n2,two\n", "p.csv": "id,cid\n10,01\n12,2\n"},
        [{"s": 10, "t": 1, "title": "one", "stub": False},
         {"s": 12, "t": 2, "title": "two", "stub": False}], 2, 0),
    "junction target zeros into text keys": (
        JUNCTION_DOC, {"c.csv": "cid,name\n01,zero-one\nx,ex\n", "p.csv": "id\n10\n",
                       "j.csv": "src,dst\n10,01\n"},
        [{"s": 10, "t": "01", "title": "zero-one", "stub": False}], 2, 0),
    "junction source zeros into text keys": (
        JUNCTION_DOC, {"c.csv": "cid,name\n1,one\n", "p.csv": "id\n007\na\n",
                       "j.csv": "src,dst\n007,1\n"},
        [{"s": "007", "t": 1, "title": "one", "stub": False}], 1, 0),
    "junction source zeros into numeric keys": (
        JUNCTION_DOC, {"c.csv": "cid,name\n1,one\n", "p.csv": "id\n7\n8\n",
                       "j.csv": "src,dst\n007,1\n+8,1\n"},
        [{"s": 7, "t": 1, "title": "one", "stub": False},
         {"s": 8, "t": 1, "title": "one", "stub": False}], 1, 0),
}


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("case", list(CASES))
def test_each_key_cell_is_looked_up_as_it_reads(tmp_path, monkeypatch, case, storage, stream):
    doc, files, expected, c_nodes, want_stubs = CASES[case]
    g, stubs = build(tmp_path, monkeypatch, doc, files, storage, stream)
    assert edges(g) == expected
    assert node_count(g, "C") == c_nodes
    if want_stubs:
        assert stubs == [f"[P] -[TO]-> C: {want_stubs} stub node(s) vivified for missing endpoints"]
    else:
        assert stubs == []

