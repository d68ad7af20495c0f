"""Skills carried by a graph: set, get, list and delete, and their SKILL.md files."""
import os

import pytest

import tovlex

X_FILE = ('---\nname: "x"\ndescription: "Reads the graph."\nreferences_tools:\n  - "grep"\n'
          'delivery: "eager"\n---\n\nline1\nline2')

READ_ONLY = ("Invalid argument: Graph is in read-only mode — skills cannot be created, updated "
             "or deleted. Re-enable mutations before writing skills.")


def skill_nodes(g):
    return g.cypher("MATCH (s:TovlexSkill) RETURN count(s) AS c").to_list()[0]["c"]


def add_x(g):
    return g.set_skill("x", "Reads the graph.", body="line1\nline2", references_tools=["grep"],
                       delivery="eager")


def test_an_empty_graph_has_no_skills():
    g = tovlex.KnowledgeGraph()
    assert g.list_skills() == []
    with pytest.raises(tovlex.NodeNotFoundError) as err:
        g.get_skill("x")
    assert str(err.value) == 'Node not found: TovlexSkill with id "x"'
    assert g.delete_skill("x") is False


def test_set_defaults_then_replace_every_field():
    g = tovlex.KnowledgeGraph()
    first = g.set_skill("x", "Reads.")
    assert first == {"name": "x", "description": "Reads.", "body": "", "references_tools": [],
                     "delivery": "lazy", "created": True}
    assert list(first) == ["name", "description", "body", "references_tools", "delivery",
                           "created"]
    second = add_x(g)
    assert second == {"name": "x", "description": "Reads the graph.", "body": "line1\nline2",
                      "references_tools": ["grep"], "delivery": "eager", "created": False}
    assert skill_nodes(g) == 1
    assert g.list_skills() == [{"name": "x", "description": "Reads the graph.",
                                "references_tools": ["grep"], "delivery": "eager"}]
    assert g.get_skill("x")["body"] == "line1\nline2"


def test_listing_is_by_name_bytes():
    g = tovlex.KnowledgeGraph()
    for name in ["abc", "a", "B", "ab"]:
        g.set_skill(name, "d")
    assert [s["name"] for s in g.list_skills()] == ["B", "a", "ab", "abc"]


BAD_SKILLS = [
    (dict(name=" "), "Invalid argument 'name': expected a non-empty skill name, found empty"),
    (dict(name="a b"), "Invalid argument 'name': expected a single path-safe token (no "
                       "whitespace, '/', '\\' or ':'), found a b"),
    (dict(name="../x"), None), (dict(name="a\\b"), None), (dict(name="c:x"), None),
    (dict(name="a\tb"), None), (dict(name="."), None), (dict(name=".."), None),
    (dict(name="a\x7fb"), None),
    (dict(description=" \u3000"), "Invalid argument 'description': expected a non-empty "
                                  "description — it is all an agent sees before asking for the "
                                  "body, found empty"),
    (dict(body="b" * 16385), "Invalid argument 'body': expected at most 16384 bytes, found 16385"),
    (dict(delivery="EAGER"), "Invalid argument 'delivery': expected 'eager' or 'lazy', found EAGER"),
    (dict(delivery="Lazy"), "Invalid argument 'delivery': expected 'eager' or 'lazy', found Lazy"),
]


@pytest.mark.parametrize("change,message", BAD_SKILLS)
def test_a_refused_skill_stores_nothing(change, message):
    g = tovlex.KnowledgeGraph()
    args = dict(name="ok", description="d")
    args.update(change)
    with pytest.raises(tovlex.ArgumentError) as err:
        g.set_skill(**args)
    if message is None:
        assert str(err.value).startswith("Invalid argument 'name': expected a single path-safe")
    else:
        assert str(err.value) == message
    assert skill_nodes(g) == 0


