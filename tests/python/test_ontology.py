"""The declared ontology: define_ontology, ontology, clear_ontology and the managed labels of
materialize_ontology, dematerialize_ontology and ontology_diff."""
import shutil

import pandas as pd
import pytest

import tovlex

UNKNOWN_TYPE_TAIL = ("names an unknown type \u2014 use one of string, integer, float, boolean, "
                     "date, datetime, timestamp, point, list (array), any")
CLASS_CHECKS = '["required_properties", "property_types"]'
ADOPT_TAIL = ("outside the declared closure \u2014 materialize with adopt=True to manage it Open "
              "(correct, but closure-reliant optimizations stay off), or REMOVE the manual labels "
              "first")

BASELINE = {"classes": {"Kept": {"abstract": True}}}


def rel(**decl):
    return {"relationships": {"R": decl}}


def employees(n=3, start=1):
    return pd.DataFrame({"id": list(range(start, start + n)),
                         "name": [f"e{i}" for i in range(start, start + n)]})


def staff_graph():
    """Three Employee nodes and one Robot; Employee is_a Person."""
    g = tovlex.KnowledgeGraph()
    g.add_nodes(employees(), "Employee", "id")
    g.cypher("CREATE (:Robot {id: 1, name: 'r'})")
    g.define_ontology({"classes": {"Person": {"abstract": True},
                                   "Employee": {"is_a": "Person"}}})
    return g


def carriers(g, label):
    return g.cypher(f"MATCH (n:{label}) RETURN labels(n)[0] AS t, n.id AS i "
                    "ORDER BY t, i").to_list()


