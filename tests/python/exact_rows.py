"""Result rows in a form in which two runs of a statement compare exactly (a float by its bits,
a value with its type, so that 1, 1.0 and True differ), and the small graphs the Cypher rewrite
tests build once per storage mode."""
import math

import tovlex


def exact_value(v):
    if isinstance(v, float):
        return ("float", "nan" if math.isnan(v) else v.hex())
    if isinstance(v, list):
        return ("list", tuple(exact_value(x) for x in v))
    if isinstance(v, dict):
        return ("map", tuple(sorted((k, repr(exact_value(x))) for k, x in v.items())))
    return (type(v).__name__, v)


def exact_rows(result, ordered=False):
    """The rows of `result`, each a tuple of (column, value); sorted unless `ordered`."""
    out = [tuple((k, exact_value(v)) for k, v in r.items()) for r in result.to_list()]
    return out if ordered else sorted(out, key=repr)


def graph_on(storage, tmp_path_factory, build):
    """build(graph) for a new graph of `storage` ("memory", "mapped" or "disk")."""
    if storage == "disk":
        path = tmp_path_factory.mktemp("graph") / "graph"
        return build(tovlex.KnowledgeGraph(storage="disk", path=str(path)))
    return build(tovlex.KnowledgeGraph(storage=storage))
