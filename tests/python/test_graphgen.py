"""The synthetic organisation graph writer: file contents, manifest and reproducibility."""

import csv
import json
import os
from pathlib import Path

import pytest

import tovlex

NODE_FILES = ["City", "Skill", "Company", "Project", "Person"]
EDGE_FILES = ["KNOWS", "WORKS_AT", "CONTRIBUTES_TO", "HAS_SKILL", "OWNS", "DEPENDS_ON",
              "LOCATED_IN"]


def read_rows(d, stem):
    with open(Path(d) / f"{stem}.csv", newline="") as f:
        return list(csv.reader(f))


def snapshot(d):
    return {p.name: p.read_bytes() for p in sorted(Path(d).iterdir())}


def test_thousand_persons_counts_ranges_and_manifest(tmp_path):
    out = tmp_path / "g"
    result = tovlex.graphgen_to_dir(str(out), 1000)
    assert result["nodes"] == 1270
    assert result["out"] == str(out)
    edge_rows = sum(len(read_rows(out, s)) - 1 for s in EDGE_FILES)
    assert result["edges"] == edge_rows

    text = (out / "manifest.json").read_text()
    manifest = json.loads(text)
    assert manifest["counts"] == {"nodes": 1270, "edges": edge_rows, "Person": 1000,
                                  "Company": 40, "Project": 200, "Skill": 20, "City": 10}
    assert manifest["ranges"] == {"Person": [0, 1000], "Company": [1000, 1040],
                                  "Project": [1040, 1240], "Skill": [1240, 1260],
                                  "City": [1260, 1270]}
    params = manifest["params"]
    assert params["filter_city"] == "City_5"
    assert params["mut_new_base"] == 10001270
    assert [len(params[k]) for k in ("lookup_ids", "seed_persons", "seed_persons_small",
                                     "seed_persons_tiny", "seed_projects", "sp_pairs")] == \
        [500, 200, 50, 10, 20, 20]
    assert all(0 <= i < 1000 for i in params["lookup_ids"] + params["seed_persons"])
    assert all(1040 <= i < 1240 for i in params["seed_projects"])
    # The manifest's own layout, line by line.
    lines = text.split("\n")
    assert text.endswith("}\n")
    assert lines[:11] == [
        "{", '  "schema": "corvane",', '  "seed": 1234,', '  "degree_dist": "zipf",',
        '  "zipf_exp": 1.6,', '  "embedding_dim": 16,', '  "counts": {',
        '    "nodes": 1270,', f'    "edges": {edge_rows},',
        '    "Person": 1000, "Company": 40, "Project": 200, "Skill": 20, "City": 10',
        "  },"]
    assert lines[12:15] == [
        '    "Person": [0,1000], "Company": [1000,1040], "Project": [1040,1240],',
        '    "Skill": [1240,1260], "City": [1260,1270]', "  },"]
    assert lines[18:20] == ['    "filter_city": "City_5",', '    "seed_persons": ' +
                            json.dumps(params["seed_persons"], separators=(",", ":")) + ","]
    assert len(lines) == 30


def test_rows_follow_their_rules(tmp_path):
    out = tmp_path / "g"
    tovlex.graphgen_to_dir(str(out), 300, knows_per=5)
    people = read_rows(out, "Person")
    assert people[0] == ["gid", "name", "age", "city", "joined_year", "active", "score",
                         "embedding"]
    cities = {r[1] for r in read_rows(out, "City")[1:]}
    for i, row in enumerate(people[1:]):
        assert row[0] == str(i) and row[1] == f"Person_{i}"
        assert 18 <= int(row[2]) <= 80 and row[3] in cities
        assert 2000 <= int(row[4]) <= 2025 and row[5] in ("0", "1")
        assert len(row[6].split(".")[1]) == 4
        emb = row[7]
        assert emb.startswith("[") and emb.endswith("]")
        parts = emb[1:-1].split(",")
        assert len(parts) == 16 and all(-1 <= float(p) <= 1 for p in parts)
    for row in read_rows(out, "City")[1:]:
        assert len(row[4].split(".")[1]) == 5 and -60 <= float(row[4]) < 70
    for row in read_rows(out, "Project")[1:]:
        assert len(row[2].split(".")[1]) == 2

    knows = {}
    for s, t in read_rows(out, "KNOWS")[1:]:
        knows.setdefault(int(s), []).append(int(t))
    for s, targets in knows.items():
        assert s not in targets
        assert len(targets) == len(set(targets)) <= 5
    # Skewed targets: the low gids are the hubs.
    indegree = [0] * 300
    for targets in knows.values():
        for t in targets:
            indegree[t] += 1
    assert sum(indegree[:30]) > sum(indegree[-30:]) * 3

    project0 = 300 + 12
    for s, t in read_rows(out, "DEPENDS_ON")[1:]:
        assert project0 <= int(t) < int(s)
    skills = {}
    for s, t in read_rows(out, "HAS_SKILL")[1:]:
        skills.setdefault(s, []).append(t)
    assert all(1 <= len(v) == len(set(v)) <= 3 for v in skills.values())


