"""The round-trip reference: random graphs through every export that has a loader, read back
and compared element by element with what went out. Each export may change what its format
cannot hold, but only as its report or a warning says, with the count it names: the saying is
applied to the facts that went out, and what then differs is a silent change."""

import copy
import functools
import json
import math
import re
import sqlite3
from collections import Counter

import networkx
import pytest

import tovlex
from tovlex import _tovlex_okf as okf

from export_round_trips import caught, export, float_text, new_graph, reload
from round_trip_reference import (BODY_LINK_TYPES, BUILD_OWN_PROPERTIES, LABELS_FACT, PROVISIONAL_TYPE,
                                  VECTOR_COLUMN, VECTOR_TYPE, Facts, display, facts,
                                  hand_written_notes, linked_vault, random_graph,
                                  random_vault_edits, retype_ids, tagged_pairs, typed, typed_id)

SEEDS = [1, 2, 3]
# The vault trips run on more seeds: these draw integers beside floats under one key, whole
# float ids, and titles of lists and maps.
VAULT_SEEDS = SEEDS + [8, 9, 10, 21, 28, 51]
# The CSV trip runs on more seeds too: these draw Boolean values beside others in one column,
# and whole floats beside texts; the vector trip on one whose every relationship vector the
# copy skips.
CSV_SEEDS = SEEDS + [7, 11, 28, 37]
VECTOR_SEEDS = SEEDS + [50]


def assert_same(got, want):
    assert got == want, "\n".join(want.differences(got))


class Sayings:
    """The warnings of one export, each taken once by the rule that reads it; whatever is left
    unread at the end is a saying the reference does not understand."""

    def __init__(self, warnings):
        self.left = list(warnings)

    def take(self, pattern):
        """The matches of `pattern` among the warnings left, taken out."""
        found = [m for m in (re.fullmatch(pattern, w) for w in self.left) if m]
        self.left = [w for w in self.left if not re.fullmatch(pattern, w)]
        return found

    def done(self):
        assert self.left == [], "warnings the reference does not read"


# ---- hand-written notes -> okf.build --------------------------------------------------------

@pytest.mark.parametrize("seed", VAULT_SEEDS)
def test_hand_written_notes_build_with_the_values_their_aliases_and_merge_keys_name(tmp_path,
                                                                                 seed):
    # Every graph of the reference holds these notes (see random_graph), so each export below
    # carries what they build to.
    want = hand_written_notes(seed, tmp_path / "notes")
    h = okf.build(str(tmp_path / "notes"), dialect="obsidian")
    assert_same(facts(h, skip_labels=VAULT_BUILD_LABELS, skip_properties=BUILD_OWN_PROPERTIES),
                want)
    report = okf.validate(str(tmp_path / "notes"), dialect="obsidian")
    assert (report.errors, report.warnings) == ([], [
        f"{label}: front-matter key `{key}` holds integers and floats; the integers are stored as "
        "floats" for label, key in want.floated])


# ---- export_embeddings -> import_embeddings, and copy_embeddings_from ------------------------

def embedding_roads(g, tmp_path):
    path = str(tmp_path / "v.tvxe")
    g.export_embeddings(path)
    return {"import_embeddings": (f"import_embeddings('{path}')",
                                  lambda h: h.import_embeddings(path)),
            "copy_embeddings_from": ("copy_embeddings_from(other)",
                                     lambda h: h.copy_embeddings_from(g))}


def relationship_vectors(g, rel, column="note"):
    """Gives each relationship of type `rel` a vector when a reader finds its endpoints by the
    ids it reads back (not a NaN, null or date id) and no other relationship of the type joins
    them; {(source type, source id, target type, target id): vector}."""
    g.cypher(f"MATCH ()-[r:`{rel}`]->() SET r.{column} = 'text'")
    rows = g.cypher(f"MATCH (a)-[:`{rel}`]->(b) RETURN labels(a)[0] AS at, a.id AS a, "
                    "labels(b)[0] AS bt, b.id AS b").to_list()

    def found(label, i):
        [row] = g.cypher(f"MATCH (n:`{label}`) WHERE n.id = $i RETURN count(n) AS n",
                         params={"i": i}).to_list()
        return row["n"] == 1

    ends = Counter((r["at"], typed(r["a"]), r["bt"], typed(r["b"])) for r in rows)
    held = {}
    for i, r in enumerate(rows):
        if (ends[(r["at"], typed(r["a"]), r["bt"], typed(r["b"]))] == 1 and found(r["at"], r["a"])
                and found(r["bt"], r["b"])):
            held[(r["at"], r["a"], r["bt"], r["b"])] = [float(i), 0.5]
    g.set_relationship_embeddings(rel, column, held)
    return held


def shown_id(t, text):
    """Whether a warning shows the typed id `t` as `text`: a text quoted, other kinds by their
    display text (an integer bare, others inside their kind's name)."""
    return text == f"'{t[1]}'" if t[0] == "str" else (
        text == display(t) if t[0] == "int" else display(t) in text)


def held_relationship_vectors(g, rel, column="note"):
    return {(r["source_type"], typed(r["source"]), r["target_type"], typed(r["target"])):
            [round(x, 6) for x in r["vector"]]
            for r in g.relationship_embeddings(rel, column)} if g.relationship_embedding_dim(
        rel, column) else {}


@pytest.mark.parametrize("seed", VECTOR_SEEDS)
@pytest.mark.parametrize("road", ["import_embeddings", "copy_embeddings_from"])
def test_vectors_come_back_onto_a_copy_as_its_warnings_say(tmp_path, seed, road):
    # The copy lacks one node holding a vector and one relationship holding one, and holds its
    # own vectors no longer: each vector comes back onto the node of its id or the relationship
    # between the nodes of its endpoint ids, and each one without a counterpart is named.
    g = random_graph(seed)
    relationship_vectors(g, "KNOWS")
    out = facts(g)
    rel_out = held_relationship_vectors(g, "KNOWS")
    assert rel_out
    g.save(str(tmp_path / "g.tvx"))
    h = tovlex.load(str(tmp_path / "g.tvx"))
    gone = sorted(out.vectors[(VECTOR_TYPE, VECTOR_COLUMN)])[-1]
    h.cypher(f"MATCH (n:`{VECTOR_TYPE}` {{id: $i}}) DETACH DELETE n", params={"i": gone})
    h.set_embeddings(VECTOR_TYPE, VECTOR_COLUMN, {})
    # The last relationship with a vector whose endpoints the copy keeps.
    [lost] = [k for k in sorted(rel_out, key=repr) if gone not in (k[1][1], k[3][1])][-1:]
    h.cypher("MATCH (a)-[r:KNOWS]->(b) WHERE labels(a)[0] = $at AND a.id = $a AND "
             "labels(b)[0] = $bt AND b.id = $b DELETE r",
             params={"at": lost[0], "a": lost[1][1], "bt": lost[2], "b": lost[3][1]})
    h.remove_relationship_embeddings("KNOWS", "note")
    call, run = embedding_roads(g, tmp_path)[road]
    _, said = caught(lambda: run(h))
    want = copy.deepcopy(out.vectors)
    held = want[(VECTOR_TYPE, VECTOR_COLUMN)]
    rel_want = dict(rel_out)
    said = Sayings(said)
    for m in said.take(rf"{re.escape(call)} into \('(.+)', '(.+)'\): (\d+) of (\d+) key\(s\) name "
                       r"no (.+) node and were skipped \(the first: '(.+)'\)\."):
        assert (m[1], m[2], m[5]) == (VECTOR_TYPE, VECTOR_COLUMN, VECTOR_TYPE)
        assert (int(m[3]), int(m[4])) == (1, len(held)), m[0]
        del held[m[6]]
    # The vectors of relationships at the deleted node and of the deleted relationship.
    for m in said.take(rf"{re.escape(call)} into \('KNOWS', 'note'\): (\d+) of (\d+) vector\(s\) "
                       r"name no KNOWS relationship of this graph and were skipped \(the first: "
                       r"\((.+) id=(.+)\) to \((.+) id=(.+)\)\)\."):
        missing = [k for k in rel_want if k == lost or gone in (k[1][1], k[3][1])]
        assert (int(m[1]), int(m[2])) == (len(missing), len(rel_out)), m[0]
        assert any((k[0], k[2]) == (m[3], m[5]) and shown_id(k[1], m[4]) and shown_id(k[3], m[6])
                   for k in missing), m[0]
        for k in missing:
            del rel_want[k]
    # Where every relationship vector of the file is skipped, the import says so once more in
    # sum: none imported, each one skipped.
    for m in said.take(rf"{re.escape(call)}: imported 0 relationship embeddings, skipped (\d+) "
                       r"— no relationship in the file connects nodes of this graph by the same "
                       r"type and endpoint ids\."):
        assert (rel_want, int(m[1])) == ({}, len(rel_out)), m[0]
    said.done()
    assert facts(h).vectors == want
    assert held_relationship_vectors(h, "KNOWS") == rel_want


