"""The characters of RDF text: an escaped surrogate pair is its one character in load_rdf (every
syntax) and load_ntriples, the saved graph opens again; an escape of half a pair alone, an
overlong form or another byte sequence that is no UTF-8 is refused with where it stands
(file:line:column)."""

import pytest

import tovlex

E = "http://www.wikidata.org/entity/"
LABEL = "http://www.w3.org/2000/01/rdf-schema#label"

SMILE = "x\U0001F600y"
PAIR = r"x\uD83D\uDE00y"

SYNTAXES = {
    "ttl": lambda lit: f'<http://a/s> <http://a/p> "{lit}" .\n',
    "nt": lambda lit: f'<http://a/s> <http://a/p> "{lit}" .\n',
    "nq": lambda lit: f'<http://a/s> <http://a/p> "{lit}" <http://a/g> .\n',
    "trig": lambda lit: f'<http://a/g> {{ <http://a/s> <http://a/p> "{lit}" . }}\n',
}


def values(g):
    return [r["p"] for r in g.cypher("MATCH (n) WHERE n.p IS NOT NULL RETURN n.p AS p").to_list()]


@pytest.mark.parametrize("syntax", list(SYNTAXES))
@pytest.mark.parametrize("literal, expected", [
    (PAIR, SMILE),
    (r"x\U0001F600y", SMILE),
    (r"\uD83D\uDE00\uD83D\uDE00", "\U0001F600" * 2),
    # An escaped backslash before "u" is text, not an escape.
    (r"a\\uD800b", "a\\uD800b"),
    ("caf\u00e9 \u4e2d", "caf\u00e9 \u4e2d"),
])
def test_load_rdf_reads_each_character_and_the_saved_graph_opens(tmp_path, syntax, literal,
                                                                   expected):
    path = tmp_path / f"in.{syntax}"
    path.write_text(SYNTAXES[syntax](literal), encoding="utf-8")
    g = tovlex.load_rdf(str(path))
    assert values(g) == [expected]
    g.save(str(tmp_path / "g.tvx"))
    assert values(tovlex.load(str(tmp_path / "g.tvx"))) == [expected]


def test_a_pair_in_an_iri_is_its_character(tmp_path):
    path = tmp_path / "in.ttl"
    path.write_text('<http://a/s\\uD83D\\uDE00> <http://a/p> "v" .\n')
    g = tovlex.load_rdf(str(path))
    assert [r["u"] for r in g.cypher("MATCH (n) RETURN n.uri AS u").to_list()] == [
        "http://a/s\U0001F600"]


def test_an_escape_in_a_comment_is_no_character(tmp_path):
    path = tmp_path / "in.ttl"
    path.write_text('# not an escape: \\uD800\n<http://a/s> <http://a/p> "v" .\n')
    assert values(tovlex.load_rdf(str(path))) == ["v"]


HALF = ("the escape of U+{:04X} is half of a surrogate pair without its other half, and names "
        "no character; write the character itself, or its \\U form; nothing was loaded")


@pytest.mark.parametrize("syntax, name", [("ttl", "Turtle"), ("nt", "N-Triples"),
                                          ("trig", "TriG")])
