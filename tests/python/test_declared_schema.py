"""The declared schema from Python: define_schema with its refusals, schema_definition,
has_schema, clear_schema, validate_schema, verify_unique_constraints, the schema lock, the
user's schema version and parent types."""

import warnings

import pytest

import tovlex


def people():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'Ann', age: 30.5, email: 'a@x'}), "
             "(:Person {id: 2, title: 'Bob', email: 'b@x'}), "
             "(:Company {id: 10, title: 'Acme'})")
    return g


# ---- parsing: each refusal with its class and exact text -------------------------------------

WRAPPER = ("Schema key 'Person' is not a top-level schema key. Node types go inside a 'nodes' "
           "wrapper: define_schema({'nodes': {'Person': {...}}}). Top-level keys are 'nodes' and "
           "'connections'.")
UNIQUE_FORM = ("unique for node type 'T' must be a property name, a list of property names, or a "
               "list of property tuples \u2014 e.g. 'email', ['email'], or [['first', 'last']].")

PARSE_REFUSALS = [
    ({"Person": {"required": ["name"]}}, KeyError, WRAPPER),
    ({"node": {}}, KeyError, "Unknown schema key 'node'. Did you mean 'nodes'?"),
    ({"Nodes": {}}, KeyError, "Unknown schema key 'Nodes'. Did you mean 'nodes'?"),
    ({"xyz": 1}, KeyError, "Unknown top-level schema key 'xyz'. Expected 'nodes' and 'connections'."),
    ({"nodes": {"T": {"requried": []}}}, KeyError,
     "Unknown schema key 'requried'. Did you mean 'required'?"),
    ({"nodes": {"T": {"zzz": 1, "qqq": 2}}}, KeyError,
     "Unknown key 'qqq' in the declaration for node type 'T'. Accepted keys are 'required', "
     "'optional', 'types', 'primary_key', 'unique', 'layer' and 'auto_timestamp'."),
    ({"connections": {"R": {"weight": 1, "source": "A", "target": "B"}}}, KeyError,
     "Unknown key 'weight' in the declaration for connection type 'R'. Accepted keys are "
     "'source', 'target', 'cardinality', 'required_properties', 'property_types' and "
     "'auto_timestamp'."),
    ({"nodes": {"T": []}}, TypeError, "Schema for node type 'T' must be a dictionary"),
    ({"nodes": {"T": {"required": "name"}}}, TypeError,
     "required for node type 'T' must be a list of property names"),
    ({"nodes": {"T": {"optional": ["a", 1]}}}, TypeError,
     "optional for node type 'T' must be a list of property names"),
    ({"nodes": {"T": {"types": ["int"]}}}, TypeError, "types must be a dictionary"),
    ({"nodes": {"T": {"types": {"x": 1}}}}, TypeError,
     "types entry 'x' must name a type as a string, got Int64"),
    ({"nodes": {"T": {"primary_key": 5}}}, TypeError,
     "primary_key for node type 'T' must be a property name as a string, got Int64"),
    ({"nodes": {"T": {"primary_key": ""}}}, ValueError,
     "primary_key for node type 'T' must name a property."),
    ({"nodes": {"T": {"unique": [["a"], "b"]}}}, ValueError, UNIQUE_FORM),
    ({"nodes": {"T": {"unique": 3}}}, ValueError, UNIQUE_FORM),
    ({"nodes": {"T": {"unique": [[]]}}}, ValueError,
     "unique for node type 'T' contains an empty property tuple."),
    ({"nodes": {"T": {"layer": 1.5}}}, TypeError,
     "layer for node type 'T' must be a string, got Float64"),
    ({"nodes": {"T": {"layer": "Runtime"}}}, ValueError,
     "layer for node type 'T' must be 'managed' or 'runtime'. Got 'Runtime'."),
    ({"nodes": {"T": {"auto_timestamp": 1}}}, TypeError,
     "auto_timestamp for node type 'T' must be true or false, got Int64"),
    ({"connections": {"KNOWS": {"target": "P"}}}, KeyError,
     "Connection 'KNOWS' missing required 'source' field"),
    ({"connections": {"KNOWS": {}}}, KeyError, "Connection 'KNOWS' missing required 'source' field"),
    ({"connections": {"KNOWS": {"source": "P"}}}, KeyError,
     "Connection 'KNOWS' missing required 'target' field"),
    ({"connections": {"KNOWS": {"source": None, "target": "P"}}}, TypeError,
     "Connection 'KNOWS' field 'source' must name a node type as a string, got Null"),
    ({"connections": {"R": {"source": "A", "target": "B", "cardinality": 2}}}, TypeError,
     "cardinality for connection type 'R' must be a string"),
    ({"connections": {"R": {"source": "A", "target": "B", "auto_timestamp": "yes"}}}, TypeError,
     "auto_timestamp for connection type 'R' must be true or false, got String"),
    ({"connections": {"R": {"source": "A", "target": "B", "required_properties": "w"}}}, TypeError,
     "required_properties for connection type 'R' must be a list of property names"),
    ({"connections": {"R": {"source": "A", "target": "B", "property_types": {"w": True}}}},
     TypeError, "property_types entry 'w' must name a type as a string, got Boolean"),
    # A bad node declaration is reported before a bad connection declaration.
    ({"connections": {"R": {}}, "nodes": {"T": {"layer": "x"}}}, ValueError,
     "layer for node type 'T' must be 'managed' or 'runtime'. Got 'x'."),
]


