"""Key columns whose kind the blueprint declares: a foreign key, a junction's source_fk or
target_fk, or a node table's own id. Their cells name nodes in that kind and nothing else — a key
declared "string" matches a text id exactly ("007" is not 7, "1.50" not 1.5, "TRUE" not true),
and one that names no node makes a stub keyed by the same text, so a later node of that id is
the stub, not a second node beside it. A key declared of another kind is read in it alike."""

import json
import warnings

import pytest

import tovlex

from blueprint_builds import build

TRUTH = {"true": True, "false": False, "yes": True, "no": False, "1": True, "0": False}

# The value a key cell is stored as under a declared kind.
READ = {
    "string": lambda t: t,
    "int": int,
    "float": float,
    "bool": lambda t: TRUTH[t.lower()],
}

# kind -> (ids of the endpoint type, keys pointing at it: some name a node, some none)
CASES = {
    "string": ("string", ["007", "1.50", "true", "1e3x", "x"],
               ["007", "1.50", "true", "1.5", "TRUE", "1e3", "008", "7", "x"]),
    # Texts of digits alone: nothing about them says text but the declaration.
    "digit texts": ("string", ["007", "08", "9"], ["007", "9", "09", "8", "10"]),
    "integer": ("int", ["7", "8"], ["007", "7", "8", "9", "010"]),
    "float": ("float", ["1.5", "2"], ["1.50", "2", "2.0", "3.25", "4"]),
    "boolean": ("bool", ["true"], ["TRUE", "yes", "1", "false"]),
}


def kinded(value):
    """A value with its kind, so that True never passes for 1 nor 1 for "1"."""
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, (int, float)):
        return ("number", float(value))
    return ("text", value)


def csv(header, rows):
    return header + "\n" + "".join(",".join(r) + "\n" for r in rows)


def documents(road, side, kind):
    """The blueprint of a road (fk or junction) with the key column of `side` and the id of the
    type it names declared `kind`."""
    n = {"csv": "n.csv", "pk": "id", "title": "name"}
    f = {"csv": "f.csv", "pk": "id", "title": "name"}
    if side == "target":
        n["properties"] = {"id": kind}
    else:
        f["properties"] = {"id": kind}
    if road == "parent":
        # A sub-node type linked to its parent by a key column: the relationship is OF_N.
        f.update(parent="N", parent_fk="ref", properties={"ref": kind})
        n["sub_nodes"] = {"F": f}
        return {"nodes": {"N": n}}
    if road == "fk":
        if side == "target":
            f["properties"] = {"ref": kind}
        f["connections"] = {"fk_edges": {"R": {"target": "N", "fk": "ref"}}}
    else:
        key = "ref" if side == "target" else "src"
        f["connections"] = {"junction_edges": {"R": {
            "csv": "j.csv", "source_fk": "src", "target_fk": "ref", "target": "N",
            "property_types": {key: kind}}}}
    return {"nodes": {"N": n, "F": f}}


def relationships(g, rel="R"):
    found = g.cypher(
        f"MATCH (s:F)-[:{rel}]->(t:N) RETURN s.id AS s, coalesce(s._provisional, false) AS s_stub, "
        "t.id AS t, coalesce(t._provisional, false) AS t_stub").to_list()
    return sorted((kinded(r["s"]), r["s_stub"], kinded(r["t"]), r["t_stub"]) for r in found)


def ids(g, label):
    # A match on a parent type also finds its sub-node types' nodes: keep the type's own.
    found = g.cypher(f"MATCH (n:{label}) WHERE labels(n)[0] = '{label}' "
                     "RETURN n.id AS id").to_list()
    return sorted(kinded(r["id"]) for r in found)


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("road, side", [("junction", "target"), ("junction", "source"),
                                        ("fk", "target"), ("fk", "source"),
                                        ("parent", "target")])
