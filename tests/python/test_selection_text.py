"""Selection texts (selection, schema_text, explain, to_str, show, titles), clear, the set algebra
of two selections and the table of contents of a file in a code graph."""
import pytest

import tovlex


def people():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'Alice', score: 2.5}), "
             "(:Person {id: 2, title: 'Bob', score: 3.0}), "
             "(:Person {id: 3, score: 1.0})")
    return g


def cities(n):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Region {id: 100, title: 'Oslo'}), (:Region {id: 101, title: 'Oslo'})")
    g.cypher("UNWIND range(1, $n) AS i CREATE (:City {id: i, title: 'c' + toString(i)})",
             params={"n": n})
    return g


def index_of(g, node_type, node_id):
    return g.select(node_type).where({"id": node_id}).indices()[0]


def grouped(handle, groups):
    """The handle with a level of parent -> node groups pushed, as a traversal leaves one."""
    tovlex.tovlex._selection_state(handle, select=groups)
    return handle


def notes(exc):
    return str(exc) + " ".join(getattr(exc, "__notes__", []))


def test_fresh_handle_texts():
    g = tovlex.KnowledgeGraph()
    assert g.selection() == "Selection State:\n\nLevel 0:\n    Selections:\n"
    assert g.schema_text() == "Graph Schema:\n  No schema metadata found.\n"
    assert g.explain() == (
        "No query operations recorded \u2014 explain() reports the fluent chain it is called on: "
        "graph.select(...).where(...).explain(). For Cypher, prefix the query with EXPLAIN or "
        "PROFILE.")
    assert g.to_str() == "(empty selection)"
    assert g.show() == "(empty selection)"


def test_explain_reads_the_chain():
    g = people()
    assert g.select("Person").where({"score": {">": 2.0}}).explain() == \
        "SELECT Person (3 nodes) -> WHERE (2 nodes)"


def test_selection_lists_operations_and_group_previews():
    g = cities(6)
    oslo = index_of(g, "Region", 100)
    c = [index_of(g, "City", i) for i in range(1, 7)]
    h = g.select("City").sort([("id", True), ("title", False)])
    h = grouped(h, {oslo: c[:5], None: c})
    text = h.selection()
    assert text.startswith(
        "Selection State:\n\nLevel 0:\n    Operations:\n"
        "        Filter: type=Equals(String(\"City\"))\n"
        "        Sort: id \u2191, title \u2193\n"
        "    Selections:\n        Root Selection\n"
        "            Children: 6 (City), e.g. [{}, ...]\n".format(", ".join(map(str, c[:5]))))
    assert text.endswith(
        "\nLevel 1:\n    Selections:\n        Root Selection\n"
        "            Children: 6 (City), e.g. [{}, ...]\n"
        "        Parent [{}]: Region - Oslo\n"
        "            Children: 5 (City): [{}]\n".format(
            ", ".join(map(str, c[:5])), oslo, ", ".join(map(str, c[:5]))))


def test_schema_text_lists_declared_types():
    g = people()
    assert g.schema_text() == ("Graph Schema:\n  Node Type: Person\n    Properties:\n"
                               "      - score: Float64\n      - title: String\n\n")


def test_schema_text_hides_the_graphs_own_skill_and_recipe_types():
    g = people()
    before = g.schema_text()
    g.set_skill("s", "about s")
    g.set_recipe("r", "q", "d", "MATCH (n:Person) RETURN n", recipe_description="rd")
    assert g.schema_text() == before
    bare = tovlex.KnowledgeGraph()
    bare.set_skill("s", "about s")
    assert bare.schema_text() == "Graph Schema:\n  No schema metadata found.\n"


