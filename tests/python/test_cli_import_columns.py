"""`.import` of the shell: the columns chosen by --id and --title become the node's id and title
as add_nodes makes them, a column beside them under the same name is refused before anything is
written, and a column named like a Cypher word imports as any other."""
import subprocess
import sys

import pandas as pd
import pytest

import tovlex

FAILED_ONE = ("Error: 1 of the statements and commands of the input failed (each error is shown "
              "above)\n")


def shell(stdin, tmp_path, *args):
    out = subprocess.run([sys.executable, "-m", "tovlex", *args], input=stdin.encode(),
                         capture_output=True, cwd=tmp_path, timeout=60)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


@pytest.mark.parametrize("csv_text, flags, column", [
    # the probe: the title column would overwrite the titles taken from 'name'
    ("id,name,title\n1,Ana Silva,Dr\n", "--title name", "title"),
    # the 'id' column would overwrite the ids taken from 'pid' and repeat one
    ("pid,id,name\n1,7,a\n2,7,b\n", "--id pid", "id"),
    ("pid,id,name,title\n1,7,a,Dr\n", "--id pid --title name", "id"),
])
def test_a_column_clashing_with_the_chosen_one_is_refused_before_anything_is_written(
        tmp_path, csv_text, flags, column):
    (tmp_path / "t.csv").write_text(csv_text)
    status, out, err = shell(f"CREATE (:Kept);\n.import t.csv T {flags}\n.save g.tvx\n", tmp_path)
    assert status == 1
    refusal, failed = err.splitlines()
    assert refusal.startswith(f"error: the CSV has a column '{column}' beside"), refusal
    assert refusal.endswith("nothing was imported"), refusal
    assert failed + "\n" == FAILED_ONE
    assert "imported" not in out
    g = tovlex.open(str(tmp_path / "g.tvx"))
    assert g.cypher("MATCH (n) RETURN labels(n)[0] AS t").to_list() == [{"t": "Kept"}]


READS = "MATCH (p:P) RETURN p.id AS id, p.pid AS pid, p.name AS name, p.title AS title, p.age AS age"


def reads(g):
    return g.cypher(READS + " ORDER BY id").to_list()


@pytest.mark.parametrize("flags, id_field, title_field", [
    ("--title name", "id", "name"),
    ("--id pid", "pid", None),
    ("--id pid --title name", "pid", "name"),
])
def test_the_chosen_columns_are_the_id_and_title_fields_as_add_nodes_makes_them(
        tmp_path, flags, id_field, title_field):
    rows = {"pid": [1, 2], "name": ["Ana Silva", "Bo"], "age": [30, 40]}
    if id_field == "id":
        rows = {"id": rows.pop("pid"), **rows}
    frame = pd.DataFrame(rows)
    frame.to_csv(tmp_path / "p.csv", index=False)
    loaded = tovlex.KnowledgeGraph()
    loaded.add_nodes(frame, "P", id_field, title_field)
    rename = "MATCH (p:P {id: 1}) SET p.name = 'Ana Souza'"
    status, out, err = shell(f".import p.csv P {flags}\n{rename};\n.save g.tvx\n", tmp_path)
    assert (status, err) == (0, ""), err
    assert "imported 2 P node(s) from p.csv" in out
    loaded.cypher(rename)
    imported = tovlex.open(str(tmp_path / "g.tvx"))
    # The same values under every name, the renamed title included, after a save and a reopen
    # (without a title column the two make their titles each in their own way).
    drop = (lambda rows: rows) if title_field else (
        lambda rows: [{k: v for k, v in r.items() if k != "title"} for r in rows])
    assert drop(reads(imported)) == drop(reads(loaded))
    assert reads(loaded)[0]["name"] == "Ana Souza"
    if title_field:
        assert reads(loaded)[0]["title"] == "Ana Souza"


def test_a_type_keeps_the_fields_its_nodes_were_imported_by(tmp_path):
    (tmp_path / "a.csv").write_text("id,name\n1,a\n")
    (tmp_path / "b.csv").write_text("id,name,label\n2,b,x\n")
    (tmp_path / "c.csv").write_text("id,name\n2,b\n")
    status, out, err = shell(".import a.csv P --title name\n.import b.csv P --title label\n"
                             ".import c.csv P --title name\n.save g.tvx\n", tmp_path)
    assert status == 1
    refusal, failed = err.splitlines()
    assert refusal.startswith("error: node type 'P' already has 1 node titled by 'name'"), refusal
    assert refusal.endswith("nothing was imported"), refusal
    g = tovlex.open(str(tmp_path / "g.tvx"))
    assert g.cypher("MATCH (p:P) RETURN p.id AS id, p.title AS t, p.name AS n ORDER BY id"
                    ).to_list() == [{"id": 1, "t": "a", "n": "a"}, {"id": 2, "t": "b", "n": "b"}]


WORDS = ["end", "limit", "case", "when", "with", "match", "return", "order", "by", "create"]


@pytest.mark.parametrize("node_type", ["Row", "Match", "Return"])
def test_columns_and_types_named_like_cypher_words_import(tmp_path, node_type):
    header = ",".join(["id"] + WORDS)
    values = ",".join(["1"] + [str(i) for i in range(len(WORDS))])
    (tmp_path / "w.csv").write_text(f"{header}\n{values}\n")
    status, out, err = shell(f".import w.csv {node_type} --id id --title end\n.save g.tvx\n",
                             tmp_path)
    assert (status, err) == (0, ""), err
    g = tovlex.open(str(tmp_path / "g.tvx"))
    got = g.cypher(f"MATCH (n:`{node_type}`) RETURN n.title AS t, "
                   + ", ".join(f"n.`{w}` AS `{w}`" for w in WORDS)).to_list()
    assert got == [{"t": 0, **{w: i for i, w in enumerate(WORDS)}}]
