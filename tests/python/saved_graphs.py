"""The small graphs of the save tests: nodes (:P {id}) saved at a path, and the ids a path holds."""
import tovlex


def make_graph(path, ids):
    """A graph file at `path` holding (:P {id}) for each of `ids`."""
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND $ids AS i CREATE (:P {id: i})", params={"ids": list(ids)})
    g.save(str(path))


def make_disk_graph(path, ids):
    """A disk graph at `path` holding (:P {id}) for each of `ids` (none: an empty one)."""
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND $ids AS i CREATE (:P {id: i})", params={"ids": list(ids)})
    g.enable_disk_mode(str(path))
    g.close()


def ids_at(path):
    """The sorted ids of the P nodes of the graph at `path`."""
    g = tovlex.load(str(path))
    return sorted(r["id"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id").to_list())


def content_bytes(data):
    """A saved file's bytes with its checkpoint identities blanked: two files of equal content
    written on different histories differ only there."""
    import re
    return re.sub(rb'("checkpoint_(?:id|parent)":\s*")[0-9a-f]{32}"',
                  lambda m: m.group(1) + b"0" * 32 + b'"', data)