@pytest.mark.parametrize("document, message", [
    ([], "ontology_dict"),  # not a dict: the argument TypeError, checked below
    ({"nodes": {}}, "ontology: unknown key 'nodes'. Accepted keys: 'version', 'classes', "
                    "'relationships'."),
    ({"clases": {}}, "ontology: unknown key 'clases'. Did you mean 'classes'?"),
    ({"version": 0}, "ontology 'version' must be a positive integer"),
    ({"version": -3}, "ontology 'version' must be a positive integer"),
    ({"version": 1.0}, "ontology 'version' must be a positive integer"),
    ({"version": "1"}, "ontology 'version' must be a positive integer"),
    ({"version": None}, "ontology 'version' must be a positive integer"),
    ({"version": True}, "ontology 'version' must be a positive integer"),
    # Too large for the stored 32-bit version.
    ({"version": 4294967296}, "ontology 'version' must be a positive integer"),
    ({"classes": []}, "ontology 'classes' must be a map"),
    ({"relationships": 1}, "ontology 'relationships' must be a map"),
    ({"classes": {"A": "x"}}, "class 'A' must be a map"),
    ({"relationships": {"R": None}}, "relationship 'R' must be a map"),
    ({"classes": {"A": {"isa": "B"}}}, "class 'A': unknown key 'isa'. Did you mean 'is_a'?"),
    ({"classes": {"A": {"zzzzzzzz": 1}}},
     "class 'A': unknown key 'zzzzzzzz'. Accepted keys: 'is_a', 'abstract', 'description', 'by', "
     "'required_properties', 'property_types', 'enforcement'."),
    ({"classes": {"A": {"abstract": None}}}, "'A': 'abstract' must be a boolean"),
    ({"classes": {"A": {"is_a": 5}}}, "'A': 'is_a' must be a string"),
    ({"classes": {"A": {"by": []}}}, "'A': 'by' must be a string"),
    ({"classes": {"A": {"required_properties": None}}},
     "class 'A': 'required_properties' must be a list"),
    ({"classes": {"A": {"required_properties": ["x", 1]}}},
     "class 'A': 'required_properties' entries must be strings"),
    ({"classes": {"A": {"property_types": ["x"]}}}, "class 'A': 'property_types' must be a map"),
    ({"classes": {"A": {"property_types": {"x": 1}}}},
     "class 'A': 'property_types' values must be strings"),
    ({"classes": {"A": {"property_types": {"x": "int32"}}}},
     "class 'A': 'property_types' entry 'x: int32' " + UNKNOWN_TYPE_TAIL),
    # The schema words of no ontology meaning are refused too.
    ({"classes": {"A": {"property_types": {"x": "null"}}}},
     "class 'A': 'property_types' entry 'x: null' " + UNKNOWN_TYPE_TAIL),
    ({"classes": {"A": {"enforcement": "WARN"}}},
     "class 'A': enforcement 'WARN' is not one of 'advisory', 'warn', 'error'"),
    ({"classes": {"A": {"enforcement": None}}},
     "class 'A': 'enforcement' must be a severity string or a {check: severity} map"),
    ({"classes": {"A": {"enforcement": {"domain": "error"}}}},
     "class 'A': enforcement key 'domain' is not a check \u2014 use one of " + CLASS_CHECKS),
    ({"classes": {"A": {"enforcement": {"property_types": 2}}}},
     "class 'A': enforcement['property_types'] must be a severity string"),
    ({"classes": {"A": {"enforcement": {"property_types": "loud"}}}},
     "class 'A': enforcement 'loud' is not one of 'advisory', 'warn', 'error'"),
    # Class keys: the property contract comes before the enforcement and the scalar fields.
    ({"classes": {"A": {"abstract": 1, "enforcement": "x", "required_properties": 1}}},
     "class 'A': 'required_properties' must be a list"),
    ({"classes": {"A": {"abstract": 1, "enforcement": "x"}}},
     "class 'A': enforcement 'x' is not one of 'advisory', 'warn', 'error'"),
    (rel(enforcement={"domian": "warn"}),
     "relationship 'R': enforcement key 'domian' is not a check \u2014 use one of [\"domain\", "
     "\"range\", \"required\", \"required_properties\", \"property_types\", \"cardinality\", "
     "\"inverse\", \"symmetric\", \"transitive\"]"),
    (rel(cardinality=3), "relationship 'R': 'cardinality' must be a map"),
    (rel(cardinality={"low": 1}),
     "relationship 'R' cardinality: unknown key 'low'. Accepted keys: 'min', 'max'."),
    (rel(cardinality={"min": -1}),
     "relationship 'R': cardinality 'min' must be a non-negative integer"),
    (rel(cardinality={"min": None}),
     "relationship 'R': cardinality 'min' must be a non-negative integer"),
    (rel(cardinality={"max": 1.5}),
     "relationship 'R': cardinality 'max' must be a non-negative integer"),
    # A bad enforcement of a relationship is met before its bad cardinality.
    (rel(enforcement="loud", cardinality={"min": -1}),
     "relationship 'R': enforcement 'loud' is not one of 'advisory', 'warn', 'error'"),
    (rel(inverse_enforced=True),
     "relationship 'R': 'inverse_enforced' requires 'inverse_name'"),
    (rel(inverse_enforced=True, inverse_name=None),
     "relationship 'R': 'inverse_enforced' requires 'inverse_name'"),
    (rel(inverse_enforced="yes"), "'R': 'inverse_enforced' must be a boolean"),
    (rel(exempt=["A"]),
     "relationship 'R': 'exempt' must be a {check: [class, ...]} map, not a list \u2014 name the "
     "check each exemption applies to, e.g. exempt: {required_properties: ['PetregLicence']}"),
    (rel(exempt="A"), "relationship 'R': 'exempt' must be a {check: [class, ...]} map"),
    (rel(exempt={"domain": ["A"]}),
     "relationship 'R': 'exempt' does not accept check 'domain' \u2014 that check already tests "
     "the domain-side class, so exempting a class would disable it for that class outright. "
     "Exemption is accepted for " + CLASS_CHECKS + " only, where the exempted class is the "
     "edge's source type."),
    (rel(exempt={"symmetric": ["A"]}),
     "relationship 'R': 'exempt' does not accept check 'symmetric' \u2014 it flags a tuple of "
     "nodes rather than one edge, so there is no single domain-side class to exempt. Exemption "
     "is accepted for " + CLASS_CHECKS + " only, where the exempted class is the edge's source "
     "type."),
    (rel(exempt={"symetric": ["A"]}),
     "relationship 'R': 'exempt' key 'symetric' is not a check name. Exemption is accepted for "
     + CLASS_CHECKS + " only."),
    (rel(exempt={"property_type": ["A"]}),
     "relationship 'R': 'exempt' key 'property_type' is not a check name. Did you mean "
     "'property_types'? Exemption is accepted for " + CLASS_CHECKS + " only."),
    (rel(exempt={"required_properties": "A"}),
     "relationship 'R': exempt['required_properties'] must be a list of class names"),
    (rel(exempt={"required_properties": [1]}),
     "relationship 'R': exempt['required_properties'] entries must be strings"),
    (rel(exempt={"required_properties": [""]}),
     "relationship 'R': exempt['required_properties'] has an empty class name"),
    (rel(domain=3), "'R': 'domain' must be a string"),
    (rel(symmetric=None), "'R': 'symmetric' must be a boolean"),
    # Rules across declarations.
    ({"classes": {"A": {"is_a": "Nope"}}}, "class 'A': is_a target 'Nope' is not a declared class"),
    ({"classes": {"A": {"is_a": "A"}}}, "class 'A': is_a itself"),
    ({"classes": {"Alpha": {"is_a": "Beta"}, "Beta": {"is_a": "Gamma"},
                  "Gamma": {"is_a": "Beta"}}}, "class 'Alpha': is_a chain contains a cycle"),
    (rel(domain=""), "relationship 'R': empty endpoint name"),
    (rel(range=""), "relationship 'R': empty endpoint name"),
    (rel(transitive=True, ancestry=True),
     "relationship 'R': 'transitive' and 'ancestry' are mutually exclusive. 'transitive' audits a "
     "stored closure \u2014 transitivity_violation flags every a\u2192b\u2192c with no stored "
     "a\u2192c edge. 'ancestry' annotates a parent-pointer taxonomy walked with `*1..` and "
     "enrolls no check. Declare one."),
    (rel(exempt={"property_types": ["Ghost"]}),
     "relationship 'R': exempt['property_types'] names 'Ghost', which is not a declared class. An "
     "exemption widens over the declared is_a forest, so a name outside it would silently exempt "
     "nothing \u2014 declare the class (abstract or concrete) first."),
    (rel(cardinality={"min": 3, "max": 1}), "relationship 'R': cardinality min 3 > max 1"),
])
def test_refused_documents_leave_the_ontology_as_it_was(document, message):
    g = tovlex.KnowledgeGraph()
    g.define_ontology(BASELINE)
    before = g.ontology()
    if not isinstance(document, dict):
        with pytest.raises(TypeError, match=message):
            g.define_ontology(document)
    else:
        with pytest.raises(ValueError) as refused:
            g.define_ontology(document)
        assert str(refused.value) == message
    assert g.ontology() == before


