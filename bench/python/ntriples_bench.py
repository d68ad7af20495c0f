"""load_ntriples on a generated Wikidata-shaped dump, beside rdflib parsing the same dump and
Kùzu and ladybug COPYing the same entities and edges from CSV files.

    .venv/bin/python bench/python/ntriples_bench.py [--lines 5000000] [--rdflib-lines N]
        [--only tovlex,mapped,kuzu,...]

The dump has the shape of a Wikidata truthy dump: lines grouped by subject, one P31 class per
item, labels in three languages, an English description and alias (the alias is not loaded),
dates, quantities and item-valued claims, a share of them pointing at items outside the dump,
and lines of non-item subjects that the loader drops. It is written once as plain text and as
gzip. The plain dump is loaded into an in-memory graph and into a mapped graph (storage="mapped",
whose columns go to a property log and then to one memory-mapped column file), the latter also
with TOVLEX_FLUSH_MB=64 (the replay's buffers held to 64 MiB). Every engine runs in a process of its own (Kùzu and ladybug cannot share one), which
reports its time and its peak resident memory (VmHWM). Kùzu and ladybug COPY a node CSV and a
relationship CSV holding what tovlex builds from the dump (the last label as the title, the
kept properties, the edges whose two ends are items of the dump): their time is the two COPY
statements only, not the CSV writing. rdflib parses the first --rdflib-lines lines into an
in-memory Graph (default: the first million, since the whole dump needs gigabytes and minutes;
its rate is what is compared).

Peers: rdflib 7.6.0, kuzu 0.11.3, ladybug 0.22.0 (pip install into .venv; benchmark only).
"""

import argparse
import gzip
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

E = "http://www.wikidata.org/entity/"
P = "http://www.wikidata.org/prop/direct/"
LABEL = "http://www.w3.org/2000/01/rdf-schema#label"
DESC = "http://schema.org/description"
ALT = "http://www.w3.org/2004/02/skos/core#altLabel"
XSD = "http://www.w3.org/2001/XMLSchema#"

CLASSES = [5] + [100 + c for c in range(39)]  # Q5 (human) for most items
COUNTRIES = [1000 + c for c in range(200)]


def peak_rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def dir_bytes(path):
    """Bytes of the files under `path`."""
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(root, f)).st_size
            except OSError:
                pass
    return total


def generate(lines, workdir):
    """Writes dump.nt, dump.nt.gz, nodes.csv and rels.csv; returns the counts."""
    rng = random.Random(7)
    nt = open(os.path.join(workdir, "dump.nt"), "w", encoding="utf-8")
    nodes = open(os.path.join(workdir, "nodes.csv"), "w", encoding="utf-8")
    rels = open(os.path.join(workdir, "rels.csv"), "w", encoding="utf-8")
    nodes.write("nid,title,description,P31,P569,P1082\n")
    written = 0
    items = []  # (q, class, title, description, born, population, edges)

    def emit(s):
        nonlocal written
        nt.write(s)
        written += 1

    # Classes and countries first (their labels name the types), then the items.
    specials = [(q, None, f"class {q}") for q in CLASSES] + [(q, 6256, f"country {q}") for q in COUNTRIES]
    q = 2000
    present = set()
    while True:
        if specials:
            num, cls, title = specials.pop(0)
        else:
            q += rng.randint(1, 5)
            num = q
            cls = 5 if rng.random() < 0.6 else rng.choice(CLASSES)
            title = f"Item {num}"
        if written >= lines:
            break
        s = f"<{E}Q{num}>"
        edges = []
        if cls is not None:
            emit(f"{s} <{P}P31> <{E}Q{cls}> .\n")
            edges.append(("P31", cls))
        emit(f'{s} <{LABEL}> "{title} (de)"@de .\n')
        emit(f'{s} <{LABEL}> "{title} (fr)"@fr .\n')
        emit(f'{s} <{LABEL}> "{title}"@en .\n')
        desc = f"description of {title}"
        emit(f'{s} <{DESC}> "{desc}"@en .\n')
        emit(f'{s} <{ALT}> "alias {num}"@en .\n')
        born = pop = None
        if cls == 5:
            born = f"+{1800 + num % 200}-01-01T00:00:00Z"
            emit(f'{s} <{P}P569> "{born}"^^<{XSD}dateTime> .\n')
            country = rng.choice(COUNTRIES)
            emit(f"{s} <{P}P27> <{E}Q{country}> .\n")
            edges.append(("P27", country))
        else:
            pop = rng.randint(1, 10_000_000)
            emit(f'{s} <{P}P1082> "+{pop}"^^<{XSD}decimal> .\n')
        # Item-valued claims, a third of them to items outside the dump.
        for _ in range(rng.randint(1, 3)):
            target = num - rng.randint(1, 50) if rng.random() < 0.67 else 900_000_000 + rng.randint(0, 10**6)
            emit(f"{s} <{P}P361> <{E}Q{target}> .\n")
            edges.append(("P361", target))
        if rng.random() < 0.2:
            emit(f"<{E}statement/Q{num}-x> <{P}P854> <http://example.org/{num}> .\n")
        present.add(num)
        items.append((num, cls, f"{title}", desc, born, pop, edges))
    nt.close()

    kept_edges = 0
    for num, cls, title, desc, born, pop, edges in items:
        nodes.write(f'Q{num},"{title}","{desc}",{"Q" + str(cls) if cls is not None else ""},'
                    f'{born or ""},{pop if pop is not None else ""}\n')
        for pred, target in edges:
            if target in present:
                rels.write(f"Q{num},Q{target},{pred}\n")
                kept_edges += 1
    nodes.close()
    rels.close()

    with open(os.path.join(workdir, "dump.nt"), "rb") as src, \
            gzip.open(os.path.join(workdir, "dump.nt.gz"), "wb", compresslevel=6) as dst:
        shutil.copyfileobj(src, dst, 1 << 20)
    return {"lines": written, "entities": len(items), "edges": kept_edges}