def test_accepted_names_and_a_full_body():
    g = tovlex.KnowledgeGraph()
    for name in ["a.b", "...", "Ärzte", "_-9"]:
        assert g.set_skill(name, "d", body="é" * 8192)["created"] is True
    assert len(g.get_skill("Ärzte")["body"].encode()) == 16384


def test_argument_types():
    g = tovlex.KnowledgeGraph()
    with pytest.raises(TypeError, match="references_tools"):
        g.set_skill("x", "d", references_tools="grep")
    with pytest.raises(TypeError, match="name"):
        g.set_skill(5, "d")
    assert g.set_skill("x", "d", references_tools=("b", "a"))["references_tools"] == ["b", "a"]


def test_read_only_refuses_after_validation():
    g = tovlex.KnowledgeGraph()
    g.set_skill("x", "d")
    g.read_only(True)
    with pytest.raises(tovlex.ArgumentError, match="path-safe"):
        g.set_skill("a/b", "d")
    for call in (lambda: g.set_skill("y", "d"), lambda: g.delete_skill("x"),
                 lambda: g.delete_skill("absent")):
        with pytest.raises(tovlex.ArgumentError) as err:
            call()
        assert str(err.value) == READ_ONLY
    g.read_only(False)
    assert [s["name"] for s in g.list_skills()] == ["x"]


def test_plain_cypher_nodes_read_leniently():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:TovlexSkill {name: 'p', delivery: 'EAGER', references_tools: 'grep', "
             "owner: 'ops'})")
    g.cypher("CREATE (:TovlexSkill {name: 'q', references_tools: [1, 'b']})")
    assert g.get_skill("p") == {"name": "p", "description": "", "body": "",
                                "references_tools": ["grep"], "delivery": "lazy"}
    assert g.get_skill("q")["references_tools"] == ["1", "b"]
    g.set_skill("p", "now set")
    assert g.cypher("MATCH (s:TovlexSkill {name: 'p'}) RETURN s.owner AS o").to_list() == [
        {"o": "ops"}]


def test_a_name_stored_as_another_kind_is_not_the_string_name():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:TovlexSkill {name: 7, description: 'old'})")
    with pytest.raises(tovlex.NodeNotFoundError):
        g.get_skill("7")
    got = g.set_skill("7", "new")
    assert got["created"] is True and got["description"] == "new"
    assert g.delete_skill("7") is True
    assert [s["name"] for s in g.list_skills()] == ["7"]


def test_delete_removes_every_node_of_the_name():
    g = tovlex.KnowledgeGraph()
    g.set_skill("x", "first")
    g.cypher("CREATE (:TovlexSkill {name: 'x', description: 'second'})")
    assert g.get_skill("x")["description"] == "first"
    assert len(g.list_skills()) == 2
    assert g.delete_skill("x") is True
    assert g.list_skills() == []


def test_export_writes_the_skill_file_and_import_reads_it_back(tmp_path):
    g = tovlex.KnowledgeGraph()
    add_x(g)
    d = tmp_path / "out" / "skills"
    assert g.export_skills(str(d)) == ["x"]
    assert (d / "x.md").read_bytes().decode() == X_FILE
    assert g.export_skills(str(d)) == ["x"]
    assert (d / "x.md").read_bytes().decode() == X_FILE
    h = tovlex.KnowledgeGraph()
    assert h.import_skills(str(d)) == ["x"]
    assert h.get_skill("x") == g.get_skill("x")


def test_export_of_no_skills_creates_the_directory(tmp_path):
    d = tmp_path / "empty"
    assert tovlex.KnowledgeGraph().export_skills(str(d)) == []
    assert d.is_dir() and list(d.iterdir()) == []


