"""Prefix declarations of a Turtle file, as load_rdf expands the prefixed names: a prefix declared
again takes its new namespace from the next statement on, a relative namespace is resolved against
the base, the empty prefix and local parts holding ':' read as rdflib reads them, and a file of many
declarations names its types by the longest namespace each IRI starts with."""
import pytest
import rdflib

import tovlex

DECLARATIONS = """\
@base <http://base.example/dir/> .
@prefix ex: <http://example.org/one/> .
@prefix : <http://empty.example/> .
@prefix rel: <sub/> .
ex:a ex:p ex:b .
@prefix ex: <http://example.org/two/> .
ex:a ex:p ex:c .
:x :p rel:y .
ex:with:colon ex:p :z .
"""


def test_prefixed_names_expand_as_rdflib_expands_them(tmp_path):
    path = tmp_path / "prefixes.ttl"
    path.write_text(DECLARATIONS, encoding="utf-8")
    reference = rdflib.Graph()
    reference.parse(str(path), format="turtle")
    expected = sorted((str(s), str(o)) for s, _, o in reference)
    g = tovlex.load_rdf(str(path))
    got = sorted((r["s"], r["o"]) for r in
                 g.cypher("MATCH (a)-[]->(b) RETURN a.uri AS s, b.uri AS o").to_list())
    assert got == expected


def test_many_declarations_name_types_by_the_longest_namespace(tmp_path):
    lines = [f"@prefix p{i}: <http://example.org/ns/{i}/> ." for i in range(3000)]
    # a namespace inside another: the longer one names what it starts
    lines.append("@prefix deep: <http://example.org/ns/17/deeper/> .")
    lines.append("<http://example.org/s> a <http://example.org/ns/17/deeper/Thing>, "
                 "<http://example.org/ns/17/Other>, <http://example.org/ns/2999/Last> .")
    path = tmp_path / "many.ttl"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    g = tovlex.load_rdf(str(path))
    rows = g.cypher("MATCH (n {uri: 'http://example.org/s'}) RETURN n.rdf_types AS t").to_list()
    assert sorted(rows[0]["t"]) == ["deep__Thing", "p17__Other", "p2999__Last"]
