"""Graphs of each storage, an export_csv and the from_blueprint that reads it back, and the
facts to compare across the trip, for the tests of CSV exports."""

import decimal
import math
import warnings

import tovlex

STORAGES = ["memory", "mapped", "disk"]
# The warning of a reload that made stub nodes for missing endpoints.
STUBS_MADE = "stub node(s) vivified for missing endpoints"


def new_graph(tmp_path, storage, name):
    """An empty graph of `storage`; a disk graph lives in tmp_path / name."""
    if storage == "disk":
        return tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / name))
    if storage == "mapped":
        return tovlex.KnowledgeGraph(storage="mapped")
    return tovlex.KnowledgeGraph()


def float_text(v):
    """Every digit of a float, positional, an integral value with one decimal (as toString
    writes it); NaN, inf, -inf."""
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    text = format(decimal.Decimal(repr(v)), "f")
    return text if "." in text else text + ".0"


def typed(v):
    return (type(v).__name__, v)


def caught(call):
    """call()'s result and the text of every warning it gave."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in seen]


def export(g, out, **kw):
    """export_csv of `g` into `out`: (its report, its warnings)."""
    return caught(lambda: g.export_csv(str(out), **kw))


def reload(tmp_path, storage, out):
    """from_blueprint of out/blueprint.json into a graph of `storage` (a disk one in
    tmp_path / "back"): (the graph, its warnings)."""
    kw = {}
    if storage == "disk":
        kw = {"storage": "disk", "path": str(tmp_path / "back")}
    elif storage == "mapped":
        kw = {"storage": "mapped"}
    return caught(lambda: tovlex.from_blueprint(str(out / "blueprint.json"), **kw))


def assert_round_trip(g, tmp_path, storage, **facts_options):
    """Exports `g` into tmp_path / "out" without a warning and reads it back into a graph of
    `storage` that holds the same facts (`facts_options` as for facts; stubs the reload makes
    for endpoints aside); the export's report and its folder."""
    want = facts(g, **facts_options)
    out = tmp_path / "out"
    report, said = export(g, out)
    assert said == []
    h, said = reload(tmp_path, storage, out)
    assert [w for w in said if STUBS_MADE not in w] == []
    assert facts(h, **facts_options) == want
    return report, out


def _id_columns(var):
    # A date outside datetime.date's years reaches Python as its text and a date-time without
    # its nanoseconds: the query tells a date from a text, and the texts of dates and date-times
    # keep every digit and compare with each other.
    return (f"{var}.id AS {var}_id, toString({var}.id) AS {var}_text, "
            f"{var}.id = date(toString({var}.id)) AS {var}_is_date")


def _typed_id(row, var, dates_by_text):
    value = row[f"{var}_id"]
    if dates_by_text:
        if row[f"{var}_is_date"] is True:
            return ("date", row[f"{var}_text"])
        if type(value).__name__ == "datetime":
            return ("datetime", row[f"{var}_text"])
    return typed(value)


def facts(g, dates_by_text=False):
    """The nodes as (type, id, title, stub mark) and the relationships as (source type, source
    id, type, target type, target id, properties), values with their Python types, duplicates
    kept. With dates_by_text, an id tells a date from a text and a date-time keeps its
    nanoseconds (compared by its text)."""
    def ids(var):
        return _id_columns(var) if dates_by_text else f"{var}.id AS {var}_id"

    nodes = sorted(
        (r["l"], _typed_id(r, "n", dates_by_text), typed(r["t"]), r["p"] is True)
        for r in g.cypher(
            f"MATCH (n) RETURN labels(n)[0] AS l, {ids('n')}, n.title AS t, "
            "n._provisional AS p").to_list())
    rels = sorted(
        (r["la"], _typed_id(r, "a", dates_by_text), r["r"], r["lb"],
         _typed_id(r, "b", dates_by_text), tuple(sorted((k, typed(v)) for k, v in r["p"].items())))
        for r in g.cypher(
            f"MATCH (a)-[r]->(b) RETURN labels(a)[0] AS la, {ids('a')}, type(r) AS r, "
            f"properties(r) AS p, labels(b)[0] AS lb, {ids('b')}").to_list())
    return nodes, rels