@pytest.mark.parametrize("schema, cls, text", PARSE_REFUSALS)
def test_bad_dictionaries_raise_before_anything_changes(schema, cls, text):
    g = people()
    g.define_schema({"nodes": {"Person": {"required": ["title"]}}})
    before = g.schema_definition()
    with pytest.raises(cls) as info:
        g.define_schema(schema)
    assert type(info.value) is cls
    assert info.value.args[0] == text
    assert g.schema_definition() == before


def test_argument_types_are_checked_by_the_binding():
    g = tovlex.KnowledgeGraph()
    with pytest.raises(TypeError):
        g.define_schema([("nodes", {})])
    with pytest.raises(TypeError):
        g.define_schema({}, replace=1)
    with pytest.raises(TypeError):
        g.define_schema({}, True)
    with pytest.raises(TypeError):
        g.validate_schema(strict="yes")


# ---- schema_definition, merge and replace ------------------------------------------------------

def test_schema_definition_round_trips_the_declaration_in_its_key_order():
    g = tovlex.KnowledgeGraph()
    assert g.schema_definition() is None and not g.has_schema()
    g.define_schema({
        "nodes": {
            "Person": {"required": ["name", "name"], "optional": ["nick"],
                       "types": {"age": "Integer"}, "primary_key": "email",
                       "unique": [["first", "last"]], "layer": "runtime",
                       "auto_timestamp": False},
            "Tag": {},
        },
        "connections": {
            "KNOWS": {"source": "Person", "target": "Person", "cardinality": "many-to-many",
                      "auto_timestamp": True, "required_properties": ["since"],
                      "property_types": {"since": "whatever"}},
            "TAGGED": {"source": "", "target": "Tag"},
        },
    })
    d = g.schema_definition()
    assert list(d) == ["nodes", "connections"]
    person = d["nodes"]["Person"]
    assert list(person) == ["required", "optional", "types", "primary_key", "layer",
                            "auto_timestamp"]
    assert person["required"] == ["name", "name"]
    assert person["types"] == {"age": "Integer"}
    assert d["nodes"]["Tag"] == {"required": [], "optional": [], "types": {}}
    knows = d["connections"]["KNOWS"]
    assert list(knows) == ["source", "target", "cardinality", "auto_timestamp",
                           "required_properties", "property_types"]
    assert d["connections"]["TAGGED"] == {"source": "", "target": "Tag"}


