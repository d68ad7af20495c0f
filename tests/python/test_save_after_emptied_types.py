"""A graph in which every node of a type was deleted saves, loads and saves again, by every road:
the type's store of no rows travels in the file, and the loaded graph must still be able to name
it (a file saved that way used to load into a graph that could never be saved again)."""
import base64
import subprocess
import warnings

import pandas as pd
import pytest

import tovlex
from console_scripts import installed_console_script
from mcp_calls import call_tools

# Saved before loading learned the name of a type of no rows: (:Doc {id: 1}) and a column store
# of no rows for the deleted type Tmp.
EMPTIED_TMP_FILE = base64.b64decode(
    "UkdGBgIDAAAAcwMAAHsiYXV0b192YWN1dW1fdGhyZXNob2xkIjowLjMsImNvbHVtbl9zZWN0aW9ucyI6W3siY29sdW1ucyI6e30s"
    "ImNvbXByZXNzZWRfc2l6ZSI6NzYsInJvd19jb3VudCI6MSwidHlwZV9uYW1lIjoiRG9jIn0seyJjb2x1bW5zIjp7fSwiY29tcHJl"
    "c3NlZF9zaXplIjoxNywicm93X2NvdW50IjowLCJ0eXBlX25hbWUiOiJUbXAifV0sImNvbXBvc2l0ZV9pbmRleF9rZXlzIjpbXSwi"
    "Y29ubmVjdGlvbl90eXBlX21ldGFkYXRhIjp7fSwiY29yZV9kYXRhX3ZlcnNpb24iOjMsImVtYmVkZGluZ3NfY29tcHJlc3NlZF9z"
    "aXplIjowLCJpZF9maWVsZF9hbGlhc2VzIjp7fSwibGlicmFyeV92ZXJzaW9uIjoiMC4xOC4xIiwibmV4dF9hdXRvX2lkcyI6eyJE"
    "b2MiOjIsIlRtcCI6Mn0sIm5vZGVfdHlwZV9tZXRhZGF0YSI6eyJEb2MiOnt9LCJUbXAiOnt9fSwicGFyZW50X3R5cGVzIjp7fSwi"
    "cHJvcGVydHlfaW5kZXhfa2V5cyI6W10sInJhbmdlX2luZGV4X2tleXMiOltdLCJzY2hlbWFfZGVmaW5pdGlvbiI6bnVsbCwic2Vj"
    "b25kYXJ5X2xhYmVsc19jb21wcmVzc2VkX3NpemUiOjAsInNlY3Rpb25fZGlnZXN0cyI6eyJjb2x1bW5zOkRvYyI6NDA1NjQ4OTE2"
    "MiwiY29sdW1uczpUbXAiOjI5OTk0NjczMjMsInRvcG9sb2d5IjoyNTk5MDg5NjgxfSwic3BhdGlhbF9jb25maWdzIjp7fSwidGVt"
    "cG9yYWxfZWRnZV9jb25maWdzIjp7fSwidGVtcG9yYWxfbm9kZV9jb25maWdzIjp7fSwidGltZXNlcmllc19jb21wcmVzc2VkX3Np"
    "emUiOjAsInRpbWVzZXJpZXNfY29uZmlncyI6e30sInRpbWVzZXJpZXNfZGF0YV92ZXJzaW9uIjoyLCJ0aXRsZV9maWVsZF9hbGlh"
    "c2VzIjp7fSwidG9wb2xvZ3lfY29tcHJlc3NlZF9zaXplIjoyNCwidmVjdG9yX2luZGV4X2NvbXByZXNzZWRfc2l6ZSI6MH0otS/9"
    "JAtZAAABBwcDRG9jAAABAIeKlbsotS/9JE/9AQBUAwIAAAAGAF9faWRfXwYAaW50NjRkAgACAAkAX190aXRsZV9fBgBzdHJpbmcW"
    "AAUARG9jXzAAAxAAAy4brAldJS6FKLUv/SQEIQAAAAAAALTe8lw=")


def doc_ids(g):
    return [r["id"] for r in g.cypher("MATCH (d:Doc) RETURN d.id AS id ORDER BY id").to_list()]


def delete_tmp(g):
    g.cypher("MATCH (t:Tmp) DELETE t")


def by_cypher(g):
    g.cypher("CREATE (:Doc {id: 1}), (:Tmp {id: 1, name: 'x', summary: 'y'})")
    delete_tmp(g)


def by_add_nodes(g):
    g.cypher("CREATE (:Doc {id: 1})")
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["a", "b"]}), "Tmp", "id")
    delete_tmp(g)


def by_delete_skill(g):
    g.cypher("CREATE (:Doc {id: 1})")
    g.set_skill("only", "The only skill.", body="x")
    g.delete_skill("only")


