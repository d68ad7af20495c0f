"""The user-facing blueprint loader on top of the compiled ``from_blueprint_native``."""

from . import tovlex as _native


def from_blueprint(blueprint_path, *, verbose=False, storage=None, path=None, frames=None):
    """Build a KnowledgeGraph from a JSON blueprint and return it.

    The blueprint names its input tables (CSV, delimited, XLSX files, or pandas DataFrames
    passed in ``frames`` under the names its 'frame' inputs declare), the node types and
    relationships built from them and the compute steps run first. When the blueprint's
    settings name an ``output_file``, the built graph is saved there; that location is checked
    before anything is built (its folder must exist, and it may name neither one of the
    build's inputs, a folder, nor an existing file that is not a saved graph). The schema of
    the returned graph is locked (see ``KnowledgeGraph.lock_schema``).

    An input file that does not exist (a node's, a sub-node's or a junction table's ``csv``,
    a ``files`` path) stops the build before anything is read, and so does an input that is
    there but cannot be read (a damaged workbook, text that is not UTF-8, a quote left open, a
    FIFO or a device): the ValueError names the node type and the file.

    Compute steps write their tables into a ``computed`` folder under the input root. A file
    already there is never overwritten: a rebuild leaves the earlier tables in place and writes
    its own under numbered names (``compute_0.csv``, ...), so the folder grows with every
    rebuild until it is cleared by hand.

    A relationship on a column its table lacks (a foreign key, a junction's source or target,
    a target type column) stops the build with a ValueError naming the column. A column that
    'properties' declares but the table lacks, keys a node table repeats (the later rows update
    the node of the first) and rows without a key (skipped) are named in warnings.

    ``verbose`` prints the load report, which counts the nodes made, not the rows read.
    ``storage`` ('memory', 'mapped' or 'disk') chooses where the graph lives. With 'disk',
    ``path`` is the directory the graph is built in; the build publishes nothing there on its
    own: ``g.save(path)`` writes the graph into it (a bare ``g.save()`` does not know the
    directory). A ``path`` that already holds a saved graph is refused with a ValueError, since
    a build makes a new graph rather than adding to one.
    """
    graph, output_path = _native.from_blueprint_native(
        blueprint_path, verbose=verbose, storage=storage, path=path, frames=frames
    )
    if output_path is not None:
        graph.save(output_path)
    graph.lock_schema()
    return graph
