"""Every function that takes a file or folder accepts what Python's own file functions accept:
a str, bytes, or any os.PathLike such as pathlib.Path."""
import os
import pathlib

import pytest

import tovlex
from tovlex import okf


class Fspath:
    """A path-like object that is not a pathlib.Path."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


@pytest.fixture
def here(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t.nt").write_text('<http://www.wikidata.org/entity/Q1> '
                                   '<http://www.w3.org/2000/01/rdf-schema#label> "x"@en .\n')
    (tmp_path / "t.ttl").write_text('<http://a/s> <http://a/p> "x" .\n')
    (tmp_path / "v").mkdir()
    (tmp_path / "v" / "a.md").write_text("---\ntitle: A\n---\n")
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, title: 'one'})")
    g.set_skill("s", "d", body="b")
    return tmp_path, g


def calls(g):
    return [
        ("save", lambda p: g.save(p("g.tvx")), "g.tvx"),
        ("load", lambda p: (g.save("l.tvx"), tovlex.load(p("l.tvx")))[1], None),
        ("open", lambda p: tovlex.open(p("o.tvx")).close(), "o.tvx"),
        ("export_csv", lambda p: g.export_csv(p("csv")), "csv/blueprint.json"),
        ("from_blueprint", lambda p: (g.export_csv("b"), tovlex.from_blueprint(p("b/blueprint.json")))[1],
         None),
        ("export", lambda p: g.export(p("g.graphml")), "g.graphml"),
        ("load_ntriples", lambda p: tovlex.KnowledgeGraph().load_ntriples(p("t.nt")), None),
        ("load_rdf", lambda p: tovlex.load_rdf(p("t.ttl")), None),
        ("export_skills", lambda p: g.export_skills(p("sk")), "sk/s.md"),
        ("import_skills", lambda p: (g.export_skills("sk2"), g.import_skills(p("sk2")))[1], None),
        ("disk graph", lambda p: tovlex.KnowledgeGraph(storage="disk", path=p("dg")), "dg"),
        ("okf.build", lambda p: okf.build(p("v")), None),
        ("okf.validate", lambda p: okf.validate(p("v")), None),
        ("okf.export", lambda p: okf.export(g, p("vx")), "vx/.tovlex/export-manifest.json"),
        ("graphgen_to_dir", lambda p: tovlex.graphgen_to_dir(p("gen"), 10), "gen"),
        ("explore", lambda p: g.explore("one", source_roots=[p("v")]), None),
    ]


@pytest.mark.parametrize("kind", [pathlib.Path, Fspath, os.fsencode])
def test_path_like_arguments_are_taken_as_their_path(here, kind):
    root, g = here
    for name, call, made in calls(g):
        call(kind)
        if made is not None:
            assert (root / made).exists(), name


def test_a_wrong_type_is_still_a_type_error(here):
    _, g = here
    for bad in (3, None, ["g.tvx"]):
        with pytest.raises(TypeError):
            g.save(bad) if bad is not None else tovlex.load(bad)


@pytest.mark.parametrize("kind", [str, pathlib.Path, Fspath, os.fsencode])
def test_the_folders_a_vault_skips_may_be_paths(here, kind):
    root, _ = here
    (root / "v" / "drafts").mkdir()
    (root / "v" / "drafts" / "b.md").write_text("---\ntitle: B\n---\n")
    (root / "v" / "old" / "deep").mkdir(parents=True)
    (root / "v" / "old" / "deep" / "c.md").write_text("---\ntitle: C\n---\n")
    skip = [kind("drafts"), kind(pathlib.Path("old") / "deep")]

    def titles(graph):
        return sorted(r["t"] for r in graph.cypher("MATCH (n) RETURN n.title AS t").to_list()
                      if r["t"] in ("A", "B", "C"))

    assert titles(okf.build(str(root / "v"))) == ["A", "B", "C"]
    assert titles(okf.build(str(root / "v"), skip_dirs=skip)) == ["A"]
    assert okf.fingerprint(str(root / "v"), skip_dirs=skip) != okf.fingerprint(str(root / "v"))
    assert titles(okf.open(str(root / "v"), skip_dirs=skip)) == ["A"]
