"""Load an N-Triples dump with a progress display, then ask the graph a question.

    python examples/ntriples_progress.py [DUMP]

DUMP is a Wikidata truthy dump (plain, .gz, .bz2, .zst); without one a small dump is written to a
temporary directory first. The progress callback drives one tqdm bar per phase when tqdm is
installed, else it prints one line per event. Ctrl-C stops the load at its next event and
leaves the graph as it was.
"""

import os
import sys
import tempfile

import tovlex

E = "http://www.wikidata.org/entity/"
P = "http://www.wikidata.org/prop/direct/"
LABEL = "http://www.w3.org/2000/01/rdf-schema#label"


def sample_dump(path, people=20000):
    """People who are instances of Q5 (human), with a birth year and a country, and the labels
    of the two classes."""
    with open(path, "w", encoding="utf-8") as f:
        for i in range(1, people + 1):
            q = 1000 + i
            f.write(f"<{E}Q{q}> <{P}P31> <{E}Q5> .\n")
            f.write(f'<{E}Q{q}> <{LABEL}> "Person {i}"@en .\n')
            f.write(f'<{E}Q{q}> <{P}P569> "{1900 + i % 100}"'
                    f"^^<http://www.w3.org/2001/XMLSchema#integer> .\n")
            f.write(f"<{E}Q{q}> <{P}P27> <{E}Q{10 + i % 5}> .\n")
        for c in range(10, 15):
            f.write(f"<{E}Q{c}> <{P}P31> <{E}Q6256> .\n")
            f.write(f'<{E}Q{c}> <{LABEL}> "Country {c}"@en .\n')
        f.write(f'<{E}Q5> <{LABEL}> "human"@en .\n')
        f.write(f'<{E}Q6256> <{LABEL}> "country"@en .\n')


class TqdmProgress:
    """One bar per phase: opened by its start event, advanced by its updates, closed by its
    completion with the phase's figures."""

    def __init__(self, tqdm):
        self.tqdm = tqdm
        self.bar = None

    def __call__(self, event):
        if event["kind"] == "start":
            self.bar = self.tqdm(total=event["total"], desc=event["label"], unit=event["unit"],
                                 unit_scale=True, leave=True)
        elif event["kind"] == "update" and self.bar is not None:
            self.bar.update(event["current"] - self.bar.n)
        elif event["kind"] == "complete" and self.bar is not None:
            figures = {k: f"{v:,}" for k, v in event.items()
                       if k not in ("kind", "phase", "elapsed_s")}
            self.bar.set_postfix(figures)
            done = self.bar.total if self.bar.total is not None else event.get("triples_scanned")
            if done is not None:
                self.bar.update(done - self.bar.n)
            self.bar.close()
            self.bar = None


def print_progress(event):
    if event["kind"] == "start":
        total = f" of {event['total']:,}" if event["total"] is not None else ""
        print(f"{event['label']} ({event['unit']}{total})")
    else:
        figures = ", ".join(f"{k} {v:,}" for k, v in event.items()
                            if k not in ("kind", "phase", "elapsed_s", "current"))
        when = f" after {event['elapsed_s']:.1f}s" if event["kind"] == "complete" else ""
        at = f" at {event['current']:,}" if event["kind"] == "update" else ""
        print(f"  {event['phase']} {event['kind']}{at}{when}: {figures}")


def main():
    try:
        from tqdm import tqdm
        progress = TqdmProgress(tqdm)
    except ImportError:
        progress = print_progress

    with tempfile.TemporaryDirectory() as tmp:
        path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tmp, "sample.nt")
        if len(sys.argv) == 1:
            sample_dump(path)
        g = tovlex.KnowledgeGraph()
        try:
            stats = g.load_ntriples(path, languages=["en"],
                                    predicate_labels={"P569": "born", "P27": "citizen_of"},
                                    progress=progress)
        except KeyboardInterrupt as stopped:
            print(f"{stopped}; the graph is unchanged")
            return
        print(stats)
        rows = g.cypher("MATCH (p:human)-[:citizen_of]->(c:country) "
                        "RETURN c.title AS country, count(p) AS people, min(p.born) AS earliest "
                        "ORDER BY country")
        for row in rows:
            print(row)


if __name__ == "__main__":
    main()