@pytest.mark.parametrize("case", list(CASES))
def test_declared_key_columns_name_nodes_in_their_kind(tmp_path, monkeypatch, case, road, side,
                                                       storage, stream):
    kind, node_ids, keys = CASES[case]
    read = READ[kind]
    if road == "fk" and side == "source":
        # The source key of a foreign-key edge is the row's own id: it always names its node.
        keys = node_ids
    others = [f"o{i}" for i in range(len(keys))]
    if side == "target":
        n_ids, f_ids, pairs = node_ids, others, list(zip(others, keys))
    else:
        n_ids, f_ids, pairs = ["n0"], node_ids, [(k, "n0") for k in keys]
    files = {"n.csv": csv("id,name", [(i, f"n{j}") for j, i in enumerate(n_ids)])}
    if road in ("fk", "parent"):
        files["f.csv"] = csv("id,name,ref", [(s, f"f{j}", t) for j, (s, t) in enumerate(pairs)])
    else:
        files["f.csv"] = csv("id,name", [(i, f"f{j}") for j, i in enumerate(f_ids)])
        files["j.csv"] = csv("src,ref", pairs)
    g, stubs = build(tmp_path, monkeypatch, documents(road, side, kind), files, storage, stream)
    rel = "OF_N" if road == "parent" else "R"

    declared = set(map(read, node_ids))

    def endpoint(key, on_declared_side):
        if not on_declared_side:
            return kinded(key), False
        value = read(key)
        return kinded(value), value not in declared

    expected = sorted(endpoint(s, side == "source") + endpoint(t, side == "target")
                      for s, t in pairs)
    assert relationships(g, rel) == sorted(set(expected))
    missing = {read(k) for k in keys} - declared
    assert ids(g, "N" if side == "target" else "F") == sorted(
        kinded(v) for v in declared | missing)
    # One line per frame written (a streamed build writes a frame per chunk).
    assert sum(int(line.split(": ")[1].split()[0]) for line in stubs) == len(missing)
    # The nodes the missing keys meant, merged later by their ids in the declared kind, are
    # those stubs.
    label = "N" if side == "target" else "F"
    before = g.cypher(f"MATCH (n:{label}) RETURN count(n) AS n").to_list()
    g.cypher(f"UNWIND $ids AS i MERGE (:{label} {{id: i}})", params={"ids": sorted(missing)})
    assert g.cypher(f"MATCH (n:{label}) RETURN count(n) AS n").to_list() == before


# A manual type (no table of its own) takes its ids from the foreign keys pointing at it: a key
# declared text makes text ids, trimmed as ever, and its relationships reach them.
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("declared, expected", [
    ("key", {"007": "007", " 10 ": "10", "8": "8"}),
    ("ids", {"007": "007", " 10 ": "10", "8": "8"}),
    (None, {"007": 7, " 10 ": 10, "8": 8}),
], ids=["key declared text", "ids declared text", "undeclared"])
def test_manual_ids_take_the_declared_kind_of_their_keys(tmp_path, monkeypatch, stream,
                                                         declared, expected):
    keys = list(expected)
    files = {"f.csv": csv("id,name,ref", [(f"o{i}", f"f{i}", k) for i, k in enumerate(keys)])}
    f = {"csv": "f.csv", "pk": "id", "title": "name",
         "connections": {"fk_edges": {"R": {"target": "N", "fk": "ref"}}}}
    n = {"pk": "code"}
    if declared == "key":
        f["properties"] = {"ref": "string"}
    elif declared == "ids":
        n["properties"] = {"code": "string"}
    g, stubs = build(tmp_path, monkeypatch, {"nodes": {"N": n, "F": f}}, files, "memory",
                     stream)
    assert stubs == []
    assert relationships(g) == sorted(
        (kinded(f"o{i}"), False, kinded(expected[k]), False) for i, k in enumerate(keys))
    assert ids(g, "N") == sorted(kinded(v) for v in expected.values())


# An undeclared key column pointing at a type whose ids are declared text: every id of that type
# is a text, so a key names one by its text, and one that names none makes its stub by its text
# too (not a number or truth value the text happens to spell).
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", ["memory", "disk"])
@pytest.mark.parametrize("road, side", [("junction", "target"), ("junction", "source"),
                                        ("fk", "target")])
