"""A type whose title is another property (add_nodes(..., "Author", "id", "name")) holds one
title, whichever road writes it: Cypher, the fluent writers (update, calculate, add_properties)
and add_nodes. A write of the title field changes the title; a write of `title` beside or
instead of it is refused in the same words on every road; on every storage, live and after a
save and reopen (or a replay of the log), every reader (n.name, n.title, properties(n), to_df())
gives the one value. A type titled by its id field, or no longer by another property, takes a
title of its own."""
import pandas as pd
import pytest

import storage_stores
import tovlex

AUTHORS = pd.DataFrame({"id": ["A1", "A2"], "name": ["Ana Silva", "Rui Costa"], "n": [1, 2]})
LOADED = {"A1": "Ana Silva", "A2": "Rui Costa"}
ONE_TITLE = "a node has one title, so the 'title' column would be lost"
OVER_NAME = "the title of node type 'Author' is its 'name' property"


def attempt(write, g):
    """Runs `write`; returns the graph it leaves and its refusal's text (None if it wrote)."""
    try:
        return write(g), None
    except (tovlex.CypherExecutionError, tovlex.ArgumentError) as e:
        return g, str(e)


class Store(storage_stores.Store):
    """A store whose graphs start with two authors titled by their name and a book by one."""

    def new(self):
        return super().new(build)

    def write(self, g, write):
        """attempt(write, g), in a child that ends at once for "durable log"."""
        return super().write(g, lambda h: attempt(write, h))


def build(g):
    g.add_nodes(AUTHORS, "Author", "id", "name")
    g.add_nodes(pd.DataFrame({"id": ["B1"], "title": ["Book One"]}), "Book", "id", "title")
    g.add_connections(pd.DataFrame({"s": ["B1"], "t": ["A1"]}), "BY", "Book", "s", "Author", "t")


def cypher(statement):
    return lambda g: (g.cypher(statement), g)[1]


def update(props):
    return lambda g: g.select("Author").where({"id": "A1"}).update(
        props, keep_selection=False)["graph"]


def calculate(store_as):
    return lambda g: g.select("Author").where({"id": "A1"}).calculate("n * 10", store_as=store_as)


def add_properties(spec):
    """Copies a property of A1's book onto A1."""
    return lambda g: g.select("Book").traverse("BY").add_properties(spec)


def add_nodes(frame, *title_field):
    def write(g):
        g.add_nodes(pd.DataFrame(frame), "Author", "id", *title_field, conflict_handling="update")
        return g
    return write


