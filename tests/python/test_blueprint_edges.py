"""Relationships from blueprints: foreign keys, parent links, junction tables, manual node types,
and the steps after the build (provisional purge, declared labels, ontology)."""

import json
import re
import warnings

import pytest

import tovlex


def write(tmp_path, name, text):
    (tmp_path / name).write_text(text)


def build(tmp_path, doc, capfd=None, **kw):
    """The graph, the warnings and the error lines of one build."""
    p = tmp_path / "bp.json"
    p.write_text(json.dumps(doc))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = tovlex.from_blueprint(str(p), **kw)
    # The built schema is locked; the tests also ask for properties only some nodes carry.
    g.unlock_schema()
    errors = []
    if capfd is not None:
        err = capfd.readouterr().err
        errors = [line[len("error: "):] for line in err.splitlines() if line.startswith("error: ")]
    # The node build's own note that a streamed input was read twice is not what these tests
    # look at.
    warned = [str(w.message) for w in caught]
    warned = [w for w in warned if not (w.startswith("node '") and "read the input twice" in w)]
    return g, warned, errors


def refusal(tmp_path, doc):
    p = tmp_path / "bp.json"
    p.write_text(json.dumps(doc))
    with pytest.raises(Exception) as info:
        tovlex.from_blueprint(str(p))
    return str(info.value)


def rows(g, query):
    return g.cypher(query).to_list()