@pytest.mark.parametrize("node_ids, keys", [
    (["007", "x"], ["007", "x", "1.5", "TRUE", "1e3", "08"]),
    (["7", "9"], ["7", "8", "9"]),
], ids=["mixed keys", "integer keys"])
def test_keys_to_text_ids_are_read_as_texts(tmp_path, monkeypatch, road, side, node_ids, keys,
                                            storage, stream):
    doc = documents(road, side, "string")
    # Only the endpoint type's ids are declared; the key column is left to its cells.
    if road == "fk":
        doc["nodes"]["F"].pop("properties")
    else:
        doc["nodes"]["F"]["connections"]["junction_edges"]["R"].pop("property_types")
    others = [f"o{i}" for i in range(len(keys))]
    if side == "target":
        n_ids, f_ids, pairs = node_ids, others, list(zip(others, keys))
    else:
        n_ids, f_ids, pairs = ["n0"], node_ids, [(k, "n0") for k in keys]
    files = {"n.csv": csv("id,name", [(i, f"n{j}") for j, i in enumerate(n_ids)])}
    if road == "fk":
        files["f.csv"] = csv("id,name,ref", [(s, f"f{j}", t) for j, (s, t) in enumerate(pairs)])
    else:
        files["f.csv"] = csv("id,name", [(i, f"f{j}") for j, i in enumerate(f_ids)])
        files["j.csv"] = csv("src,ref", pairs)
    g, stubs = build(tmp_path, monkeypatch, doc, files, storage, stream)
    text_side = 0 if side == "source" else 1
    expected = []
    for pair in pairs:
        ends = []
        for i, key in enumerate(pair):
            if i == text_side:
                ends += [kinded(key), key not in node_ids]
            else:
                # The other side is read as ever: its own ids, without a stub.
                ends += [kinded(key), False]
        expected.append(tuple(ends))
    assert relationships(g) == sorted(expected)
    assert ids(g, "N" if side == "target" else "F") == sorted(kinded(k) for k in set(keys)
                                                             | set(node_ids))


# The junction table read from each kind of input: a key declared text is read as text however
# the table arrives (a CSV file, an xlsx sheet of text cells, a pandas frame of strings).
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("source", ["csv", "xlsx", "frame"])
def test_declared_text_keys_from_every_input(tmp_path, source):
    import openpyxl
    import pandas as pd

    keys = ["007", "1.50", "1.5", "TRUE", "08"]
    (tmp_path / "n.csv").write_text("id,name\n007,a\n1.50,b\n")
    (tmp_path / "f.csv").write_text("id,name\n" + "".join(f"o{i},f{i}\n" for i in range(5)))
    junction = {"source_fk": "src", "target_fk": "ref", "target": "N",
                "property_types": {"ref": "string"}}
    doc = {"nodes": {
        "N": {"csv": "n.csv", "pk": "id", "title": "name", "properties": {"id": "string"}},
        "F": {"csv": "f.csv", "pk": "id", "title": "name",
              "connections": {"junction_edges": {"R": junction}}}}}
    kw = {}
    if source == "csv":
        (tmp_path / "j.csv").write_text(csv("src,ref", [(f"o{i}", k) for i, k in
                                                        enumerate(keys)]))
        junction["csv"] = "j.csv"
    elif source == "xlsx":
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.append(["src", "ref"])
        for i, k in enumerate(keys):
            ws.append([f"o{i}", k])
        wb.save(tmp_path / "j.xlsx")
        doc["files"] = {"j": {"format": "xlsx", "path": "j.xlsx"}}
        junction["file"] = "j"
    else:
        doc["files"] = {"j": {"format": "frame"}}
        junction["file"] = "j"
        kw["frames"] = {"j": pd.DataFrame({"src": [f"o{i}" for i in range(5)], "ref": keys})}
    (tmp_path / "bp.json").write_text(json.dumps(doc))
    g = tovlex.from_blueprint(str(tmp_path / "bp.json"), **kw)
    g.unlock_schema()
    assert relationships(g) == sorted(
        (kinded(f"o{i}"), False, kinded(k), k not in ("007", "1.50")) for i, k in enumerate(keys))
    assert ids(g, "N") == sorted(kinded(k) for k in keys)