@pytest.mark.parametrize("document, expected", [
    ({}, None),
    ({"version": 7}, None),
    ({"version": 7, "classes": {"A": {"abstract": True, "is_a": None, "description": None}}},
     {"version": 7, "classes": {"A": {"abstract": True}}}),
    # Type words are kept as written; repeats in required_properties stay.
    ({"classes": {"A": {"abstract": True, "required_properties": ["x", "x"],
                        "property_types": {"a": "Int64", "b": "UniqueId", "c": "any",
                                           "d": "ARRAY"}}}},
     {"version": 1, "classes": {"A": {"abstract": True, "required_properties": ["x", "x"],
                                      "property_types": {"a": "Int64", "b": "UniqueId",
                                                         "c": "any", "d": "ARRAY"}}}}),
    ({"classes": {"A": {"abstract": True, "enforcement": "error"}}},
     {"version": 1, "classes": {"A": {"abstract": True, "enforcement": "error"}}}),
    (rel(enforcement={"domain": "error"}, cardinality={}),
     {"version": 1, "relationships": {"R": {"cardinality": {},
                                            "enforcement_overrides": {"domain": "error"}}}}),
    (rel(cardinality={"min": 2, "max": 2}, domain="X", inverse_name="S", inverse_enforced=True,
         transitive=True, required=False),
     {"version": 1, "relationships": {"R": {"domain": "X", "inverse_name": "S",
                                            "inverse_enforced": True,
                                            "cardinality": {"min": 2, "max": 2},
                                            "transitive": True}}}),
    ({"classes": {"A": {"abstract": True}},
      "relationships": {"R": {"cardinality": {"min": 1}, "ancestry": True,
                              "exempt": {"required_properties": ["A"]}}}},
     {"version": 1, "classes": {"A": {"abstract": True}},
      "relationships": {"R": {"cardinality": {"min": 1}, "ancestry": True,
                              "exempt": {"required_properties": ["A"]}}}}),
])
def test_accepted_documents_read_back_in_stored_form(document, expected):
    g = tovlex.KnowledgeGraph()
    assert g.define_ontology(document) == []
    got = g.ontology()
    assert got == expected
    if got is not None:
        # Keys come byte-sorted at every depth, whatever order the document gave them.
        assert keys_at_every_depth(got) == sorted_keys_at_every_depth(got)


