"""Structure nodes of a vault build: the items a note body derives under `structure:` become
nodes with their relationships, links that name a heading reach its section node, and the
report carries the forced splits and the rules no note matched. Small vaults in tmp_path."""

import hashlib

from tovlex import _tovlex_okf as okf

from test_vault_build import rows, vault


def declared(structure, extra=""):
    return {".tovlex/vault.yaml": f"tovlex_vault: 1\nstructure: {structure}\n{extra}"}


def note(body, front="title: T"):
    return f"---\n{front}\n---\n{body}"


def edges(g):
    return [(r["s"], r["t"], r["d"]) for r in rows(
        g, "MATCH (a)-[r]->(b) RETURN a.id AS s, type(r) AS t, b.id AS d ORDER BY s, t, d")]


def nodes(g, label):
    return [r["n"] for r in rows(g, f"MATCH (n:{label}) RETURN properties(n) AS n ORDER BY n.id")]


def build(root):
    return okf.build(root, dialect="obsidian"), okf.validate(root, dialect="obsidian")


def test_sections_their_edges_and_links_to_a_heading(tmp_path):
    files = declared("{sections: {}}")
    files["g.md"] = note("# A\n\none\n\n## B\n\ntwo\n\n# A\n\n## B\n\nthree\n")
    files["h.md"] = note("See [[g#B]], [[g#a]] and [[g#Nope]].\n")
    g, report = build(vault(tmp_path, files))
    assert [n["id"] for n in nodes(g, "Section")] == ["g#A", "g#A#B", "g#A#B~2", "g#A~2"]
    a2 = rows(g, "MATCH (n:Section {id: 'g#A~2'}) RETURN n.ordinal AS o, n.level AS l, "
                 "n.path AS p, n.title AS t, n.note_id AS note, n.section_id AS s")
    assert a2 == [{"o": 1, "l": 1, "p": ["A"], "t": "A", "note": "g", "s": None}]
    assert edges(g) == [
        ("g", "HAS_SECTION", "g#A"), ("g", "HAS_SECTION", "g#A~2"),
        ("g#A", "HAS_SECTION", "g#A#B"), ("g#A", "NEXT_SECTION", "g#A~2"),
        ("g#A#B", "PARENT_SECTION", "g#A"), ("g#A#B~2", "PARENT_SECTION", "g#A~2"),
        ("g#A~2", "HAS_SECTION", "g#A#B~2"),
        # [[g#B]] by the section's title, [[g#a]] by the anchor's lower case; #Nope stays on g
        ("h", "LINKS_TO", "g"), ("h", "LINKS_TO", "g#A"), ("h", "LINKS_TO", "g#A#B")]
    assert report.warnings == [
        "g.md: duplicate heading path `A`: a link cannot reach the second one, which takes the "
        "id `#A~2` — give it a `^block-id`",
        "g.md: duplicate heading path `A#B`: a link cannot reach the second one, which takes "
        "the id `#A#B~2` — give it a `^block-id`",
        "h.md: `#Nope` names no heading or block id in `g`; the link resolved to the note"]


def test_without_sections_an_unknown_anchor_is_silent(tmp_path):
    files = declared("{chunks: {}}")
    files["g.md"] = note("Para ^p1\n")
    files["h.md"] = note("[[g#^p1]] and [[g#Nope]]\n")
    g, report = build(vault(tmp_path, files))
    assert ("h", "LINKS_TO", "g#^p1") in edges(g) and ("h", "LINKS_TO", "g") in edges(g)
    assert report.warnings == []


def test_chunks_hashes_splits_and_embed_text(tmp_path):
    files = declared("{sections: {}, chunks: {max_chars: 4000}, code_fences: {}, "
                     'embed_text: "{title}: {text}"}')
    files["long.md"] = note("x" * 10_000 + "\n", "title: Long")
    files["g.md"] = note("# A\n\nFirst para.\n\n```py\ncode\n```\n", "title: Guide")
    g, report = build(vault(tmp_path, files))
    chunks = nodes(g, "Chunk")
    assert [c["id"] for c in chunks] == ["g#A~chunk1", "long~chunk1", "long~chunk2",
                                              "long~chunk3"]
    for c in chunks:
        title, text = c["embed_text"].split(": ", 1)
        assert hashlib.sha256(text.encode()).hexdigest() == c["chunk_hash"]
    assert chunks[0]["embed_text"] == "Guide: First para.\n\n```py\ncode\n```"
    assert chunks[0]["section_id"] == "g#A"
    assert report.counts["forced_splits"] == 2
    assert "forced chunk splits: 2" in str(report)
    # examples carry no text, so no embed_text; sections do
    assert nodes(g, "Example")[0].get("embed_text") is None
    assert nodes(g, "Section")[0]["embed_text"].startswith("Guide: ")


def test_rules_no_note_matched_are_reported(tmp_path):
    files = declared("{sections: {}, chunks: {}, tables: [{under_heading: Deps, edges: true, "
                     "edge: DEPENDS_ON}]}")
    files["g.md"] = note("# Only a heading\n")
    _, report = build(vault(tmp_path, files))
    assert report.warnings == [
        "`vault.yaml` declares a `structure:` rule for `Chunk`, but no note's body produced one",
        "`vault.yaml` declares an edge table for `DEPENDS_ON`, but no note's body produced one"]