# ---- okf.export -> okf.build ----------------------------------------------------------------

# What a vault build makes of notes beyond the notes themselves, and the fields it fills.
VAULT_BUILD_LABELS = ("Folder", "Tag")
VAULT_BUILD_PROPERTIES = BUILD_OWN_PROPERTIES


def tag_names(value):
    """The texts a `tags` value names, lower-cased: a text, or a list of them."""
    kind, v = value
    items = [value] if kind == "str" else v if kind == "list" else ()
    return [x.lower() if k == "str" else None for k, x in items]


def names_own_tags(value, tagged, key):
    """Whether a `tags` value is what a build makes of `tags:`: a text, or a non-empty list of
    them, each naming a Tag node the node is TAGGED with."""
    names = tag_names(value)
    return bool(names) and all(n and (key, n) in tagged for n in names)


def tagged_of_type(tally, m):
    """The (note, tag) entries of `tally` of the type a saying names (its third group): as many
    relationships over as many notes as it says (first and second), its first example (fourth
    → fifth) among them."""
    of_type = {k: n for k, n in tally.items() if k[0][0] == m[3]}
    assert (sum(of_type.values()), len({k[0] for k in of_type})) == (int(m[1]), int(m[2])), m[0]
    assert ((m[3], ("str", m[4])), m[5]) in of_type, m[0]
    return of_type


def named_examples(m, example):
    """The examples that a saying of a count (its first group) lists in its second group, each
    matched by `example`, and how many it leaves unnamed (" and N more")."""
    examples = re.findall(example, m[2])
    more = re.search(r" and (\d+) more$", m[2])
    assert len(examples) + (int(more[1]) if more else 0) == int(m[1]), m[0]
    return examples, int(m[1]) - len(examples)


def tag_ids(g):
    """The ids of the graph's Tag nodes, lower-cased as a build names them."""
    return {row["t"].lower() for row in g.cypher("MATCH (t:Tag) RETURN t.id AS t").to_list()}