# road -> (write, the refusal's words or None, {id: name} after it). The fluent writers are
# refused on a durable graph's views, so they run on the other storages.
CASES = {
    "cypher set the title field": (cypher("MATCH (a:Author {id: 'A1'}) SET a.name = 'Dr Ana'"),
                                   None, {**LOADED, "A1": "Dr Ana"}),
    "cypher set title": (cypher("MATCH (a:Author {id: 'A1'}) SET a.title = 'Dr'"), OVER_NAME,
                         LOADED),
    "cypher create with both": (cypher("CREATE (:Author {id: 'A3', name: 'Eva', title: 'Dr'})"),
                                ONE_TITLE, LOADED),
    "cypher merge with both": (cypher("MERGE (:Author {id: 'A3', name: 'Eva', title: 'Dr'})"),
                               ONE_TITLE, LOADED),
    "cypher add both by map": (
        cypher("MATCH (a:Author {id: 'A1'}) SET a += {name: 'X', title: 'Dr'}"), ONE_TITLE, LOADED),
    "update the title field": (update({"name": "Dr Ana"}), None, {**LOADED, "A1": "Dr Ana"}),
    "update the title field to null": (update({"name": None}), None, {**LOADED, "A1": None}),
    "update title": (update({"title": "Dr"}), OVER_NAME, LOADED),
    "update title to null": (update({"title": None}), OVER_NAME, LOADED),
    "calculate into the title field": (calculate("name"), None, {**LOADED, "A1": 10}),
    "calculate into title": (calculate("title"), OVER_NAME, LOADED),
    "add_properties into the title field": (add_properties({"Book": {"name": "title"}}), None,
                                            {**LOADED, "A1": "Book One"}),
    "add_properties title": (add_properties({"Book": ["title"]}), OVER_NAME, LOADED),
    "add_nodes the title field": (add_nodes({"id": ["A1"], "name": ["Dr Ana"]}, "name"), None,
                                  {**LOADED, "A1": "Dr Ana"}),
    "add_nodes a title column": (add_nodes({"id": ["A1"], "name": ["X"], "title": ["Dr"]}, "name"),
                                 ONE_TITLE, LOADED),
    # Without a title field named, a load keeps the one the type was loaded with.
    "add_nodes the title field, none named": (add_nodes({"id": ["A1"], "name": ["Dr Ana"]}), None,
                                              {**LOADED, "A1": "Dr Ana"}),
    "add_nodes a new node, none named": (add_nodes({"id": ["A3"], "name": ["Eva"]}), None,
                                         {**LOADED, "A3": "Eva"}),
    "add_nodes a title column, none named": (add_nodes({"id": ["A1"], "title": ["Dr"]}),
                                             ONE_TITLE, LOADED),
    "add_nodes naming title as the title field": (
        add_nodes({"id": ["A1"], "title": ["Dr"]}, "title"),
        "already has 2 nodes keyed by 'name'; declaring 'title' as its node_title_field", LOADED),
}
FLUENT = ("update", "calculate", "add_properties")
STORAGES = ["memory", "mapped", "durable", "durable log", "disk", "reopened disk"]
RUNS = [(s, c) for s in STORAGES for c in sorted(CASES)
        if not (s.startswith("durable") and c.startswith(FLUENT))]


def names(g):
    """{id: name}, asserting that every reader of the node gives the one title."""
    rows = g.cypher("MATCH (a:Author) RETURN a.id AS id, a.name AS name, a.title AS title, "
                    "properties(a) AS p").to_list()
    for r in rows:
        assert r["title"] == r["name"] == r["p"].get("name") == r["p"].get("title"), r
    df = g.select("Author").to_df()
    for i, t in zip(df["id"], df["title"]):
        seen = {r["id"]: r["title"] for r in rows}[i]
        assert (pd.isna(t) and seen is None) or t == seen, (i, t, seen)
    if "name" in df:
        assert df["name"].isna().all(), "to_df() shows a second value beside the title"
    return {r["id"]: r["name"] for r in rows}


@pytest.mark.parametrize("storage, case", RUNS)
def test_the_title_field_is_one_value_on_every_road(tmp_path, storage, case):
    write, refusal, want = CASES[case]
    store = Store(storage, tmp_path)
    g, refused = store.write(store.new(), write)
    if refusal is None:
        assert refused is None
    else:
        assert refused is not None and "Nothing was written" in refused
        assert refusal in refused
    assert names(g) == want
    for _ in range(2):
        g = store.reopen(g)
        assert names(g) == want, "a save or reopen changed the title"
    g.close()


def retitle_an_emptied_type(g):
    g.cypher("MATCH (n) DETACH DELETE n")
    g.add_nodes(pd.DataFrame({"id": ["A2"], "name": ["Rui"], "title": ["Dr"]}), "Author", "id",
                "title")
    g.add_nodes(pd.DataFrame({"id": ["A3"], "name": ["Eva"], "title": ["Prof"]}), "Author", "id")
    return g


@pytest.mark.parametrize("storage", STORAGES)
def test_a_type_emptied_and_loaded_again_by_title_keeps_the_name_apart(tmp_path, storage):
    # The type no longer takes its titles from 'name': the stored names are read as they are,
    # and a later load's 'title' column is the title, not a second one.
    store = Store(storage, tmp_path)
    g, refused = store.write(store.new(), retitle_an_emptied_type)
    assert refused is None
    want = [{"id": "A2", "name": "Rui", "title": "Dr"}, {"id": "A3", "name": "Eva", "title": "Prof"}]
    for _ in range(3):
        assert g.cypher("MATCH (a:Author) RETURN a.id AS id, a.name AS name, a.title AS title "
                        "ORDER BY id").to_list() == want
        g = store.reopen(g)
    g.close()