def test_empty_and_non_dict_wrappers_declare_nothing():
    g = tovlex.KnowledgeGraph()
    assert g.define_schema({}) is g
    assert g.has_schema()
    assert g.schema_definition() == {"nodes": {}, "connections": {}}
    g.define_schema({"nodes": ["Person"], "connections": 5})
    assert g.schema_definition() == {"nodes": {}, "connections": {}}
    g.clear_schema()
    assert not g.has_schema() and g.schema_definition() is None


def test_merge_keeps_other_types_and_replaces_a_named_type_whole():
    g = tovlex.KnowledgeGraph()
    g.define_schema({"nodes": {"A": {"required": ["x"], "optional": ["y"]}}})
    g.define_schema({"nodes": {"B": {}}})
    assert set(g.schema_definition()["nodes"]) == {"A", "B"}
    g.define_schema({"nodes": {"A": {"optional": ["z"]}}})
    assert g.schema_definition()["nodes"]["A"] == {"required": [], "optional": ["z"], "types": {}}


def test_replace_warns_about_the_constraints_it_drops():
    g = tovlex.KnowledgeGraph()
    g.define_schema({"nodes": {"A": {"required": ["x"], "primary_key": "id"},
                               "C": {"unique": [["p", "q"]]}, "D": {}}})
    with pytest.warns(UserWarning) as caught:
        g.define_schema({"nodes": {"B": {}}}, replace=True)
    assert len(caught) == 1
    assert str(caught[0].message) == (
        "define_schema(replace=True) stops enforcing 3 constraint(s) on types this call did not "
        "declare: A.id (PRIMARY KEY), A.x (NOT NULL), C.(p, q) (UNIQUE). Drop `replace=True` to "
        "merge instead, leaving undeclared types untouched.")
    assert set(g.schema_definition()["nodes"]) == {"B"}
    # Nothing dropped that carried a constraint: no warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g.define_schema({"nodes": {"E": {}}}, replace=True)


def test_a_warning_raised_as_an_error_stops_the_replacement():
    g = tovlex.KnowledgeGraph()
    g.define_schema({"nodes": {"A": {"required": ["x"]}}})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            g.define_schema({"nodes": {"B": {}}}, replace=True)
    assert set(g.schema_definition()["nodes"]) == {"A"}


def test_a_nul_in_a_dropped_constraint_gives_a_value_error():
    g = tovlex.KnowledgeGraph()
    g.define_schema({"nodes": {"A": {"required": ["x\0y"]}}})
    with pytest.raises(ValueError, match="^constraint descriptor contained an interior NUL$"):
        g.define_schema({}, replace=True)
    assert g.schema_definition()["nodes"]["A"]["required"] == ["x\0y"]


# ---- uniqueness keys ---------------------------------------------------------------------------

def test_declared_keys_are_enforced_and_withdrawn():
    g = people()
    g.define_schema({"nodes": {"Person": {"primary_key": "email"}}})
    with pytest.raises(tovlex.ConstraintError):
        g.cypher("CREATE (:Person {id: 3, title: 'Cy', email: 'a@x'})")
    g.define_schema({"nodes": {"Person": {}}})
    g.cypher("CREATE (:Person {id: 3, title: 'Cy', email: 'a@x'})")


def test_a_key_the_data_violates_keeps_the_previous_schema_and_its_keys():
    g = people()
    g.define_schema({"nodes": {"Person": {"unique": "title", "required": ["title"]}}})
    g.cypher("CREATE (:Company {id: 11, title: 'Acme'})")
    before = g.schema_definition()
    with pytest.raises(tovlex.ConstraintCreationError):
        g.define_schema({"nodes": {"Company": {"primary_key": "title"}}})
    assert g.schema_definition() == before
    # The key of the previous schema is still enforced.
    with pytest.raises(tovlex.ConstraintError):
        g.cypher("CREATE (:Person {id: 5, title: 'Ann'})")


def test_unique_forms_declare_the_same_key_and_id_needs_no_key():
    for form in ("email", ["email"], [["email"]], ["email", "email"]):
        g = people()
        g.define_schema({"nodes": {"Person": {"unique": form, "primary_key": "id"}}})
        with pytest.raises(tovlex.ConstraintError):
            g.cypher("CREATE (:Person {id: 7, title: 'X', email: 'b@x'})")
        assert g.verify_unique_constraints() == []


