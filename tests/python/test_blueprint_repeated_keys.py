"""A node table whose key column repeats keys or leaves some empty: the build counts the nodes it
made, not the rows, and names the repeated keys and the rows without a key."""

import csv
import json
import re
import warnings

import pytest

import tovlex


def oracle(text, key):
    """What the rows make, read in plain Python: a whole number however written is one key."""
    rows = list(csv.DictReader(text.splitlines()))
    def as_key(cell):
        return int(cell) if re.fullmatch(r"[+-]?\d+", cell) else cell
    all_numbers = all(re.fullmatch(r"[+-]?\d+", r[key]) for r in rows if r[key] != "")
    keys = [(as_key(r[key]) if all_numbers else r[key]) if r[key] != "" else None for r in rows]
    counts = {}
    for k in keys:
        if k is not None:
            counts[k] = counts.get(k, 0) + 1
    last_title = {}
    for r, k in zip(rows, keys):
        # An empty title cell updates nothing: a repeated key keeps the title it has.
        if k is not None:
            last_title[k] = r["name"] or last_title.get(k)
    return {
        "nodes": last_title,
        "repeated": {k: n for k, n in counts.items() if n > 1},
        "keyless": [i + 1 for i, k in enumerate(keys) if k is None],
    }


CASES = {
    "zeros repeat a number and a row lacks its key":
        "code,name\n007,bond\n7,seven\n,nobody\n8,eight\n8,acht\n",
    "text keys repeated three times": "code,name\na,one\nb,two\na,three\na,four\n",
    "every key once": "code,name\n1,one\n2,two\n3,three\n",
    "rows without a key only at the end": "code,name\n1,one\n,x\n,y\n",
    "a repeat with an empty title cell": "code,name\n1,Ann\n2,\n1,\n3,c\n2,Bo\n3,\n",
}


def build(tmp_path, monkeypatch, text, storage, stream):
    (tmp_path / "z.csv").write_text(text)
    (tmp_path / "z.json").write_text(json.dumps(
        {"nodes": {"Z": {"csv": "z.csv", "pk": "code", "title": "name"}}}))
    if stream:
        monkeypatch.setenv("TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
        monkeypatch.setenv("TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE", "2")
    kw = {}
    if storage == "disk":
        kw = {"storage": "disk", "path": str(tmp_path / "graph")}
    elif storage == "mapped":
        kw = {"storage": "mapped"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = tovlex.from_blueprint(str(tmp_path / "z.json"), verbose=True, **kw)
    return g, [str(w.message) for w in caught]


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("case", list(CASES))
def test_repeated_and_missing_keys_are_counted_and_named(tmp_path, monkeypatch, capfd, case,
                                                         storage, stream):
    text = CASES[case]
    want = oracle(text, "code")
    g, said = build(tmp_path, monkeypatch, text, storage, stream)
    out = capfd.readouterr().out
    n = len(want["nodes"])
    assert f"  Z: {n} nodes\n" in out
    assert f"Loaded {n} nodes (1 types)" in out
    got = {r["id"]: r["t"] for r in g.cypher("MATCH (n:Z) RETURN n.id AS id, n.title AS t")
           .to_list()}
    assert got == want["nodes"]

    repeated = [w for w in said if "repeats" in w]
    keyless = [w for w in said if "without a key" in w]
    if want["repeated"]:
        named = ", ".join(f"{k if isinstance(k, int) else repr(k)}" for k in want["repeated"])
        extra = sum(c - 1 for c in want["repeated"].values())
        assert repeated == [
            f"node 'Z': key column 'code' repeats {len(want['repeated'])} key(s): {named}. A "
            f"repeated key's later rows update the node its first row made, so {extra} row(s) "
            "make no node of their own; give each row its own key, or drop the repeated rows, "
            "to keep them."]
    else:
        assert repeated == []
    if want["keyless"]:
        rows = ", ".join(str(r) for r in want["keyless"])
        plural = "s" if len(want["keyless"]) > 1 else ""
        assert keyless == [f"node 'Z': {len(want['keyless'])} row(s) without a key in column "
                           f"'code' skipped (data row{plural} {rows})."]
    else:
        assert keyless == []


def test_a_filtered_table_names_no_row_numbers(tmp_path, monkeypatch):
    (tmp_path / "z.csv").write_text("code,name,keep\n1,one,y\n,two,y\n1,three,y\n4,four,n\n")
    (tmp_path / "z.json").write_text(json.dumps({"nodes": {"Z": {
        "csv": "z.csv", "pk": "code", "title": "name", "filter": {"keep": "y"}}}}))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = tovlex.from_blueprint(str(tmp_path / "z.json"))
    said = [str(w.message) for w in caught]
    assert g.cypher("MATCH (n:Z) RETURN count(n) AS n").to_list()[0]["n"] == 1
    assert "node 'Z': 1 row(s) without a key in column 'code' skipped." in said
    assert any("repeats 1 key(s): 1." in w for w in said)
