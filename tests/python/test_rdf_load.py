"""tovlex.load_rdf: Turtle, N-Triples, N-Quads and TriG files into a new graph."""

import time
import warnings

import pytest
import rdflib

import tovlex

RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
RDFS = "http://www.w3.org/2000/01/rdf-schema#"
XSD = "http://www.w3.org/2001/XMLSchema#"
FOAF = "http://xmlns.com/foaf/0.1/"
DCT = "http://purl.org/dc/terms/"
EX = "http://example.org/"

ALICE_TTL = """\
@prefix ex: <http://example.org/> .
@prefix foaf: <http://xmlns.com/foaf/0.1/> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
ex:alice a foaf:Person ; foaf:name "Alice" ; rdfs:label "Alice A" ; ex:knows ex:bob .
"""


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def rows(graph, query):
    return [tuple(r.values()) for r in graph.cypher(query)]


def test_turtle_statements_become_typed_nodes_titles_and_edges(tmp_path):
    g = tovlex.load_rdf(write(tmp_path, "alice.ttl", ALICE_TTL))
    assert rows(g, "MATCH (a:foaf__Person)-[:ex__knows]->(b:Resource) "
                   "RETURN a.id, a.title, a.foaf__name, b.uri") == [
        (0, "Alice A", "Alice", "http://example.org/bob")]
    # The object-only resource is a node of the default type titled by its IRI; the class named
    # by rdf:type is no node at all, and the label never becomes a property.
    assert rows(g, "MATCH (n) RETURN n.id, labels(n), n.title, n.rdfs__label ORDER BY n.id") == [
        (0, ["foaf__Person"], "Alice A", None),
        (1, ["Resource"], "http://example.org/bob", None)]


# One graph's statements in well-known namespaces, written in each syntax.
TRIPLES = [
    (f"<{EX}alice>", f"<{RDF}type>", f"<{FOAF}Person>"),
    (f"<{EX}alice>", f"<{FOAF}name>", '"Alice"'),
    (f"<{EX}alice>", f"<{RDFS}label>", '"Alice A"'),
    (f"<{EX}alice>", f"<{FOAF}knows>", f"<{EX}bob>"),
    (f"<{EX}bob>", f"<{FOAF}age>", f'"41"^^<{XSD}integer>'),
    (f"<{EX}bob>", f"<{FOAF}knows>", "_:carol"),
    ("_:carol", f"<{FOAF}nick>", '"cc"@en'),
]


def in_syntax(syntax):
    lines = [" ".join(t) for t in TRIPLES]
    if syntax == "nt":
        return "".join(f"{line} .\n" for line in lines)
    if syntax == "nq":
        return "".join(f"{line} <{EX}graph> .\n" for line in lines)
    if syntax == "trig":
        return f"<{EX}graph> {{\n" + "".join(f"  {line} .\n" for line in lines) + "}\n"
    return (f"@prefix foaf: <{FOAF}> .\n@prefix ex: <{EX}> .\n"
            "ex:alice a foaf:Person ; foaf:name 'Alice' ; <%slabel> 'Alice A' ;\n"
            "  foaf:knows ex:bob .\n"
            "ex:bob foaf:age 41 ; foaf:knows _:carol .\n"
            "_:carol foaf:nick 'cc'@en .\n" % RDFS)


# rdflib's own TriG and N-Quads parsers use its deprecated graph classes.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("name,syntax", [
    ("data.ttl", "ttl"), ("data.nt", "nt"), ("data.nq", "nq"), ("data.trig", "trig"),
    ("data.TTL", "ttl")])