def test_same_seed_is_byte_identical_and_other_settings_differ(tmp_path):
    runs = {}
    for name, kwargs in [("a", {}), ("b", {}), ("seed", {"seed": 99}),
                         ("uniform", {"zipf": False})]:
        tovlex.graphgen_to_dir(str(tmp_path / name), 200, **kwargs)
        runs[name] = snapshot(tmp_path / name)
    assert runs["a"] == runs["b"]
    assert runs["a"]["Person.csv"] != runs["seed"]["Person.csv"]
    assert runs["a"]["KNOWS.csv"] != runs["uniform"]["KNOWS.csv"]
    # The node files take no draws from the edge choice.
    assert runs["a"]["Person.csv"] == runs["uniform"]["Person.csv"]
    uniform = json.loads(runs["uniform"]["manifest.json"])
    assert uniform["degree_dist"] == "uniform" and uniform["zipf_exp"] == 1.6


def test_zero_persons(tmp_path):
    out = tmp_path / "g"
    result = tovlex.graphgen_to_dir(str(out), 0)
    assert (out / "Person.csv").read_text() == \
        "gid,name,age,city,joined_year,active,score,embedding\n"
    for stem in ["KNOWS", "WORKS_AT", "CONTRIBUTES_TO", "HAS_SKILL"]:
        assert (out / f"{stem}.csv").read_text() == "src,dst\n"
    m = json.loads((out / "manifest.json").read_text())
    assert m["counts"]["Company"] == 8 and m["counts"]["Project"] == 20
    assert m["counts"]["Skill"] == 20 and m["counts"]["City"] == 10
    assert result["nodes"] == 58
    p = m["params"]
    assert p["lookup_ids"] == p["seed_persons"] == p["seed_persons_tiny"] == []
    assert len(p["seed_projects"]) == 20 and p["sp_pairs"] == [[0, 0]] * 20


def test_settings_edges(tmp_path):
    # More wanted than there are other people: each person knows everyone else at most once.
    tovlex.graphgen_to_dir(str(tmp_path / "few"), 4, knows_per=10, zipf=False)
    knows = read_rows(tmp_path / "few", "KNOWS")[1:]
    assert all(sum(1 for r in knows if r[0] == str(s)) <= 3 for s in range(4))
    tovlex.graphgen_to_dir(str(tmp_path / "none"), 50, knows_per=0)
    assert (tmp_path / "none" / "KNOWS.csv").read_text() == "src,dst\n"
    # Exponent 0 sends every skewed draw to the last person.
    tovlex.graphgen_to_dir(str(tmp_path / "flat"), 20, zipf_exp=0)
    rows = read_rows(tmp_path / "flat", "KNOWS")[1:]
    assert {r[1] for r in rows} == {"19"}
    assert '  "zipf_exp": 0,\n' in (tmp_path / "flat" / "manifest.json").read_text()


def test_existing_directory_keeps_other_files(tmp_path):
    out = tmp_path / "deep" / "er"
    tovlex.graphgen_to_dir(str(out), 10)
    (out / "notes.txt").write_text("mine")
    (out / "Person.csv").write_text("stale")
    tovlex.graphgen_to_dir(str(out), 10)
    assert (out / "notes.txt").read_text() == "mine"
    assert (out / "Person.csv").read_text().startswith("gid,name,age")


def test_planted_link_is_not_followed(tmp_path):
    out = tmp_path / "g"
    out.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    os.symlink(victim, out / "City.csv")
    with pytest.raises(OSError, match=r"^graphgen: "):
        tovlex.graphgen_to_dir(str(out), 10)
    assert victim.read_text() == "keep"


def test_io_failures_and_argument_types(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError, match=r"^graphgen: .*file"):
        tovlex.graphgen_to_dir(str(blocker / "sub"), 10)
    for kwargs in [{"knows_per": None}, {"seed": -1}, {"zipf": None}]:
        with pytest.raises(Exception) as err:
            tovlex.graphgen_to_dir(str(tmp_path / "t"), 10, **kwargs)
        assert not isinstance(err.value, OSError)
    with pytest.raises(Exception):
        tovlex.graphgen_to_dir(str(tmp_path / "t"), -5)


@pytest.mark.parametrize("out, kwargs, error, message", [
    # Refused as every file argument is, as Python's own file functions refuse it.
    ("n\0x", {}, ValueError, "embedded null byte"),
    ("g", {"zipf_exp": float("nan")}, ValueError,
     "graphgen: zipf_exp must be a finite number, but it is nan"),
    ("g", {"zipf_exp": float("inf")}, ValueError,
     "graphgen: zipf_exp must be a finite number, but it is inf"),
])
def test_refused_before_anything_is_written(tmp_path, out, kwargs, error, message):
    with pytest.raises(error) as info:
        tovlex.graphgen_to_dir(str(tmp_path / out), 3, **kwargs)
    assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []
