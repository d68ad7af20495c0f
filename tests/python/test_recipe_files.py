"""Recipe catalogue files and recipe Markdown files: export_recipes and import_recipes."""
import json

import pytest

import tovlex

FIND = "MATCH (p:Person) WHERE p.name = $q RETURN p.name AS name"
FIND_SCHEMA = {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"],
               "additionalProperties": False}

GOLDEN = """{
  "people": {
    "description": "People queries.",
    "queries": {
      "find": {
        "cypher": "MATCH (p:Person) WHERE p.name = $q RETURN p.name AS name",
        "description": "Find a person by name.",
        "parameters": {
          "additionalProperties": false,
          "properties": {
            "q": {
              "type": "string"
            }
          },
          "required": [
            "q"
          ],
          "type": "object"
        },
        "tool": "find_person"
      }
    }
  }
}"""


def people_graph():
    g = tovlex.KnowledgeGraph()
    g.set_recipe("people", "find", "Find a person by name.", FIND, parameters=FIND_SCHEMA,
                 recipe_description="People queries.", tool="find_person")
    return g


def write(path, text):
    path.write_bytes(text.encode())
    return str(path)


def test_export_without_recipes_is_an_empty_object(tmp_path):
    path = tmp_path / "r.json"
    assert tovlex.KnowledgeGraph().export_recipes(str(path)) is None
    assert path.read_bytes() == b"{}"
    assert tovlex.KnowledgeGraph().import_recipes(str(path)) == []


def test_one_recipe_exports_as_its_golden_text(tmp_path):
    path = tmp_path / "r.json"
    people_graph().export_recipes(str(path))
    assert path.read_bytes().decode() == GOLDEN


def test_export_then_import_restores_every_query(tmp_path):
    g = people_graph()
    g.set_recipe("people", "all", "Everyone.", "MATCH (p:Person) RETURN p LIMIT $n",
                 parameters={"type": "object", "additionalProperties": False, "required": [],
                             "properties": {"n": {"type": "integer", "minimum": 1,
                                                  "default": 10}}},
                 recipe_description="Other text, not the group's.")
    g.set_recipe("zoo", "count", "Count.", "MATCH (a:Animal) RETURN count(a) AS c",
                 recipe_description="Animals.")
    path = str(tmp_path / "r.json")
    g.export_recipes(path)
    doc = json.loads(open(path).read())
    # The group description is the one of the query with the smallest name.
    assert doc["people"]["description"] == "Other text, not the group's."
    h = tovlex.KnowledgeGraph()
    assert h.import_recipes(path) == ["people/all", "people/find", "zoo/count"]
    assert h.import_recipes(path) == ["people/all", "people/find", "zoo/count"]
    got = h.list_recipes()
    want = g.list_recipes()
    for r in want:
        r["recipe_description"] = doc[r["recipe"]]["description"]
    assert got == want


BAD_CATALOGUES = [
    ({"people": {"description": "d", "queries": {"find": {
        "description": "d", "cypher": "RETURN 1 AS x", "extra": 1,
        "parameters": {"type": "object", "properties": {}, "required": [],
                       "additionalProperties": False}}}}},
     'Invalid argument: recipe "people": query "find": unsupported query keys: ["extra"]'),
    ({"people": {"description": "d", "queries": {}}},
     'Invalid argument: recipe "people": queries must be a non-empty mapping'),
    ([1], "Invalid argument: must be a mapping of recipe names"),
]


@pytest.mark.parametrize("doc,message", BAD_CATALOGUES)
def test_a_refused_catalogue_stores_nothing(tmp_path, doc, message):
    path = write(tmp_path / "r.json", json.dumps(doc))
    g = tovlex.KnowledgeGraph()
    with pytest.raises(tovlex.ArgumentError) as err:
        g.import_recipes(path)
    assert str(err.value) == message
    assert g.list_recipes() == []


def test_the_extensions_wrapper(tmp_path):
    catalogue = json.loads(GOLDEN)
    wrapped = write(tmp_path / "w.json",
                    json.dumps({"extensions": {"cypher_recipes": catalogue}}))
    assert tovlex.KnowledgeGraph().import_recipes(wrapped) == ["people/find"]
    beside = write(tmp_path / "b.json", json.dumps({"extensions": {"other": 1}, **catalogue}))
    assert tovlex.KnowledgeGraph().import_recipes(beside) == []


def test_import_dispatch_by_extension(tmp_path):
    catalogue = write(tmp_path / "recipes.JSON", GOLDEN)
    assert tovlex.KnowledgeGraph().import_recipes(catalogue) == ["people/find"]
    yaml_path = write(tmp_path / "a.yaml", "people: {}")
    with pytest.raises(tovlex.FileFormatError) as err:
        tovlex.KnowledgeGraph().import_recipes(yaml_path)
    assert str(err.value) == (
        f"File format error ({yaml_path}): recipe import reads a .json catalogue, a .md recipe "
        "file, or a directory of them; convert a YAML catalogue first, or pass the parsed "
        "document to import_value")
    broken = write(tmp_path / "broken.json", '{\n  "a": ')
    with pytest.raises(tovlex.FileFormatError) as err:
        tovlex.KnowledgeGraph().import_recipes(broken)
    assert str(err.value).startswith(f"File format error ({broken}): ")
    assert str(err.value).endswith(" at line 2 column 8")
    missing = str(tmp_path / "nope.json")
    with pytest.raises(tovlex.FileError) as err:
        tovlex.KnowledgeGraph().import_recipes(missing)
    assert str(err.value) == f"File not found: {missing}"


