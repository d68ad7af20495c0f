"""The graph files of the tests of writes refused at a path: a durable `.tvx` file that a writer
in another process holds while a write there is attempted, a saved graph file and a disk graph's
folder, and the ids of the (:P {id}) nodes a graph at a path holds."""
import contextlib
import subprocess
import sys
import textwrap

import tovlex

# What a write refused at a path raises.
REFUSED = (OSError, tovlex.FileIoError)

HOLDER = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.open(sys.argv[1], durable="full")
    g.cypher("CREATE (:P {id: 1})")
    print("ready", flush=True)
    sys.stdin.read()
    g.cypher("CREATE (:P {id: 2})")
    g.close()
    print("closed", flush=True)
""")


@contextlib.contextmanager
def held_by_a_writer(path):
    """Yields the pid of another process that holds the durable graph file at `path` open and
    has written (:P {id: 1}) to it. On leaving, the holder writes (:P {id: 2}) and closes; asserts
    that its close was not refused, that it exited 0 and that the file opens with both writes."""
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        yield holder.pid
    finally:
        holder.stdin.close()
        assert holder.stdout.readline() == "closed\n"
        assert holder.wait(timeout=60) == 0
    assert p_ids(path) == [1, 2]


def p_ids(path):
    """The sorted ids of the P nodes of the graph at `path` (a file or a disk graph's folder)."""
    g = tovlex.open(str(path))
    try:
        return sorted(r["id"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id").to_list())
    finally:
        g.close()


def saved_graph_file(path, ident):
    """A graph file at `path` holding (:P {id: ident})."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: $i})", params={"i": ident})
    g.save(str(path))


def disk_graph(path, ident):
    """A disk graph in the folder `path` holding (:P {id: ident})."""
    d = tovlex.open(str(path), storage="disk")
    d.cypher("CREATE (:P {id: $i})", params={"i": ident})
    d.save()
    d.close()
