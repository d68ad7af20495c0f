"""On a node type whose title is another property (add_nodes(..., title_field="name")), a Cypher
write of `title` never writes over that property in silence: beside it with another value it is
refused as add_nodes refuses a 'title' column, alone it is refused naming the title field."""
import pandas as pd
import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]
AUTHORS = pd.DataFrame({"id": ["A1", "A2"], "name": ["Ana Silva", "Rui Costa"]})
LOADED = {"A1": "Ana Silva", "A2": "Rui Costa"}

ONE_TITLE = "a node has one title, so the 'title' column would be lost"
OVER_NAME = "the title of node type 'Author' is its 'name' property"

# (statement, the refusal's words or None, {id: name} after it). Every read of the title agrees
# with the name.
CASES = {
    "set title": ("MATCH (a:Author {id: 'A1'}) SET a.title = 'Dr'", OVER_NAME, LOADED),
    "set title null": ("MATCH (a:Author {id: 'A1'}) SET a.title = NULL", OVER_NAME, LOADED),
    "add title by map": ("MATCH (a:Author {id: 'A1'}) SET a += {title: 'Prof'}", OVER_NAME, LOADED),
    "remove title": ("MATCH (a:Author {id: 'A1'}) REMOVE a.title", "REMOVE 'name' to clear", LOADED),
    "create with both": ("CREATE (:Author {id: 'A3', name: 'Eva Lima', title: 'Dr'})",
                         ONE_TITLE, LOADED),
    "merge with both": ("MERGE (:Author {id: 'A3', name: 'Eva Lima', title: 'Dr'})",
                        ONE_TITLE, LOADED),
    "replace with both": ("MATCH (a:Author {id: 'A1'}) SET a = {name: 'X', title: 'Dr'}",
                          ONE_TITLE, LOADED),
    "add both by map": ("MATCH (a:Author {id: 'A1'}) SET a += {name: 'X', title: 'Dr'}",
                        ONE_TITLE, LOADED),
    # One value under both names is one title.
    "create with both alike": ("CREATE (:Author {id: 'A3', name: 'Eva Lima', title: 'Eva Lima'})",
                               None, {**LOADED, "A3": "Eva Lima"}),
    "add both alike by map": ("MATCH (a:Author {id: 'A1'}) SET a += {name: 'X', title: 'X'}",
                              None, {**LOADED, "A1": "X"}),
    # A title alone where no name is written over is the name.
    "create with title alone": ("CREATE (:Author {id: 'A3', title: 'Dr'})", None,
                                {**LOADED, "A3": "Dr"}),
    "replace with title alone": ("MATCH (a:Author {id: 'A1'}) SET a = {title: 'W'}", None,
                                 {**LOADED, "A1": "W"}),
    "set the title field": ("MATCH (a:Author {id: 'A1'}) SET a.name = 'Dr Ana'", None,
                            {**LOADED, "A1": "Dr Ana"}),
    "remove the title field": ("MATCH (a:Author {id: 'A1'}) REMOVE a.name", None,
                               {**LOADED, "A1": None}),
}


def names(g):
    rows = g.cypher("MATCH (a:Author) RETURN a.id AS id, a.name AS name, a.title AS title, "
                    "properties(a) AS p").to_list()
    for r in rows:
        assert r["title"] == r["name"] == r["p"].get("name") == r["p"].get("title"), r
    return {r["id"]: r["name"] for r in rows}


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("storage", STORAGES)
def test_a_title_write_never_writes_over_the_title_field(tmp_path, storage, case):
    statement, refusal, want = CASES[case]
    folder = str(tmp_path / "g")
    g = tovlex.KnowledgeGraph() if storage == "memory" else tovlex.KnowledgeGraph(
        storage=storage, path=folder)
    g.add_nodes(AUTHORS, "Author", "id", "name")
    if refusal is None:
        g.cypher(statement)
    else:
        with pytest.raises(tovlex.CypherExecutionError, match="Nothing was written") as e:
            g.cypher(statement)
        assert refusal in str(e.value)
    assert names(g) == want
    g.save(folder if storage == "disk" else folder + ".tvx")
    g.close()
    g = tovlex.open(folder if storage == "disk" else folder + ".tvx")
    assert names(g) == want


def test_a_graph_made_by_cypher_alone_keeps_name_and_title_apart():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Author {id: 'A1', name: 'Ana Silva'})")
    g.cypher("MATCH (a:Author) SET a.title = 'Dr'")
    assert g.cypher("MATCH (a:Author) RETURN a.name AS n, a.title AS t").to_list() == [
        {"n": "Ana Silva", "t": "Dr"}]