def test_every_syntax_gives_the_same_graph(tmp_path, name, syntax):
    path = write(tmp_path, name, in_syntax(syntax))
    g = tovlex.load_rdf(path)
    assert rows(g, "MATCH (a:foaf__Person)-[:foaf__knows]->(b:Resource) "
                   "RETURN a.id, a.title, a.foaf__name, b.uri") == [
        (0, "Alice A", "Alice", "http://example.org/bob")]
    assert rows(g, "MATCH (b {id: 1})-[:foaf__knows]->(c) RETURN b.foaf__age, c.id, c.foaf__nick, "
                   "c.uri STARTS WITH '_:'") == [(41, 2, "cc", True)]

    # rdflib's reading of the same file has exactly the resource links the graph holds.
    rdflib_syntax = {"ttl": "turtle", "nt": "nt", "nq": "nquads", "trig": "trig"}[syntax]
    reference = rdflib.Dataset() if syntax in ("nq", "trig") else rdflib.Graph()
    reference.parse(path, format=rdflib_syntax)
    triples = reference.triples((None, None, None)) if syntax in ("ttl", "nt") else (
        (s, p, o) for s, p, o, _ in reference.quads((None, None, None, None)))
    links = set()
    for s, p, o in triples:
        if p != rdflib.RDF.type and not isinstance(o, rdflib.Literal):
            links.add((s.n3() if isinstance(s, rdflib.BNode) else str(s),
                       p.split("/")[-1], o.n3() if isinstance(o, rdflib.BNode) else str(o)))
    got = set()
    for s, t, o in rows(g, "MATCH (a)-[r]->(b) RETURN a.uri, type(r), b.uri"):
        got.add((s, t.split("__")[-1], o))
    # Blank-node labels are each reader's own: compare them by their place in the links.
    def shape(edges):
        return sorted((s if not s.startswith("_:") else "_", t, o if not o.startswith("_:") else "_")
                      for s, t, o in edges)
    assert shape(got) == shape(links)


LITERALS_TTL = """\
@prefix ex: <http://example.org/> .
@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .
@prefix geo: <http://www.opengis.net/ont/geosparql#> .
@prefix terms: <http://purl.org/dc/terms/> .
ex:s ex:plus "+42"^^xsd:integer ; ex:plusplus "++42"^^xsd:integer ;
  ex:notint "4.2"^^xsd:integer ; ex:dec "4.2"^^xsd:decimal ; ex:wholedec "+2"^^xsd:decimal ;
  ex:bool "true"^^xsd:boolean ; ex:notbool "True"^^xsd:boolean ;
  ex:day "2024-01-15-05:00"^^xsd:date ; ex:text "2024-01-15" ;
  ex:zoned "2024-01-15T10:00:00+02:00"^^xsd:dateTime ;
  ex:local "2024-01-15T10:00:00"^^xsd:dateTime ;
  ex:where "POINT(10.5 59.9)"^^geo:wktLiteral ; ex:where3 "POINT Z(1 2 3)"^^geo:wktLiteral ;
  ex:many "a", "b", "a" ;
  terms:creator "Ann" ;
  <urn:isbn:123> "isbn" .
"""


def test_literals_are_typed_by_their_datatype(tmp_path):
    g = tovlex.load_rdf(write(tmp_path, "literals.ttl", LITERALS_TTL))
    [r] = list(g.cypher("MATCH (s {id: 0}) RETURN s.ex__plus AS plus, s.ex__plusplus AS plusplus, "
                        "s.ex__notint AS notint, s.ex__dec AS dec, s.ex__wholedec AS wholedec, "
                        "s.ex__bool AS bool, s.ex__notbool AS notbool, "
                        "s.ex__day = date('2024-01-15') AS is_date, s.ex__day AS day, "
                        "s.ex__text = date('2024-01-15') AS text_is_date, "
                        "s.ex__zoned AS zoned, s.ex__local AS local, s.ex__where AS where, "
                        "s.ex__where3 AS where3, s.ex__many AS many, s.dct__creator AS creator, "
                        "s.`urn:isbn:123` AS isbn"))
    import datetime
    assert r == {
        "plus": 42, "plusplus": 42, "notint": "4.2", "dec": 4.2, "wholedec": 2,
        "bool": True, "notbool": "True",
        # A date, not the text of one.
        "is_date": True, "day": datetime.date(2024, 1, 15), "text_is_date": False,
        "zoned": datetime.datetime(2024, 1, 15, 8, 0),
        "local": datetime.datetime(2024, 1, 15, 10, 0),
        "where": {"latitude": 59.9, "longitude": 10.5}, "where3": "POINT Z(1 2 3)",
        "many": ["a", "b", "a"],
        # The DCMI terms namespace is dct whatever the document calls it.
        "creator": "Ann",
        "isbn": "isbn",
    }
    assert type(r["plus"]) is int and type(r["dec"]) is float and type(r["wholedec"]) is int