def keys_at_every_depth(value):
    if isinstance(value, dict):
        return [list(value)] + [k for v in value.values() for k in keys_at_every_depth(v)]
    if isinstance(value, list):
        return [k for v in value for k in keys_at_every_depth(v)]
    return []


def sorted_keys_at_every_depth(value):
    return [sorted(keys, key=lambda k: k.encode()) for keys in keys_at_every_depth(value)]


def test_ontology_keys_are_byte_sorted_at_every_depth():
    g = tovlex.KnowledgeGraph()
    g.define_ontology({
        "relationships": {"b_rel": {"symmetric": True, "description": "d", "domain": "Zeta"},
                          "A_rel": {"transitive": True}},
        "classes": {"Zeta": {"description": "z", "abstract": True,
                             "property_types": {"zz": "string", "Ab": "integer", "\u00e9": "string"}},
                    "alpha": {"is_a": "Zeta"}, "Beta": {}},
    })
    got = g.ontology()
    assert list(got) == ["classes", "relationships", "version"]
    assert list(got["classes"]) == ["Beta", "Zeta", "alpha"]
    assert list(got["classes"]["Zeta"]) == ["abstract", "description", "property_types"]
    assert list(got["classes"]["Zeta"]["property_types"]) == ["Ab", "zz", "\u00e9"]
    assert list(got["relationships"]) == ["A_rel", "b_rel"]
    assert list(got["relationships"]["b_rel"]) == ["description", "domain", "symmetric"]
    assert keys_at_every_depth(got) == sorted_keys_at_every_depth(got)


def test_read_back_overrides_are_not_a_document():
    g = tovlex.KnowledgeGraph()
    g.define_ontology({"classes": {"A": {"abstract": True,
                                         "enforcement": {"property_types": "warn"}}}})
    back = g.ontology()
    assert back["classes"]["A"]["enforcement_overrides"] == {"property_types": "warn"}
    with pytest.raises(ValueError, match="unknown key 'enforcement_overrides'"):
        g.define_ontology(back)


def test_class_limit():
    g = tovlex.KnowledgeGraph()
    many = {f"C{i:03}": {"abstract": True} for i in range(512)}
    assert g.define_ontology({"classes": many}) == []
    assert len(g.ontology()["classes"]) == 512
    many["C512"] = {"abstract": True}
    with pytest.raises(ValueError) as refused:
        g.define_ontology({"classes": many})
    assert str(refused.value).startswith(
        "ontology declares 513 classes; the layer is for schema-level vocabularies (max 512).")
    assert len(g.ontology()["classes"]) == 512


