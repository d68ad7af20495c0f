"""Building a blueprint of a few small files in a test: whole or streamed in chunks of two rows,
in memory, mapped or on disk, with the stub warnings it gave."""

import json
import warnings

import tovlex


def build(tmp_path, monkeypatch, doc, files, storage, stream, purge=False):
    """Writes `files` and `doc` under tmp_path and builds them; gives the graph (its schema
    unlocked) and the texts of the "stub node(s) vivified" warnings."""
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    if stream:
        monkeypatch.setenv("TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
        monkeypatch.setenv("TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE", "2")
        monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", "2")
    doc = dict(doc, settings={"auto_purge": True}) if purge else doc
    (tmp_path / "bp.json").write_text(json.dumps(doc))
    kw = {}
    if storage == "disk":
        kw = {"storage": "disk", "path": str(tmp_path / "graph")}
    elif storage == "mapped":
        kw = {"storage": "mapped"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = tovlex.from_blueprint(str(tmp_path / "bp.json"), **kw)
    # The built schema is locked; only stubs carry the provisional mark.
    g.unlock_schema()
    return g, [str(w.message) for w in caught if "stub node(s) vivified" in str(w.message)]