def test_callouts_procedures_and_tables_become_nodes_and_edges(tmp_path):
    files = declared(
        "{sections: {}, callouts: {label: Callout}, ordered_lists: {}, tables: ["
        "{under_heading: Params, label: Param}, "
        "{under_heading: Deps, edges: true, edge: DEPENDS_ON}], inherit: [owner]}",
        "types: {Param: {default: int}}\n")
    files["g.md"] = note(
        "# Setup\n\n> [!tip] Hint\n> be careful\n\n1. one\n2. two\n3. three\n\n"
        "# Params\n\n| name | default |\n|---|---|\n| limit | 10 |\n| limit | 20 |\n| x | many |\n\n"
        "# Deps\n\n| target | why |\n|---|---|\n| [[other\\|it]] | build |\n",
        "title: G\nowner: ann")
    files["other.md"] = note("")
    g, report = build(vault(tmp_path, files))
    assert rows(g, "MATCH (n:Callout) RETURN n.id AS id, n.kind AS k, n.title AS t, "
                   "n.owner AS o") == [{"id": "g#Setup~note1", "k": "tip", "t": "Hint",
                                        "o": "ann"}]
    steps = rows(g, "MATCH (p:Procedure)-[:HAS_STEP]->(s:ProcedureStep) "
                    "RETURN p.step_count AS n, s.id AS id ORDER BY id")
    assert steps == [{"n": 3, "id": f"g#Setup~list1~step{i}"} for i in (1, 2, 3)]
    assert rows(g, "MATCH (n:Param) RETURN n.id AS id, n.default AS d ORDER BY id") == [
        {"id": "g#Params~limit", "d": 10}, {"id": "g#Params~row2", "d": 20},
        # a value the declared type cannot take stays as written, and its neighbours stay ints
        {"id": "g#Params~x", "d": "many"}]
    deps = rows(g, "MATCH (a)-[r:DEPENDS_ON]->(b) RETURN a.id AS a, b.id AS b, r.why AS why, "
                   "r.label AS label, r.row AS row, r.section AS s")
    assert deps == [{"a": "g", "b": "other", "why": "build", "label": "it", "row": 1,
                     "s": "Deps"}]
    assert ("g#Setup~list1~step1", "NEXT_STEP", "g#Setup~list1~step2") in edges(g)
    assert ("g#Params", "HAS_PARAM", "g#Params~row2") in edges(g)
    assert report.warnings == [
        "g.md: table under `Params` repeats the key `limit`; row 2 keys on its position instead "
        "(`~row2`)",
        "`g#Params~x`: Param.default is declared `int` but holds many — left as written"]


def test_a_vault_without_structure_derives_nothing(tmp_path):
    files = {".tovlex/vault.yaml": "tovlex_vault: 1\n",
             "g.md": note("# A\n\n" + "y" * 9000 + "\n")}
    g, report = build(vault(tmp_path, files))
    assert [r["l"] for r in rows(g, "MATCH (n) RETURN labels(n)[0] AS l")] == ["Note"]
    assert report.counts["forced_splits"] == 0 and report.warnings == []


def test_inline_tags_belong_to_the_section_that_holds_them(tmp_path):
    files = declared("{sections: {}}", "tag_labels:\n  intent/*:\n    label: Intent\n"
                                       "    edge: HAS_INTENT\n")
    files["g.md"] = note("#intent/plan before any heading\n\n# A\n\ntext #intent/build\n\n"
                         "## B\n\nmore #intent/Build and #other\n",
                         front="title: T\ntags: [intent/front]")
    g, report = build(vault(tmp_path, files))
    assert [e for e in edges(g) if e[1] == "HAS_INTENT"] == [
        ("g", "HAS_INTENT", "front"), ("g", "HAS_INTENT", "plan"),
        ("g#A", "HAS_INTENT", "build"), ("g#A#B", "HAS_INTENT", "build")]
    # The section keeps the tags written inside it.
    assert rows(g, "MATCH (s:Section {id: 'g#A#B'}) RETURN s.tags AS t") == [
        {"t": ["intent/Build", "other"]}]
    assert [n["title"] for n in nodes(g, "Intent") if n["id"] == "build"] == ["Build"]


def test_directives_under_a_heading_belong_to_its_section(tmp_path):
    body = ("<!-- tovlex status: draft -->\n\n# A\n\n<!-- tovlex status: done -->\n\n"
            "<!-- tovlex status: final -->\n\n<!-- tovlex cites: [[h]] -->\n\none\n")
    files = declared("{sections: {}}")
    files["g.md"] = note(body)
    files["h.md"] = note("x\n")
    g, report = build(vault(tmp_path, files))
    status = rows(g, "MATCH (n) WHERE n.status IS NOT NULL RETURN n.id AS id, n.status AS s "
                     "ORDER BY id")
    assert status == [{"id": "g", "s": "draft"}, {"id": "g#A", "s": "final"}]
    assert ("g#A", "CITES", "h") in edges(g) and ("g", "CITES", "h") not in edges(g)
    assert report.warnings == [
        "g.md: `status` is stated more than once on the same node; the last "
        "`<!-- tovlex status: … -->` wins"]

    # without derived sections the note owns every directive
    files = {"g.md": note(body), "h.md": note("x\n")}
    g, _ = build(vault(tmp_path / "plain", files))
    status = rows(g, "MATCH (n) WHERE n.status IS NOT NULL RETURN n.id AS id, n.status AS s")
    assert status == [{"id": "g", "s": "final"}]
    assert ("g", "CITES", "h") in edges(g)