def test_options_filter_languages_label_types_and_names(tmp_path):
    path = write(tmp_path, "opts.ttl", f"""\
@prefix ex: <{EX}> .
@prefix schema: <http://schema.org/> .
@prefix foaf: <{FOAF}> .
ex:a a foaf:Person, schema:Person, foaf:Person ;
  ex:name "Anna"@de, "Ann"@en, "Ann" ; ex:caption "Caption" ; ex:caption "Second" .
ex:b ex:name "Bee" .
""")
    g = tovlex.load_rdf(path)
    assert rows(g, "MATCH (n) RETURN n.id, labels(n), n.title, n.rdf_types, n.ex__name "
                   "ORDER BY n.id") == [
        (0, ["foaf__Person"], "http://example.org/a", ["foaf__Person", "schema__Person"],
         ["Anna", "Ann", "Ann"]),
        (1, ["Resource"], "http://example.org/b", None, "Bee")]

    g = tovlex.load_rdf(path, languages=["en"], label_predicates=[EX + "caption"],
                        default_type="Thing")
    assert rows(g, "MATCH (n) RETURN n.id, labels(n), n.title, n.ex__name, n.ex__caption "
                   "ORDER BY n.id") == [
        (0, ["foaf__Person"], "Caption", ["Ann", "Ann"], None),
        (1, ["Thing"], "http://example.org/b", "Bee", None)]

    # An empty language set keeps untagged literals only.
    g = tovlex.load_rdf(path, languages=set())
    assert rows(g, "MATCH (n {id: 0}) RETURN n.ex__name") == [("Ann",)]

    g = tovlex.load_rdf(path, keep_full_iris=True)
    assert rows(g, f"MATCH (n:`{FOAF}Person`) RETURN n.`{EX}name`") == [(["Anna", "Ann", "Ann"],)]


def merged(iris, what, name, why=None):
    listed = ", ".join(f"<{i}>" for i in iris[:-1]) + f" and <{iris[-1]}>"
    term = "class" if what == "node type" else "predicate"
    terms = "classes" if what == "node type" else "predicates"
    why = why or (f"a {term} outside every known namespace is named by the text after its last "
                  "'#' or '/'")
    return (f"load_rdf: the {terms} {listed} are loaded as one {what} '{name}': {why}; pass "
            "keep_full_iris=True to keep them apart")


def test_names_without_declared_prefixes_merge_by_local_name(tmp_path):
    # N-Triples declares no prefixes: two namespaces' "name" become one property, and the load
    # says so.
    path = write(tmp_path, "merge.nt",
                 "<http://a.example/s> <http://a.example/name> \"one\" .\n"
                 "<http://a.example/s> <http://b.example/vocab#name> \"two\" .\n")
    with pytest.warns(UserWarning) as caught:
        g = tovlex.load_rdf(path)
    assert rows(g, "MATCH (n) RETURN n.name") == [(["one", "two"],)]
    assert [str(w.message) for w in caught] == [
        merged(["http://a.example/name", "http://b.example/vocab#name"], "property", "name")]
    # A literal whose name comes out as the loader's own "uri" or "rdf_types" is kept beside it.
    clash = write(tmp_path, "clash.nt",
                  "<http://a.example/s> <http://a.example/uri> \"mine\" .\n"
                  "<http://a.example/s> <http://a.example/rdf_types> \"mine\" .\n"
                  f"<http://a.example/s> <{RDF}type> <http://a.example/A> .\n"
                  f"<http://a.example/s> <{RDF}type> <http://a.example/B> .\n")
    with pytest.warns(UserWarning, match="'uri_2'"):
        g = tovlex.load_rdf(clash)
    assert rows(g, "MATCH (n) RETURN n.uri, n.rdf_types, labels(n), n.uri_2, n.rdf_types_2") == [
        ("http://a.example/s", ["A", "B"], ["A"], "mine", "mine")]
    assert rows(tovlex.load_rdf(path, keep_full_iris=True),
                "MATCH (n) RETURN n.`http://a.example/name`, n.`http://b.example/vocab#name`") == [
        ("one", "two")]