def test_round_trip_of_awkward_texts(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.set_skill("w", 'Colon: "quoted" # hash\nsecond line \\ tab\t\x01 é', body="\n\nbody\r\nend\n",
                references_tools=[])
    g.export_skills(str(tmp_path))
    text = (tmp_path / "w.md").read_text()
    assert 'description: "Colon: \\"quoted\\" # hash\\nsecond line \\\\ tab\\t\\u0001 é"' in text
    assert "references_tools:\ndelivery" in text
    h = tovlex.KnowledgeGraph()
    h.import_skills(str(tmp_path / "w.md"))
    got = h.get_skill("w")
    assert got["description"] == g.get_skill("w")["description"]
    assert got["references_tools"] == []
    # Leading line feeds go, carriage returns before line feeds go, the final line feed goes.
    assert got["body"] == "body\nend"


def test_export_refuses_a_stored_name_that_would_leave_the_directory(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.set_skill("a", "fine")
    g.cypher("CREATE (:TovlexSkill {name: '../escaped', description: 'd'})")
    d = tmp_path / "out"
    with pytest.raises(tovlex.ArgumentError, match="path-safe"):
        g.export_skills(str(d))
    assert list(d.iterdir()) == []
    assert not (tmp_path / "escaped.md").exists()


def test_a_name_too_long_for_a_file_is_refused_before_anything_is_written(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.set_skill("up", "d", body="b")
    longest = "é" * 126  # 252 bytes: "{name}.md" is 255, the longest file name
    g.set_skill(longest, "d", body="b")
    with pytest.raises(tovlex.ArgumentError, match="at most 252 bytes"):
        g.set_skill("x" * 253, "d", body="b")
    assert [s["name"] for s in g.list_skills()] == ["up", longest]
    assert sorted(g.export_skills(str(tmp_path / "ok"))) == sorted(["up", longest])
    # A name stored by plain Cypher stops the export before its first file.
    g.cypher("CREATE (:TovlexSkill {name: $n, description: 'd', body: 'b'})", params={"n": "y" * 300})
    d = tmp_path / "out"
    with pytest.raises(tovlex.ArgumentError, match="at most 252 bytes"):
        g.export_skills(str(d))
    assert list(d.iterdir()) == []


def test_through_a_link_the_note_it_names_is_judged(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.set_skill("x", "d")
    outside = tmp_path / "outside.txt"
    outside.write_text("keep")
    d = tmp_path / "out"
    d.mkdir()
    os.symlink(outside, d / "x.md")
    with pytest.raises(tovlex.FileIoError, match="is not a skill note"):
        g.export_skills(str(d))
    assert outside.read_text() == "keep"
    # A link to the note an earlier export wrote is written through and stays a link.
    mine = tmp_path / "mine"
    g.export_skills(str(mine))
    os.remove(d / "x.md")
    os.symlink(mine / "x.md", d / "x.md")
    g.set_skill("x", "changed")
    g.export_skills(str(d))
    assert os.path.islink(d / "x.md")
    assert 'description: "changed"' in (mine / "x.md").read_text()


def write(path, text):
    path.write_bytes(text.encode())


def skill_file(name, extra="", body="text"):
    return f"---\nname: {name}\ndescription: about {name}\n{extra}---\n{body}"


def test_directory_import_reads_md_files_in_path_order_only(tmp_path):
    for name in ["b", "a"]:
        write(tmp_path / f"{name}.md", skill_file(name))
    write(tmp_path / "c.MD", skill_file("c"))
    write(tmp_path / "notes.txt", skill_file("n"))
    (tmp_path / "d.md").mkdir()
    write(tmp_path / "d.md" / "e.md", skill_file("e"))
    g = tovlex.KnowledgeGraph()
    assert g.import_skills(str(tmp_path)) == ["a", "b"]
    one = tovlex.KnowledgeGraph()
    assert one.import_skills(str(tmp_path / "notes.txt")) == ["n"]
    empty = tmp_path / "empty"
    empty.mkdir()
    assert one.import_skills(str(empty)) == []


FILE_CASES = [
    ("---\nname: 42\ndescription: d\nreferences_tools: grep\ndelivery:\n---\nb",
     {"name": "42", "references_tools": ["grep"], "delivery": "lazy", "body": "b"}),
    ("---\nname: k\ndescription: d\nother: ignored\nreferences_tools: [a, b]\n---\n",
     {"name": "k", "references_tools": ["a", "b"], "body": ""}),
    ("---\r\nname: k\r\ndescription: d\r\n---\r\n\r\nline\r\n",
     {"name": "k", "body": "line"}),
]


@pytest.mark.parametrize("text,expected", FILE_CASES)
def test_skill_files_are_read_by_their_front_matter(tmp_path, text, expected):
    f = tmp_path / "s.md"
    write(f, text)
    g = tovlex.KnowledgeGraph()
    [name] = g.import_skills(str(f))
    got = g.get_skill(name)
    for key, value in expected.items():
        assert got[key] == value


BAD_FILES = [
    ("just a body\n", "Invalid argument 'name': expected a non-empty skill name, found empty"),
    ("---\nname: x\ndescription: d\n", "Invalid argument 'name': expected a non-empty skill "
                                      "name, found empty"),
    ("---\nname: x\ndescription: d\ndelivery: EAGER\n---\n",
     "Invalid argument 'delivery': expected 'eager' or 'lazy', found EAGER"),
    ("---\n- a\n- b\n---\n", "Invalid argument: frontmatter must be a YAML mapping"),
    ("---\nname: x\ndescription: ''\n---\n", "Invalid argument 'description': expected a "
     "non-empty description — it is all an agent sees before asking for the body, found empty"),
]


@pytest.mark.parametrize("text,message", BAD_FILES)
def test_a_bad_skill_file_is_a_format_error_naming_it(tmp_path, text, message):
    f = tmp_path / "bad.md"
    write(f, text)
    g = tovlex.KnowledgeGraph()
    with pytest.raises(tovlex.FileFormatError) as err:
        g.import_skills(str(f))
    assert str(err.value) == f"File format error ({f}): {message}"
    assert g.list_skills() == []


def test_skills_before_a_failing_file_stay_and_reach_the_log(tmp_path):
    d = tmp_path / "skills"
    d.mkdir()
    write(d / "a.md", skill_file("a"))
    write(d / "b.md", "no front matter")
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    with pytest.raises(tovlex.FileFormatError):
        g.import_skills(str(d))
    assert [s["name"] for s in g.list_skills()] == ["a"]
    del g
    assert [s["name"] for s in tovlex.open(path).list_skills()] == ["a"]


def test_import_path_errors(tmp_path):
    g = tovlex.KnowledgeGraph()
    missing = str(tmp_path / "nope")
    with pytest.raises(tovlex.FileError) as err:
        g.import_skills(missing)
    assert str(err.value) == f"File not found: {missing}"
    bad = tmp_path / "latin1.md"
    bad.write_bytes(b"---\nname: \xe9\n---\n")
    with pytest.raises(tovlex.FileIoError):
        g.import_skills(str(bad))


def test_skills_survive_the_write_ahead_log(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    add_x(g)
    g.set_skill("gone", "d")
    assert g.delete_skill("gone") is True
    want = g.get_skill("x")
    del g
    again = tovlex.open(path)
    assert again.list_skills() == [{k: v for k, v in want.items() if k != "body"}]
    assert again.get_skill("x") == want


def test_a_locked_schema_still_keeps_skills_and_recipes():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'a'})")
    g.lock_schema()
    # Before anything is stored, reads find nothing rather than an unknown type.
    assert g.list_skills() == [] and g.list_recipes() == []
    g.set_skill("x", "Reads the graph.")
    g.set_recipe("people", "all", "Every person.", "MATCH (p:Person) RETURN p",
                 recipe_description="People queries.")
    assert [s["name"] for s in g.list_skills()] == ["x"]
    assert g.get_recipe("people", "all")["cypher"] == "MATCH (p:Person) RETURN p"
    assert g.delete_skill("x") is True and g.delete_recipe("people", "all") is True
    # The lock still guards the user's types.
    with pytest.raises(Exception, match="Unknown node type 'Robot'"):
        g.cypher("CREATE (:Robot {id: 1})")