def test_ddl_not_null_is_folded_into_every_installation():
    g = people()
    g.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.title IS NOT NULL")
    with pytest.warns(UserWarning, match=r"Person\.title \(NOT NULL\)"):
        g.define_schema({"nodes": {"Company": {}}}, replace=True)
    assert g.schema_definition()["nodes"]["Person"]["required"] == ["title"]
    g.clear_schema()
    assert g.has_schema()
    assert g.schema_definition()["nodes"] == {
        "Person": {"required": ["title"], "optional": [], "types": {}}}


def test_dropping_a_ddl_key_the_schema_also_declares_keeps_it_enforced():
    g = people()
    g.cypher("CREATE CONSTRAINT email_key FOR (p:Person) REQUIRE p.email IS UNIQUE")
    g.define_schema({"nodes": {"Person": {"unique": "email"}}})
    g.cypher("DROP CONSTRAINT email_key")
    with pytest.raises(tovlex.ConstraintError):
        g.cypher("CREATE (:Person {id: 9, title: 'Dup', email: 'a@x'})")
    # Once the schema lets go of the key, nothing holds it any more.
    g.define_schema({"nodes": {"Person": {}}})
    g.cypher("CREATE (:Person {id: 9, title: 'Dup', email: 'a@x'})")


# ---- table-property shapes ---------------------------------------------------------------------

SHAPE_REFUSALS = [
    ("list<int> extra", "property shape: unexpected trailing input at 'extra'"),
    ("list<strng>", "property shape: unknown type 'strng' (accepted: string, int, float, bool, "
                    "date, list<...>, map{...})"),
    ("map{a: int, a: float}", "property shape: duplicate key 'a'"),
    ("map{: int}", "property shape: expected a key name in map{...}"),
    ("list<int", "property shape: expected '>', found None"),
    ("map{my-key: int}", "property shape: expected ':', found Some('-')"),
    ("list<" * 200 + "int" + ">" * 200, "property shape: nesting deeper than 64 levels"),
]


@pytest.mark.parametrize("text, message", SHAPE_REFUSALS)
def test_bad_shapes_raise_schema_error_naming_type_and_property(text, message):
    g = tovlex.KnowledgeGraph()
    with pytest.raises(tovlex.SchemaError) as info:
        g.define_schema({"nodes": {"P": {"types": {"x": text}}}})
    assert str(info.value) == f"Schema error: define_schema types for P.x: {message}"
    assert not g.has_schema()


def test_shapes_are_checked_only_for_node_types():
    g = tovlex.KnowledgeGraph()
    g.define_schema({
        "nodes": {"P": {"types": {"lines": "  list<map{sku: string!, qty: int}> ",
                                  "x": "integer", "y": "whatever"}}},
        "connections": {"R": {"source": "P", "target": "P",
                              "property_types": {"w": "list<strng>"}}},
    })
    # Accepted and kept as written: the relationship's misspelt shape is never parsed.
    assert g.has_schema()
    assert g.schema_definition() == {
        "nodes": {"P": {"required": [], "optional": [],
                        "types": {"lines": "  list<map{sku: string!, qty: int}> ",
                                  "x": "integer", "y": "whatever"}}},
        "connections": {"R": {"source": "P", "target": "P",
                              "property_types": {"w": "list<strng>"}}},
    }
    # The same shape on a node type is parsed and refused, and the schema stays as it was.
    kept = g.schema_definition()
    with pytest.raises(tovlex.SchemaError, match=r"define_schema types for P\.w: "):
        g.define_schema({"nodes": {"P": {"types": {"w": "list<strng>"}}}})
    assert g.schema_definition() == kept


# ---- validate_schema ---------------------------------------------------------------------------

