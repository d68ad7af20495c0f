"""A graph of one storage that a test makes, writes, saves and reopens, so that one table of
cases runs on each: memory, mapped and durable graphs go through a graph file; the disk cases
through a folder, "reopened disk" opening it again before the write so the titles are read
from the files, "loaded disk" reading the folder back into memory; "durable log" makes the
write in a process that ends without a checkpoint, so the reopen replays the write-ahead log."""
import json

import tovlex
from changes_in_ending_children import seen_by_a_child_that_ends

STORAGES = ["memory", "mapped", "durable", "durable log", "disk", "reopened disk", "loaded disk"]


class Store:
    def __init__(self, storage, tmp_path):
        self.storage = storage
        self.folder = str(tmp_path / "g")
        self.file = str(tmp_path / "g.tvx")

    def new(self, build=None):
        """A new graph of the storage, built by `build(g)` when given ("reopened disk" is
        reopened after the build)."""
        if self.storage == "memory":
            g = tovlex.KnowledgeGraph()
        elif self.storage == "mapped":
            g = tovlex.KnowledgeGraph(storage="mapped")
        elif self.storage.startswith("durable"):
            g = tovlex.open(self.file, durable="normal")
        else:
            g = tovlex.KnowledgeGraph(storage="disk", path=self.folder)
        if build is None:
            return g
        build(g)
        return self.reopen(g) if self.storage == "reopened disk" else g

    def reopen(self, g):
        """`g` saved, closed and opened again as its storage opens."""
        if "disk" in self.storage:
            g.save(self.folder)
            g.close()
            if self.storage == "loaded disk":
                return tovlex.load(self.folder)
            return tovlex.open(self.folder, storage="disk")
        g.save(self.file)
        g.close()
        if self.storage.startswith("durable"):
            return tovlex.open(self.file, durable="normal")
        if self.storage == "mapped":
            return tovlex.open(self.file, storage="mapped")
        return tovlex.load(self.file)

    def write(self, g, act):
        """Applies `act` (a function of the graph to the graph it leaves and a value that JSON
        can carry); returns that graph and the value. For "durable log" the act runs in a child
        that ends at once after it, and the graph is opened again from its log."""
        if self.storage != "durable log":
            return act(g)
        g.save()
        g.close()
        sent = seen_by_a_child_that_ends(self.file, lambda h: None,
                                         lambda h: json.dumps([act(h)[1]]))
        return tovlex.open(self.file, durable="normal"), json.loads(sent)[0]