def vault_expected(out, report, inline_tags=None):
    """The facts `out` should come back as from the vault export whose report is `report`;
    `inline_tags` names the tags the bodies of some notes (by key) write inline."""
    want = copy.deepcopy(out)
    said = Sayings(report.warnings)
    for m in said.take(r"the ids of type '(.+)' include .+, which a vault holds as text "
                       r"\(`id:` is a string\); a build reads them back as texts"):
        retype_ids(want, m[1], lambda t: ("str", display(t)) if t is not None and t[0] != "str" else t)
    for m in said.take(r"the property '(.+)' of (\d+) node\(s\) of type '(.+)' is written as the "
                       r"front-matter key `(.+)`, since .+; a build reads it back as `\4`"):
        prop, count, label, key = m[1], int(m[2]), m[3], m[4]
        moved = 0
        for (l, i), props in want.nodes.items():
            if l == label and prop in props and not (
                    prop == "tags" and names_own_tags(props[prop], out.tagged, (l, i))):
                props[key] = props.pop(prop)
                moved += 1
        assert moved == count, m[0]
    holders = Counter(display(i) for (_, i) in want.nodes if i is not None)
    want.moved_ids = []  # nodes a build gives their paths as ids
    for m in said.take(r"the ids of (\d+) note\(s\) of type '(.+)' are held by another note "
                       r"too, and a vault holds one note per id: a build gives each of them its "
                       r"path, without `\.md`, as its id"):
        moved = [k for k in want.nodes if k[0] == m[2] and k[1] is not None
                 and holders[display(k[1])] > 1]
        assert len(moved) == int(m[1]), m[0]
        want.moved_ids += moved
    for m in said.take(r"the ids of (\d+) note\(s\) of type '(.+)' are (empty texts|null), which a "
                       r"build reads as no id: a build gives each of them its file name, without "
                       r"`\.md`, as its id"):
        blank = ("str", "") if m[3] == "empty texts" else None
        moved = [k for k in want.nodes if k == (m[2], blank)]
        assert len(moved) == int(m[1]), m[0]
        want.moved_ids += moved
    for m in said.take(r"the titles of type '(.+)' include .+, which a vault holds as text "
                       r"\(`title:` is a string\); a build reads them back as texts \(a float, "
                       r"or a list or map, with every digit of its floats\)"):
        for k, p in want.nodes.items():
            if k[0] == m[1] and p["title"][0] not in ("str", "NoneType"):
                p["title"] = ("str", title_text(p["title"]))
    for m in said.take(r"the front-matter key `(.+)` of type '(.+)' holds the integers of (\d+) "
                       r"note\(s\) \(first: '(.+)'\) beside floats, and a build reads a key's "
                       r"integers beside floats as floats: they come back as floats"):
        hits = {k: p for k, p in want.nodes.items() if k[0] == m[2] and p.get(m[1], ("",))[0] == "int"}
        assert len(hits) == int(m[3]) and (m[2], ("str", m[4])) in hits, m[0]
        for p in hits.values():
            p[m[1]] = ("float", float(p[m[1]][1]))
    for m in said.take(r"the (\d+) node\(s\) of type '(.+)' without a title are written as "
                       r"notes a build titles after their file names"):
        count, label = int(m[1]), m[2]
        untitled = [k for k, p in want.nodes.items() if k[0] == label and p["title"][1] in ("", None)]
        assert len(untitled) == count, m[0]
        for k in untitled:
            want.nodes[k]["title"] = "after the file name"
    # Relationship properties: a front-matter list carries targets only.
    assert report.edge_properties_dropped == sum(len(p) * n for (_, _, _, p), n in want.rels.items())
    rels = Counter()
    for (a, t, b, _), n in want.rels.items():
        rels[(a, t, b, ())] += n
    for m in said.take(r"relationship type '(.+)' is written under the front-matter key `.+:`, "
                       r"which a build reads as the type '(.+)': its (\d+) relationship\(s\) "
                       r"come back as '\2'"):
        old, new, count = m[1], m[2], int(m[3])
        moved = Counter()
        for (a, t, b, p), n in rels.items():
            moved[(a, new if t == old else t, b, p)] += n
        assert sum(n for (a, t, b, p), n in rels.items() if t == old) == count, m[0]
        rels = moved
    merged = sum(n - 1 for n in rels.values())
    [repeats] = said.take(r"(\d+) relationship\(s\) repeat another relationship of their note to "
                          r"the same note under the type a build reads \(a note names each "
                          r"target once per type\): a build reads each such group back as one "
                          r"relationship") or [None]
    assert merged == (int(repeats[1]) if repeats else 0)
    want.rels = Counter({k: 1 for k in rels})
    for m in said.take(r"the property '(.+)' of (\d+) node\(s\) of type '(.+)' \(first: '.+'\) "
                       r"nests lists and maps deeper than a vault build reads \(64 levels, the "
                       r"note's own front matter included\), so it is written as its JSON text, "
                       r"which a build reads back as a text"):
        hits = [p for k, p in want.nodes.items() if k[0] == m[3] and m[1] in p]
        assert len(hits) == int(m[2]), m[0]
        for p in hits:
            p[m[1]] = ("str", json.dumps(untyped(p[m[1]]), separators=(",", ":")))
    # TAGGED relationships a build makes again: one to each tag the node's `tags` names (a
    # text or a list of texts, case aside) or an inline tag of its body; the rest are lost only
    # as a saying counts them.
    want.tagged, lost = Counter(), Counter()
    for (key, tag), n in out.tagged.items():
        named = tag_names(want.nodes[key].get("tags", ("list", ())))
        named += (inline_tags or {}).get(key, ())
        kept = 1 if tag in named else 0
        want.tagged[(key, tag)] += kept
        lost[(key, tag)] += n - kept
    want.tagged, lost = +want.tagged, +lost
    for m in said.take(r"(\d+) TAGGED relationship\(s\) of (\d+) note\(s\) of type '(.+)' do not "
                       r"come back in a build of this export, which makes one TAGGED relationship "
                       r"to each Tag node that the note's `tags:` or an inline tag of its body "
                       r"names, and no other \(first: '(.+)' → '(.+)'\) — list a tag in the "
                       r"node's `tags` property to keep its relationship"):
        of_type = tagged_of_type(lost, m)
        for k in of_type:
            del lost[k]
    assert not lost, f"TAGGED relationships a build loses without a word: {lost}"
    # And those the inline tags of a body make that the graph does not hold, as said.
    back = Counter((key, tag) for key, tags in (inline_tags or {}).items() for tag in tags
                   if (key, tag) not in out.tagged)
    for m in said.take(r"(\d+) TAGGED relationship\(s\) that the graph does not hold come back in "
                       r"a build of this export: inline tags in the bodies of (\d+) note\(s\) of "
                       r"type '(.+)' name Tag nodes the notes are not TAGGED with \(first: '(.+)' "
                       r"→ '(.+)'\); the bodies are written as they are — edit such tags out of "
                       r"the notes to keep those relationships out of the graph"):
        of_type = tagged_of_type(back, m)
        for k, n in of_type.items():
            want.tagged[k] += n
            del back[k]
    assert not back, f"TAGGED relationships a build brings back without a word: {back}"
    # Tag nodes no note of the export names: not made again, and named with the TAGGED
    # relationships they hold (see `tags_left_out`).
    want.tags_left_out = set()
    for m in said.take(r"(\d+) node\(s\) of type 'Tag' are not written, and a build of this "
                       r"export does not make them again as they are, since a vault holds .+?: "
                       r"(.+); to keep what they hold, give it to nodes of another type"):
        named = re.findall(r"'([^']*)' \((?:nothing else|relationships \d+ incoming TAGGED)\)",
                           m[2])
        assert len(named) == int(m[1]), m[0]
        want.tags_left_out |= {n.lower() for n in named}
    # Body links a build makes relationships of: named with where they lead, which a build of
    # the export finds by the notes' paths (see `brought_back`).
    want.brought_back, want.brought_back_unnamed = [], 0
    for m in said.take(r"(\d+) relationship\(s\) that the graph does not hold come back in a "
                       r"build of this export: links in the note bodies lead where no "
                       r"relationship of their type from their note leads \((.+)\); the bodies "
                       r"are written as they are — edit such links out of the notes, or make "
                       r"them name the note meant, to keep those relationships out of the graph"):
        examples, want.brought_back_unnamed = named_examples(
            m, r"(?:^|, )([^,]+\.md): \[\[(.+?)\]\] \((.+?)\) leads to "
               r"(no note \(a provisional node\)|[^,]+\.md)")
        want.brought_back += examples
    # Relationships whose end's name another note claims: not written, and named.
    want.misled, want.misled_unnamed = [], 0
    for m in said.take(r"(\d+) relationship\(s\) of the graph do not come back in a build of this "
                       r"export, and are not written: a link to their end leads a build to another "
                       r"note, whose id, file name or title is that end's name \((.+)\); rename one "
                       r"of the two to keep them"):
        examples, want.misled_unnamed = named_examples(
            m, r"(?:^|, )([^,]+\.md): \[\[(.+?)\]\] \((.+?)\) leads to (?:[^,]+), "
               r"not to (the provisional node '[^']*'|[^,]+\.md)")
        want.misled += examples
    for m in said.take(r"okf\.export: the time series of (\d+) node\(s\) of type '(.+)' "
                       r"\(channels: .+\) are not written: a vault holds no time series; "
                       r"save the graph as a \.tvx file to keep them"):
        gone = [k for k in want.series if k[0] == m[2]]
        assert len(gone) == int(m[1]), m[0]
        for k in gone:
            del want.series[k]
    for m in said.take(r"okf\.export: the (\d+) vector\(s\) of node type '(.+)' embedded from "
                       r"`(.+)` are not written: a vault holds no vectors; save the "
                       r"graph as a \.tvx file to keep them"):
        assert len(want.vectors.pop((m[2], m[3]))) == int(m[1]), m[0]
    said.done()
    return want


def title_text(t):
    """The text a title not a text is written as: a float or a float inside a list or map with
    every digit."""
    kind, v = t
    if kind in ("list", "map"):
        return cell_text(untyped(t))
    if kind == "float":
        return float_text(math.nan if v == "nan" else v)
    return display(t)


def vault_facts(h):
    got = facts(h, skip_labels=VAULT_BUILD_LABELS, skip_properties=VAULT_BUILD_PROPERTIES)
    got.tagged = tagged_pairs(h)
    return got


def brought_back(want, h, got):
    """Adds to `want` the relationships of the body links the export named, each from the note
    at its path to the note at the path it leads to, or to the provisional node a build makes
    of a link that leads to no note; and those it only counts, which `got` holds beyond `want`:
    as many, each of a type body links make, from a note to a note or to a provisional node.
    Takes out those the export names as not written, and as many as it only counts."""
    at = {row["f"]: (row["l"], typed_id(row["i"])) for row in h.cypher(
        "MATCH (n) WHERE n.file_path IS NOT NULL RETURN labels(n)[0] AS l, n.id AS i, "
        "n.file_path AS f").to_list()}
    for source, target, rel, end in want.brought_back:
        if end.endswith(".md"):
            b = at[end]
        else:
            b = (PROVISIONAL_TYPE, ("str", target))
            want.nodes[b] = {"title": ("str", target), "_provisional": ("bool", True)}
        want.rels[(at[source], rel, b, ())] += 1
    for source, _, rel, end in want.misled:
        provisional = re.fullmatch(r"the provisional node '(.*)'", end)
        b = (PROVISIONAL_TYPE, ("str", provisional[1])) if provisional else at[end]
        assert want.rels[(at[source], rel, b, ())] > 0, (source, rel, end)
        want.rels[(at[source], rel, b, ())] -= 1
    want.rels = +want.rels
    missing = want.rels - got.rels
    assert sum(missing.values()) == want.misled_unnamed, missing
    want.rels -= missing
    extra = got.rels - want.rels
    assert sum(extra.values()) == want.brought_back_unnamed, extra
    for (a, rel, b, p), n in extra.items():
        assert rel in BODY_LINK_TYPES and a in want.nodes and p == (), (a, rel, b)
        if b not in want.nodes:
            assert got.nodes[b].get("_provisional") == ("bool", True), b
            want.nodes[b] = got.nodes[b]
        want.rels[(a, rel, b, p)] += n