def recipe_file(recipe="people", name="find", group="People.", body=None, extra=""):
    lines = ["---", f"recipe: {recipe}", f"name: {name}", "description: Find someone."]
    if group is not None:
        lines.append(f"recipe_description: {group}")
    lines.append(extra)
    lines.append("---")
    if body is None:
        body = "Some text.\n\n```cypher\nMATCH (p:Person)\nRETURN p.name AS name\n```\n"
    return "\n".join(lines) + "\n" + body


def test_a_recipe_file_is_stored_with_the_default_schema(tmp_path):
    path = write(tmp_path / "find.MD", recipe_file(extra="tool: find_person"))
    g = tovlex.KnowledgeGraph()
    assert g.import_recipes(path) == ["people/find"]
    got = g.get_recipe("people", "find")
    assert got["cypher"] == "MATCH (p:Person)\nRETURN p.name AS name"
    assert got["parameters"] == {"additionalProperties": False, "properties": {}, "required": [],
                                 "type": "object"}
    assert got["tool"] == "find_person"


def test_a_recipe_file_with_yaml_parameters(tmp_path):
    body = "```Cypher\nMATCH (p:Person) WHERE p.name = $q RETURN p LIMIT $n\n```\n"
    extra = ("parameters:\n  type: object\n  additionalProperties: false\n  required: [q]\n"
             "  properties:\n    q: {type: string}\n    n: {type: integer, default: 5, "
             "minimum: 1}\n    ")
    path = write(tmp_path / "f.md", recipe_file(body=body, extra=extra))
    g = tovlex.KnowledgeGraph()
    g.import_recipes(path)
    assert g.get_recipe("people", "find")["parameters"]["properties"]["n"] == {
        "default": 5, "minimum": 1, "type": "integer"}


FENCE_CASES = [
    ("```cypher\nRETURN 1 AS a\n```\n```cypher\nRETURN 2 AS b\n```\n",
     "a recipe file's body must hold exactly one ```cypher fenced block; found 2"),
    ("```cypher\nRETURN 1 AS a\n", "a recipe file's body must hold one ```cypher fenced block; "
                                   "found none"),
    ("```python\nprint(1)\n```\n", "a recipe file's body must hold one ```cypher fenced block; "
                                   "found none"),
    ("```cypher\nCREATE (n:X)\n```\n",
     "cypher must be read-only; mutation clauses are not allowed"),
]


@pytest.mark.parametrize("body,message", FENCE_CASES)
def test_a_bad_recipe_file_in_a_directory_stores_nothing(tmp_path, body, message):
    write(tmp_path / "a.md", recipe_file(name="a"))
    bad = write(tmp_path / "b.md", recipe_file(name="b", body=body))
    g = tovlex.KnowledgeGraph()
    with pytest.raises(tovlex.FileFormatError) as err:
        g.import_recipes(str(tmp_path))
    assert str(err.value) == f"File format error ({bad}): Invalid argument: {message}"
    assert g.list_recipes() == []


def test_front_matter_must_be_a_mapping(tmp_path):
    path = write(tmp_path / "x.md", "no front matter\n```cypher\nRETURN 1 AS x\n```\n")
    with pytest.raises(tovlex.FileFormatError) as err:
        tovlex.KnowledgeGraph().import_recipes(path)
    assert str(err.value) == (f"File format error ({path}): Invalid argument: a recipe file "
                              "needs a YAML frontmatter block naming `recipe`, `name` and "
                              "`description`")


def test_directory_import_order_and_group_descriptions(tmp_path):
    write(tmp_path / "b.md", recipe_file(name="b", group="From b."))
    write(tmp_path / "a.md", recipe_file(name="a", group=None))
    write(tmp_path / "c.MD", recipe_file(name="c"))
    (tmp_path / "sub").mkdir()
    write(tmp_path / "sub" / "d.md", recipe_file(name="d"))
    g = tovlex.KnowledgeGraph()
    assert g.import_recipes(str(tmp_path)) == ["people/a", "people/b"]
    assert {r["name"]: r["recipe_description"] for r in g.list_recipes()} == {
        "a": "From b.", "b": "From b."}
    # A lone file of a stored group takes the stored description; of a new group it fails.
    lone = write(tmp_path / "sub" / "e.md", recipe_file(name="e", group=None))
    assert g.import_recipes(lone) == ["people/e"]
    assert g.get_recipe("people", "e")["recipe_description"] == "From b."
    fresh = write(tmp_path / "sub" / "f.md", recipe_file(recipe="fresh", name="f", group=None))
    with pytest.raises(tovlex.ArgumentError) as err:
        g.import_recipes(fresh)
    assert str(err.value) == (
        "Invalid argument: no file in recipe group `fresh` declares a `recipe_description`; one "
        "of them must carry it and the rest inherit it")
    empty = tmp_path / "empty"
    empty.mkdir()
    assert g.import_recipes(str(empty)) == []


def test_imports_reach_the_write_ahead_log(tmp_path):
    catalogue = write(tmp_path / "r.json", GOLDEN)
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    assert g.import_recipes(catalogue) == ["people/find"]
    want = g.list_recipes()
    del g
    assert tovlex.open(path).list_recipes() == want


def test_read_only_import_is_refused(tmp_path):
    catalogue = write(tmp_path / "r.json", GOLDEN)
    g = tovlex.KnowledgeGraph()
    g.read_only(True)
    with pytest.raises(tovlex.ArgumentError, match="read-only mode — recipes"):
        g.import_recipes(catalogue)
    g.read_only(False)
    assert g.list_recipes() == []
