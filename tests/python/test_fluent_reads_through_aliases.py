"""The fluent readers of a selection (get_properties, unique_values, collect_children, sort) read a
name as a query reads n.name, through the id and title aliases of each node's own type: checked
against a plain model on a level whose groups mix two types with other aliases, one of which
stores a property under the other's id alias."""

import warnings

import pytest

import tovlex

pd = pytest.importorskip("pandas")

# type -> (alias -> built-in), and the nodes: id, title, stored properties.
ALIASES = {"A": {"code": "id", "label": "title"}, "B": {"ref": "id", "caption": "title"}}
NODES = {
    ("A", 11): ("a1", {"w": 1}),
    ("A", 12): ("a2", {"w": 2}),
    ("B", "b1"): ("B one", {"code": 99}),
    ("B", "b2"): ("B two", {"code": 5}),
}
# hub -> its children in the order they are linked, the types interleaved.
CHILDREN = {"h1": [("A", 11), ("B", "b1"), ("A", 12)], "h2": [("B", "b2"), ("A", 12)]}
NAMES = ["code", "ref", "label", "caption", "w", "id", "title", "type"]


def read(node, name):
    """n.name of the model's node."""
    node_type, node_id = node
    title, stored = NODES[node]
    name = ALIASES[node_type].get(name, name)
    if name == "id":
        return node_id
    if name == "title":
        return title
    if name in stored:
        return stored[name]
    return node_type if name in ("type", "label", "node_type") else None


@pytest.fixture(scope="module")
def level():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"code": [11, 12], "label": ["a1", "a2"], "w": [1, 2]}), "A",
                "code", "label")
    g.add_nodes(pd.DataFrame({"ref": ["b1", "b2"], "caption": ["B one", "B two"],
                              "code": [99, 5]}), "B", "ref", "caption")
    g.cypher("CREATE (:H {id: 1, title: 'h1'}), (:H {id: 2, title: 'h2'})")
    for hub, children in CHILDREN.items():
        for node_type, node_id in children:
            g.cypher(f"MATCH (h:H {{title: $h}}), (c:{node_type} {{id: $i}}) CREATE (h)-[:HAS]->(c)",
                     params={"h": hub, "i": node_id})
    return g.select("H").traverse("HAS", direction="outgoing")


def quietly(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the names some type lacks are warned of
        return call()


def test_get_properties_reads_each_name_through_the_node_types_aliases(level):
    assert quietly(lambda: level.get_properties(NAMES)) == {
        hub: [tuple(read(c, n) for n in NAMES) for c in children]
        for hub, children in CHILDREN.items()}


@pytest.mark.parametrize("name", ["code", "ref", "caption"])
def test_unique_values_and_collect_children_read_through_the_aliases(level, name):
    values = {hub: [read(c, name) for c in children] for hub, children in CHILDREN.items()}
    assert quietly(lambda: level.unique_values(name)) == {
        hub: [v for v in vs if v is not None] for hub, vs in values.items()}
    assert quietly(lambda: level.collect_children(name)) == {
        hub: ", ".join(str(v) for v in vs if v is not None) for hub, vs in values.items()}


def test_sort_orders_each_group_by_the_aliased_name(level):
    assert level.sort("code").get_properties(["title"]) == {
        hub: [(read(c, "title"),) for c in sorted(children, key=lambda c: read(c, "code"))]
        for hub, children in CHILDREN.items()}
