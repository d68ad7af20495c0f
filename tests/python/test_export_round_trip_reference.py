"""The round-trip reference: random graphs through every export that has a loader, read back
and compared element by element with what went out. Each export may change what its format
cannot hold, but only as its report or a warning says, with the count it names: the saying is
applied to the facts that went out, and what then differs is a silent change."""

import copy
import functools
import json
import re
from collections import Counter

import pytest

import tovlex
from tovlex import _tovlex_okf as okf

from export_round_trips import caught, export, reload
from round_trip_reference import (SERIES_TYPE, VECTOR_COLUMN, VECTOR_TYPE, display, facts,
                                  random_graph, retype_ids, typed)

SEEDS = [1, 2, 3]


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


# ---- okf.export -> okf.build ----------------------------------------------------------------

# What a vault build makes of notes beyond the notes themselves, and the fields it fills.
VAULT_BUILD_LABELS = ("Folder", "Tag")
VAULT_BUILD_PROPERTIES = ("file_path", "concept_id", "body")


def vault_expected(out, report):
    """The facts `out` should come back as from the vault export whose report is `report`."""
    want = copy.deepcopy(out)
    said = Sayings(report.warnings)
    for m in said.take(r"the ids of type '(.+)' include .+, which a vault holds as text "
                       r"\(`id:` is a string\); a build reads them back as texts"):
        retype_ids(want, m[1], lambda t: ("str", display(t[1])) if t[0] != "str" else t)
    for m in said.take(r"the property '(.+)' of (\d+) node\(s\) of type '(.+)' is written as the "
                       r"front-matter key `(.+)`, since .+; a build reads it back as `\4`"):
        prop, count, label, key = m[1], int(m[2]), m[3], m[4]
        moved = 0
        for (l, _), props in want.nodes.items():
            if l == label and prop in props:
                props[key] = props.pop(prop)
                moved += 1
        assert moved == count, m[0]
    holders = Counter(display(i[1]) for (_, i) in want.nodes)
    want.moved_ids = []  # nodes a build gives their paths as ids
    for m in said.take(r"the ids of (\d+) note\(s\) of type '(.+)' are held by another note "
                       r"too, and a vault holds one note per id: a build gives each of them its "
                       r"path, without `\.md`, as its id"):
        moved = [k for k in want.nodes if k[0] == m[2] and holders[display(k[1][1])] > 1]
        assert len(moved) == int(m[1]), m[0]
        want.moved_ids += moved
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
    for m in said.take(r"the time series of (\d+) node\(s\) of type '(.+)' \(channels: .+\) are "
                       r"not written: a vault holds no time series, so a build of it has none; "
                       r"save the graph as a \.tvx file to keep them"):
        gone = [k for k in want.series if k[0] == m[2]]
        assert len(gone) == int(m[1]), m[0]
        for k in gone:
            del want.series[k]
    for m in said.take(r"the (\d+) vector\(s\) of node type '(.+)' embedded from `(.+)` are not "
                       r"written: a vault holds no vectors, so a build of it has none; save the "
                       r"graph as a \.tvx file to keep them"):
        assert len(want.vectors.pop((m[2], m[3]))) == int(m[1]), m[0]
    said.done()
    return want


def vault_facts(h):
    got = facts(h, skip_labels=VAULT_BUILD_LABELS, skip_properties=VAULT_BUILD_PROPERTIES)
    return got


@pytest.mark.parametrize("seed", SEEDS)
def test_a_vault_export_builds_back_as_its_report_says(tmp_path, seed):
    g = random_graph(seed)
    out = facts(g)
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
    assert_same(got, want)


# ---- save_subset and to_subgraph().save -> load ---------------------------------------------

def saved_expected(out, warnings):
    """A subgraph file keeps every element; a vector store or a time series it leaves behind is
    named (by its type) in a warning."""
    want = copy.deepcopy(out)
    said = Sayings(warnings)
    if said.take(rf".*\b(vector|embedding)s?\b.*'?{VECTOR_TYPE}'?.*"):
        want.vectors = {}
    if said.take(rf".*time series.*'?{SERIES_TYPE}'?.*"):
        want.series = {}
    said.done()
    return want


def everything(g):
    """A handle selecting every node of `g`."""
    labels = [r["l"] for r in g.cypher("MATCH (n) RETURN DISTINCT labels(n)[0] AS l").to_list()]
    return functools.reduce(lambda a, b: a.union(b), [g.select(label) for label in labels])


SAVES = {
    "save_subset": lambda g, path: everything(g).save_subset(path),
    "to_subgraph().save": lambda g, path: everything(g).to_subgraph().save(path),
}


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("road", sorted(SAVES))
def test_a_subgraph_file_loads_back_as_its_warnings_say(tmp_path, seed, road):
    g = random_graph(seed)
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
    g = random_graph(seed)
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
    for m in said.take(r"nodes/.+\.csv: property '(.+)' of type '(.+)' holds list values; its "
                       r"column is declared string, so the reload reads them all as texts"):
        for (label, _), props in want.nodes.items():
            if label == m[2] and m[1] in props and props[m[1]][0] == "list":
                props[m[1]] = ("str", json.dumps(untyped(props[m[1]])))
    for m in said.take(r"nodes/.+\.csv: the ids of type '(.+)' include .+, which are written as "
                       r"their text; the reload reads them back as texts"):
        retype_ids(want, m[1], lambda t: ("str", display(t[1])) if t[0] != "str" else t)
    # What a directory leaves behind is named by its type.
    if said.take(rf".*\btime series\b.*\b{SERIES_TYPE}\b.*"):
        want.series = {}
    if said.take(rf".*\b(vector|embedding)s?\b.*\b{VECTOR_TYPE}\b.*"):
        want.vectors = {}
    said.done()
    return want


def untyped(t):
    kind, value = t
    return [untyped(x) for x in value] if kind == "list" else value


@pytest.mark.parametrize("seed", SEEDS)
def test_a_csv_directory_reloads_as_its_export_says(tmp_path, seed):
    g = random_graph(seed)
    out = facts(g)
    _, said = export(g, tmp_path / "out")
    h, reload_said = reload(tmp_path, "memory", tmp_path / "out")
    assert reload_said == []
    assert_same(facts(h), csv_expected(out, said))