def test_installation_checks_classes_against_node_types():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Employee {id: 1})")
    g.define_schema({"nodes": {"Draft": {"required": []}}})
    # A concrete class without nodes or schema declaration warns, and installs.
    assert g.define_ontology({"classes": {"Robot": {}, "Employee": {}, "Draft": {}}}) == [
        "ontology class 'Robot' is concrete but no node type of that name exists (declare it "
        "abstract, or load its nodes)"]
    installed = g.ontology()
    assert set(installed["classes"]) == {"Draft", "Employee", "Robot"}
    # An abstract class may shadow neither a type with nodes nor one the schema declares.
    for name in ("Employee", "Draft"):
        with pytest.raises(ValueError) as refused:
            g.define_ontology({"classes": {name: {"abstract": True}, "Robot": {}}})
        assert str(refused.value) == (
            f"ontology class '{name}' is declared abstract, but '{name}' is a live node type "
            "\u2014 a class name and a node type share one namespace, and an abstract class may "
            "not shadow a concrete type")
        assert g.ontology() == installed


def test_ontology_is_none_until_declared_and_after_clearing():
    g = tovlex.KnowledgeGraph()
    assert g.ontology() is None
    g.clear_ontology()  # clearing nothing is fine
    assert g.ontology() is None
    g.define_ontology({"classes": {"A": {"abstract": True}}})
    assert g.ontology() == {"version": 1, "classes": {"A": {"abstract": True}}}
    # A new declaration replaces the old one whole.
    g.define_ontology(rel(symmetric=True))
    assert g.ontology() == {"version": 1, "relationships": {"R": {"symmetric": True}}}
    g.clear_ontology()
    assert g.ontology() is None


def test_materialize_stamps_supertypes_then_keeps_new_nodes_labelled():
    g = staff_graph()
    assert g.materialize_ontology() == [{"label": "Person", "stamped": 3, "state": "closed"}]
    assert [r["i"] for r in carriers(g, "Person")] == [1, 2, 3]
    assert g.materialize_ontology() == [{"label": "Person", "stamped": 0, "state": "closed"}]
    assert g.ontology_diff() == [{"label": "Person", "state": "closed", "extra": 0, "missing": 0}]
    # Nodes added later carry their supertypes, through add_nodes and through CREATE.
    g.add_nodes(employees(2, start=10), "Employee", "id")
    g.cypher("CREATE (:Employee {id: 20})")
    assert [r["i"] for r in carriers(g, "Person")] == [1, 2, 3, 10, 11, 20]
    assert g.ontology_diff() == [{"label": "Person", "state": "closed", "extra": 0, "missing": 0}]
    # Updating existing nodes labels nothing twice.
    g.add_nodes(employees(2, start=10), "Employee", "id")
    assert len(carriers(g, "Person")) == 6


def test_manual_members_refuse_without_adopt_and_change_nothing():
    g = staff_graph()
    g.add_label("Robot", [1], "Person")
    with pytest.raises(ValueError) as refused:
        g.materialize_ontology()
    assert str(refused.value) == "label 'Person' already has 1 member(s) " + ADOPT_TAIL
    assert carriers(g, "Person") == [{"t": "Robot", "i": 1}]
    assert g.ontology_diff() == []
    assert g.dematerialize_ontology() == 0

    assert g.materialize_ontology(adopt=True) == [
        {"label": "Person", "stamped": 3, "state": "open"}]
    assert g.ontology_diff() == [{"label": "Person", "state": "open", "extra": 1, "missing": 0}]
    # The recorded open state does not excuse the outside member on a later run.
    with pytest.raises(ValueError, match="label 'Person' already has 1 member"):
        g.materialize_ontology()
    assert g.materialize_ontology(True) == [{"label": "Person", "stamped": 0, "state": "open"}]