def by_purge_provisional(g):
    g.cypher("CREATE (:Doc {id: 1})")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the stub Ref of the missing endpoint is announced
        g.add_relationships(pd.DataFrame({"src": [1], "dst": [8]}), "CITES", "Doc", "src", "Ref",
                            "dst")
    assert g.purge_provisional()["nodes_purged"] == 1


def with_index(g):
    g.cypher("CREATE (:Doc {id: 1}), (:Tmp {id: 1, name: 'x'})")
    g.create_index("Tmp", "name")
    delete_tmp(g)


def with_vector_store(g):
    g.cypher("CREATE (:Doc {id: 1}), (:Tmp {id: 1, summary: 'x'})")
    g.set_embeddings("Tmp", "summary", {1: [1.0, 0.0]})
    delete_tmp(g)


def with_text_index(g):
    g.cypher("CREATE (:Doc {id: 1}), (:Tmp {id: 1, title: 'hello'})")
    g.build_text_index("Tmp", "title")
    delete_tmp(g)


def empty_graph(g):
    g.cypher("CREATE (:Tmp {id: 1})")
    delete_tmp(g)


EMPTYINGS = [by_cypher, by_add_nodes, by_delete_skill, by_purge_provisional, with_index,
             with_vector_store, with_text_index, empty_graph]


def save_again(g, road, tmp_path):
    """Saves `g` by `road` and loads what was written."""
    if road == "to_bytes":
        return tovlex.from_bytes(g.to_bytes())
    target = str(tmp_path / f"{road}.tvx")
    (g.copy() if road == "copy().save" else g).save(target)
    return tovlex.load(target)


@pytest.mark.parametrize("road", ["save", "to_bytes", "copy().save"])
@pytest.mark.parametrize("emptying", EMPTYINGS, ids=lambda f: f.__name__)
def test_a_reloaded_graph_with_an_emptied_type_saves_again(tmp_path, emptying, road):
    g = tovlex.KnowledgeGraph()
    emptying(g)
    before = doc_ids(g)
    g.save(str(tmp_path / "a.tvx"))
    n = tovlex.load(str(tmp_path / "a.tvx"))
    n.cypher("CREATE (:Doc {id: 2})")
    again = save_again(n, road, tmp_path)
    assert doc_ids(again) == sorted(before + [2])
    # And once more from what the second save wrote.
    again.save(str(tmp_path / "third.tvx"))
    assert doc_ids(tovlex.load(str(tmp_path / "third.tvx"))) == sorted(before + [2])


@pytest.mark.parametrize("emptying", EMPTYINGS, ids=lambda f: f.__name__)
def test_durable_handles_close_after_a_type_was_emptied(tmp_path, emptying):
    path = str(tmp_path / "dur.tvx")
    g = tovlex.open(path)
    emptying(g)
    before = doc_ids(g)
    g.close()
    # Every later open checkpoints at close and lets the next one in.
    for i in range(3):
        g = tovlex.open(path)
        g.cypher(f"CREATE (:Doc {{id: {10 + i}}})")
        g.close()
    assert doc_ids(tovlex.load(path)) == sorted(before + [10, 11, 12])
    assert not (tmp_path / "dur.tvx.wal").exists()


def test_a_file_saved_with_a_store_of_no_rows_loads_and_saves(tmp_path):
    old = tmp_path / "old.tvx"
    old.write_bytes(EMPTIED_TMP_FILE)
    g = tovlex.load(str(old))
    assert doc_ids(g) == [1]
    g.cypher("CREATE (:Doc {id: 2}), (:Tmp {id: 5})")
    g.save(str(tmp_path / "new.tvx"))
    back = tovlex.load(str(tmp_path / "new.tvx"))
    assert doc_ids(back) == [1, 2]
    assert back.cypher("MATCH (t:Tmp) RETURN t.id AS id").to_list() == [{"id": 5}]
    # Saved over itself, by the handle that loaded it.
    tovlex.load(str(old)).save(str(old))
    assert doc_ids(tovlex.load(str(old))) == [1]


def test_the_command_line_saves_after_a_type_was_emptied(tmp_path):
    tovlex_cli = installed_console_script("tovlex")
    for statement in ["CREATE (:Doc {id: 1}), (:Tmp {id: 1})", "MATCH (t:Tmp) DELETE t",
                      "CREATE (:Doc {id: 2})"]:
        out = subprocess.run([tovlex_cli, "write", "g.tvx", statement, "--save"], cwd=tmp_path,
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        assert "Internal error" not in out.stderr
    assert doc_ids(tovlex.load(str(tmp_path / "g.tvx"))) == [1, 2]


def test_the_mcp_server_saves_a_file_with_an_emptied_type(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    by_cypher(g)
    g.save(str(path))
    answers = call_tools(tmp_path, ["--graph", str(path), "--writable"],
                         [("cypher_query", {"query": "CREATE (:Doc {id: 2})"}),
                          ("save_graph", {})])
    assert not any(is_error for _, is_error in answers), answers
    assert doc_ids(tovlex.load(str(path))) == [1, 2]