@pytest.mark.parametrize("seed", VAULT_SEEDS)
def test_a_vault_export_builds_back_as_its_report_says(tmp_path, seed):
    g = random_graph(seed, notes=tmp_path / "notes")
    # The Tag nodes are compared by the notes' tags (a build makes them of those), and the
    # bodies are the notes' own text.
    out = facts(g, skip_labels=VAULT_BUILD_LABELS, skip_properties=("body",))
    out.tagged = tagged_pairs(g)
    report, said = caught(lambda: okf.export(g, str(tmp_path / "v")))
    assert report.ok and said == []
    want = vault_expected(out, report)
    h = okf.build(str(tmp_path / "v"), dialect="obsidian")
    got = vault_facts(h)
    # A note whose id another held comes back under the id of its path: it is found by its
    # type and everything else it holds.
    for key in want.moved_ids:
        [path_id] = [k for k, p in got.nodes.items() if k[0] == key[0] and k not in want.nodes
                     and p == want.nodes[key]]
        retype_ids(want, key[0], lambda t, key=key, path_id=path_id:
                   path_id[1] if t == key[1] else t)
    for key, props in want.nodes.items():
        if props["title"] == "after the file name" and key in got.nodes:
            props["title"] = got.nodes[key]["title"]
    brought_back(want, h, got)
    assert_same(got, want)
    assert got.tagged == want.tagged, (got.tagged - want.tagged, want.tagged - got.tagged)
    assert want.tags_left_out == tag_ids(g) - tag_ids(h)


@pytest.mark.parametrize("seed", SEEDS)
def test_an_edited_vault_graph_builds_back_as_its_report_says(tmp_path, seed):
    # A vault whose notes link each other in their bodies, built and then edited as a graph:
    # what the bodies still say and the graph no longer holds comes back only as said.
    inline = linked_vault(seed, tmp_path / "notes")
    g = okf.build(str(tmp_path / "notes"), dialect="obsidian")
    random_vault_edits(g, seed)
    out = facts(g, skip_labels=VAULT_BUILD_LABELS, skip_properties=VAULT_BUILD_PROPERTIES)
    out.tagged = tagged_pairs(g)
    report, said = caught(lambda: okf.export(g, str(tmp_path / "v")))
    assert report.ok and said == []
    want = vault_expected(out, report, {("Note", ("str", stem)): sorted(tags)
                                        for stem, tags in inline.items()
                                        if ("Note", ("str", stem)) in out.nodes})
    h = okf.build(str(tmp_path / "v"), dialect="obsidian")
    got = vault_facts(h)
    # A link under a heading makes its relationship with the heading as a property, which the
    # export counts among those dropped (a front-matter list carries targets only) and the body
    # makes again: relationships are compared by their ends and types.
    rels = Counter()
    for (a, t, b, _), n in got.rels.items():
        rels[(a, t, b, ())] += n
    got.rels = rels
    brought_back(want, h, got)
    # A provisional node stands for the links to a note not written: one no link reaches any
    # longer (its notes deleted) is not made again.
    reached = {b for (_, _, b, _) in want.rels}
    want.nodes = {k: p for k, p in want.nodes.items()
                  if p.get("_provisional") != ("bool", True) or k in reached}
    assert_same(got, want)
    assert got.tagged == want.tagged, (got.tagged - want.tagged, want.tagged - got.tagged)
    assert want.tags_left_out == tag_ids(g) - tag_ids(h)


# ---- save_subset and to_subgraph().save -> load ---------------------------------------------

def saved_expected(out, warnings):
    """A subgraph file keeps every element; a vector store or a time series it leaves behind is
    named (by its type) in a warning."""
    want = copy.deepcopy(out)
    said = Sayings(warnings)
    left_behind(want, said)
    said.done()
    return want


def everything(g):
    """A handle selecting every node of `g`."""
    labels = [r["l"] for r in g.cypher("MATCH (n) RETURN DISTINCT labels(n)[0] AS l").to_list()]
    return functools.reduce(lambda a, b: a.union(b), [g.select(label) for label in labels])


def left_behind(want, said):
    """Takes out the time series and vector stores a copy says it leaves behind, each saying
    with the count it names."""
    for m in said.take(r"(save_subset|to_subgraph|export_csv): the time series of (\d+) '(.+)' "
                       r"node\(s\) \(channels .+\) are not carried over; .+"):
        gone = [k for k in want.series if k[0] == m[3]]
        assert len(gone) == int(m[2]), m[0]
        for k in gone:
            del want.series[k]
    for m in said.take(r"(save_subset|to_subgraph|export_csv): the (\d+) vector\(s\) of the node "
                       r"vector store '(.+)\.(.+)' are not carried over; .+"):
        assert len(want.vectors.pop((m[3], m[4]))) == int(m[2]), m[0]


SAVES = {
    "save_subset": lambda g, path: everything(g).save_subset(path),
    "to_subgraph().save": lambda g, path: everything(g).to_subgraph().save(path),
}


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("road", sorted(SAVES))
def test_a_subgraph_file_loads_back_as_its_warnings_say(tmp_path, seed, road):
    g = random_graph(seed, notes=tmp_path / "notes")
    out = facts(g)
    path = str(tmp_path / "sub.tvx")
    _, said = caught(lambda: SAVES[road](g, path))
    assert_same(facts(tovlex.load(path)), saved_expected(out, said))


@pytest.mark.parametrize("seed", SEEDS[:1])
def test_a_vault_export_built_under_the_okf_dialect_says_which_dialect_reads_it_back(tmp_path,
                                                                                    seed):
    # The notes are written for the obsidian dialect: the okf dialect takes ids from paths, has
    # no folder types, keeps lists and dates as texts and reads no body links. Its build says
    # so, and names the dialect that brings back the graph.
    g = random_graph(seed, notes=tmp_path / "notes")
    assert okf.export(g, str(tmp_path / "v")).ok
    message = ("`.tovlex/export-manifest.json` marks a vault an export wrote for the obsidian "
               "dialect; under the `okf` dialect its notes' ids, types, lists, dates and body "
               "links read back otherwise: build with dialect=\"obsidian\" to read back the "
               "graph it came from")
    assert message in okf.validate(str(tmp_path / "v"), dialect="okf").warnings
    assert message not in okf.validate(str(tmp_path / "v"), dialect="obsidian").warnings


# ---- export_csv -> from_blueprint -----------------------------------------------------------