def test_materialize_a_chain_in_label_order():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Intern {id: 1}), (:Intern {id: 2}), (:Employee {id: 3}), (:Zebra {id: 4})")
    g.define_ontology({"classes": {
        "Zebra": {"is_a": "Animal"}, "Animal": {"abstract": True},
        "Intern": {"is_a": "Employee"}, "Employee": {"is_a": "Person"},
        "Person": {"abstract": True},
        # No node type: contributes no members, so Ghost's parent gets no row from it.
        "Ghost": {"is_a": "Spirit"}, "Spirit": {"abstract": True}}})
    assert g.materialize_ontology() == [
        {"label": "Animal", "stamped": 1, "state": "closed"},
        {"label": "Employee", "stamped": 2, "state": "closed"},
        {"label": "Person", "stamped": 3, "state": "closed"}]
    assert sorted(g.cypher("MATCH (n:Intern {id: 1}) RETURN labels(n) AS l").to_list()[0]["l"]) == [
        "Employee", "Intern", "Person"]
    # Every membership comes off again; a second withdrawal finds none.
    assert g.dematerialize_ontology() == 6
    assert g.dematerialize_ontology() == 0
    assert g.ontology_diff() == []
    assert carriers(g, "Person") == []


@pytest.mark.parametrize("prepare", [
    lambda g: None,
    lambda g: g.define_ontology({}),
    lambda g: (g.define_ontology({"classes": {"A": {"abstract": True}}}), g.clear_ontology()),
])
def test_materialize_without_an_ontology(prepare):
    g = tovlex.KnowledgeGraph()
    prepare(g)
    with pytest.raises(ValueError) as refused:
        g.materialize_ontology()
    assert str(refused.value) == "no ontology declared \u2014 call define_ontology first"


def test_clearing_withdraws_materialised_labels():
    g = staff_graph()
    g.materialize_ontology()
    g.clear_ontology()
    assert carriers(g, "Person") == []
    assert g.ontology_diff() == []
    # Without managed labels new nodes stay unlabelled.
    g.add_nodes(employees(1, start=50), "Employee", "id")
    assert carriers(g, "Person") == []


def test_drift_after_redeclaring_and_manual_changes():
    g = staff_graph()
    g.cypher("CREATE (:Contractor {id: 1})")
    g.materialize_ontology()
    # A new declaration moves Contractor into Person's closure; its node lacks the label.
    g.define_ontology({"classes": {"Person": {"abstract": True},
                                   "Employee": {"is_a": "Person"},
                                   "Contractor": {"is_a": "Person"}}})
    assert g.ontology_diff() == [{"label": "Person", "state": "closed", "extra": 0, "missing": 1}]
    assert g.materialize_ontology() == [{"label": "Person", "stamped": 1, "state": "closed"}]
    assert g.ontology_diff() == [{"label": "Person", "state": "closed", "extra": 0, "missing": 0}]
    # A manual label outside the closure opens the label.
    g.cypher("MATCH (r:Robot) SET r:Person")
    assert g.ontology_diff() == [{"label": "Person", "state": "open", "extra": 1, "missing": 0}]


def test_managed_labels_refuse_cypher_remove():
    g = staff_graph()
    g.materialize_ontology()
    for call in (lambda: g.cypher("MATCH (e:Employee {id: 1}) REMOVE e:Person"),
                 lambda: g.remove_label("Employee", [1], "Person")):
        with pytest.raises(Exception, match="managed by the materialized ontology"):
            call()
    assert len(carriers(g, "Person")) == 3


def closure_probe_rows(g):
    plan = g.cypher("EXPLAIN MATCH (p:Person {code: 'e1'}) RETURN p").to_list()
    return [r["operation"] for r in plan if r["operation"].startswith("ClosureProbe")]


