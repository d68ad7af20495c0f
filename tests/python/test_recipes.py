"""Recipe queries carried by a graph: set, get, list and delete, with their refusals."""
import json

import pytest

import tovlex

DEFAULT_SCHEMA = {"additionalProperties": False, "properties": {}, "required": [],
                  "type": "object"}

FIND = "MATCH (p:Person) WHERE p.name = $q RETURN p.name AS name"
FIND_SCHEMA = {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"],
               "additionalProperties": False}


def recipe_nodes(g):
    return g.cypher("MATCH (r:TovlexRecipe) RETURN count(r) AS c").to_list()[0]["c"]


def add_find(g, **kw):
    args = dict(recipe="people", name="find", description="Find a person by name.",
                cypher=FIND, parameters=FIND_SCHEMA, recipe_description="People queries.")
    args.update(kw)
    return g.set_recipe(**args)


def test_an_empty_graph_has_no_recipes():
    g = tovlex.KnowledgeGraph()
    assert g.list_recipes() == []
    with pytest.raises(tovlex.NodeNotFoundError) as err:
        g.get_recipe("people", "find")
    assert str(err.value) == 'Node not found: TovlexRecipe with id "people/find"'
    assert g.delete_recipe("people", "find") is False


def test_set_then_replace_reads_back_as_stored():
    g = tovlex.KnowledgeGraph()
    first = g.set_recipe("people", "all", "Every person.", "MATCH (p:Person) RETURN p",
                         recipe_description="People queries.", tool="all_people")
    assert first == {"recipe": "people", "name": "all", "description": "Every person.",
                     "parameters": DEFAULT_SCHEMA, "cypher": "MATCH (p:Person) RETURN p",
                     "recipe_description": "People queries.", "tool": "all_people",
                     "created": True}
    assert list(first) == ["recipe", "name", "description", "parameters", "cypher",
                           "recipe_description", "tool", "created"]
    assert list(first["parameters"]) == ["additionalProperties", "properties", "required", "type"]

    second = g.set_recipe("people", "all", "Everyone.", "MATCH (p:Person) RETURN p.name AS n")
    assert second["created"] is False
    assert second["tool"] is None
    assert second["description"] == "Everyone."
    # The group description comes from the recipe's stored query.
    assert second["recipe_description"] == "People queries."
    assert recipe_nodes(g) == 1
    stored = dict(second)
    del stored["created"]
    assert g.get_recipe("people", "all") == stored


def test_a_new_query_inherits_the_group_description_of_the_first_stored_query():
    g = tovlex.KnowledgeGraph()
    g.set_recipe("people", "b", "B.", "RETURN 1 AS x", recipe_description="From b.")
    g.set_recipe("people", "a", "A.", "RETURN 1 AS x", recipe_description="From a.")
    g.set_recipe("other", "a", "A.", "RETURN 1 AS x", recipe_description="Other.")
    got = g.set_recipe("people", "c", "C.", "RETURN 1 AS x")
    assert got["recipe_description"] == "From a."
    with pytest.raises(tovlex.ArgumentError) as err:
        g.set_recipe("fresh", "q", "Q.", "RETURN 1 AS x")
    assert str(err.value) == ("Invalid argument 'recipe_description': expected a non-empty group "
                              "description — the catalogue requires one per recipe, found empty")
    assert [(r["recipe"], r["name"]) for r in g.list_recipes()] == [
        ("other", "a"), ("people", "a"), ("people", "b"), ("people", "c")]


def test_listing_orders_by_recipe_then_name_bytewise():
    g = tovlex.KnowledgeGraph()
    for recipe, name in [("b", "a"), ("a", "xy"), ("a", "z"), ("a", "x"), ("B", "q")]:
        g.set_recipe(recipe, name, "d", "RETURN 1 AS x", recipe_description="g")
    assert [(r["recipe"], r["name"]) for r in g.list_recipes()] == [
        ("B", "q"), ("a", "x"), ("a", "xy"), ("a", "z"), ("b", "a")]