def csv_expected(out, warnings):
    """The facts `out` should come back as from the CSV directory whose export said `warnings`."""
    want = copy.deepcopy(out)
    said = Sayings(warnings)
    for m in said.take(r"nodes/.+\.csv: property '(.+)' of type '(.+)' holds (.+) values; its "
                       r"column is declared string, so the reload reads them all as texts"
                       r"( \(a list or map as its text, which keeps every digit of its floats\))?"):
        assert bool(m[4]) == bool({"list", "map"} & set(re.split(r", | and ", m[3]))), m[0]
        kinds = [KIND_WORDS_BACK[k] for k in re.split(r", | and ", m[3])]
        for (label, _), props in want.nodes.items():
            if label == m[2] and m[1] in props and props[m[1]][0] in kinds:
                t = props[m[1]]
                if t[0] in ("list", "map"):
                    props[m[1]] = ("str", cell_text(untyped(t)))
                elif t[0] != "str":
                    props[m[1]] = ("str", display(t))
    for m in said.take(r"nodes/.+\.csv: (\d+) title\(s\) of type '(.+)' are (.+?)(?: \(.+\))?, "
                       r"which are written as their text, with every digit of their floats; the "
                       r"reload reads them back as texts"):
        kinds = {KIND_WORDS_BACK[k.removesuffix("s")] for k in re.split(r", | and ", m[3])}
        hits = [p for k, p in want.nodes.items() if k[0] == m[2] and p["title"][0] in kinds]
        assert len(hits) == int(m[1]), m[0]
        for p in hits:
            p["title"] = ("str", cell_text(untyped(p["title"])))
    for m in said.take(r"connections/.+\.csv: property '(.+)' of relationship type '(.+)' holds "
                       r"(.+) values; its column is declared string, so the reload reads them "
                       r"all as texts"
                       r"( \(a list or map as its text, which keeps every digit of its floats\))?"):
        assert bool(m[4]) == bool({"list", "map"} & set(re.split(r", | and ", m[3]))), m[0]
        kinds = [KIND_WORDS_BACK[k] for k in re.split(r", | and ", m[3])]
        rewritten = Counter()
        for (a, rel, b, props), n in want.rels.items():
            if rel == m[2]:
                props = tuple((k, ("str", cell_text(untyped(t))) if t[0] in ("list", "map")
                               else ("str", display(t)) if t[0] != "str" else t)
                              if k == m[1] and t[0] in kinds else (k, t) for k, t in props)
            rewritten[(a, rel, b, props)] += n
        want.rels = rewritten
    for m in said.take(r"nodes/.+\.csv: (\d+) value\(s\) of property '(.+)' of type '(.+)' are "
                       r"empty texts, which are written as empty cells; the reload reads them as "
                       r"missing \(null\)"):
        hits = [p for k, p in want.nodes.items() if k[0] == m[3] and p.get(m[2]) == ("str", "")]
        assert len(hits) == int(m[1]), m[0]
        for p in hits:
            del p[m[2]]
    for m in said.take(r"nodes/.+\.csv: the ids of type '(.+)' include .+, which are written as "
                       r"their text; the reload reads them back as texts"):
        retype_ids(want, m[1], lambda t: ("str", display(t)) if t is not None and t[0] != "str" else t)
    for m in said.take(r"nodes/.+\.csv: (\d+) node\(s\) of type '(.+)' also hold the label '(.+)', "
                       r"which other nodes of the type lack; .+"):
        held = [p for k, p in want.nodes.items() if k[0] == m[2]
                and m[3] in p.get(LABELS_FACT, ("labels", ()))[1]]
        assert len(held) == int(m[1]), m[0]
        for p in held:
            rest = tuple(x for x in p[LABELS_FACT][1] if x != m[3])
            if rest:
                p[LABELS_FACT] = ("labels", rest)
            else:
                del p[LABELS_FACT]
    # Ids a relationship row cannot name: an empty text (an empty cell, a row without a key)
    # and NaN (which equals no id). Either way the node's relationships do not come back to it.
    want.keyless, want.astray = {}, []
    for m in said.take(r"nodes/.+\.csv: (\d+) id\(s\) of type '(.+)' are (empty texts|null|NaN), "
                       r"which .+"):
        count, label, how = int(m[1]), m[2], m[3]
        unfound = {"empty texts": ("str", ""), "null": None, "NaN": ("float", "nan")}[how]
        assert sum(1 for k in want.nodes if k == (label, unfound)) == count, m[0]
        want.rels = Counter({r: n for r, n in want.rels.items()
                             if (label, unfound) not in (r[0], r[2])})
        if how != "NaN":
            assert m[0].endswith("the reload skips such a node as a row without a key, and its "
                                 "relationships with it"), m[0]
            del want.nodes[(label, unfound)]
            want.keyless[label] = want.keyless.get(label, 0) + count
        else:
            assert m[0].endswith("the reload reads such a node back, but no relationship row "
                                 "finds it, so its relationships come back to stub nodes or not "
                                 "at all"), m[0]
            want.astray.append(label)
    left_behind(want, said)
    said.done()
    return want


def csv_reload_read(h, want, said):
    """The reload's facts, once the reload's warnings are seen to be those of the rows the
    export named as found by no relationship row: rows without a key, the relationship rows
    skipped, and the stub nodes that stand in for a NaN id (which are taken out)."""
    if not (want.keyless or want.astray):
        assert said == []
    keyless = Counter()
    for w in said:
        if m := re.fullmatch(r"node '(.+)': (\d+) row\(s\) without a key in column 'id' skipped "
                             r"\(data rows? .+\)\.", w):
            keyless[m[1]] += int(m[2])
        else:
            assert re.fullmatch(r"\[.+\] -\[.+\]-> .+: \d+ (skipped \(.*\)|stub node\(s\) "
                                r"vivified for missing endpoints)", w), w
    assert keyless == Counter(want.keyless)
    for label in want.astray:
        for row in h.cypher(f"MATCH (n:`{label}`) WHERE n.id <> n.id RETURN elementId(n) AS e, "
                            "properties(n) AS p").to_list():
            if row["p"].get("_provisional") is True:
                h.cypher("MATCH (n) WHERE elementId(n) = $e DETACH DELETE n",
                         params={"e": row["e"]})
    return facts(h)


KIND_WORDS_BACK = {"list": "list", "map": "map", "text": "str", "integer": "int",
                   "float": "float", "boolean": "bool", "date": "date"}


def cell_text(v):
    """The text of a list or map in a CSV cell, a collection's text with every digit of its
    floats: texts in double quotes, maps as {name: value} in name order."""
    if isinstance(v, dict):
        return "{" + ", ".join(f"{k}: {cell_text(x)}" for k, x in sorted(v.items())) + "}"
    if isinstance(v, list):
        return "[" + ", ".join(cell_text(x) for x in v) + "]"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, float):
        return float_text(v)
    if isinstance(v, str):
        return f'"{v}"'
    return "NULL" if v is None else str(v)


def untyped(t):
    kind, value = t
    if t == ("float", "nan"):
        return math.nan
    if t == ("float", None):
        return NullFloat()
    if kind == "map":
        return {k: untyped(x) for k, x in value}
    return [untyped(x) for x in value] if kind == "list" else value


@pytest.mark.parametrize("seed", CSV_SEEDS)
def test_a_csv_directory_reloads_as_its_export_says(tmp_path, seed):
    g = random_graph(seed, notes=tmp_path / "notes")
    out = facts(g)
    _, said = export(g, tmp_path / "out")
    h, reload_said = reload(tmp_path, "memory", tmp_path / "out")
    want = csv_expected(out, said)
    assert_same(csv_reload_read(h, want, reload_said), want)


# ---- GraphML and GEXF -> networkx, the SQL script -> sqlite3 --------------------------------

# Every seed in memory, and one in each other storage.
DOCUMENT_CASES = [("memory", s) for s in SEEDS] + [("mapped", SEEDS[0]), ("disk", SEEDS[0])]


class NullFloat:
    """A non-finite float inside a list or map, which a JSON text writes as null."""


def tagged(v):
    """A list or map as the variant-tagged JSON of the document exports writes it."""
    if isinstance(v, NullFloat):
        return {"Float64": None}
    if isinstance(v, bool):
        return {"Boolean": v}
    if isinstance(v, int):
        return {"Int64": v}
    if isinstance(v, float):
        return {"Float64": v}
    if isinstance(v, str):
        return {"String": v}
    if isinstance(v, list):
        return {"List": [tagged(x) for x in v]}
    if isinstance(v, dict):
        return {"Map": {k: tagged(x) for k, x in v.items()}}
    raise AssertionError(f"no tagged form for {v!r}")