# Targets found by looking each id up in several types: a key declared text goes to the type
# holding that text, and one no type holds is a text stub of the first type.
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_declared_text_keys_looked_up_in_several_types(tmp_path, monkeypatch, stream):
    files = {"a.csv": "id\na1\n", "b.csv": "id\n1.50\nTRUE\n",
             "p.csv": "id\np0\np1\np2\np3\np4\n",
             "j.csv": "src,dst\np0,a1\np1,1.50\np2,TRUE\np3,1.5\np4,true\n"}
    doc = {"nodes": {
        "A": {"csv": "a.csv", "properties": {"id": "string"}},
        "B": {"csv": "b.csv", "properties": {"id": "string"}},
        "P": {"csv": "p.csv", "connections": {"junction_edges": {"R": {
            "csv": "j.csv", "source_fk": "src", "target_fk": "dst", "target": ["A", "B"],
            "property_types": {"dst": "string"}}}}}}}
    g, stubs = build(tmp_path, monkeypatch, doc, files, "memory", stream)
    found = g.cypher("MATCH (p:P)-[:R]->(t) RETURN p.id AS p, labels(t)[0] AS type, t.id AS t, "
                     "coalesce(t._provisional, false) AS stub ORDER BY p").to_list()
    assert found == [{"p": "p0", "type": "A", "t": "a1", "stub": False},
                     {"p": "p1", "type": "B", "t": "1.50", "stub": False},
                     {"p": "p2", "type": "B", "t": "TRUE", "stub": False},
                     {"p": "p3", "type": "A", "t": "1.5", "stub": True},
                     {"p": "p4", "type": "A", "t": "true", "stub": True}]


# A graph written out as a CSV folder declares its key columns text where its ids are texts;
# reloading it gives the same nodes, stubs and relationships back, ids that spell numbers or
# truth values included.
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_text_ids_that_spell_values_survive_a_csv_round_trip(tmp_path, storage):
    if storage == "memory":
        g = tovlex.KnowledgeGraph()
    elif storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "graph"))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    # Stubs are no rows of their files: their ids come back from the relationship rows alone.
    g.cypher("CREATE (:N {id: '007', title: 'a'}), (:N {id: '1.50', title: 'b'}),"
             " (:N {id: '1.5', title: '1.5', _provisional: true}),"
             " (:N {id: 'TRUE', title: 'TRUE', _provisional: true}),"
             " (:P {id: '8', title: 'p'}), (:P {id: '1e3', title: '1e3', _provisional: true})")
    g.cypher("MATCH (p:P), (n:N) CREATE (p)-[:R]->(n)")

    def facts(graph):
        nodes = graph.cypher("MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, "
                             "coalesce(n._provisional, false) AS stub").to_list()
        rels = graph.cypher("MATCH (a)-[:R]->(b) RETURN a.id AS a, b.id AS b").to_list()
        return (sorted((r["t"], kinded(r["id"]), r["stub"]) for r in nodes),
                sorted((kinded(r["a"]), kinded(r["b"])) for r in rels))

    g.export_csv(str(tmp_path / "export"), verbose=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        back = tovlex.from_blueprint(str(tmp_path / "export" / "blueprint.json"))
    back.unlock_schema()
    assert facts(back) == facts(g)


# A key declared text pointing at a type whose ids are numbers names none of them: each makes a
# text stub, and the build says which column and type to declare alike.
@pytest.mark.parametrize("road", ["junction", "fk"])
def test_declared_text_keys_against_number_ids_are_named(tmp_path, monkeypatch, road):
    keys = ["7", "007", "9"]
    files = {"n.csv": "id,name\n7,a\n8,b\n"}
    doc = documents(road, "target", "string")
    doc["nodes"]["N"].pop("properties")
    pairs = [(f"o{i}", k) for i, k in enumerate(keys)]
    if road == "fk":
        files["f.csv"] = csv("id,name,ref", [(s, f"f{j}", t) for j, (s, t) in enumerate(pairs)])
    else:
        files["f.csv"] = csv("id,name", [(s, f"f{j}") for j, (s, _) in enumerate(pairs)])
        files["j.csv"] = csv("src,ref", pairs)
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "bp.json").write_text(json.dumps(doc))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = tovlex.from_blueprint(str(tmp_path / "bp.json"))
    g.unlock_schema()
    said = [str(w.message) for w in caught if "[F] -[R]-> N" in str(w.message)]
    assert said == [
        "[F] -[R]-> N: 2 key(s) in 'ref' name no N node as written, though read as another kind "
        "they would (first: '7'); 'ref' is declared string, so each made a stub keyed as "
        "written. Declare 'ref' and the ids of N of one kind.",
        "[F] -[R]-> N: 3 stub node(s) vivified for missing endpoints"]
    assert relationships(g) == sorted((kinded(s), False, kinded(t), True) for s, t in pairs)
    assert ids(g, "N") == sorted([kinded(7), kinded(8)] + [kinded(k) for k in keys])
