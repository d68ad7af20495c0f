"""load_ntriples makes one node per subject: a subject whose lines do not stand together, or one
the graph already holds (the dump loaded a second time), fails the load and leaves the graph as
it was; a file whose subjects are no Wikidata items loads nothing and says so."""

import warnings

import pytest

import tovlex

from export_round_trips import STORAGES, new_graph

E = "http://www.wikidata.org/entity/"
P = "http://www.wikidata.org/prop/direct/"
LABEL = "http://www.w3.org/2000/01/rdf-schema#label"


def label(q, text):
    return f'<{E}{q}> <{LABEL}> "{text}"@en .\n'


def edge(q, prop, target):
    return f"<{E}{q}> <{P}{prop}> <{E}{target}> .\n"


def counts(g):
    return (g.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"],
            g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list()[0]["c"])


SPLIT = "the lines of the subject <{E}{q}> do not stand together"


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("lines, q", [
    ([label("Q5", "human"), label("Q1", "Ada"), label("Q2", "two"), edge("Q1", "P31", "Q5")],
     "Q1"),
    ([label("Q1", "Ada"), edge("Q2", "P31", "Q1"), label("Q1", "again")], "Q1"),
    # Ids that are no Q-numbers are held by their text.
    ([label("Qx", "a"), label("Q2", "b"), label("Qx", "c")], "Qx"),
])
def test_a_subject_met_again_after_others_fails_the_load(tmp_path, storage, lines, q):
    path = tmp_path / "d.nt"
    path.write_text("".join(lines))
    g = new_graph(tmp_path, storage, "g")
    with pytest.raises(RuntimeError) as info:
        g.load_ntriples(str(path))
    assert str(info.value).startswith("load_ntriples: " + SPLIT.format(E=E, q=q))
    assert "Sort the file by subject first" in str(info.value)
    assert counts(g) == (0, 0)


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_lines_of_each_subject_together_make_one_node_each(tmp_path, storage):
    path = tmp_path / "d.nt"
    path.write_text(label("Q5", "human") + label("Q1", "Ada") + edge("Q1", "P31", "Q5")
                    + label("Q2", "two"))
    g = new_graph(tmp_path, storage, "g")
    result = g.load_ntriples(str(path))
    assert result["entities"] == 3
    assert g.cypher("MATCH (n) RETURN n.nid AS q, labels(n)[0] AS t ORDER BY q").to_list() == [
        {"q": "Q1", "t": "human"}, {"q": "Q2", "t": "Entity"}, {"q": "Q5", "t": "Entity"}]


def test_a_second_load_of_one_dump_is_refused_and_changes_nothing(tmp_path):
    path = tmp_path / "d.nt"
    path.write_text(label("Q5", "human") + label("Q1", "Ada") + edge("Q1", "P31", "Q5"))
    g = tovlex.KnowledgeGraph()
    g.load_ntriples(str(path))
    assert counts(g) == (2, 1)
    with pytest.raises(RuntimeError) as info:
        g.load_ntriples(str(path))
    assert str(info.value) == (
        f"load_ntriples: the graph already holds a node for the subject <{E}Q5> (is this dump "
        "loaded a second time?); nothing was loaded. Load the dump into a new graph")
    assert counts(g) == (2, 1)
    g.save(str(tmp_path / "g.tvx"))
    assert counts(tovlex.load(str(tmp_path / "g.tvx"))) == (2, 1)


def test_a_second_dump_of_other_items_still_loads_and_links(tmp_path):
    first = tmp_path / "a.nt"
    first.write_text(label("Q5", "human"))
    second = tmp_path / "b.nt"
    second.write_text(label("Q1", "Ada") + edge("Q1", "P31", "Q5"))
    g = tovlex.KnowledgeGraph()
    g.load_ntriples(str(first))
    g.load_ntriples(str(second))
    assert counts(g) == (2, 1)


FOAF = ('<http://example.org/alice> <http://xmlns.com/foaf/0.1/name> "Alice" .\n'
        '<http://example.org/alice> <http://xmlns.com/foaf/0.1/knows> <http://example.org/bob> .\n'
        '<http://example.org/bob> <http://xmlns.com/foaf/0.1/name> "Bob" .\n'
        '<http://example.org/bob> <http://xmlns.com/foaf/0.1/age> "42" .\n')


def test_a_file_of_other_subjects_warns_and_points_at_load_rdf(tmp_path):
    path = tmp_path / "foaf.nt"
    path.write_text(FOAF)
    g = tovlex.KnowledgeGraph()
    with pytest.warns(UserWarning) as caught:
        result = g.load_ntriples(str(path))
    assert (result["entities"], result["triples_scanned"]) == (0, 0)
    assert [str(w.message) for w in caught] == [
        f"load_ntriples kept nothing from '{path}': it reads only the lines whose subject is a "
        "Wikidata item (<http://www.wikidata.org/entity/Q...>), and 0 line(s) had one. To load "
        "any other N-Triples, Turtle, N-Quads or TriG file use tovlex.load_rdf(path)"]
    # The warning points at the caller's line.
    assert caught[0].filename == __file__
    # The advice holds: load_rdf reads the file.
    assert tovlex.load_rdf(str(path)).cypher("MATCH (n) RETURN count(n) AS c").to_list() == [
        {"c": 2}]


def test_a_load_that_keeps_entities_or_is_limited_to_none_does_not_warn(tmp_path):
    path = tmp_path / "d.nt"
    path.write_text(label("Q1", "Ada"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tovlex.KnowledgeGraph().load_ntriples(str(path))
        tovlex.KnowledgeGraph().load_ntriples(str(path), max_entities=0)
        tovlex.KnowledgeGraph().load_ntriples(str(path), max_triples=0)


def test_the_docstring_says_what_is_kept():
    doc = " ".join(tovlex.KnowledgeGraph.load_ntriples.__doc__.split())
    assert "only the lines whose subject is a Wikidata item" in doc
    assert "tovlex.load_rdf" in doc
    assert "the lines of a subject must stand together" in doc
    assert "works with any N-Triples file" not in doc