@pytest.mark.parametrize("body, column, message", [
    (rb"a\uD800b", 2, HALF.format(0xD800)),
    (rb"a\uDE00b", 2, HALF.format(0xDE00)),
    (rb"a\uD83D\n", 2, HALF.format(0xD83D)),
    (rb"a\uD83Dz\uDE00", 2, HALF.format(0xD83D)),
    (b"a\xc0\xafb", 2, "invalid UTF-8: the byte C0 is an overlong form; save the file as UTF-8; "
                       "nothing was loaded"),
    (b"a\xe0\x80\xafb", 2, "invalid UTF-8: the bytes E0 80 are an overlong form; save the file "
                           "as UTF-8; nothing was loaded"),
    (b"a\xed\xa0\x80b", 2, "invalid UTF-8: the bytes ED A0 are an encoded surrogate; save the "
                           "file as UTF-8; nothing was loaded"),
    (b"a\xf4\x90\x80\x80b", 2, "invalid UTF-8: the bytes F4 90 are a value past U+10FFFF; save "
                               "the file as UTF-8; nothing was loaded"),
])
def test_load_rdf_refuses_what_names_no_character(tmp_path, syntax, name, body, column, message):
    path = tmp_path / f"in.{syntax}"
    head = b'<http://a/s> <http://a/p> "ok" .\n'
    if syntax == "trig":
        line = b'<http://a/g> { <http://a/s> <http://a/q> "' + body + b'" . }\n'
        start = len(b'<http://a/g> { <http://a/s> <http://a/q> "')
    else:
        line = b'<http://a/s> <http://a/q> "' + body + b'" .\n'
        start = len(b'<http://a/s> <http://a/q> "')
    path.write_bytes(head + line)
    with pytest.raises(ValueError) as info:
        tovlex.load_rdf(str(path))
    assert str(info.value) == f"{name} parse error: {path}:2:{start + column}: {message}"


def test_load_ntriples_reads_a_pair_as_its_character(tmp_path):
    path = tmp_path / "w.nt"
    path.write_text(f'<{E}Q1> <{LABEL}> "{PAIR}"@en .\n<{E}Q2> <{LABEL}> "b"@en .\n')
    g = tovlex.KnowledgeGraph()
    g.load_ntriples(str(path))
    assert g.cypher("MATCH (n) RETURN n.title AS t ORDER BY t").to_list() == [
        {"t": "b"}, {"t": SMILE}]
    g.save(str(tmp_path / "g.tvx"))
    assert tovlex.load(str(tmp_path / "g.tvx")).cypher(
        "MATCH (n {nid: 'Q1'}) RETURN n.title AS t").to_list() == [{"t": SMILE}]


@pytest.mark.parametrize("escape", [r"\uD800", r"\uDE00", r"\U00110000", r"\uD83Dz"])
def test_load_ntriples_refuses_an_escape_that_names_no_character(tmp_path, escape):
    path = tmp_path / "w.nt"
    second = f'<{E}Q1> <{LABEL}> "a{escape}b"@en .\n'
    path.write_text(f'<{E}Q2> <{LABEL}> "b"@en .\n' + second)
    g = tovlex.KnowledgeGraph()
    with pytest.raises(RuntimeError) as info:
        g.load_ntriples(str(path))
    written = escape[:6] if escape.startswith(r"\u") else escape
    column = second.index("\\") + 1
    assert str(info.value) == (
        f"N-Triples input contains invalid UTF-8 in an accepted entity line: {path}:2:{column}: "
        f"the escape {written} of Q1's literal names no character (half of a surrogate pair "
        "without its other half, or a value past U+10FFFF)")
    assert g.cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 0}]


@pytest.mark.parametrize("compress", [None, "gz", "bz2"])
def test_load_ntriples_names_where_bytes_that_are_no_utf8_stand(tmp_path, compress):
    import bz2
    import gzip
    data = (f'<{E}Q2> <{LABEL}> "b"@en .\n<http://x/y> <http://x/p> "skipped" .\n'
            f'<{E}Q1> <{LABEL}> "caf').encode() + b"\xc0\xaf" + b'"@en .\n'
    name = "w.nt" + (f".{compress}" if compress else "")
    path = tmp_path / name
    path.write_bytes(gzip.compress(data) if compress == "gz"
                     else bz2.compress(data) if compress == "bz2" else data)
    with pytest.raises(RuntimeError) as info:
        tovlex.KnowledgeGraph().load_ntriples(str(path))
    column = len(f'<{E}Q1> <{LABEL}> "caf') + 1
    assert str(info.value).startswith(
        f"N-Triples input contains invalid UTF-8 in an accepted entity line: {path}:3:{column}: ")