@pytest.mark.parametrize("name, text, said", [
    # Three namespaces' literals on two subjects, one IRI repeated: named once each.
    ("three.nt",
     "<http://x.example/s> <http://a.example/name> \"A\" .\n"
     "<http://x.example/t> <http://b.example/name> \"B\" .\n"
     "<http://x.example/t> <http://a.example/name> \"A2\" .\n"
     "<http://x.example/s> <http://c.example/v#name> \"C\" .\n",
     [merged(["http://a.example/name", "http://b.example/name", "http://c.example/v#name"],
             "property", "name")]),
    # Edges merge into one relationship type; a literal property of that name is another name.
    ("edges.ttl",
     "<http://x.example/s> <http://a.example/knows> <http://x.example/t> .\n"
     "<http://x.example/t> <http://b.example/knows> <http://x.example/s> .\n"
     "<http://x.example/t> <http://c.example/knows> \"text\" .\n",
     [merged(["http://a.example/knows", "http://b.example/knows"], "relationship type",
             "knows")]),
    # Classes merge into one node type, on two subjects or as two types of one; a predicate of
    # that name is another name.
    ("classes.nt",
     f"<http://x.example/s> <{RDF}type> <http://a.example/Person> .\n"
     f"<http://x.example/t> <{RDF}type> <http://b.example/v#Person> .\n"
     f"<http://x.example/t> <{RDF}type> <http://a.example/Person> .\n"
     "<http://x.example/t> <http://c.example/Person> \"text\" .\n",
     [merged(["http://a.example/Person", "http://b.example/v#Person"], "node type", "Person")]),
    # One prefix bound to two namespaces in turn names a predicate of each alike; a prefixed
    # name spelled like another predicate's local part merges with it too.
    ("rebound.ttl",
     "@prefix a: <http://a.example/> .\n<http://x.example/s> a:name \"A\" .\n"
     "@prefix a: <http://b.example/> .\n<http://x.example/s> a:name \"B\" .\n"
     "<http://x.example/s> <http://c.example/a__name> \"C\" .\n",
     [merged(["http://a.example/name", "http://b.example/name", "http://c.example/a__name"],
             "property", "a__name",
             "a predicate in a namespace is named by its prefix and the text after it, one "
             "outside every known namespace by the text after its last '#' or '/'")]),
    ("rebound_only.ttl",
     "@prefix a: <http://a.example/> .\n<http://x.example/s> a a:T .\n"
     "@prefix a: <http://b.example/> .\n<http://x.example/t> a a:T .\n",
     [merged(["http://a.example/T", "http://b.example/T"], "node type", "a__T",
             "the file binds the prefix 'a' to each of their namespaces in turn")]),
    # Names a known or declared namespace gives never merge; one IRI merges with nothing.
    ("apart.ttl",
     f"@prefix a: <http://a.example/> .\n<http://x.example/s> a:name \"A\" ; <{FOAF}name> \"F\" ;"
     " <http://b.example/name> \"B\" ; <http://b.example/name> \"B2\" ;"
     f" a a:Person, <{FOAF}Person>, <http://b.example/Person> .\n", []),
], ids=["literals", "edges", "classes", "rebound", "rebound only", "apart"])
def test_a_load_names_predicates_it_merges_into_one_name(tmp_path, name, text, said):
    path = write(tmp_path, name, text)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = tovlex.load_rdf(path)
    assert [str(w.message) for w in caught] == said
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        full = tovlex.load_rdf(path, keep_full_iris=True)
    assert [str(w.message) for w in caught] == []
    assert full.graph_info()["node_count"] == g.graph_info()["node_count"]