ID_TITLED = {
    "cypher set title": cypher("MATCH (p:P {k: 1}) SET p.title = 'T'"),
    "cypher add title by map": cypher("MATCH (p:P {k: 1}) SET p += {title: 'T'}"),
    "update title": lambda g: g.select("P").where({"k": 1}).update(
        {"title": "T"}, keep_selection=False)["graph"],
}


@pytest.mark.parametrize("storage, case", [(s, c) for s in STORAGES for c in sorted(ID_TITLED)
                                           if not (s.startswith("durable") and "update" in c)])
def test_a_type_titled_by_its_id_field_takes_a_title_of_its_own(tmp_path, storage, case):
    # Writing the title never changes the id, so nothing is written over.
    store = Store(storage, tmp_path)
    g = store.new()
    g.add_nodes(pd.DataFrame({"k": [1, 2]}), "P", "k", "k")
    g, refused = store.write(g, ID_TITLED[case])
    assert refused is None
    want = [{"k": 1, "title": "T", "p": 1}, {"k": 2, "title": 2, "p": 2}]
    for _ in range(3):
        assert g.cypher("MATCH (p:P) RETURN p.k AS k, p.title AS title, properties(p).k AS p "
                        "ORDER BY k").to_list() == want
        g = store.reopen(g)
    g.close()


@pytest.mark.parametrize("storage", ["memory", "durable"])  # extend() merges in-memory graphs
def test_extend_keeps_a_merged_name_from_hiding_behind_the_title(tmp_path, storage):
    # The source's Author holds a name and a title of its own; here Author is titled by its
    # name, so the merge would keep one of the two out of sight.
    store = Store(storage, tmp_path)
    g = store.new()
    source = tovlex.KnowledgeGraph()
    source.cypher("CREATE (:Author {id: 'A3', name: 'Eva', title: 'Dr'})")
    with pytest.raises(tovlex.ArgumentError, match="Nothing was written") as e:
        g.extend(source)
    assert "takes its titles from 'name'" in str(e.value)
    assert names(g) == LOADED
    g = store.reopen(g)
    assert names(g) == LOADED
    g.close()
    # Where the source titles Author by its name too, the merge is one title per node.
    source = tovlex.KnowledgeGraph()
    source.add_nodes(pd.DataFrame({"id": ["A3"], "name": ["Eva"]}), "Author", "id", "name")
    g = store.new()
    g.extend(source)
    assert names(g) == {**LOADED, "A3": "Eva"}
    g.close()


@pytest.mark.parametrize("storage", ["memory", "durable", "durable log"])
def test_a_type_that_extend_brings_keeps_its_title_field_after_a_reopen(tmp_path, storage):
    # A type new to the graph comes with the field its source titles it by; a graph opened
    # again (from its file, or by a replay of the log a process left) still titles it so.
    def bring(g):
        source = tovlex.KnowledgeGraph()
        source.add_nodes(pd.DataFrame({"id": ["E1"], "name": ["Eva"]}), "Editor", "id", "name")
        g.extend(source)
        return g, None

    store = Store(storage, tmp_path)
    g, _ = storage_stores.Store.write(store, store.new(), bring)
    g = store.reopen(g)
    assert g.cypher("MATCH (e:Editor) RETURN e.name AS n, e.title AS t").to_list() == [
        {"n": "Eva", "t": "Eva"}]
    with pytest.raises(tovlex.CypherExecutionError, match="the title of node type 'Editor' is "
                                                          "its 'name' property"):
        g.cypher("MATCH (e:Editor) SET e.title = 'Dr'")
    g.close()