BAD_RECORDS = [
    (dict(recipe="my-recipe"),
     'Invalid argument: recipe identifier "my-recipe" must match ^[A-Za-z_][A-Za-z0-9_]*$'),
    (dict(recipe="9lives"),
     'Invalid argument: recipe identifier "9lives" must match ^[A-Za-z_][A-Za-z0-9_]*$'),
    (dict(name="find me"),
     'Invalid argument: query identifier "find me" must match ^[A-Za-z_][A-Za-z0-9_]*$'),
    (dict(description=" \u00a0\n"),
     "Invalid argument 'description': expected a non-empty description — it is what an agent "
     "reads before calling the query, found empty"),
    (dict(recipe_description="\u2003"),
     "Invalid argument 'recipe_description': expected a non-empty group description — the "
     "catalogue requires one per recipe, found empty"),
    (dict(cypher="  "),
     "Invalid argument 'cypher': expected a non-empty Cypher statement, found empty"),
    (dict(tool="-run"),
     'Invalid argument: tool name "-run" must match ^[A-Za-z_][A-Za-z0-9_-]{0,63}$'),
    (dict(tool="t" * 65),
     'Invalid argument: tool name "' + "t" * 65 + '" must match ^[A-Za-z_][A-Za-z0-9_-]{0,63}$'),
    (dict(cypher="MATCH (p:Person) WHERE p.name = $q RETURN p LIMIT 200"),
     "Invalid argument: literal LIMIT 200 is reserved for the recipe result payload cap; stored "
     "queries must not hide overflow from the server"),
    (dict(cypher="MATCH (p:Person {name: $q}) SET p.seen = true"),
     "Invalid argument: cypher must be read-only; mutation clauses are not allowed"),
    (dict(cypher="PROFILE MATCH (p:Person {name: $q}) RETURN p"),
     "Invalid argument: PROFILE is not allowed in recipe queries"),
    (dict(cypher="MATCH (p:Person) WHERE p.name = $q AND p.age = $b RETURN p",
          parameters={"type": "object", "properties": {"q": {"type": "string"},
                                                       "c": {"type": "string"}},
                      "required": ["q", "c"], "additionalProperties": False}),
     'Invalid argument: parameters schema is invalid: parameter properties must exactly match '
     'Cypher $parameters; missing=["b"], unused=["c"]'),
    (dict(parameters={"type": "object", "properties": {"q": {"type": "string"}},
                      "required": ["q"]}),
     "Invalid argument: parameters schema is invalid: root additionalProperties is required"),
    (dict(parameters={"type": "object", "properties": {"q": {"type": "integer", "minimum": 1.5}},
                      "required": ["q"], "additionalProperties": False}),
     "Invalid argument: parameters schema is invalid: parameters.properties.q.minimum must be an "
     "exact signed 64-bit integer for type integer"),
    (dict(parameters=[1]),
     "Invalid argument: parameters schema is invalid: must be a mapping"),
]


@pytest.mark.parametrize("change,message", BAD_RECORDS)
def test_a_refused_record_writes_nothing(change, message):
    g = tovlex.KnowledgeGraph()
    add_find(g, name="kept")
    before = g.list_recipes()
    with pytest.raises(tovlex.ArgumentError) as err:
        add_find(g, **change)
    assert str(err.value) == message
    assert g.list_recipes() == before
    assert recipe_nodes(g) == 1