def test_validate_without_schema_raises():
    with pytest.raises(RuntimeError, match=r"^No schema defined\. Call define_schema\(\) first\.$"):
        tovlex.KnowledgeGraph().validate_schema()


def test_type_mismatch_and_missing_field_records():
    g = people()
    g.define_schema({"nodes": {"Person": {"required": ["title", "phone", "type"],
                                          "types": {"age": "integer", "email": "Str",
                                                    "nick": "integer"}}}})
    findings = g.validate_schema()
    assert findings[0] == {
        "error_type": "missing_required_field", "node_type": "Person", "node_title": "Ann",
        "field": "phone", "message": "Missing required field 'phone' on Person node 'Ann'"}
    assert findings[1] == {
        "error_type": "type_mismatch", "node_type": "Person", "node_title": "Ann",
        "field": "age", "expected_type": "integer", "actual_type": "float",
        "message": "Type mismatch on Person node 'Ann': field 'age' expected integer, got float"}
    assert [f["error_type"] for f in findings] == [
        "missing_required_field", "type_mismatch", "missing_required_field"]


DECLARED_TYPES = [
    ("Float", 41, True), ("float", 30.5, True), ("INTEGER", 41, True), ("int", 30.5, False),
    ("geo", "x", True), ("date", "x", False), ("bool", True, True), ("string", 1, False),
]


@pytest.mark.parametrize("declared, value, fits", DECLARED_TYPES)
def test_declared_type_vocabulary(declared, value, fits):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, title: 't', v: $v})", params={"v": value})
    g.define_schema({"nodes": {"T": {"types": {"v": declared}}}})
    findings = g.validate_schema()
    assert (findings == []) == fits
    if not fits:
        assert findings[0]["expected_type"] == declared


def test_strict_reports_undeclared_types_and_connection_findings_in_order():
    g = people()
    g.cypher("MATCH (a:Person {id: 1}), (b:Company {id: 10}) "
             "CREATE (a)-[:WORKS_AT]->(b), (b)-[:WORKS_AT {since: 2}]->(a), (a)-[:LIKES]->(b)")
    g.define_schema({"nodes": {"Person": {"required": ["email"]}, "Ghost": {"required": ["x"]}},
                     "connections": {"WORKS_AT": {"source": "Person", "target": "Company",
                                                  "required_properties": ["since"]}}})
    findings = g.validate_schema(strict=True)
    assert findings == [
        {"error_type": "undefined_node_type", "node_type": "Company", "count": 1,
         "message": "Node type 'Company' (1 nodes) exists in graph but not defined in schema"},
        {"error_type": "missing_connection_property", "connection_type": "WORKS_AT",
         "source_title": "Ann", "target_title": "Acme", "property": "since",
         "message": "Missing required property 'since' on WORKS_AT connection from 'Ann' to "
                    "'Acme'"},
        {"error_type": "invalid_connection_endpoint", "connection_type": "WORKS_AT",
         "expected_source": "Person", "expected_target": "Company", "actual_source": "Company",
         "actual_target": "Person",
         "message": "Invalid connection 'WORKS_AT': expected Person->Company  but found "
                    "Company->Person"},
        {"error_type": "undefined_connection_type", "connection_type": "LIKES", "count": 1,
         "message": "Connection type 'LIKES' (1 connections) exists in graph but not defined in "
                    "schema"},
    ]
    assert g.validate_schema() == findings[1:3]


# ---- verify_unique_constraints -----------------------------------------------------------------

def test_verify_unique_constraints_on_clean_data_changes_nothing():
    g = people()
    assert g.verify_unique_constraints() == []
    g.define_schema({"nodes": {"Person": {"unique": [["email", "title"]], "primary_key": "id"}}})
    assert g.verify_unique_constraints() == []
    # The audit leaves the enforced keys in place.
    with pytest.raises(tovlex.ConstraintError):
        g.cypher("CREATE (:Person {id: 8, title: 'Ann', email: 'a@x'})")


# ---- lock, version, parent types ---------------------------------------------------------------

