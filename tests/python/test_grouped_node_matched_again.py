"""Statements that group rows by a node and match from that node again (a WITH of the node and a
count, then a MATCH or OPTIONAL MATCH walking from it), against the reference evaluation of
reference_model.py, on memory, mapped and disk graphs (a disk graph also saved and opened again,
and written to after that), under the default plan and `parallel=True`.

The network is large enough that the walks from the grouped nodes read a relationship type's
table of ends (built once a thread has walked the type from a thousand or so nodes), whose far
ends' labels the walks then test by the types the table keeps beside them: labels that every far
end carries, that some far ends lack, and secondary labels, which the table does not keep."""
import copy

import pytest

import random_statements
from reference_model import Graph, NodeP, RelP
from test_reference_evaluation import expected_answer, plan_disagreements, stored_graph

PLANS = {"default": {}, "parallel": {"parallel": True}}
STORAGES = ["memory", "mapped", "disk", "disk, reopened", "disk, reopened and written since"]
PERSONS = 1200


def network():
    """(CREATE texts, model): persons (every third also a Star), two tags, posts tagged and
    written by persons, comments written by persons replying to a post or to a comment (every
    fourth also Hot); every post and comment is also a Message. Persons like messages."""
    model = Graph()
    nodes, rels = [], []

    def node(labels, props):
        nid = model.add_node(labels, props)
        nodes.append(f"(n{nid}:{':'.join(labels)} {random_statements.render_map(props)})")
        return nid

    def rel(rtype, a, b):
        model.add_rel(rtype, a, b, {})
        rels.append(f"(n{a})-[:{rtype}]->(n{b})")

    tags = [node(["Tag"], {"id": 1, "name": "t0"}), node(["Tag"], {"id": 2, "name": "t1"})]
    persons = [node(["Person", "Star"] if i % 3 == 0 else ["Person"], {"id": 10 + i})
               for i in range(PERSONS)]
    posts = []
    for j in range(PERSONS + PERSONS // 2):
        post = node(["Post", "Message"], {"id": 100000 + j})
        posts.append(post)
        rel("HAS_TAG", post, tags[0] if j % 5 else tags[1])
        # A few persons write no post, so their groups do not exist.
        rel("HAS_CREATOR", post, persons[(j * 7) % (PERSONS - 5)])
    comments = []
    for k in range(2 * PERSONS):
        labels = ["Comment", "Message", "Hot"] if k % 4 == 0 else ["Comment", "Message"]
        comment = node(labels, {"id": 200000 + k})
        rel("HAS_CREATOR", comment, persons[(k * 11) % PERSONS])
        # Every third comment replies to an earlier comment, the rest to a post.
        rel("REPLY_OF", comment, comments[k // 2] if k % 3 == 0 and comments else posts[(k * 5) % len(posts)])
        comments.append(comment)
    for i in range(0, PERSONS, 2):
        rel("LIKES", persons[i], posts[i % len(posts)])
    return "CREATE " + ", ".join(nodes + rels), model.with_adjacency()


COUNT = ("agg", "count", False, None)


def prop(var, key):
    return ("prop", var, key)


def tagged_posters(tag="t0"):
    """The grouping of bi5: each poster of a tagged post, with the number of their posts."""
    return [("match", [[NodeP(None, ["Tag"], [("name", ("lit", tag))]), RelP(None, ["HAS_TAG"], "in"),
                        NodeP("m", ["Post"]), RelP(None, ["HAS_CREATOR"]), NodeP("p", ["Person"])]], False, None),
            ("with", [(("var", "p"), "p"), (("agg", "count", False, ("var", "m")), "posts")], False, None, [], None,
             None)]


def replies(c_labels, target_labels=("Post",), optional=False):
    return ("match", [[NodeP("p"), RelP(None, ["HAS_CREATOR"], "in"), NodeP("c", list(c_labels)),
                       RelP(None, ["REPLY_OF"]), NodeP(None, list(target_labels))]], optional, None)


def counted(var="c"):
    return ("return", [(prop("p", "id"), "id"), (("var", "posts"), "posts"),
                       (("agg", "count", False, ("var", var)), "replies")], False, None,
            [(("var", "posts"), True), (("var", "replies"), True), (("var", "id"), False)], None, 20)


def every_group(var="c"):
    return ("return", [(prop("p", "id"), "id"), (("var", "posts"), "posts"),
                       (("agg", "count", False, ("var", var)), "replies")], False, None, [], None, None)


CASES = {
    # Far ends of which some lack the label: HAS_CREATOR starts at posts and comments.
    "the tag posters' replies to posts": tagged_posters() + [replies(["Comment"]), counted()],
    "replies to comments": tagged_posters() + [replies(["Comment"], ["Comment"]), every_group()],
    "replies to any message, by the secondary label": tagged_posters("t1") + [
        replies(["Comment"], ["Message"]), every_group()],
    # A label every far end carries (every HAS_CREATOR starts at a Message).
    "messages of the posters, a label every end carries": tagged_posters() + [
        ("match", [[NodeP("p"), RelP(None, ["HAS_CREATOR"], "in"), NodeP("c", ["Message"])]], False, None),
        every_group()],
    "secondary labels on both far ends": tagged_posters() + [replies(["Hot"], ["Message"]), every_group()],
    "a primary and a secondary label on one far end": tagged_posters() + [
        replies(["Comment", "Hot"], ["Post"]), counted()],
    "a far label no end carries": tagged_posters() + [replies(["Tag"]), ("return", [(COUNT, "n")], False, None, [], None, None)],
    "the grouped node's own secondary label": tagged_posters() + [
        ("match", [[NodeP("p", ["Star"]), RelP(None, ["HAS_CREATOR"], "in"), NodeP("c", ["Comment"])]], False, None),
        every_group()],
    "OPTIONAL MATCH from the grouped node, nulls counted as none": tagged_posters("t1") + [
        replies(["Comment", "Hot"], ["Comment"], optional=True), every_group()],
    "OPTIONAL MATCH of a label no end carries": tagged_posters("t1") + [
        replies(["Post"], ["Post"], optional=True), every_group()],
    "a walk out of the grouped node": tagged_posters() + [
        ("match", [[NodeP("p"), RelP(None, ["LIKES"]), NodeP("x", ["Post"]), RelP(None, ["HAS_TAG"]),
                    NodeP("t", ["Tag"])]], False, None),
        ("return", [(prop("t", "name"), "tag"), (COUNT, "n"), (("agg", "sum", False, ("var", "posts")), "s")],
         False, None, [], None, None)],
}


def written_since(g, model):
    """A write after the save: a new comment by a person replying to a post, and a label added
    to a comment (both mirrored in the model)."""
    g.cypher("MATCH (p:Person {id: 10}), (m:Post {id: 100001}) "
             "CREATE (p)<-[:HAS_CREATOR]-(:Comment:Message {id: 900001})-[:REPLY_OF]->(m)")
    g.cypher("MATCH (c:Comment {id: 200001}) SET c:Hot")
    person = next(n for n, v in model.nodes.items() if v["props"].get("id") == 10)
    post = next(n for n, v in model.nodes.items() if v["props"].get("id") == 100001)
    comment = model.add_node(["Comment", "Message"], {"id": 900001})
    model.add_rel("HAS_CREATOR", comment, person, {})
    model.add_rel("REPLY_OF", comment, post, {})
    hot = next(n for n, v in model.nodes.items() if v["props"].get("id") == 200001)
    model.nodes[hot]["labels"].append("Hot")
    model.with_adjacency()


@pytest.fixture(scope="module", params=STORAGES)
def graph(request, tmp_path_factory):
    text, model = network()
    path = str(tmp_path_factory.mktemp("grouped") / "g")
    g = stored_graph(request.param, text, path)
    if request.param == "disk, reopened and written since":
        written_since(g, model)
    yield g, model
    g.close()


@pytest.mark.parametrize("name", sorted(CASES))
def test_grouped_node_matched_again_agrees_with_the_reference(graph, name):
    g, model = graph
    clauses = CASES[name]
    expected = expected_answer(model, clauses)
    assert not isinstance(expected, Exception), expected
    assert expected["rows"], "the case tells nothing without rows"
    text = random_statements.render(clauses)
    problems = plan_disagreements(g, text, expected, PLANS)
    assert not problems, f"{text}\n" + "\n".join(problems)


def deleted_then_walked(optional):
    return [
        ("match", [[NodeP("m", ["Post"]), RelP(None, ["HAS_CREATOR"]), NodeP("p", ["Person"])]], False, None),
        ("with", [(("var", "p"), "p"), (("agg", "count", False, ("var", "m")), "posts")], False, None, [], None, None),
        ("delete", ["p"], True),
        ("with", [(("var", "p"), "p"), (("var", "posts"), "posts")], False, None, [], None, None),
        replies(["Comment"], ["Message"], optional=optional),
        ("return", [(prop("p", "id"), "id"), (("agg", "count", False, ("var", "c")), "n")], False, None, [], None,
         None),
    ]


@pytest.mark.parametrize("optional", [False, True], ids=["MATCH", "OPTIONAL MATCH"])
@pytest.mark.parametrize("storage", STORAGES[:4])
def test_grouped_node_deleted_before_the_walk_from_it(storage, optional, tmp_path):
    """The grouped node deleted in the same statement before the walk from it: the walk finds
    nothing from the deleted node (the optional one a null), as the reference says."""
    model = Graph()
    a, b = model.add_node(["Person"], {"id": 1}), model.add_node(["Person"], {"id": 2})
    post, comment = model.add_node(["Post", "Message"], {"id": 3}), model.add_node(["Comment", "Message"], {"id": 4})
    other = model.add_node(["Post", "Message"], {"id": 5})
    for rtype, x, y in [("HAS_CREATOR", post, a), ("HAS_CREATOR", comment, a), ("REPLY_OF", comment, post),
                        ("HAS_CREATOR", other, b)]:
        model.add_rel(rtype, x, y, {})
    text = ("CREATE (a:Person {id: 1}), (b:Person {id: 2}), (m:Post:Message {id: 3})-[:HAS_CREATOR]->(a), "
            "(c:Comment:Message {id: 4})-[:HAS_CREATOR]->(a), (c)-[:REPLY_OF]->(m), "
            "(:Post:Message {id: 5})-[:HAS_CREATOR]->(b)")
    clauses = deleted_then_walked(optional)
    statement = random_statements.render(clauses)
    for plan, options in PLANS.items():
        g = stored_graph(storage, text, str(tmp_path / plan))
        want = expected_answer(copy.deepcopy(model), clauses)
        problems = plan_disagreements(g, statement, want, {plan: options})
        assert not problems, f"{statement}\n" + "\n".join(problems)
        assert g.cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 3}]
        g.close()