def test_schema_values_come_back_with_their_types():
    g = tovlex.KnowledgeGraph()
    schema = {"type": "object", "additionalProperties": False,
              "required": ["q", "score", "tags"],
              "properties": {"q": {"type": "string", "description": "A name."},
                             "limit": {"type": "integer", "minimum": 1, "maximum": 100,
                                       "default": 10},
                             "score": {"type": "number", "minimum": 0.5},
                             "tags": {"type": "array", "items": {"type": "string",
                                                                 "enum": ["a", "b"]},
                                      "maxItems": 3}}}
    got = add_find(g, cypher="MATCH (p:Person) WHERE p.name = $q AND p.score > $score "
                             "AND any(t IN p.tags WHERE t IN $tags) RETURN p LIMIT $limit",
                   parameters=schema)
    assert got["parameters"] == schema
    assert isinstance(got["parameters"]["properties"]["score"]["minimum"], float)
    assert isinstance(got["parameters"]["properties"]["limit"]["default"], int)


def test_read_only_refuses_after_validation_and_for_any_delete():
    g = tovlex.KnowledgeGraph()
    add_find(g)
    g.read_only(True)
    read_only = ("Invalid argument: Graph is in read-only mode — recipes cannot be created, "
                 "updated or deleted. Re-enable mutations before writing recipes.")
    with pytest.raises(tovlex.ArgumentError) as err:
        add_find(g, recipe="bad-name")
    assert "recipe identifier" in str(err.value)
    for call in (lambda: add_find(g, name="other"),
                 lambda: g.delete_recipe("people", "find"),
                 lambda: g.delete_recipe("people", "absent")):
        with pytest.raises(tovlex.ArgumentError) as err:
            call()
        assert str(err.value) == read_only
    g.read_only(False)
    assert [r["name"] for r in g.list_recipes()] == ["find"]


def test_delete_removes_every_node_of_the_key_and_nothing_else():
    g = tovlex.KnowledgeGraph()
    add_find(g)
    add_find(g, name="other")
    g.cypher("CREATE (:TovlexRecipe {recipe: 'people', name: 'find', description: 'copy'})")
    assert g.get_recipe("people", "find")["description"] == "Find a person by name."
    assert len(g.list_recipes()) == 3
    assert g.delete_recipe("people", "find") is True
    assert [r["name"] for r in g.list_recipes()] == ["other"]
    assert g.delete_recipe("people", "find") is False


def test_plain_cypher_nodes_read_leniently():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:TovlexRecipe {recipe: 'r', name: 'n', tool: '', cypher: 'CREATE (x)'})")
    got = g.get_recipe("r", "n")
    assert got["tool"] is None
    assert got["parameters"] is None
    assert got["description"] == ""
    assert got["cypher"] == "CREATE (x)"


def test_a_key_stored_as_another_kind_is_not_the_string_key():
    # MERGE matches the String key only, so the look-up must too: otherwise the write would
    # report a replace while it adds a node, and the read-back would return the old node.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:TovlexRecipe {recipe: 'r', name: 7, description: 'old'})")
    with pytest.raises(tovlex.NodeNotFoundError):
        g.get_recipe("r", "7")
    assert g.delete_recipe("r", "7") is False
    got = g.set_recipe("r", "_7", "new", "RETURN 1 AS x", recipe_description="g")
    assert got["created"] is True
    g.cypher("CREATE (:TovlexRecipe {recipe: 'r', name: 8, description: 'old'})")
    assert sorted(r["name"] for r in g.list_recipes()) == ["7", "8", "_7"]


def test_properties_added_by_other_means_survive_a_replace():
    g = tovlex.KnowledgeGraph()
    add_find(g)
    g.cypher("MATCH (r:TovlexRecipe) SET r.owner = 'ops'")
    add_find(g, description="Changed.")
    rows = g.cypher("MATCH (r:TovlexRecipe) RETURN r.owner AS o, r.description AS d").to_list()
    assert rows == [{"o": "ops", "d": "Changed."}]


def test_recipes_are_hidden_from_node_types():
    g = tovlex.KnowledgeGraph()
    add_find(g)
    assert g.node_types == []