def test_closure_probe_only_while_the_label_covers_its_closure():
    g = staff_graph()
    g.cypher("MATCH (e:Employee) SET e.code = e.name")
    g.cypher("CREATE (:Contractor {id: 1, code: 'c'})")
    g.cypher("CREATE INDEX FOR (n:Employee) ON (n.code)")
    g.cypher("CREATE INDEX FOR (n:Contractor) ON (n.code)")
    g.materialize_ontology()
    assert closure_probe_rows(g) == ["ClosureProbe :Person (Employee)"]
    # Contractor joins the closure by declaration, but its node does not carry Person yet: a
    # probe of Contractor's index would find a node the label scan does not.
    g.define_ontology({"classes": {"Person": {"abstract": True},
                                   "Employee": {"is_a": "Person"},
                                   "Contractor": {"is_a": "Person"}}})
    assert closure_probe_rows(g) == []
    g.materialize_ontology()
    assert closure_probe_rows(g) == ["ClosureProbe :Person (Contractor, Employee)"]


STAFF = {"classes": {"Person": {"abstract": True}, "Employee": {"is_a": "Person"}}}


@pytest.mark.parametrize("steps, declared, members, managed", [
    ([lambda g: g.define_ontology(STAFF), lambda g: g.materialize_ontology()], STAFF, [1, 2, 3],
     [{"label": "Person", "state": "closed", "extra": 0, "missing": 0}]),
    ([lambda g: g.define_ontology(STAFF), lambda g: g.materialize_ontology(),
      lambda g: g.dematerialize_ontology()], STAFF, [], []),
    ([lambda g: g.define_ontology(STAFF), lambda g: g.materialize_ontology(),
      lambda g: g.clear_ontology()], None, [], []),
    # A hand-set label outside the closure opens the managed label for good.
    ([lambda g: g.define_ontology(STAFF), lambda g: g.materialize_ontology(),
      lambda g: g.cypher("CREATE (:Robot {id: 9})"),
      lambda g: g.cypher("MATCH (r:Robot) SET r:Person")], STAFF, [1, 2, 3, 9],
     [{"label": "Person", "state": "open", "extra": 1, "missing": 0}]),
])
def test_ontology_writes_after_the_save_survive_a_crash(tmp_path, steps, declared, members,
                                                        managed):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    g.cypher("UNWIND range(1, 3) AS i CREATE (:Employee {id: i})")
    g.save()
    for step in steps:
        step(g)
    copy = str(tmp_path / "crashed.tvx")
    shutil.copyfile(path, copy)
    shutil.copyfile(path + "-wal", copy + "-wal")
    r = tovlex.open(copy)
    expected = None if declared is None else {"version": 1, **declared}
    assert r.ontology() == expected
    assert [row["i"] for row in carriers(r, "Person")] == members
    # The managed-label map comes back with the labels.
    assert r.ontology_diff() == managed


def test_enforcement_overrides_in_show_ontology():
    g = tovlex.KnowledgeGraph()
    g.define_ontology(rel(enforcement={"domain": "error", "range": "warn"}))
    rows = g.cypher("SHOW ONTOLOGY").to_list()
    assert [(r["name"], r["enforcement"]) for r in rows] == [
        ("R", "advisory; domain=error, range=warn")]


def test_a_handle_derived_from_a_durable_graph_refuses_every_ontology_write():
    g = staff_graph()
    g.materialize_ontology()
    tovlex.tovlex._mark_durable_derived(g)
    derived = g.select("Employee")
    before = (derived.ontology(), derived.ontology_diff(), carriers(derived, "Person"))
    for call in (lambda: derived.define_ontology({}),
                 derived.clear_ontology,
                 derived.materialize_ontology,
                 derived.dematerialize_ontology):
        with pytest.raises(ValueError):
            call()
    assert (derived.ontology(), derived.ontology_diff(), carriers(derived, "Person")) == before