# ---- the engines, each in its own process ----

def run_tovlex(path, storage=None):
    import tovlex
    g = tovlex.KnowledgeGraph(storage=storage) if storage else tovlex.KnowledgeGraph()
    start = time.perf_counter()
    stats = g.load_ntriples(path)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "entities": stats["entities"], "edges": stats["edges"],
            "triples": stats["triples_scanned"]}


def run_rdflib(path, limit):
    import itertools
    import logging
    import rdflib
    # rdflib logs a traceback for every Wikidata date ("+1815-12-10T00:00:00Z" is no Python
    # isoformat); the logging is not what is measured.
    logging.disable(logging.CRITICAL)
    g = rdflib.Graph()
    with open(path, "rb") as f:
        data = b"".join(itertools.islice(f, limit)) if limit else f.read()
    start = time.perf_counter()
    g.parse(data=data, format="nt")
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "triples": len(g), "version": rdflib.__version__}


def run_kuzu_like(module_name, workdir):
    mod = __import__(module_name)
    db_dir = tempfile.mkdtemp(prefix="ntb_", dir=workdir)
    db = mod.Database(os.path.join(db_dir, "db"))
    conn = mod.Connection(db)
    conn.execute("CREATE NODE TABLE Entity(nid STRING, title STRING, description STRING, "
                 "P31 STRING, P569 STRING, P1082 DOUBLE, PRIMARY KEY (nid))")
    conn.execute("CREATE REL TABLE Claim(FROM Entity TO Entity, predicate STRING)")
    start = time.perf_counter()
    conn.execute(f"COPY Entity FROM '{os.path.join(workdir, 'nodes.csv')}' (HEADER=true)")
    conn.execute(f"COPY Claim FROM '{os.path.join(workdir, 'rels.csv')}' (HEADER=false)")
    seconds = time.perf_counter() - start
    n = conn.execute("MATCH (n:Entity) RETURN count(n)").get_next()[0]
    r = conn.execute("MATCH ()-[r:Claim]->() RETURN count(r)").get_next()[0]
    version = getattr(mod, "__version__", "?")
    conn.close()
    db.close()
    disk_bytes = dir_bytes(db_dir)
    shutil.rmtree(db_dir, ignore_errors=True)
    return {"seconds": seconds, "entities": n, "edges": r, "version": version,
            "disk_bytes": disk_bytes}


def child(args):
    if args.child == "tovlex":
        out = run_tovlex(args.path)
    elif args.child == "tovlex-mapped":
        out = run_tovlex(args.path, "mapped")
    elif args.child == "rdflib":
        out = run_rdflib(args.path, args.rdflib_lines)
    else:
        out = run_kuzu_like(args.child, args.path)
    out["peak_rss_mib"] = peak_rss_kib() / 1024
    print(json.dumps(out))