def streamed(monkeypatch, chunk="2"):
    monkeypatch.setenv("TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
    monkeypatch.setenv("TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE", chunk)
    monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", chunk)


PEOPLE = "id,name,company_id\n1,Ann,10\n2,Bob,10\n3,Cy,11\n"
WORKS_AT = {"nodes": {
    "Company": {},
    "Person": {"csv": "person.csv", "title": "name",
               "connections": {"fk_edges": {"WORKS_AT": {"target": "Company",
                                                         "fk": "company_id"}}}}}}


# ---- foreign keys and manual node types ---------------------------------------------------------

# Streamed in chunks of two rows, and of "0" rows, which reads one row at a time rather than
# nothing.
@pytest.mark.parametrize("stream", [None, "2", "0"])
def test_fk_to_manual_type(tmp_path, capfd, monkeypatch, stream):
    write(tmp_path, "person.csv", PEOPLE)
    if stream:
        streamed(monkeypatch, stream)
    g, warned, errors = build(tmp_path, WORKS_AT, capfd, verbose=False)
    assert (warned, errors) == ([], [])
    assert rows(g, "MATCH (c:Company) RETURN c.id AS id, c._provisional AS p ORDER BY id") == [
        {"id": 10, "p": None}, {"id": 11, "p": None}]
    assert rows(g, "MATCH (p:Person)-[:WORKS_AT]->(c:Company) RETURN p.id AS p, c.id AS c "
                   "ORDER BY p") == [{"p": 1, "c": 10}, {"p": 2, "c": 10}, {"p": 3, "c": 11}]
    build(tmp_path, WORKS_AT, verbose=True)
    assert capfd.readouterr().out == (
        "Loading blueprint...\n  Company: 2 nodes\n  Person: 3 nodes\n  [WORKS_AT]: 3 edges\n"
        "Loaded 5 nodes (2 types), 3 edges (1 types)\n")


@pytest.mark.parametrize("stream", [False, True])
def test_manual_ids_come_from_the_rows_the_filter_keeps(tmp_path, capfd, monkeypatch, stream):
    # Rows the filter drops build no Person and no relationship, so they make no Company either.
    write(tmp_path, "person.csv", "id,company_id,active\n1, 10 ,y\n2,12,n\n3,,y\n4,x7,y\n")
    if stream:
        streamed(monkeypatch)
    doc = {"nodes": {"Company": {"pk": "code"},
                     "Person": {"csv": "person.csv", "filter": {"active": "y"},
                                "connections": {"fk_edges": {"AT": {"target": "Company",
                                                                    "fk": "company_id"}}}}}}
    g, _, errors = build(tmp_path, doc, capfd)
    assert errors == []
    # One id that is not a whole number makes every manual id text; " 10 " was trimmed.
    assert rows(g, "MATCH (c:Company) RETURN c.id AS id ORDER BY id") == [
        {"id": "10"}, {"id": "x7"}]
    assert rows(g, "MATCH (p)-[:AT]->(c) RETURN p.id AS p, c.id AS c ORDER BY p") == [
        {"p": 1, "c": "10"}, {"p": 4, "c": "x7"}]


def test_missing_core_id_vivifies_a_stub_and_auto_purge_drops_it(tmp_path, capfd):
    write(tmp_path, "company.csv", "id,name\n10,Acme\n")
    write(tmp_path, "person.csv", PEOPLE)
    doc = {"nodes": {"Company": {"csv": "company.csv", "title": "name"},
                     "Person": WORKS_AT["nodes"]["Person"]}}
    g, warned, _ = build(tmp_path, doc)
    assert warned == [
        "[Person] -[WORKS_AT]-> Company: 1 stub node(s) vivified for missing endpoints"]
    assert rows(g, "MATCH (c:Company) RETURN c.id AS id, c._provisional AS p ORDER BY id") == [
        {"id": 10, "p": None}, {"id": 11, "p": True}]
    capfd.readouterr()
    doc["settings"] = {"auto_purge": True}
    g, _, _ = build(tmp_path, doc, verbose=True)
    out = capfd.readouterr().out
    assert out.endswith("  auto_purge: dropped 1 unpromoted provisional stub node(s)\n")
    assert "  [WORKS_AT]: 2 edges (3 input rows, 1 deduped)\n" in out
    assert rows(g, "MATCH (c:Company) RETURN c.id AS id") == [{"id": 10}]


@pytest.mark.parametrize("parent, link", [("Order", "OF_ORDER"), ("Straße", "OF_STRASSE")])
def test_sub_node_links_to_its_parent(tmp_path, parent, link):
    write(tmp_path, "order.csv", "id\n1\n2\n")
    write(tmp_path, "line.csv", "id,order_id,qty\n7,1,3\n8,2,4\n9,,5\n")
    doc = {"nodes": {parent: {"csv": "order.csv", "sub_nodes": {
        "Line": {"csv": "line.csv", "parent": parent, "parent_fk": "order_id"}}}}}
    g, warned, _ = build(tmp_path, doc)
    assert warned == []
    assert rows(g, f"MATCH (l:Line)-[:{link}]->(o) RETURN l.id AS l, o.id AS o ORDER BY l") == [
        {"l": 7, "o": 1}, {"l": 8, "o": 2}]


def test_declared_edge_of_the_parent_link_name_wins(tmp_path):
    write(tmp_path, "order.csv", "id\n1\n2\n")
    write(tmp_path, "line.csv", "id,order_id,other,qty\n7,1,2,3\n")
    line = {"csv": "line.csv", "parent": "Order", "parent_fk": "order_id",
            "connections": {"fk_edges": {"OF_ORDER": {"target": "Order", "fk": "other",
                                                      "properties": ["qty"]}}}}
    doc = {"nodes": {"Order": {"csv": "order.csv", "sub_nodes": {"Line": line}}}}
    g, _, _ = build(tmp_path, doc)
    assert rows(g, "MATCH (l)-[r:OF_ORDER]->(o) RETURN o.id AS o, r.qty AS q") == [{"o": 2, "q": 3}]


@pytest.mark.parametrize("stream", [False, True])
def test_fk_edge_properties_auto_pk_and_id_kinds(tmp_path, capfd, monkeypatch, stream):
    # pk "auto" numbers the rows the filter keeps; the fk column holds whole numbers written in
    # several ways, so the edges reach the integer ids of the Team nodes.
    write(tmp_path, "team.csv", "id\n7\n12\n")
    write(tmp_path, "member.csv",
          "name,team,since,role,keep\nAnn,7,2001,lead,y\nBob,7.0,2002,dev,n\nCy,,2003,dev,y\n"
          "Di,12,2004,ops,y\n")
    if stream:
        streamed(monkeypatch)
    doc = {"nodes": {
        "Team": {"csv": "team.csv"},
        "Member": {"csv": "member.csv", "pk": "auto", "title": "name", "filter": {"keep": "y"},
                   "connections": {"fk_edges": {"IN": {
                       "target": "Team", "fk": "team", "properties": ["since", "role", "since",
                                                                        "absent"],
                       "property_types": {"since": "int", "role": "decimal"},
                       "rename": {"role": "as"}}}}}}}
    g, warned, errors = build(tmp_path, doc, capfd)
    # The edge is built without the column it lacks, and the build names it.
    assert errors == []
    assert ("[Member] fk_edge IN: property column 'absent' not found in the source CSV — the "
            "edge is built without it") in warned
    assert rows(g, "MATCH (m:Member)-[r:IN]->(t:Team) RETURN m.id AS m, m.title AS n, t.id AS t, "
                   "r.since AS since, r.as AS role ORDER BY m") == [
        {"m": 1, "n": "Ann", "t": 7, "since": 2001, "role": "lead"},
        {"m": 3, "n": "Di", "t": 12, "since": 2004, "role": "ops"}]
    assert rows(g, "MATCH (t:Team) RETURN count(t) AS n") == [{"n": 2}]


@pytest.mark.parametrize("edge, message", [
    ({"properties": ["id"]},
     "[P] fk_edge E: property 'id' is an id column (pk 'id', fk 'q'); the edge already carries it"),
    ({"properties": ["a"], "rename": {"q": "x"}},
     "[P] fk_edge E: rename of fk column 'q' is not supported — 'fk' and 'pk' name the CSV "
     "columns"),
    ({"properties": ["a"], "rename": {"c": "x"}},
     "[P] fk_edge E: rename key 'c' is not in 'properties'"),
    ({"properties": ["a", "b"], "rename": {"a": "b"}},
     "[P] fk_edge E: rename target 'b' collides with another column"),
    ({"properties": ["a", "b"], "rename": {"a": "x", "b": "x"}},
     "[P] fk_edge E: rename target 'x' collides with another column"),
])
@pytest.mark.parametrize("stream", [False, True])
def test_fk_edge_refusals_go_to_the_report(tmp_path, capfd, monkeypatch, edge, message, stream):
    write(tmp_path, "p.csv", "id,q,a,b\n1,1,x,y\n2,1,x,y\n3,1,x,y\n")
    if stream:
        streamed(monkeypatch)
    decl = {"target": "P", "fk": "q", **edge}
    doc = {"nodes": {"P": {"csv": "p.csv", "connections": {"fk_edges": {
        "E": decl, "OK": {"target": "P", "fk": "q"}}}}}}
    g, _, errors = build(tmp_path, doc, capfd)
    # Reported once, however many chunks; the next edge is still built.
    assert errors == [message]
    assert rows(g, "MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS n") == [{"t": "OK", "n": 3}]


# ---- junction tables ----------------------------------------------------------------------------

def junction_doc(edge, **extra):
    return {"nodes": {
        "P": {"csv": "p.csv", "connections": {"junction_edges": {"R": {
            "csv": "j.csv", "source_fk": "src", "target_fk": "dst", **edge}}}, **extra},
        "A": {"csv": "a.csv"}, "B": {"csv": "b.csv"}}}


def junction_files(tmp_path, j):
    write(tmp_path, "p.csv", "id\n1\n2\n3\n")
    write(tmp_path, "a.csv", "id\n5\n6\n")
    write(tmp_path, "b.csv", "id\n6\n7\n")
    write(tmp_path, "j.csv", j)


LINKS = "MATCH (s)-[:R]->(t) RETURN s.id AS s, labels(t)[0] AS t, t.id AS id ORDER BY s, id"


@pytest.mark.parametrize("stream", [False, True])
def test_junction_targets_by_lookup(tmp_path, capfd, monkeypatch, stream):
    # 7 only B holds, 6 both (the first listed wins), 9 neither (a stub of the first target).
    junction_files(tmp_path, "src,dst\n1,7\n2,6\n3,9\n")
    if stream:
        streamed(monkeypatch)
    g, warned, errors = build(tmp_path, junction_doc({"target": ["A", "B"]}), capfd)
    assert errors == []
    assert rows(g, LINKS) == [{"s": 1, "t": "B", "id": 7}, {"s": 2, "t": "A", "id": 6},
                              {"s": 3, "t": "A", "id": 9}]
    two_pass = ("junction 'R' (node 'P'): 2 column(s) have no declared type (src, dst), so the "
                "loader read the input twice — once to infer them over every row, once to load. "
                "Declaring them keeps the type stable and skips the extra pass.")
    assert warned == [two_pass] * stream + [
        "[P] -[R]-> A: 1 stub node(s) vivified for missing endpoints"]


def test_junction_type_column_names_outside_the_target_list(tmp_path, capfd):
    junction_files(tmp_path, "src,dst,kind\n1,5,A\n2,7,B\n3,5,person\n1,6,zed\n2,5,person\n")
    g, warned, errors = build(
        tmp_path, junction_doc({"target": ["A", "B"], "target_type_column": "kind"}), capfd)
    assert errors == []
    assert rows(g, LINKS) == [{"s": 1, "t": "A", "id": 5}, {"s": 2, "t": "B", "id": 7}]
    assert warned == [
        "junction 'R' (node 'P'): 2 row(s) name target type 'person', which is not in this "
        "edge's 'target' list (A, B); they built no edge",
        "junction 'R' (node 'P'): 1 row(s) name target type 'zed', which is not in this edge's "
        "'target' list (A, B); they built no edge"]


def test_junction_type_column_with_a_single_target(tmp_path):
    write(tmp_path, "p.csv", "id\n1\n")
    write(tmp_path, "person.csv", "id\n5\n")
    write(tmp_path, "j.csv", "src,dst,kind\n1,5,person\n1,5,Person\n")
    doc = {"nodes": {
        "P": {"csv": "p.csv", "connections": {"junction_edges": {"R": {
            "csv": "j.csv", "source_fk": "src", "target_fk": "dst", "target": "Person",
            "target_type_column": "kind"}}}},
        "Person": {"csv": "person.csv"}}}
    g, warned, _ = build(tmp_path, doc)
    assert warned == [
        "junction 'R' (node 'P'): 1 row(s) name target type 'person', which is not in this "
        "edge's 'target' list (Person); they built no edge"]
    assert rows(g, "MATCH ()-[r:R]->() RETURN count(r) AS n") == [{"n": 1}]


# Target types whose ids differ in kind (integers for one, texts for the other) in one table:
# each row's id is read as its own target type's ids are, in one chunk or in many.
@pytest.mark.parametrize("chunk", ["100000", "1"])
def test_junction_type_column_over_int_and_text_ids(tmp_path, monkeypatch, chunk):
    monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", chunk)
    write(tmp_path, "p.csv", "id\n1\n")
    write(tmp_path, "person.csv", "id\n5\n")
    write(tmp_path, "city.csv", "id\nosl\n")
    write(tmp_path, "j.csv", "src,dst,kind\n1,5,Person\n1,osl,City\n")
    doc = {"nodes": {
        "P": {"csv": "p.csv", "connections": {"junction_edges": {"R": {
            "csv": "j.csv", "source_fk": "src", "target_fk": "dst",
            "target": ["Person", "City"], "target_type_column": "kind"}}}},
        "Person": {"csv": "person.csv"}, "City": {"csv": "city.csv"}}}
    g, warned, _ = build(tmp_path, doc)
    assert not [w for w in warned if "stub" in w], warned
    assert rows(g, "MATCH (:P)-[:R]->(t) RETURN labels(t)[0] AS t, t.id AS id ORDER BY t") == [
        {"t": "City", "id": "osl"}, {"t": "Person", "id": 5}]


@pytest.mark.parametrize("edge, message", [
    ({"target": "A", "properties": ["w"], "rename": {"src": "x"}},
     "junction R: rename of fk column 'src' is not supported — source_fk/target_fk name the CSV "
     "columns"),
    ({"target": "A", "properties": ["w"], "rename": {"v": "x"}},
     "junction R: rename key 'v' is not in 'properties'"),
    ({"target": "A", "properties": ["w", "v"], "rename": {"w": "v"}},
     "junction R: rename target 'v' collides with another column"),
    ({"target": "A", "properties": ["w", "v"], "rename": {"w": "x", "v": "x"}},
     "junction R: rename target 'x' collides with another column"),
    ({"target": []}, "junction R: 'target' names no node type"),
    ({"target": ["A", "B"], "target_type_column": "dst"},
     "junction R: target_type_column 'dst' is an fk column — it names the column holding each "
     "row's target *type*, not its id"),
])
def test_junction_refusals_go_to_the_report(tmp_path, capfd, monkeypatch, edge, message):
    junction_files(tmp_path, "src,dst,w,v\n1,5,1,2\n2,5,1,2\n3,5,1,2\n")
    # Several chunks, one message.
    monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", "1")
    g, _, errors = build(tmp_path, junction_doc(edge), capfd)
    assert errors == [message]
    assert rows(g, "MATCH ()-[r:R]->() RETURN count(r) AS n") == [{"n": 0}]


def test_junction_rename_to_its_own_name_and_properties(tmp_path, capfd):
    junction_files(tmp_path, "src,dst,w\n1,5,0.5\n2,6,\n")
    g, _, errors = build(tmp_path, junction_doc(
        {"target": "A", "properties": ["w", "gone"], "rename": {"w": "w"}}), capfd)
    assert errors == []
    assert rows(g, "MATCH (s)-[r:R]->(t) RETURN s.id AS s, r.w AS w ORDER BY s") == [
        {"s": 1, "w": 0.5}, {"s": 2, "w": None}]


@pytest.mark.parametrize("chunk", ["0", "1", "junk"])
def test_junction_chunk_sizes_all_build(tmp_path, monkeypatch, chunk):
    # A chunk size of 0 reads one row at a time rather than nothing.
    junction_files(tmp_path, "src,dst\n1,5\n2,5\n3,6\n")
    monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", chunk)
    g, _, _ = build(tmp_path, junction_doc({"target": "A"}))
    assert rows(g, "MATCH ()-[r:R]->() RETURN count(r) AS n") == [{"n": 3}]


def test_junction_two_pass_warning(tmp_path, monkeypatch):
    junction_files(tmp_path, "src,dst,w\n1,5,1\n2,5,x\n")
    g, warned, _ = build(tmp_path, junction_doc({"target": "A", "properties": ["w"]}))
    assert warned == []
    monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", "1")
    g, warned, _ = build(tmp_path, junction_doc({"target": "A", "properties": ["w"]}))
    assert warned == [
        "junction 'R' (node 'P'): 3 column(s) have no declared type (src, dst, w), so the loader "
        "read the input twice — once to infer them over every row, once to load. Declaring them "
        "keeps the type stable and skips the extra pass."]
    # "x" in the second chunk makes w text in every chunk.
    assert rows(g, "MATCH (s)-[r:R]->() RETURN r.w AS w ORDER BY s.id") == [{"w": "1"}, {"w": "x"}]


def stops(role, column, columns):
    return (f"{role} '{column}' is not a column of its table (columns: {columns}); the build "
            "stops rather than leave the relationship out. Name one of the table's columns.")


# A relationship on a column its table lacks stops the build with the column's name, as a
# missing input does, whether the table is read whole or in chunks.
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("doc, message", [
    ({"nodes": {"P": {"csv": "p.csv", "connections": {"fk_edges": {
        "OK": {"target": "P", "fk": "q"}, "E": {"target": "P", "fk": "nope"}}}}}},
     "[P] fk_edge E: " + stops("FK column", "nope", "id, q, a, b")),
    (junction_doc({"target": "A", "source_fk": "srcc"}),
     "[P] junction R: " + stops("source_fk column", "srcc", "src, dst, w, v")),
    (junction_doc({"target": "A", "target_fk": "dest"}),
     "[P] junction R: " + stops("target_fk column", "dest", "src, dst, w, v")),
    (junction_doc({"target": ["A", "B"], "target_type_column": "kind"}),
     "[P] junction R: " + stops("target_type_column", "kind", "src, dst, w, v")),
])
def test_a_relationship_on_a_column_its_table_lacks_stops_the_build(tmp_path, monkeypatch, doc,
                                                                      message, stream):
    junction_files(tmp_path, "src,dst,w,v\n1,5,1,2\n2,5,1,2\n3,5,1,2\n")
    if "OK" in json.dumps(doc):
        write(tmp_path, "p.csv", "id,q,a,b\n1,1,x,y\n2,1,x,y\n3,1,x,y\n")
    if stream:
        streamed(monkeypatch)
        monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", "1")
    p = tmp_path / "bp.json"
    p.write_text(json.dumps(doc))
    with pytest.raises(ValueError) as info:
        tovlex.from_blueprint(str(p))
    assert str(info.value) == message


def test_properties_a_table_lacks_are_named(tmp_path):
    junction_files(tmp_path, "src,dst,w\n1,5,1\n2,6,2\n")
    write(tmp_path, "p.csv", "id,name,loc\n1,ann,x\n2,bob,y\n3,cy,z\n")
    doc = junction_doc({"target": "A", "properties": ["w", "pages"]},
                       properties={"locc": "string", "loc": "string"})
    g, warned, _ = build(tmp_path, doc)
    assert warned == [
        "node 'P': 'properties' declares column 'locc' (string), which is not a column of its "
        "table; no property takes that type. Did you mean 'loc'?",
        "junction 'R' (node 'P'): property column 'pages' is not a column of its table — the "
        "relationships are built without it"]
    # Everything the tables hold is in the graph.
    assert rows(g, "MATCH (p:P) RETURN p.id AS id, p.loc AS loc ORDER BY id") == [
        {"id": 1, "loc": "x"}, {"id": 2, "loc": "y"}, {"id": 3, "loc": "z"}]
    assert rows(g, "MATCH (s)-[r:R]->(t) RETURN s.id AS s, t.id AS t, r.w AS w ORDER BY s") == [
        {"s": 1, "t": 5, "w": 1}, {"s": 2, "t": 6, "w": 2}]


# ---- prepared and streamed builds agree ---------------------------------------------------------

def test_streamed_and_prepared_builds_give_the_same_relationships(tmp_path, monkeypatch):
    write(tmp_path, "person.csv",
          "id,name,company_id,boss\n1,Ann,10,\n2,Bob,10,1\n3,Cy,11,1\n4,Di,12,3\n5,Ed,10,3\n"
          "1,Ann,10,\n")
    write(tmp_path, "a.csv", "id\n5\n6\n")
    write(tmp_path, "b.csv", "id\n7\n")
    # The pair (1, 5) comes back in a later chunk: it merges into its relationship (the last
    # weight wins) in both builds instead of making a second one in the streamed build.
    write(tmp_path, "j.csv", "src,dst,w\n1,5,1\n2,7,2\n3,6,3\n4,8,4\n1,5,9\n")
    doc = {"nodes": {
        "Company": {},
        "Person": {"csv": "person.csv", "title": "name", "connections": {
            "fk_edges": {"WORKS_AT": {"target": "Company", "fk": "company_id"},
                         "REPORTS_TO": {"target": "Person", "fk": "boss"}},
            "junction_edges": {"LIKES": {"csv": "j.csv", "source_fk": "src", "target_fk": "dst",
                                         "target": ["A", "B"], "properties": ["w"]}}}},
        "A": {"csv": "a.csv"}, "B": {"csv": "b.csv"}}}
    query = ("MATCH (s)-[r]->(t) RETURN type(r) AS r, s.id AS s, labels(t)[0] AS tt, t.id AS t, "
             "r.w AS w ORDER BY r, s, t")
    prepared, prepared_warned, _ = build(tmp_path, doc)
    streamed(monkeypatch)
    chunked, _, _ = build(tmp_path, doc)
    assert rows(chunked, query) == rows(prepared, query)
    assert [r for r in rows(prepared, query) if r["r"] == "LIKES"] == [
        {"r": "LIKES", "s": 1, "tt": "A", "t": 5, "w": 9},
        {"r": "LIKES", "s": 2, "tt": "B", "t": 7, "w": 2},
        {"r": "LIKES", "s": 3, "tt": "A", "t": 6, "w": 3},
        {"r": "LIKES", "s": 4, "tt": "A", "t": 8, "w": 4}]
    assert rows(chunked, "MATCH (c:Company) RETURN c.id AS id ORDER BY id") == [
        {"id": 10}, {"id": 11}, {"id": 12}]
    # The repeated row of Ann links her to her company once, in both builds.
    assert rows(chunked, "MATCH ({id: 1})-[r:WORKS_AT]->() RETURN count(r) AS n") == [{"n": 1}]
    assert prepared_warned == [
        "node 'Person': key column 'id' repeats 1 key(s): 1. A repeated key's later rows update "
        "the node its first row made, so 1 row(s) make no node of their own; give each row its "
        "own key, or drop the repeated rows, to keep them.",
        "[Person] -[LIKES]-> A: 1 stub node(s) vivified for missing endpoints",
        *(f"[Person] -[{rel}]-> {target}: 1 row(s) join two nodes that an earlier row joins "
          "with the same relationship type, so they were merged into that row's relationship "
          f"under the conflict handling (pair {pair}); give such rows another relationship "
          "type, or aggregate them first, to keep them apart."
          for rel, target, pair in [("LIKES", "A", "1 -> 5"), ("WORKS_AT", "Company", "1 -> 10")])]


# ---- labels and ontology ------------------------------------------------------------------------

def test_declared_labels_are_stamped(tmp_path, capfd):
    write(tmp_path, "p.csv", "id\n1\n2\n")
    write(tmp_path, "x.csv", "id\n")
    doc = {"nodes": {"P": {"csv": "p.csv", "labels": ["Active", "Staff"]},
                     "X": {"csv": "x.csv", "labels": ["Active"]}}}
    g, warned, _ = build(tmp_path, doc)
    assert warned == ['node \'X\': declares labels ["Active"] but the build produced no nodes of '
                      'that type']
    assert rows(g, "MATCH (n:Active) RETURN n.id AS id ORDER BY id") == [{"id": 1}, {"id": 2}]
    assert rows(g, "MATCH (n:Staff) RETURN count(n) AS n") == [{"n": 2}]


ONTOLOGY_PEOPLE = "id,company_id\n1,10\n2,10\n3,\n"


def ontology_doc(ontology_path):
    return {"ontology": ontology_path, "nodes": {
        "Company": {},
        "Person": {"csv": "person.csv", "connections": {"fk_edges": {
            "WORKS_AT": {"target": "Company", "fk": "company_id"}}}}}}


@pytest.mark.parametrize("level", ["warn", "error"])
def test_ontology_is_installed_audited_and_gated(tmp_path, level):
    write(tmp_path, "person.csv", ONTOLOGY_PEOPLE)
    onto = {"classes": {"Person": {}, "Company": {}},
            "relationships": {"WORKS_AT": {"domain": "Company", "enforcement": {"domain": level}}}}
    write(tmp_path, "onto.json", json.dumps(onto))
    doc = ontology_doc("onto.json")
    if level == "warn":
        _, warned, _ = build(tmp_path, doc)
        assert warned == ["ontology: edge WORKS_AT.domain: 2/2 (100.0%) violations"]
    else:
        assert refusal(tmp_path, doc) == (
            "ontology gate failed — 1 contract(s) violated:\n"
            "  edge WORKS_AT.domain: 2/2 (100.0%) violations\n"
            "Fix the data (or lower the declaration's enforcement) and rebuild; drill into each "
            "rule with the matching CALL procedure (node_property_violation for node properties, "
            "edge_property_violation for edge properties, or e.g. type_domain_violation).")


def test_ontology_file_problems_end_the_build(tmp_path):
    write(tmp_path, "person.csv", ONTOLOGY_PEOPLE)
    missing = str(tmp_path / "none.json")
    assert refusal(tmp_path, ontology_doc(missing)) == (
        f"ontology: cannot read {missing}: No such file or directory")
    write(tmp_path, "bad.json", "{")
    assert refusal(tmp_path, ontology_doc("bad.json")).startswith(
        f"ontology {tmp_path / 'bad.json'}: ")


def test_profile_lines_of_the_edge_phases(tmp_path, capfd, monkeypatch):
    junction_files(tmp_path, "src,dst\n1,5\n")
    write(tmp_path, "p.csv", "id,a\n1,5\n")
    doc = junction_doc({"target": "A"}, labels=["L"])
    doc["nodes"]["P"]["connections"]["fk_edges"] = {"F": {"target": "A", "fk": "a"}}
    doc["settings"] = {"auto_purge": True}
    monkeypatch.setenv("TOVLEX_BLUEPRINT_PROFILE", "")
    monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", "+500")
    build(tmp_path, doc)
    err = capfd.readouterr().err
    patterns = [
        r"    fk parallel prep: \d+ ms \| serial connect: \d+ ms \| streaming \(0 specs\): \d+ ms "
        r"\| serial total: \d+ ms",
        r"    streaming junction edges total: \d+ ms \(chunk_size=500\)",
        r"  purge_provisional: \d+ ms \(0 purged\)",
        r"  stamp_declared_labels: \d+ ms"]
    for p in patterns:
        assert re.search("^" + p + "$", err, re.M), p


def test_ontology_error_row_with_only_exempted_items_warns(tmp_path):
    write(tmp_path, "person.csv", ONTOLOGY_PEOPLE)
    onto = {"classes": {"Person": {}, "Company": {}},
            "relationships": {"WORKS_AT": {"required_properties": ["since"],
                                           "exempt": {"required_properties": ["Person"]},
                                           "enforcement": {"required_properties": "error"}}}}
    write(tmp_path, "onto.json", json.dumps(onto))
    g, warned, _ = build(tmp_path, ontology_doc(str(tmp_path / "onto.json")))
    assert warned == [
        "ontology: edge WORKS_AT.required_properties: 0/2 (0.0%) violations (+2 exempted)"]
    assert rows(g, "MATCH ()-[r:WORKS_AT]->() RETURN count(r) AS n") == [{"n": 2}]


@pytest.mark.parametrize("chunk", ["1", "2", "3", "100"])
def test_a_bad_record_in_any_junction_chunk_stops_the_build(tmp_path, monkeypatch, capfd,
                                                            chunk):
    # Each chunk is read while the one before it is written; wherever the bad record falls,
    # the build stops with its message (a graph with part of the table is never handed back).
    write(tmp_path, "p.csv", "id,name\n1,a\n2,b\n3,c\n4,d\n5,e\n6,f\n")
    (tmp_path / "k.csv").write_bytes(b"src,dst,w\n1,2,1\n2,3,1\n3,4,1\n4,5,1\n5,\xff6,1\n6,1,1\n")
    monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", chunk)
    doc = {"nodes": {"P": {"csv": "p.csv", "title": "name", "connections": {"junction_edges": {
        "K": {"csv": "k.csv", "source_fk": "src", "target": "P", "target_fk": "dst",
              "properties": ["w"], "property_types": {"src": "int", "dst": "int", "w": "int"}}}}}}}
    with pytest.raises(ValueError) as info:
        build(tmp_path, doc, capfd)
    assert str(info.value) == (
        "junction K: CSV row k.csv: invalid utf-8 sequence of 1 bytes from index 0 in data row 5, "
        "column 'dst' (the byte FF at byte 1 is not UTF-8); the graph keeps only UTF-8 text: save "
        'the file as UTF-8, or declare the input "format": "delimited" with "encoding": "latin-1"')
    assert capfd.readouterr().err == ""


# Ids a streamed node build adds chunk after chunk join the type's id lookup as they come: in
# order and out of it, in a compact run and spread wide (where the lookup hashes them), and with
# an id missing from a row. Every relationship of the junction table finds its nodes, and no
# row makes a stub.
@pytest.mark.parametrize("ids", [
    [1, 2, 3, 4, 5, 6, 7],
    [5, 1, 100, 7, 3, 42, 9],
    [1, 10**12, 7, -3, 2**40, 8, 6],
])
@pytest.mark.parametrize("chunk", ["2", "3"])
def test_streamed_node_ids_are_found_by_later_edges(tmp_path, monkeypatch, ids, chunk):
    write(tmp_path, "p.csv", "id,name\n" + "".join(f"{i},n{i}\n" for i in ids) + ",nobody\n")
    pairs = list(zip(ids, ids[1:] + ids[:1]))
    write(tmp_path, "j.csv", "src,dst\n" + "".join(f"{a},{b}\n" for a, b in pairs))
    doc = {"nodes": {"P": {"csv": "p.csv", "title": "name", "connections": {"junction_edges": {
        "R": {"csv": "j.csv", "source_fk": "src", "target_fk": "dst", "target": "P"}}}}}}
    query = "MATCH (s:P)-[:R]->(t:P) RETURN s.id AS s, t.id AS t, s.title AS n ORDER BY s"
    prepared, prepared_warned, _ = build(tmp_path, doc)
    streamed(monkeypatch, chunk)
    chunked, warned, _ = build(tmp_path, doc)
    assert rows(chunked, query) == rows(prepared, query) == [
        {"s": a, "t": b, "n": f"n{a}"} for a, b in sorted(pairs)]
    assert rows(chunked, "MATCH (p:P) RETURN count(p) AS n") == [{"n": len(ids)}]
    for i in ids:
        assert rows(chunked, f"MATCH (p:P {{id: {i}}}) RETURN p.title AS t") == [{"t": f"n{i}"}]
    assert [w for w in warned if "stub" in w] == [] == [w for w in prepared_warned if "stub" in w]


# A junction table read by nothing else is opened, and its column types settled, while the nodes
# and foreign keys load; a table that is also a node input is opened in the junction phase. Either
# way the report reads as when every table is opened in its turn: the foreign-key lines first,
# then each junction table's own, in the order of the specifications.
@pytest.mark.parametrize("shared", [False, True])
def test_junction_report_lines_keep_their_place_when_opened_early(
        tmp_path, monkeypatch, capfd, shared):
    write(tmp_path, "company.csv", "id\n10\n")
    write(tmp_path, "person.csv", PEOPLE)
    write(tmp_path, "likes.csv", "src,dst,w\n1,2,1\n2,3,x\n")
    write(tmp_path, "bad.csv", "src,dst\n1,2\n")
    monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", "1")
    person = {"csv": "person.csv", "title": "name", "connections": {
        "fk_edges": {"WORKS_AT": {"target": "Company", "fk": "company_id"}},
        "junction_edges": {
            "LIKES": {"csv": "likes.csv", "source_fk": "src", "target": "Person",
                      "target_fk": "dst", "properties": ["w"]},
            "BAD": {"csv": "bad.csv", "source_fk": "src", "target": "Person",
                    "target_fk": "dst", "property_types": {"src": "int", "dst": "int"},
                    "rename": {"zz": "y"}}}}}
    doc = {"nodes": {"Company": {"csv": "company.csv"}, "Person": person}}
    if shared:
        # The likes table is also the input of a node type.
        doc["nodes"]["Like"] = {"csv": "likes.csv", "pk": "src"}
    g, warned, errors = build(tmp_path, doc, capfd)
    assert warned == [
        "[Person] -[WORKS_AT]-> Company: 1 stub node(s) vivified for missing endpoints",
        "junction 'LIKES' (node 'Person'): 3 column(s) have no declared type (src, dst, w), so "
        "the loader read the input twice — once to infer them over every row, once to load. "
        "Declaring them keeps the type stable and skips the extra pass."]
    assert errors == ["junction BAD: rename key 'zz' is not in 'properties'"]
    assert rows(g, "MATCH (a)-[r:LIKES]->(b) RETURN a.id AS a, b.id AS b, r.w AS w ORDER BY a") == [
        {"a": 1, "b": 2, "w": "1"}, {"a": 2, "b": 3, "w": "x"}]