# How a non-finite float inside a list or map is written.
INSIDE = "null inside their lists and maps"
KIND_WORDS = {"int": "integer", "float": "float", "bool": "boolean", "date": "date",
              "datetime": "date-time", "list": "list", "map": "map", "str": "text"}


def non_finite(t):
    return t[0] == "float" and (t[1] == "nan" or (t[1] is not None and math.isinf(t[1])))


def holds_non_finite(t):
    """Whether a typed list or map holds a non-finite float at any depth."""
    if t is None or t[0] not in ("list", "map"):
        return False
    inner = [x for _, x in t[1]] if t[0] == "map" else t[1]
    return any(non_finite(x) or holds_non_finite(x) for x in inner)


def nulled_inside(t):
    """A typed list or map with each non-finite float inside it as the null it is written as."""
    if non_finite(t):
        return ("float", None)
    if t[0] == "list":
        return ("list", tuple(nulled_inside(x) for x in t[1]))
    if t[0] == "map":
        return ("map", tuple((k, nulled_inside(x)) for k, x in t[1]))
    return t


def apply_kind_changes(want, said, fmt, rewrite, id_changes=None):
    """Applies each "<fmt>: the ids (titles) ... are <kind> values" / "the property ... holds <kind>
    values, written as <how>" saying: `rewrite(how, typed value)` is what a reader gets back,
    and the saying's count is the number of elements it changes. Id changes go to
    `id_changes` as (type, change) when it is given, for ids that may come back as one."""
    id_backs = {}  # type -> how a reader gets its changed ids back
    sayings = []
    for m in said.take(rf"{fmt}: the ids of (\d+) node\(s\) of type '(.+)' are (.+) values, "
                       r"written as (.+?): a reader gets them back as (.+)"):
        sayings.append(("node", m[2], "id", m[3], m[4], int(m[1])))
        id_backs[m[2]] = m[5]
    sayings += [("node", m[2], "title", m[3], m[4], int(m[1])) for m in said.take(
        rf"{fmt}: the titles of (\d+) node\(s\) of type '(.+)' are (.+) values, written as "
        r"(.+?): a reader gets them back as .+")]
    sayings += [(m[3], m[4], m[1], m[5], m[6], int(m[2])) for m in said.take(
        rf"{fmt}: the property '(.+)' of (\d+) (node|relationship)\(s\) of type '(.+)' holds "
        r"(.+) values, written as (.+): a reader gets them back as .+")]
    # The nulls inside a list or map first: the list or map is then written as it holds them.
    sayings.sort(key=lambda s: s[4] != INSIDE)
    # The node values a saying has written as another kind, which no later saying reads (a
    # title of a list written as a tagged object is no map title).
    rewritten = set()
    for holder, label, prop, kind, how, count in sayings:
        def matches(t, kind=kind, how=how):
            if t is None:  # a null id
                return kind == "null"
            if kind == "whole float":
                return t[0] == "float" and not non_finite(t) and t[1] == int(t[1])
            if kind == "non-finite float":
                return holds_non_finite(t) if how == INSIDE else non_finite(t)
            return KIND_WORDS.get(t[0]) == kind

        def change(t, how=how, matches=matches):
            return rewrite(how, t) if matches(t) else t
        if prop == "id" and holder == "node":
            assert len([k for k in want.nodes if k[0] == label and matches(k[1])]) == count
            if id_changes is None:
                retype_ids(want, label, change)
            else:
                id_changes.append((label, change, id_backs[label]))
        elif holder == "node":
            hits = [props for (l, _), props in want.nodes.items()
                    if l == label and prop in props and matches(props[prop])
                    and (id(props), prop) not in rewritten]
            assert len(hits) == count, (label, prop, kind)
            for props in hits:
                props[prop] = change(props[prop])
                if how != INSIDE:
                    rewritten.add((id(props), prop))
                if props[prop] is None:  # written as null: a reader has no such property
                    del props[prop]
        else:
            rels, n = Counter(), 0
            for (a, t, b, p), c in want.rels.items():
                if t == label and any(k == prop and matches(v) for k, v in p):
                    n += c
                    p = tuple((k, change(v) if k == prop else v) for k, v in p)
                    p = tuple((k, v) for k, v in p if v is not None)
                rels[(a, t, b, p)] += c
            assert n == count, (label, prop, kind)
            want.rels = rels


def drop_series_and_vectors(want, said, fmt):
    for m in said.take(rf"{fmt}: the time series of (\d+) node\(s\) of type '(.+)' \(channels: "
                       r".+\) are not written: .+"):
        gone = [k for k in want.series if k[0] == m[2]]
        assert len(gone) == int(m[1]), m[0]
        for k in gone:
            del want.series[k]
    for m in said.take(rf"{fmt}: the (\d+) vector\(s\) of node type '(.+)' embedded from `(.+)` "
                       r"are not written: .+"):
        assert len(want.vectors.pop((m[2], m[3]))) == int(m[1]), m[0]


def no_own_type(props, label):
    """Properties as `facts` keeps them: a `type` spelling the element's own type is not data."""
    return {k: v for k, v in props.items() if not (k == "type" and v == ("str", label))}


def text_of(t):
    """A typed value as a document writes it where only text fits: a list or map with every
    digit of its floats."""
    return cell_text(untyped(t)) if t[0] in ("list", "map") else display(t)


def graphml_rewrite(how, t):
    if how == INSIDE:
        return nulled_inside(t)
    if how in ("null", "NULL"):
        return None
    if how == "text":
        return ("str", text_of(t))
    if how == "numbers without a fraction":
        return ("int", int(t[1]))
    if how == "empty text":
        return ("str", "")
    assert how.startswith("variant-tagged JSON objects"), how
    return typed(tagged(untyped(t)))


def graphml_facts(path):
    """The facts networkx reads from a GraphML file: ids by the id key's type, properties from
    each element's JSON object."""
    read = networkx.read_graphml(str(path), force_multigraph=True)
    keys = {}
    nodes = {}
    for n, d in read.nodes(data=True):
        props = {k: typed(v) for k, v in json.loads(d.get("properties", "{}")).items()
                 if v is not None}
        props = no_own_type(props, d["type"])
        props["title"] = typed(d["title"])
        if "labels" in d:  # every label, the type first
            props[LABELS_FACT] = ("labels", tuple(sorted(json.loads(d["labels"])[1:])))
        keys[n] = (d["type"], typed(d["id"]))
        nodes[keys[n]] = props
    rels = Counter()
    for a, b, d in read.edges(data=True):
        p = {k: typed(v) for k, v in json.loads(d.get("properties", "{}")).items()
             if v is not None}
        rels[(keys[a], d["connection_type"], keys[b], tuple(sorted(p.items())))] += 1
    return Facts(nodes, rels, {}, {})


def document_expected(out, warnings, fmt, rewrite):
    want = copy.deepcopy(out)
    said = Sayings(warnings)
    apply_kind_changes(want, said, fmt, rewrite)
    drop_series_and_vectors(want, said, fmt)
    return want, said


@pytest.mark.parametrize("storage, seed", DOCUMENT_CASES)
def test_a_graphml_file_reads_back_into_networkx_as_its_warnings_say(tmp_path, storage, seed):
    g = random_graph(seed, new_graph(tmp_path, storage, "g"), tmp_path / "notes")
    out = facts(g)
    _, said = caught(lambda: g.export(str(tmp_path / "g.graphml")))
    want, left = document_expected(out, said, "GraphML", graphml_rewrite)
    left.done()
    assert_same(graphml_facts(tmp_path / "g.graphml"), want)