def spawn(kind, path, extra=(), env=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "--path", path, *extra]
    proc = subprocess.run(cmd, capture_output=True, text=True,
                          env={**os.environ, **env} if env else None)
    if proc.returncode != 0:
        return {"error": (proc.stderr or proc.stdout).strip().splitlines()[-1:]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=5_000_000)
    ap.add_argument("--rdflib-lines", type=int, default=1_000_000,
                    help="lines rdflib parses (0: the whole dump; rdflib needs about 1.6 GB and "
                         "100 s per million lines)")
    ap.add_argument("--only", help="comma-separated runs: tovlex, gzip, mapped, mapped64, kuzu, "
                                   "ladybug, rdflib (default: all)")
    ap.add_argument("--child")
    ap.add_argument("--path")
    ap.add_argument("--workdir", help="keep the generated files here (reused when present)")
    args = ap.parse_args()
    if args.child:
        child(args)
        return

    workdir = args.workdir or tempfile.mkdtemp(prefix="ntriples_bench_")
    os.makedirs(workdir, exist_ok=True)
    counts_file = os.path.join(workdir, "counts.json")
    if os.path.exists(counts_file) and json.load(open(counts_file)).get("requested") == args.lines:
        counts = json.load(open(counts_file))
    else:
        t = time.perf_counter()
        counts = generate(args.lines, workdir)
        counts["requested"] = args.lines
        json.dump(counts, open(counts_file, "w"))
        print(f"generated in {time.perf_counter() - t:.1f}s", file=sys.stderr)
    plain = os.path.join(workdir, "dump.nt")
    size = os.path.getsize(plain) / 2**20
    gz = os.path.getsize(plain + ".gz") / 2**20
    print(f"dump: {counts['lines']:,} lines ({size:.0f} MiB plain, {gz:.0f} MiB gzip), "
          f"{counts['entities']:,} items, {counts['edges']:,} edges between them; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")

    runs = {
        "tovlex plain": ("tovlex", lambda: spawn("tovlex", plain)),
        "tovlex gzip": ("gzip", lambda: spawn("tovlex", plain + ".gz")),
        "tovlex mapped": ("mapped", lambda: spawn("tovlex-mapped", plain)),
        "mapped 64MiB": ("mapped64", lambda: spawn("tovlex-mapped", plain, env={"TOVLEX_FLUSH_MB": "64"})),
        "kuzu COPY": ("kuzu", lambda: spawn("kuzu", workdir)),
        "ladybug COPY": ("ladybug", lambda: spawn("ladybug", workdir)),
        "rdflib parse": ("rdflib", lambda: spawn("rdflib", plain, ["--rdflib-lines", str(args.rdflib_lines)])),
    }
    only = set(args.only.split(",")) if args.only else None
    results = {name: run() for name, (key, run) in runs.items() if only is None or key in only}
    rdf_lines = args.rdflib_lines or counts["lines"]
    print(f"{'run':<14}{'seconds':>9}{'lines/s':>14}{'peak RSS':>11}  answer")
    for name, r in results.items():
        if "error" in r:
            print(f"{name:<14}  failed: {r['error']}")
            continue
        lines = rdf_lines if name.startswith("rdflib") else counts["lines"]
        answer = (f"{r.get('entities', '')} entities, {r.get('edges', '')} edges"
                  if "entities" in r else f"{r['triples']:,} triples")
        print(f"{name:<14}{r['seconds']:>9.2f}{lines / r['seconds']:>14,.0f}"
              f"{r['peak_rss_mib']:>8.0f} MiB  {answer}")
    t = results.get("tovlex plain", {"error": "not run"})
    for peer in ("rdflib parse", "kuzu COPY", "ladybug COPY"):
        p = results.get(peer, {"error": "not run"})
        if "error" in p or "error" in t:
            continue
        lines = rdf_lines if peer.startswith("rdflib") else counts["lines"]
        speed = (counts["lines"] / t["seconds"]) / (lines / p["seconds"])
        print(f"tovlex plain vs {peer}: {speed:.2f}x the lines/s, "
              f"{t['peak_rss_mib'] / p['peak_rss_mib']:.2f}x the peak RSS")
    # The mapped loads beside the memory load and Kùzu: time ratio and peak RSS ratios.
    for name in ("tovlex mapped", "mapped 64MiB"):
        m = results.get(name, {"error": "not run"})
        if "error" in m or "error" in t:
            continue
        line = (f"{name} vs tovlex plain: {m['seconds'] / t['seconds']:.2f}x the time, "
                f"{m['peak_rss_mib'] / t['peak_rss_mib']:.2f}x the peak RSS")
        k = results.get("kuzu COPY", {"error": "not run"})
        if "error" not in k:
            line += f"; {m['peak_rss_mib'] / k['peak_rss_mib']:.2f}x Kùzu's peak RSS"
        print(line)
    if not args.workdir:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
