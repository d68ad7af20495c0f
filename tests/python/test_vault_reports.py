"""The VaultReport and ExportReport classes of the vault submodule (records made by test aids)."""

import pytest

import tovlex
from tovlex import _tovlex_okf as okf

native = tovlex.tovlex
vault_report = native._vault_report
export_report = native._export_report

EMPTY_VAULT_TEXT = (
    "files scanned: 0\n"
    "concepts: 0\n"
    "nodes: none\n"
    "edges: none\n"
    "dangling links: 0\n"
    "folder notes: 0\n"
    "missing attachments: 0 (0 ambiguous)\n"
    "indexes declared: 0\n"
    "text indexes built: 0\n"
    "skills imported: 0\n"
    "recipes imported: 0\n"
    "forced chunk splits: 0\n"
    "embed targets: none\n"
    "errors: none\n"
    "warnings: none\n"
)


@pytest.mark.parametrize("fields, ok, shown", [
    ({}, True, "<VaultReport ok=True errors=0 warnings=0>"),
    ({"warnings": ["w"]}, True, "<VaultReport ok=True errors=0 warnings=1>"),
    ({"warnings": ["w"], "strict": True}, False, "<VaultReport ok=False errors=0 warnings=1>"),
    ({"errors": ["e"]}, False, "<VaultReport ok=False errors=1 warnings=0>"),
    ({"errors": ["e"], "strict": True}, False, "<VaultReport ok=False errors=1 warnings=0>"),
])
def test_vault_verdict_and_repr(fields, ok, shown):
    r = vault_report(fields)
    assert isinstance(r, okf.VaultReport)
    assert r.ok is ok
    assert repr(r) == shown


def test_empty_vault_text_and_counts():
    r = vault_report({})
    assert str(r) == EMPTY_VAULT_TEXT
    assert list(r.counts) == [
        "files_scanned", "concepts", "nodes_by_label", "edges_by_type", "dangling",
        "folder_notes", "missing_attachments", "ambiguous_attachments", "indexes_declared",
        "text_indexes_built", "skills_imported", "recipes_imported", "forced_splits",
        "embed_targets"]
    assert r.counts["nodes_by_label"] == {} and r.counts["embed_targets"] == []
    assert all(v == 0 for k, v in r.counts.items() if isinstance(v, int))


def test_vault_text_with_findings_and_counts():
    r = vault_report({
        "files_scanned": 5, "concepts": 3,
        "nodes_by_label": {"Tag": 1, "Concept": 12, "alpha": 2},
        "edges_by_type": {"LINKS": 4},
        "missing_attachments": 2, "ambiguous_attachments": 1,
        "embed_targets": ["Concept.body", "Tag.name"],
        "errors": ["first", "second"], "warnings": ["only"],
    })
    lines = str(r).splitlines()
    assert lines[2] == "nodes: Concept 12, Tag 1, alpha 2"
    assert lines[3] == "edges: LINKS 4"
    assert lines[6] == "missing attachments: 2 (1 ambiguous)"
    assert lines[12] == "embed targets: Concept.body, Tag.name"
    assert lines[13:] == ["errors (2):", "  - first", "  - second", "warnings (1):", "  - only"]
    counts = r.counts
    assert list(counts["nodes_by_label"]) == ["Concept", "Tag", "alpha"]
    assert counts["embed_targets"] == [("Concept", "body"), ("Tag", "name")]


def test_returned_containers_are_fresh_copies():
    r = vault_report({"errors": ["e"], "nodes_by_label": {"A": 1}})
    r.errors.append("more")
    r.counts["nodes_by_label"]["B"] = 2
    r.counts["files_scanned"] = 99
    assert r.errors == ["e"]
    assert r.counts["nodes_by_label"] == {"A": 1} and r.counts["files_scanned"] == 0
    assert r.counts is not r.counts


EXPORT_FIELDS = ["files_written", "files_unchanged", "files_deleted", "files_refused",
                 "edge_properties_dropped", "attachments_copied", "attachments_unresolved",
                 "skills_written", "recipes_written"]


def test_export_report_getters_text_and_repr():
    values = {name: k + 1 for k, name in enumerate(EXPORT_FIELDS)}
    r = export_report({**values, "refusals": ["a.md: not written by an export"],
                       "warnings": ["w1", "w2"]})
    assert isinstance(r, okf.ExportReport)
    assert {name: getattr(r, name) for name in EXPORT_FIELDS} == values
    assert r.ok is False
    assert r.refusals == ["a.md: not written by an export"] and r.warnings == ["w1", "w2"]
    assert repr(r) == "<ExportReport written=1 unchanged=2 deleted=3 refused=4>"
    assert str(r) == (
        "files written: 1\n"
        "files unchanged: 2\n"
        "files deleted: 3\n"
        "files refused: 4\n"
        "attachments copied: 6 (unresolved: 7)\n"
        "skills: 8, recipes: 9\n"
        "edge properties dropped: 5\n"
        "warning: w1\n"
        "warning: w2\n"
        "refusals:\n"
        "  - a.md: not written by an export\n"
    )


def test_export_report_without_refusals():
    r = export_report({"warnings": ["x", "y"]})
    assert r.ok is True
    assert str(r).splitlines()[-3:] == ["warning: x", "warning: y", "refusals: none"]


@pytest.mark.parametrize("make, names", [
    (lambda: vault_report({}), ["ok", "errors", "warnings", "counts"]),
    (lambda: export_report({}), ["ok", "refusals", "warnings"] + EXPORT_FIELDS),
])
def test_reports_are_frozen(make, names):
    r = make()
    for name in names + ["new_attribute"]:
        with pytest.raises(AttributeError):
            setattr(r, name, 1)
    with pytest.raises(TypeError):
        type(r)()


def test_docstrings_and_module_name():
    assert okf.VaultReport.__module__ == "tovlex.okf"
    assert okf.ExportReport.ok.__doc__ == "Whether the export wrote everything it wanted to — no refusals."
    assert okf.VaultReport.counts.__doc__ == "What the build counted, as a dict."