def test_to_str_and_show_render_values_their_own_way():
    g = people()
    alice = g.select("Person").where({"id": 1})
    assert alice.show() == "Person(1, Alice)\n"
    assert '[Person] "Alice" (id: 1)' in alice.to_str()
    assert "  score: 2.50\n" in alice.to_str()
    bob = g.select("Person").where({"id": 2})
    assert bob.show(["score"]) == "Person(3.0)\n"
    assert "  score: 3.00\n" in bob.to_str()
    # A node without a title prints fewer values, never a placeholder.
    assert g.select("Person").where({"id": 3}).show() == "Person(3)\n"
    everyone = g.select("Person").sort("id")
    assert everyone.show(limit=1) == "Person(1, Alice)\n... and 2 more\n"
    assert everyone.to_str(limit=0) == "\n... and 3 more nodes\n"
    assert everyone.to_str(limit=1).endswith("\n\n... and 2 more nodes\n")


def test_long_texts_are_cut_in_both_renderings():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, title: $t})", params={"t": "a" * 50 + "é" * 30})
    h = g.select("Doc")
    # 110 bytes: 37 bytes of head, then 18 two-byte characters (36 bytes) of tail.
    cut = "a" * 37 + " ... " + "é" * 18
    assert h.show(["title"]) == "Doc(" + cut + ")\n"
    assert '"' + "a" * 36 + " ... " + "é" * 18 + '"' in h.to_str()


def test_show_follows_traversal_chains():
    g = cities(3)
    oslo = index_of(g, "Region", 100)
    other = index_of(g, "Region", 101)
    c1, c2 = index_of(g, "City", 1), index_of(g, "City", 2)
    h = grouped(g.select("Region"), {oslo: [c1, c2]})
    assert h.show(["title"]) == "Region(Oslo) -> City(c2)\nRegion(Oslo) -> City(c1)\n"
    assert h.show(["title"], limit=0) == "(no traversal results)"
    assert grouped(g.select("Region"), {other: []}).show() == "(no traversal results)"


@pytest.mark.parametrize("call, param", [
    (lambda h: h.to_str(limit=None), "limit"),
    (lambda h: h.to_str(-1), "limit"),
    (lambda h: h.show(columns="id"), "columns"),
    (lambda h: h.show(limit="3"), "limit"),
    (lambda h: h.titles(limit=-1), "limit"),
    (lambda h: h.titles(indices="12"), "indices"),
    (lambda h: h.titles(flatten_single_parent="no"), "flatten_single_parent"),
    (lambda h: h.toc(3), "file_path"),
])
def test_argument_errors_name_the_parameter(call, param):
    h = people().select("Person")
    with pytest.raises((TypeError, OverflowError, ValueError)) as info:
        call(h)
    assert param in notes(info.value)


def test_titles_as_list_and_grouped():
    g = cities(4)
    h = g.select("City").sort("id")
    assert h.titles() == ["c1", "c2", "c3", "c4"]
    assert h.titles(flatten_single_parent=False) == {"Root": ["c1", "c2", "c3", "c4"]}
    assert h.titles(limit=2) == ["c1", "c2"]
    c3 = index_of(g, "City", 3)
    assert h.titles(indices=[c3]) == ["c3"]
    assert h.titles(indices=[index_of(g, "Region", 100)]) == []
    oslo, oslo2 = index_of(g, "Region", 100), index_of(g, "Region", 101)
    c = [index_of(g, "City", i) for i in range(1, 5)]
    two = grouped(g.select("City"), {oslo: c[:2], oslo2: c[2:]})
    assert two.titles() == {"Oslo": ["c1", "c2"], "Oslo_2": ["c3", "c4"]}


def test_clear_resets_only_its_own_handle():
    g = people()
    h = g.select("Person").where({"id": 1})
    derived = h.sort("id")
    assert derived.clear() is None
    assert derived.selection() == "Selection State:\n\nLevel 0:\n    Selections:\n"
    assert derived.explain() == g.explain()
    assert h.ids() == [1]
    assert h.explain() == "SELECT Person (3 nodes) -> WHERE (1 nodes)"