@pytest.mark.parametrize("options, said", [
    ({}, ["load_rdf: the class <http://a.example/Resource> is loaded as the node type "
          "'Resource', which the nodes without an rdf:type take too; pass default_type or "
          "keep_full_iris=True to keep them apart"]),
    ({"default_type": "Untyped"}, []),
    ({"keep_full_iris": True}, []),
], ids=["merged", "other default", "full iris"])
def test_a_class_named_like_the_default_type_is_named(tmp_path, options, said):
    path = write(tmp_path, "default.nt",
                 f"<http://x.example/s> <{RDF}type> <http://a.example/Resource> .\n"
                 "<http://x.example/t> <http://a.example/p> \"v\" .\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = tovlex.load_rdf(path, **options)
    assert [str(w.message) for w in caught] == said
    assert len({tuple(r[0]) for r in rows(g, "MATCH (n) RETURN labels(n)")}) == (1 if said else 2)
    # Without untyped nodes the class merges with nothing.
    typed_only = write(tmp_path, "typed.nt",
                       f"<http://x.example/s> <{RDF}type> <http://a.example/Resource> .\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tovlex.load_rdf(typed_only, **options)
    assert caught == []


def test_late_prefix_applies_to_later_statements_only(tmp_path):
    path = write(tmp_path, "late.ttl", f"""\
<{EX}s> <{EX}p> "before" .
@prefix ex: <{EX}> .
<{EX}s> <{EX}p> "after" .
""")
    assert rows(tovlex.load_rdf(path), "MATCH (n) RETURN n.p, n.ex__p") == [("before", "after")]


def test_named_graphs_fold_into_one(tmp_path):
    path = write(tmp_path, "two.trig", f"""\
@prefix ex: <{EX}> .
ex:g1 {{ ex:a ex:knows ex:b . ex:a ex:n "1" . }}
ex:g2 {{ ex:a ex:knows ex:b . ex:a ex:n "1" . }}
""")
    g = tovlex.load_rdf(path)
    assert rows(g, "MATCH (:Resource)-[r:ex__knows]->() RETURN count(r)") == [(2,)]
    assert rows(g, "MATCH (n {id: 0}) RETURN n.ex__n") == [(["1", "1"],)]


def test_max_triples_counts_statements_read(tmp_path):
    path = write(tmp_path, "three.nt", "".join(
        f"<{EX}s{i}> <{EX}p> \"{i}\" .\n" for i in range(3)))
    assert tovlex.load_rdf(path, max_triples=2).graph_info()["node_count"] == 2
    # A limit of 0 reads nothing (not one statement).
    assert tovlex.load_rdf(path, max_triples=0).graph_info()["node_count"] == 0
    empty = tovlex.load_rdf(write(tmp_path, "empty.ttl", ""))
    assert (empty.graph_info()["node_count"], empty.graph_info()["edge_count"]) == (0, 0)


def test_loaded_graph_is_an_ordinary_graph(tmp_path):
    g = tovlex.load_rdf(write(tmp_path, "alice.ttl", ALICE_TTL))
    assert "Node Type: foaf__Person" in g.schema_text()
    assert "foaf__name: String" in g.schema_text()
    # New nodes get ids above the loaded ones, and the graph saves and loads back.
    g.cypher("CREATE (:Resource {title: 'new'})")
    assert rows(g, "MATCH (n:Resource) RETURN n.id ORDER BY n.id") == [(1,), (2,)]
    saved = str(tmp_path / "saved.tvx")
    g.save(saved)
    assert rows(tovlex.load(saved), "MATCH (a:foaf__Person)-[:ex__knows]->(b) "
                                    "RETURN a.title, b.uri") == [("Alice A", "http://example.org/bob")]


@pytest.mark.parametrize("name,error,message", [
    ("data.rdf", ValueError, "Unsupported RDF extension 'rdf': expected ttl, nt, nq, or trig"),
    ("data.jsonld", ValueError,
     "Unsupported RDF extension 'jsonld': expected ttl, nt, nq, or trig"),
    ("data", ValueError, "Unsupported RDF extension '': expected ttl, nt, nq, or trig"),
    ("missing.ttl", OSError, "Cannot open {path}: No such file or directory"),
])
def test_path_errors(tmp_path, name, error, message):
    path = str(tmp_path / name)
    with pytest.raises(error) as info:
        tovlex.load_rdf(path)
    assert str(info.value) == message.format(path=path)


@pytest.mark.parametrize("name,text,prefix", [
    ("bad.ttl", '@prefix ex: <http://example.org/> .\nex:a ex:p "x" .\nex:a ex:q "open .\n',
     "Turtle parse error: {path}:3:"),
    ("bad.nt", '<http://a/s> <http://a/p> "x" .\n<http://a/s> <http://a/p> oops .\n',
     "N-Triples parse error: {path}:2:"),
    ("bad.nq", '<http://a/s> <http://a/p> "x" <http://a/g> <http://a/h> .\n',
     "N-Quads parse error: {path}:1:"),
    ("bad.trig", '<http://a/g> { <http://a/s> <http://a/p> "x" .\n',
     "TriG parse error: {path}:"),
    ("undeclared.ttl", '<http://a/s> <http://a/p> nope:x .\n',
     "Turtle parse error: {path}:1:27: undefined namespace prefix in 'nope:x'"),
    # The name in a string, a comment and an IRI before its use is not where it stands.
    ("undeclared_later.ttl",
     '@prefix ex: <http://example.org/> .\n'
     'ex:a ex:p "nope:x in text" .  # nope:x in a comment\n'
     'ex:b ex:q <nope:x> .\n'
     'ex:c ex:r "1"^^nope:x .\n',
     "Turtle parse error: {path}:4:16: undefined namespace prefix in 'nope:x'"),
    ("undeclared.trig", '<http://a/g> {\n  <http://a/s> nope:p "x" .\n}\n',
     "TriG parse error: {path}:2:16: undefined namespace prefix in 'nope:p'"),
])
def test_parse_errors_load_nothing(tmp_path, name, text, prefix):
    path = write(tmp_path, name, text)
    with pytest.raises(ValueError) as info:
        tovlex.load_rdf(path)
    assert str(info.value).startswith(prefix.format(path=path)), str(info.value)


def test_load_releases_the_interpreter_lock(tmp_path):
    import threading
    path = write(tmp_path, "big.nt", "".join(
        f"<{EX}s{i}> <{EX}p> <{EX}s{i + 1}> .\n" for i in range(200_000)))
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    t = threading.Thread(target=tick)
    t.start()
    before = len(ticks)
    g = tovlex.load_rdf(path)
    during = len(ticks) - before
    done.set()
    t.join()
    assert g.graph_info()["edge_count"] == 200_000
    assert during > 0


def test_ctrl_c_stops_a_load(tmp_path):
    import signal
    from tovlex import tovlex as native
    path = write(tmp_path, "long.nt", "".join(
        f"<{EX}s{i}> <{EX}p> \"{i}\" .\n" for i in range(1_000_000)))
    # A real SIGINT, sent as the load enters its guarded run: it comes before the load's first
    # statement and has to stop it, however busy the machine is.
    native._sigint_in_guard(1, 0)
    seen = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            tovlex.load_rdf(path)
        for _ in range(20):
            time.sleep(0.001)
    finally:
        native._sigint_in_guard(0, 0)
        signal.signal(signal.SIGINT, previous)
    assert str(info.value) == "load_rdf interrupted"
    assert seen == []  # the load answered the signal: it does not reach Python again


def test_empty_default_type_is_refused(tmp_path):
    path = write(tmp_path, "alice.ttl", ALICE_TTL)
    with pytest.raises(ValueError, match="^default_type must name a node type"):
        tovlex.load_rdf(path, default_type="")
    assert rows(tovlex.load_rdf(path, default_type="Thing"),
                "MATCH (n:Thing) RETURN n.uri") == [("http://example.org/bob",)]


def run_child(code, timeout=60):
    import subprocess
    import sys
    return subprocess.run([sys.executable, "-c", "import tovlex\n" + code],
                          capture_output=True, text=True, timeout=timeout)


def nested(open_, close, n):
    if open_ == "[":
        return "<http://a/s> <http://a/p> " + "[ <http://a/p> " * n + '"x"' + " ]" * n + " .\n"
    return "<http://a/s> <http://a/p> " + "( " * n + '"x"' + " )" * n + " .\n"


@pytest.mark.parametrize("name", ["deep.ttl", "deep.trig"])
@pytest.mark.parametrize("open_,close", [("[", "]"), ("(", ")")])
def test_deep_nesting_is_refused_without_a_crash(tmp_path, name, open_, close):
    # Far past what the reader's stack holds: a clear refusal naming the file and the limit.
    path = write(tmp_path, name, nested(open_, close, 60_000))
    r = run_child(f"""
try:
    tovlex.load_rdf({path!r})
except ValueError as e:
    print(e)
""")
    assert r.returncode == 0, r.stderr[-2000:]
    out = r.stdout.strip()
    assert path in out and "more than 1000 levels deep; nothing was loaded" in out, out
    # At the limit it loads: one statement per level and the innermost literal.
    g = tovlex.load_rdf(write(tmp_path, "ok." + name.split(".")[1], nested(open_, close, 1000)))
    assert g.graph_info()["node_count"] > 1000


def test_brackets_in_strings_iris_and_comments_do_not_count_as_nesting(tmp_path):
    text = ('@prefix ex: <http://example.org/> .\n'
            f'ex:a ex:p "{"[" * 1500}" ; ex:q """{"(" * 1500} "quoted" """ ; ex:r \'{"[" * 1500}\' .\n'
            f'# {"(" * 1500}\n'
            f'ex:b ex:s <http://example.org/{"(" * 1500}> ; ex:t [ ex:u ( "a" "b" ) ] .\n')
    g = tovlex.load_rdf(write(tmp_path, "flat.ttl", text))
    assert rows(g, "MATCH (n {uri: 'http://example.org/a'}) RETURN size(n.ex__p), size(n.ex__r)") == \
        [(1500, 1500)]


@pytest.mark.parametrize("kind", ["fifo", "zero"])
@pytest.mark.parametrize("name", ["f.ttl", "f.nt"])
def test_non_regular_files_are_refused_without_blocking(tmp_path, kind, name):
    import os
    path = str(tmp_path / name)
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)
    r = run_child(f"""
try:
    tovlex.load_rdf({path!r})
except OSError as e:
    print(e)
""", timeout=30)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == f"Cannot open {path}: not a regular file"


# Literals whose compacted name is one a node keeps for itself: the node's id, title and type,
# and the loader's "uri" and "rdf_types". A Turtle file's default prefix and N-Triples predicates
# outside the known namespaces compact to their local name alone.
OWN_NAMES_TTL = """\
@prefix : <http://example.org/> .
:alice :id "A-17" ; :title "Dr" ; :name "Alice" ; :type "Ty" ; :uri "U" ; :rdf_types "R" .
:bob :id "B-2" ; :id_2 "taken" .
"""


@pytest.mark.parametrize("name", ["own.ttl", "own.nt"])
def test_literals_named_like_a_nodes_own_fields_are_kept_under_a_free_name(tmp_path, name):
    if name.endswith(".nt"):
        text = "".join(f"<{s}> <{p}> {o} .\n" for s, p, o in rdflib_triples(OWN_NAMES_TTL))
    else:
        text = OWN_NAMES_TTL
    path = write(tmp_path, name, text)
    with pytest.warns(UserWarning) as caught:
        g = tovlex.load_rdf(path)
    warned = sorted(str(w.message) for w in caught)
    # "id_2" is a predicate of the file itself, so the moved "id" takes "id_3".
    moved = {"id": "id_3", "title": "title_2", "type": "type_2", "uri": "uri_2",
             "rdf_types": "rdf_types_2"}
    for own, free in moved.items():
        hits = [w for w in warned if f"<{EX}{own}>" in w]
        assert len(hits) == 1 and f"'{free}'" in hits[0], (own, warned)
    assert "on 2 node(s)" in next(w for w in warned if f"<{EX}id>" in w)
    got = g.cypher("MATCH (n) RETURN n.uri AS uri, labels(n) AS labels, n.title AS title, "
                   "n.id_2 AS id_2, n.id_3 AS id_3, n.title_2 AS t2, n.type_2 AS ty2, "
                   "n.uri_2 AS u2, n.rdf_types_2 AS r2 ORDER BY uri").to_list()
    assert got == [
        {"uri": f"{EX}alice", "labels": ["Resource"], "title": f"{EX}alice", "id_2": None,
         "id_3": "A-17", "t2": "Dr", "ty2": "Ty", "u2": "U", "r2": "R"},
        {"uri": f"{EX}bob", "labels": ["Resource"], "title": f"{EX}bob", "id_2": "taken",
         "id_3": "B-2", "t2": None, "ty2": None, "u2": None, "r2": None},
    ]
    # Nothing of the file is lost: every literal is a property under some name.
    assert g.cypher("MATCH (n:Resource) WHERE n.type = 'Resource' RETURN count(*) AS c"
                    ).to_list() == [{"c": 2}]


def rdflib_triples(turtle):
    graph = rdflib.Graph()
    graph.parse(data=turtle, format="turtle")
    out = []
    for s, p, o in sorted(graph):
        obj = f'"{o}"' if isinstance(o, rdflib.Literal) else f"<{o}>"
        out.append((str(s), str(p), obj))
    return out


# Blank-node labels as the file writes them: "b" or "B" and digits are ordinary labels, and
# nodes the reader names itself ("[ ]", collections) never take a written label's name.
BLANKS = """\
_:B1 <http://e/p> "two" .
_:b1 <http://e/p> "one" .
_:b2 <http://e/p> [ <http://e/q> "anonymous" ] .
_:_b3 <http://e/p> ( "first" ) .
"""


@pytest.mark.parametrize("name,wrap", [("b.ttl", "{}"), ("b.trig", "<http://e/g> {{\n{}}}\n"),
                                       ("b.nt", "{}")])
def test_blank_node_labels_keep_their_names(tmp_path, name, wrap):
    text = BLANKS if not name.endswith(".nt") else BLANKS.splitlines(keepends=True)[0] + \
        BLANKS.splitlines(keepends=True)[1]
    path = write(tmp_path, name, wrap.format(text))
    g = tovlex.load_rdf(path)
    reference = rdflib.Dataset() if name.endswith(".trig") else rdflib.Graph()
    reference.parse(path, format={"ttl": "turtle", "trig": "trig", "nt": "nt"}[name[-3:].lstrip(".")]
                    if not name.endswith(".trig") else "trig")
    assert g.cypher("MATCH (n) WHERE n.p IS NOT NULL RETURN n.uri AS u, n.p AS p ORDER BY u"
                    ).to_list()[:2] == [{"u": "_:B1", "p": "two"}, {"u": "_:b1", "p": "one"}]
    triples = [q[:3] for q in reference.quads()] if name.endswith(".trig") else list(reference)
    literals = sorted(str(o) for _, _, o in triples if isinstance(o, rdflib.Literal))
    stored = sorted(v for r in g.cypher("MATCH (n) RETURN n.p AS p, n.q AS q, n.rdf__first AS f")
                    for v in r.values() if v is not None)
    assert stored == literals
    uris = [r["u"] for r in g.cypher("MATCH (n) RETURN n.uri AS u")]
    assert len(uris) == len(set(uris))
    if not name.endswith(".nt"):
        assert {"_:b2", "_:_b3"} <= set(uris)


def test_a_parse_error_after_blank_labels_names_the_files_own_column(tmp_path):
    path = write(tmp_path, "err.ttl", "_:b1 <http://e/p> _:b2, _:x, @ .\n")
    with pytest.raises(ValueError, match=r"err\.ttl:1:30: expected"):
        tovlex.load_rdf(path)


def test_a_character_cut_by_the_read_buffer_is_no_fault(tmp_path):
    # The first statement misses its '.', and an "é" straddles the loader's 8 KiB read: the error
    # is the missing '.', where the same file with "e" puts it.
    head = '<http://e/s> <http://e/p> "x"\n'
    def file_with(ch):
        start = head + '<http://e/s> <http://e/p> "'
        return start + "a" * (8191 - len(start.encode())) + ch + '" .\n'
    with_e = write(tmp_path, "e.ttl", file_with("e"))
    with_acute = write(tmp_path, "acute.ttl", file_with("é"))
    assert open(with_acute, "rb").read()[8191:8193] == "é".encode()
    with pytest.raises(ValueError) as plain:
        tovlex.load_rdf(with_e)
    with pytest.raises(ValueError) as cut:
        tovlex.load_rdf(with_acute)
    assert "missing ';' or '.'" in str(plain.value)
    assert str(cut.value).replace("acute.ttl", "e.ttl") == str(plain.value)
    # A sequence the file itself cuts short at its end is still a fault.
    broken = tmp_path / "broken.ttl"
    broken.write_bytes(b'<http://e/s> <http://e/p> "caf\xc3')
    with pytest.raises(ValueError, match="truncated sequence"):
        tovlex.load_rdf(str(broken))
