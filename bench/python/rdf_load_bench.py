"""RDF load: tovlex.load_rdf against rdflib 7.6.0's Graph().parse on the same files.

One seeded dataset of 1,000,000 triples over 100,000 subjects is written twice, as Turtle with
prefix declarations and as N-Triples. Each subject has ten statements: an rdf:type (one of four
classes), labels in English and German, a name, an integer age, a decimal score, a birth date and
three links to other subjects. Each (loader, file) case runs in a process of its own and reports
its wall time, its rate in triples per second and the peak resident memory of the process above
its baseline before the load (the graph or rdflib's store included, the Python interpreter not):

- tovlex: tovlex.load_rdf(path)
- rdflib: rdflib.Graph().parse(path, format="turtle" / "nt")

It prints every case and, per file, rdflib's time over tovlex's (above 1: tovlex is faster) and
tovlex's peak memory over rdflib's (below 1: tovlex is smaller).

    PYTHONPATH=build/<dir>/pkg python bench/python/rdf_load_bench.py [--subjects 100000]
        [--cases tovlex:ttl,rdflib:ttl,tovlex:nt,rdflib:nt]

rdflib is a benchmark peer only: pip install rdflib==7.6.0 into the environment that runs this.
Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proc_memory import reset_peak_rss, rss_kib  # noqa: E402

SEED = 20261219
CASES = ["tovlex:ttl", "rdflib:ttl", "tovlex:nt", "rdflib:nt"]
EX = "http://example.org/data/"
VOCAB = "http://example.org/vocab#"
RDF_TYPE = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"
RDFS_LABEL = "http://www.w3.org/2000/01/rdf-schema#label"
FOAF = "http://xmlns.com/foaf/0.1/"
XSD = "http://www.w3.org/2001/XMLSchema#"
CLASSES = ["Person", "Organization", "Place", "Event"]
NAMES = ["Ada", "Bjørn", "Chen", "Dana", "Émile", "Farah", "Goran", "Hana"]


def subject_rows(subjects, seed):
    """Ten (predicate kind, value) statements per subject, the same for both files."""
    rnd = random.Random(seed)
    for i in range(subjects):
        name = f"{rnd.choice(NAMES)} {i}"
        links = [rnd.randrange(subjects) for _ in range(3)]
        yield i, {
            "cls": CLASSES[i % len(CLASSES)],
            "en": f"{name} (en)", "de": f"{name} (de)", "name": name,
            "age": rnd.randrange(1, 100), "score": f"{rnd.random() * 1000:.3f}",
            "born": f"{rnd.randrange(1900, 2024)}-{rnd.randrange(1, 13):02d}-{rnd.randrange(1, 29):02d}",
            "links": links,
        }


def write_files(dirname, subjects, seed):
    ttl = os.path.join(dirname, "data.ttl")
    nt = os.path.join(dirname, "data.nt")
    with open(ttl, "w", encoding="utf-8") as t, open(nt, "w", encoding="utf-8") as n:
        t.write(f"@prefix ex: <{EX}> .\n@prefix v: <{VOCAB}> .\n@prefix foaf: <{FOAF}> .\n"
                f"@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                f"@prefix xsd: <{XSD}> .\n\n")
        for i, r in subject_rows(subjects, seed):
            links = ", ".join(f"ex:s{j}" for j in r["links"])
            t.write(f"ex:s{i} a v:{r['cls']} ;\n  rdfs:label \"{r['en']}\"@en, \"{r['de']}\"@de ;\n"
                    f"  foaf:name \"{r['name']}\" ;\n  v:age {r['age']} ;\n"
                    f"  v:score {r['score']} ;\n  v:born \"{r['born']}\"^^xsd:date ;\n"
                    f"  v:knows {links} .\n")
            s = f"<{EX}s{i}>"
            n.write(f"{s} <{RDF_TYPE}> <{VOCAB}{r['cls']}> .\n"
                    f"{s} <{RDFS_LABEL}> \"{r['en']}\"@en .\n"
                    f"{s} <{RDFS_LABEL}> \"{r['de']}\"@de .\n"
                    f"{s} <{FOAF}name> \"{r['name']}\" .\n"
                    f"{s} <{VOCAB}age> \"{r['age']}\"^^<{XSD}integer> .\n"
                    f"{s} <{VOCAB}score> \"{r['score']}\"^^<{XSD}decimal> .\n"
                    f"{s} <{VOCAB}born> \"{r['born']}\"^^<{XSD}date> .\n")
            for j in r["links"]:
                n.write(f"{s} <{VOCAB}knows> <{EX}s{j}> .\n")
    return {"ttl": ttl, "nt": nt}


def load_tovlex(path):
    import tovlex
    before = rss_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    g = tovlex.load_rdf(path)
    elapsed = time.perf_counter() - start
    peak = rss_kib("VmHWM") - before
    info = g.graph_info()
    # Edges count the links; every subject (a typed node) has seven other statements: its type,
    # two labels and four literal properties.
    statements = info["edge_count"] + sum(
        r["c"] for r in g.cypher("MATCH (n) WHERE labels(n)[0] <> 'Resource' RETURN count(n) * 7 AS c"))
    return elapsed, peak, statements


def load_rdflib(path):
    import rdflib
    before = rss_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    g = rdflib.Graph()
    g.parse(path, format="turtle" if path.endswith(".ttl") else "nt")
    elapsed = time.perf_counter() - start
    peak = rss_kib("VmHWM") - before
    return elapsed, peak, len(g)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--subjects", type=int, default=100_000)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--child", nargs=2, metavar=("LOADER", "PATH"))
    args = parser.parse_args()
    if args.child:
        loader, path = args.child
        elapsed, peak, statements = (load_tovlex if loader == "tovlex" else load_rdflib)(path)
        print(json.dumps({"seconds": elapsed, "peak_kib": peak, "statements": statements}))
        return

    with tempfile.TemporaryDirectory(prefix="rdf_load_bench_") as tmp:
        files = write_files(tmp, args.subjects, SEED)
        triples = args.subjects * 10
        print(f"{triples:,} triples over {args.subjects:,} subjects; "
              f"Turtle {os.path.getsize(files['ttl']) / 2**20:.1f} MiB, "
              f"N-Triples {os.path.getsize(files['nt']) / 2**20:.1f} MiB")
        results = {}
        for case in args.cases.split(","):
            loader, syntax = case.split(":")
            out = subprocess.run([sys.executable, __file__, "--child", loader, files[syntax]],
                                 capture_output=True, text=True, env=os.environ)
            if out.returncode != 0:
                print(f"{case}: failed\n{out.stderr[-2000:]}")
                continue
            r = results[case] = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"{case:11s} {r['seconds']:8.2f} s  {triples / r['seconds']:12,.0f} triples/s  "
                  f"peak +{r['peak_kib'] / 1024:8.1f} MiB  statements {r['statements']:,}")
        for syntax in ("ttl", "nt"):
            ours, peer = results.get(f"tovlex:{syntax}"), results.get(f"rdflib:{syntax}")
            if ours and peer:
                print(f"{syntax}: rate tovlex / rdflib {peer['seconds'] / ours['seconds']:.1f}x, "
                      f"peak memory tovlex / rdflib {ours['peak_kib'] / peer['peak_kib']:.3f}")


if __name__ == "__main__":
    main()