def anonymous(f):
    """Nodes and relationships by what they hold, for a document that names nodes by place."""
    nodes = Counter((k[0], tuple(sorted(p.items()))) for k, p in f.nodes.items())
    content = {k: (k[0], tuple(sorted(p.items()))) for k, p in f.nodes.items()}
    rels = Counter()
    for (a, t, b, p), n in f.rels.items():
        rels[(content[a], t, content[b], p)] += n
    return nodes, rels, f.series, f.vectors


def gexf_expected(out, warnings):
    want, said = document_expected(out, warnings, "GEXF", graphml_rewrite)
    for m in said.take(r"GEXF: of the (\d+) (node|relationship)\(s\) of type '(.+)', these are "
                       r"not written, each with the number of elements holding it \(.+\): (.+)"):
        holder, label = m[2], m[3]
        found = re.findall(r"(the label '[^']*'|'[^']*'|the id) \((\d+)\)", m[4])
        written = dict((name.strip("'"), int(n)) for name, n in found
                       if not name.startswith("the label"))
        for name, count in ((name[len("the label '"):-1], int(n)) for name, n in found
                            if name.startswith("the label")):
            held = [p for k, p in want.nodes.items() if k[0] == label
                    and name in p.get(LABELS_FACT, ("labels", ()))[1]]
            assert len(held) == count, (label, name)
            for p in held:
                rest = tuple(x for x in p[LABELS_FACT][1] if x != name)
                p[LABELS_FACT] = ("labels", rest)
        for p in want.nodes.values():
            if p.get(LABELS_FACT) == ("labels", ()):
                del p[LABELS_FACT]
        if holder == "node":
            assert sum(1 for k in want.nodes if k[0] == label) == int(m[1])
            for prop, count in written.items():
                held = [p for k, p in want.nodes.items() if k[0] == label
                        and (prop in p if prop != "the id" else k[1] is not None)]
                assert len(held) == count, (label, prop)
                for p in held:
                    p.pop(prop, None)
        else:
            assert sum(n for (_, t, _, _), n in want.rels.items() if t == label) == int(m[1])
            for prop, count in written.items():
                assert sum(n for (_, t, _, p), n in want.rels.items()
                           if t == label and prop in dict(p)) == count, (label, prop)
            rels = Counter()
            for (a, t, b, p), n in want.rels.items():
                if t == label:
                    p = tuple(kv for kv in p if kv[0] not in written)
                rels[(a, t, b, p)] += n
            want.rels = rels
    said.done()
    return want


def gexf_facts(path):
    read = networkx.read_gexf(str(path))
    keys = {n: (d["type"], ("node", n)) for n, d in read.nodes(data=True)}
    nodes = {keys[n]: {"title": typed(d["title"])} for n, d in read.nodes(data=True)}
    rels = Counter((keys[a], d["connection_type"], keys[b], ())
                   for a, b, d in read.edges(data=True))
    return Facts(nodes, rels, {}, {})


@pytest.mark.parametrize("storage, seed", DOCUMENT_CASES)
def test_a_gexf_file_reads_back_into_networkx_as_its_warnings_say(tmp_path, storage, seed):
    g = random_graph(seed, new_graph(tmp_path, storage, "g"), tmp_path / "notes")
    out = facts(g)
    _, said = caught(lambda: g.export(str(tmp_path / "g.gexf")))
    want = gexf_expected(out, said)
    assert anonymous(gexf_facts(tmp_path / "g.gexf")) == anonymous(want)


def d3_expected(out, warnings):
    """The facts `out` should read back as from the D3 JSON whose export said `warnings`: a
    property named like one of an object's own keys is found under the name a warning gives."""
    want, said = document_expected(out, warnings, "D3 JSON", graphml_rewrite)
    for m in said.take(r"D3 JSON: the property '(.+)' of (\d+) (node|relationship)\(s\) of type "
                       r"'(.+)' is written as '(.+)', since '\1' is the .+"):
        prop, count, holder, label, written = m[1], int(m[2]), m[3], m[4], m[5]
        if holder == "node":
            hits = [p for k, p in want.nodes.items() if k[0] == label and prop in p]
            assert len(hits) == count, m[0]
            for p in hits:
                p[written] = p.pop(prop)
        else:
            rels, n = Counter(), 0
            for (a, t, b, p), c in want.rels.items():
                if t == label and prop in dict(p):
                    n += c
                    p = tuple(sorted((written if k == prop else k, v) for k, v in p))
                rels[(a, t, b, p)] += c
            assert n == count, m[0]
            want.rels = rels
    said.done()
    return want


def d3_facts(text):
    """The facts networkx reads from a D3 JSON document (its links name nodes by their place in
    the node list, which networkx takes for ids: they are turned into the nodes' places first)."""
    doc = json.loads(text)
    read = networkx.node_link_graph(
        {"directed": True, "multigraph": True, "graph": {},
         "nodes": [{**n, "id": k, "node_id": n["id"]} for k, n in enumerate(doc["nodes"])],
         "links": doc["links"]}, edges="links")
    keys, nodes = {}, {}
    for n, d in read.nodes(data=True):
        # An id written as null is None, as a reader's change of it makes it.
        keys[n] = (d["type"], None if d["node_id"] is None else typed(d["node_id"]))
        nodes[keys[n]] = {k: typed(v) for k, v in d.items()
                          if k not in ("type", "node_id", "labels") and v is not None}
        if "labels" in d:  # every label, the type first
            nodes[keys[n]][LABELS_FACT] = ("labels", tuple(sorted(d["labels"][1:])))
    rels = Counter()
    for a, b, d in read.edges(data=True):
        p = {k: typed(v) for k, v in d.items() if k not in ("type", "key") and v is not None}
        rels[(keys[a], d["type"], keys[b], tuple(sorted(p.items())))] += 1
    return Facts(nodes, rels, {}, {})


@pytest.mark.parametrize("storage, seed", DOCUMENT_CASES)
def test_a_d3_json_document_reads_back_into_networkx_as_its_warnings_say(tmp_path, storage,
                                                                         seed):
    g = random_graph(seed, new_graph(tmp_path, storage, "g"), tmp_path / "notes")
    out = facts(g)
    _, said = caught(lambda: g.export(str(tmp_path / "g.json")))
    assert_same(d3_facts((tmp_path / "g.json").read_text()), d3_expected(out, said))


def sql_rewrite(how, t):
    if how == INSIDE:
        return nulled_inside(t)
    if how == "NULL":
        return None
    if how == "1 or 0":
        return ("int", int(t[1]))
    if how == "text":
        return ("str", text_of(t))
    assert how == "JSON text in which every value is an object naming its kind", how
    return ("str", json.dumps(tagged(untyped(t)), separators=(",", ":")))


# The end of a relationship row whose id finds no node row (an id written as NULL).
UNJOINED = ("no node row", None)


def counted(f, id_changes=()):
    """Nodes as a multiset of (type and id, properties) and relationships by their endpoints'
    keys, with the id changes applied: two nodes whose ids come back as one stay two. An id a
    change makes NULL leaves its relationships' rows finding no node, as the change says."""
    def key(k):
        for label, change, _ in id_changes:
            if k[0] == label:
                k = (label, change(k[1]))
        return k

    def end(k):
        for label, change, back in id_changes:
            if k[0] == label and change(k[1]) is None and back.endswith(
                    "so no relationship row finds such a node"):
                return (label, UNJOINED)
        return key(k)
    # A node's labels beside its type are rows of a table of their own, by type and id.
    labels = Counter((key(k), label) for k, p in f.nodes.items()
                     for label in p.get(LABELS_FACT, ("labels", ()))[1])
    nodes = Counter((key(k), tuple(sorted((n, v) for n, v in p.items() if n != LABELS_FACT)))
                    for k, p in f.nodes.items())
    rels = Counter()
    for (a, t, b, p), n in f.rels.items():
        rels[(end(a), t, end(b), p)] += n
    return nodes, rels, labels, f.series, f.vectors