@pytest.mark.parametrize("method, expected", [
    ("union", [1, 2, 3]),
    ("intersection", [2]),
    ("difference", [1]),
    ("symmetric_difference", [1, 3]),
])
def test_set_algebra_results_and_unchanged_inputs(method, expected):
    g = people()
    a = g.select("Person").where({"id": {"in": [1, 2]}})
    b = g.select("Person").where({"id": {"in": [2, 3]}})
    before = (a.selection(), b.selection(), a.explain())
    result = getattr(a, method)(b)
    assert sorted(result.ids()) == expected
    assert (a.selection(), b.selection(), a.explain()) == before
    assert result.explain() == a.explain()
    assert result.selection().count("Root Selection") == 1


def test_set_algebra_with_itself():
    g = people()
    h = g.select("Person")
    assert sorted(h.union(h).ids()) == [1, 2, 3]
    assert sorted(h.intersection(h).ids()) == [1, 2, 3]
    assert h.difference(h).ids() == []
    assert h.symmetric_difference(h).ids() == []
    # The empty result is one root group without a children line.
    assert h.difference(h).selection().endswith("    Selections:\n        Root Selection\n")


def test_set_algebra_flattens_groups_and_keeps_nodes_once():
    g = cities(3)
    oslo, oslo2 = index_of(g, "Region", 100), index_of(g, "Region", 101)
    c = [index_of(g, "City", i) for i in range(1, 4)]
    h = grouped(g.select("City"), {oslo: c[:2], oslo2: c[1:]})
    u = h.union(h)
    assert sorted(u.indices()) == sorted(c)
    assert "Parent" not in u.selection()
    assert u.selection().count("\nLevel ") == 2


def test_set_algebra_refuses_other_graphs_and_objects():
    g = people()
    h = g.select("Person")
    with pytest.raises(ValueError, match="set operations require selections from the same "
                                         "immutable graph view"):
        h.union(people().select("Person"))
    with pytest.raises(TypeError) as info:
        h.intersection([1, 2])
    assert "other" in notes(info.value)
    # A write through one handle leaves it on a graph object of its own.
    other = g.select("Person")
    g.cypher("CREATE (:Person {id: 4})")
    with pytest.raises(ValueError, match="same immutable graph view"):
        g.union(other)
    assert sorted(other.ids()) == [1, 2, 3]


def code_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (f:File {id: 'src/a.py', title: 'a.py'}), (:File {id: 'src/b.py'}), "
             "(f)-[:DEFINES]->(:Function {id: 'a.parse', title: 'parse', line_number: 10, "
             "end_line: 14, signature: 'def parse(x)'}), "
             "(f)-[:DEFINES]->(:Class {id: 'a.Reader', title: 'Reader', line_number: 2, "
             "end_line: 30}), "
             "(f)-[:DEFINES]->(:Function {id: 'a.helper', title: 'helper'}), "
             "(f)-[:IMPORTS]->(:Module {id: 'os', title: 'os', line_number: 1})")
    return g


def test_toc_lists_defined_entities_in_line_order():
    toc = code_graph().toc("src/a.py")
    assert list(toc) == ["file", "entities", "summary"]
    assert toc["file"] == "src/a.py"
    assert toc["entities"] == [
        {"type": "Function", "name": "helper", "qualified_name": "a.helper", "line_number": 0,
         "end_line": 0},
        {"type": "Class", "name": "Reader", "qualified_name": "a.Reader", "line_number": 2,
         "end_line": 30},
        {"type": "Function", "name": "parse", "qualified_name": "a.parse", "line_number": 10,
         "end_line": 14, "signature": "def parse(x)"},
    ]
    assert toc["summary"] == {"Class": 1, "Function": 2}
    assert list(toc["summary"]) == ["Class", "Function"]


def test_toc_of_a_file_without_definitions_and_of_an_unknown_file():
    g = code_graph()
    assert g.toc("src/b.py") == {"file": "src/b.py", "entities": [], "summary": {}}
    assert g.toc("src/c.py") == {"error": "File not found: src/c.py"}