def test_lock_is_a_graph_flag_that_is_not_saved(tmp_path):
    g = people()
    assert g.schema_locked is False
    assert g.lock_schema() is g and g.lock_schema() is g
    assert g.schema_locked is True
    with pytest.raises(tovlex.KgError, match="Unknown node type 'Nope'"):
        g.cypher("CREATE (:Nope)")
    path = str(tmp_path / "locked.tvx")
    g.save(path)
    assert tovlex.load(path).schema_locked is False
    assert g.unlock_schema() is g and g.unlock_schema() is g
    assert g.schema_locked is False
    g.cypher("CREATE (:Nope)")


def test_locked_writes_accept_properties_the_schema_declares():
    g = people()
    g.define_schema({"nodes": {"Person": {"unique": "badge", "primary_key": "code"}}})
    g.lock_schema()
    g.cypher("CREATE (:Person {id: 20, title: 'Z', badge: 'b1', code: 'c1', age: 7})")
    # age was recorded as a float: a whole number is still a number.
    g.cypher("CREATE (:Person {id: 22, title: 'W', code: 'c2', age: 8})")
    with pytest.raises(tovlex.KgError, match=r"Person\.age expects float, got String"):
        g.cypher("CREATE (:Person {id: 23, title: 'V', code: 'c3', age: 'old'})")
    with pytest.raises(tovlex.KgError, match="Unknown property 'shoe'"):
        g.cypher("CREATE (:Person {id: 21, title: 'Y', code: 'c4', shoe: 4})")


def test_schema_version_and_shapes_survive_a_save(tmp_path):
    g = people()
    assert g.schema_version == 0
    assert g.set_schema_version(4294967295) is g
    assert g.schema_version == 4294967295
    for bad in (-1, 4294967296, "3", 1.5):
        with pytest.raises((TypeError, OverflowError, ValueError)):
            g.set_schema_version(bad)
    assert g.schema_version == 4294967295
    g.set_schema_version(version=7)
    g.define_schema({"nodes": {"Person": {"types": {"rows": "list<map{a: int!}>"}}}})
    path = str(tmp_path / "versioned.tvx")
    g.save(path)
    loaded = tovlex.load(path)
    assert loaded.schema_version == 7
    assert loaded.schema_definition() == g.schema_definition()


def test_set_parent_type_checks_the_child_then_the_parent():
    g = people()
    g.define_schema({"nodes": {"Ghost": {}}})
    with pytest.raises(tovlex.ArgumentError) as info:
        g.set_parent_type("Ghost", "Nope")
    assert str(info.value) == "Invalid argument: Node type 'Ghost' not found"
    with pytest.raises(tovlex.ArgumentError) as info:
        g.set_parent_type("Company", "Nope")
    assert str(info.value) == "Invalid argument: Parent type 'Nope' not found"
    with pytest.raises(TypeError):
        g.set_parent_type("Company", 5)
    assert g.set_parent_type("Company", "Person") is None
    assert g.set_parent_type(node_type="Company", parent_type="Company") is None


def test_a_large_type_reports_its_findings_in_node_order():
    # Large types are checked in chunks; the report must not depend on that.
    import pandas as pd

    n = 70_000
    frame = pd.DataFrame({
        "id": list(range(n)),
        "name": [f"p{i}" for i in range(n)],
        "email": [None if i % 997 == 0 else f"e{i}" for i in range(n)],
        "code": [f"c{i}" for i in range(n)],
    })
    g = tovlex.KnowledgeGraph()
    g.add_nodes(frame, "Person", "id", node_title_field="name")
    g.cypher("MATCH (p:Person) WHERE p.id % 1999 = 0 SET p.code = 5")
    g.define_schema({"nodes": {"Person": {"required": ["email"], "types": {"code": "string"}}}})
    expected = []
    for i in range(n):
        if i % 997 == 0:
            expected.append(("missing_required_field", f"p{i}"))
        if i % 1999 == 0:
            expected.append(("type_mismatch", f"p{i}"))
    got = [(f["error_type"], f["node_title"]) for f in g.validate_schema()]
    assert got == expected