def test_argument_types_are_checked():
    g = tovlex.KnowledgeGraph()
    with pytest.raises(TypeError, match="recipe"):
        g.set_recipe(1, "n", "d", "RETURN 1 AS x", recipe_description="g")
    with pytest.raises(TypeError, match="tool"):
        g.set_recipe("r", "n", "d", "RETURN 1 AS x", recipe_description="g", tool=5)
    with pytest.raises(TypeError, match="name"):
        g.get_recipe("r", None)


def test_recipes_survive_save_and_load(tmp_path):
    g = tovlex.KnowledgeGraph()
    want = add_find(g, tool="find_person")
    del want["created"]
    path = str(tmp_path / "g.tvx")
    g.save(path)
    assert tovlex.load(path).list_recipes() == [want]


def test_recipe_writes_replay_from_the_write_ahead_log(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    want = add_find(g)
    del want["created"]
    add_find(g, name="gone")
    assert g.delete_recipe("people", "gone") is True
    del g
    reopened = tovlex.open(path)
    assert reopened.list_recipes() == [want]


@pytest.mark.parametrize("storage", ["mapped", "disk"])
def test_recipes_and_skills_on_other_storage(tmp_path, storage):
    g = tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / "g"))
    assert add_find(g)["created"] is True
    assert add_find(g, description="Again.")["created"] is False
    assert g.set_skill("s", "d")["created"] is True
    assert [r["description"] for r in g.list_recipes()] == ["Again."]
    assert g.get_skill("s")["description"] == "d"
    assert g.delete_recipe("people", "find") is True
    assert g.delete_skill("s") is True
    assert g.list_recipes() == [] and g.list_skills() == []


def schema_of(bound):
    return {"type": "object", "properties": {"q": bound}, "required": ["q"],
            "additionalProperties": False}


def with_parameters(document, schema):
    """The catalogue document with every recipe's parameter schema replaced."""
    if isinstance(document, dict):
        return {k: schema if k == "parameters" else with_parameters(v, schema)
                for k, v in document.items()}
    if isinstance(document, list):
        return [with_parameters(v, schema) for v in document]
    return document


# Integer bounds as a JSON catalogue holds them: exact, whatever their size.
BOUNDS = [
    ({"type": "number", "minimum": 2**64 - 1},
     "parameters.properties.q.minimum integer is outside Tovlex's exact signed 64-bit range"),
    ({"type": "integer", "maximum": 2**63},
     "parameters.properties.q.maximum must be an exact signed 64-bit integer for type integer"),
    ({"type": "integer", "maximum": 2**63 - 1}, None),
    ({"type": "number", "minimum": -2**63, "maximum": 2**53 + 1}, None),
]


@pytest.mark.parametrize("bound,problem", BOUNDS)
def test_set_recipe_and_a_json_catalogue_judge_integer_bounds_alike(tmp_path, bound, problem):
    cypher = "MATCH (p:Person) WHERE p.age > $q RETURN p.name AS name"
    catalogue = tmp_path / "recipes.json"
    source = tovlex.KnowledgeGraph()
    add_find(source, cypher=cypher, parameters=schema_of({"type": "integer"}))
    source.export_recipes(str(catalogue))
    document = with_parameters(json.loads(catalogue.read_text()), schema_of(bound))
    catalogue.write_text(json.dumps(document))

    by_python, by_file = tovlex.KnowledgeGraph(), tovlex.KnowledgeGraph()
    if problem is None:
        stored = add_find(by_python, cypher=cypher, parameters=schema_of(bound))["parameters"]
        by_file.import_recipes(str(catalogue))
        assert stored == schema_of(bound)
        assert by_file.list_recipes()[0]["parameters"] == stored
        return
    with pytest.raises(tovlex.ArgumentError) as from_python:
        add_find(by_python, cypher=cypher, parameters=schema_of(bound))
    with pytest.raises(tovlex.KgError) as from_file:
        by_file.import_recipes(str(catalogue))
    assert str(from_python.value).endswith(problem)
    assert str(from_file.value).endswith(problem)
    assert by_python.list_recipes() == by_file.list_recipes() == []