def sql_expected(out, warnings):
    """What the script should read back as (see `counted`), and the table of each type: a
    type's table takes another name only as a warning says."""
    want = copy.deepcopy(out)
    said = Sayings(warnings)
    id_changes = []
    apply_kind_changes(want, said, "SQL script", sql_rewrite, id_changes)
    drop_series_and_vectors(want, said, "SQL script")
    tables = {m[2]: m[3] for m in said.take(
        r"SQL script: the (node |relationship )type '(.+)' is written as table '(.+)', since .+")}
    said.done()
    return counted(want, id_changes), tables


def json_text(v):
    """A cell, with a JSON text of a tagged value in the layout json.dumps gives it (the script
    may write a number otherwise, 5e-7 for 5e-07, which a JSON reader reads alike)."""
    if isinstance(v, str) and v.startswith('{"'):
        return json.dumps(json.loads(v), separators=(",", ":"))
    return v


def sql_read(script, tables):
    """What sqlite3 reads from the script's tables (see `counted`): node tables hold id and
    title, the relationship tables their endpoints' types and ids."""
    db = sqlite3.connect(":memory:")
    db.executescript(script)
    type_of = {table: t for t, table in tables.items()}
    nodes, rels = Counter(), Counter()
    names = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    labels = Counter()  # ((type, typed id), label) of the labels beside the types
    if "node_labels" in names and "node_labels" not in type_of:
        names.remove("node_labels")
        for node_type, node_id, label in db.execute("SELECT * FROM node_labels"):
            labels[((node_type, None if node_id is None else typed(node_id)), label)] += 1
    for table in names:
        cur = db.execute(f'SELECT * FROM "{table}"')
        columns = [c[0] for c in cur.description]
        label = type_of.get(table, table)
        for row in cur.fetchall():
            cells = {c: typed(json_text(v)) for c, v in zip(columns, row) if v is not None}
            # An id written as NULL is None, at a node and at the ends of its relationships.
            if "source_type" in columns:
                a = (cells.pop("source_type")[1], cells.pop("source_id", None))
                b = (cells.pop("target_type")[1], cells.pop("target_id", None))
                # NULL equals nothing: such an end is joined to no node row.
                a, b = ((k[0], UNJOINED) if k[1] is None else k for k in (a, b))
                rels[(a, label, b, tuple(sorted(cells.items())))] += 1
            else:
                key = (label, cells.pop("id", None))
                nodes[(key, tuple(sorted(no_own_type(cells, label).items())))] += 1
    return nodes, rels, labels, {}, {}


@pytest.mark.parametrize("storage, seed", DOCUMENT_CASES)
def test_an_sql_script_reads_back_into_sqlite_as_its_warnings_say(tmp_path, storage, seed):
    g = random_graph(seed, new_graph(tmp_path, storage, "g"), tmp_path / "notes")
    out = facts(g)
    _, said = caught(lambda: g.export(str(tmp_path / "g.sql")))
    want, tables = sql_expected(out, said)
    assert sql_read((tmp_path / "g.sql").read_text(), tables) == want


@pytest.mark.parametrize("ids, back, said", [
    ([1, 2], [1, 2], []),
    ([0.5, 2.0], [0.5, 2.0], []),
    ([True, False], [True, False], []),
    (["a", "1"], ["a", "1"], []),
    ([1, "1"], ["1", "1"],
     ["GraphML: the ids of 1 node(s) of type 'P' are integer values, written as text: a reader "
      "gets them back as texts"]),
    # A whole float keeps its decimal, apart from the text an integer is written as.
    ([2, "a", 2.0], ["2", "a", "2.0"],
     ["GraphML: the ids of 1 node(s) of type 'P' are float values, written as text: a reader "
      "gets them back as texts",
      "GraphML: the ids of 1 node(s) of type 'P' are integer values, written as text: a reader "
      "gets them back as texts"]),
], ids=["integers", "floats", "booleans", "texts", "mixed", "whole floats"])
def test_graphml_ids_of_one_kind_read_back_as_that_kind(ids, back, said):
    g = tovlex.KnowledgeGraph()
    for i in ids:
        g.cypher("CREATE (:P {id: $i})", params={"i": i})
    text, warned = caught(lambda: g.export_string("graphml"))
    read = networkx.parse_graphml(text)
    assert sorted((d["id"] for _, d in read.nodes(data=True)), key=repr) == sorted(back, key=repr)
    assert warned == said


def test_the_command_line_sql_export_says_what_the_python_one_says(tmp_path):
    from test_cli import run
    g = random_graph(SEEDS[0])
    g.save(str(tmp_path / "g.tvx"))
    _, said = caught(lambda: g.export_string("sqlite"))
    out = run(["export-sqlite", "g.tvx", "g.sql"], cwd=tmp_path)
    assert out.returncode == 0
    lines = out.stderr.decode().splitlines()
    assert lines[:-1] == [f"warning: {w}" for w in said] and lines[-1].startswith("wrote g.sql")
    want, tables = sql_expected(facts(g), said)
    assert sql_read((tmp_path / "g.sql").read_text(), tables) == want


def test_graphml_names_whole_floats_a_json_reader_takes_for_integers():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, f: 2.0, g: 2.5})")
    text, said = caught(lambda: g.export_string("graphml"))
    [(_, d)] = networkx.parse_graphml(text).nodes(data=True)
    assert json.loads(d["properties"]) == {"f": 2, "g": 2.5}
    assert said == ["GraphML: the property 'f' of 1 node(s) of type 'P' holds whole float values, "
                    "written as numbers without a fraction: a reader gets them back as integers"]


@pytest.mark.parametrize("fmt, name", [("graphml", "GraphML"), ("gexf", "GEXF"),
                                       ("sqlite", "SQL script"), ("json", "D3 JSON")])
def test_a_selection_export_counts_the_series_and_vectors_of_its_own_nodes(fmt, name):
    g = random_graph(SEEDS[0])
    one = g.select("Station").where({"id": "st0"})
    _, said = caught(lambda: one.export_string(fmt, selection_only=True))
    assert [w for w in said if "time series" in w or "vector" in w] == [
        f"{name}: the time series of 1 node(s) of type 'Station' (channels: 'rain', 'temp') are "
        f"not written: a {name} document holds no time series; save the graph as a .tvx file to "
        "keep them",
        f"{name}: the 1 vector(s) of node type 'Station' embedded from `s` are not written: a "
        f"{name} document holds no vectors; save the graph as a .tvx file to keep them"]


# ---- relationships printed on the command line ----------------------------------------------

def test_the_command_line_prints_each_relationship_between_the_ids_of_its_own_nodes(tmp_path):
    import csv
    import io

    from test_cli import run
    g = random_graph(SEEDS[0])
    g.save(str(tmp_path / "g.tvx"))
    out = run(["query", "g.tvx", "MATCH (a)-[r]->(b) RETURN a, r, b", "--format", "csv"],
              cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    rows = list(csv.reader(io.StringIO(out.stdout.decode())))[1:]
    assert len(rows) == sum(facts(g).rels.values())
    def handle(node):
        """How a node is named: by its id, or by its place where it has none."""
        m = re.fullmatch(r"\(:.+ \{id: (.+)\}\)|\(:[^ ]+ (node#\d+)\)", node)
        return m[1] or m[2]
    for a, r, b in rows:
        start, end = re.fullmatch(r"\[:.+ \{start: (.+), end: (.+)\}\]", r).groups()
        assert (start, end) == (handle(a), handle(b)), (a, r, b)
