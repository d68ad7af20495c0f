"""Vault build: a generated obsidian vault of notes built with okf.build, beside a Python pipeline
(python-frontmatter with PyYAML's C loader, markdown-it-py with tables, networkx) that extracts
the same notes, wiki links and inline tags into a graph.

Each side runs in its own process, so its peak memory is its own. tovlex runs at the default pool
width and at TOVLEX_QUERY_THREADS=1.

    .venv/bin/python bench/python/vault_build_bench.py [notes] [rounds]
"""

import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

NOTES = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3

WORDS = ("graph node edge vault note query index table column value store build link tag "
         "section chunk paragraph heading list fence").split()


def sentence(rng, n=14):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def make_vault(root, n):
    rng = random.Random(7)
    for i in range(n):
        folder = os.path.join(root, f"f{i % 50:02d}")
        os.makedirs(folder, exist_ok=True)
        links = [f"n{rng.randrange(n)}" for _ in range(8)]
        fm_links = ", ".join(f'"[[n{rng.randrange(n)}]]"' for _ in range(2))
        tags = ", ".join(rng.choice(WORDS) for _ in range(2))
        body = [f"---\nid: n{i}\ntitle: Note {i}\ntags: [{tags}]\nrelated: [{fm_links}]\n---\n"]
        for h in range(3):
            body.append(f"## Heading {h} of {i}\n")
            for p in range(2):
                k = h * 2 + p
                extra = f" See [[{links[k]}]]." if k < 6 else ""
                body.append(f"{sentence(rng)}{extra} #t{rng.randrange(40)}\n" if p == 0 and h < 3
                            else f"{sentence(rng)}{extra}\n")
        body.append(f"More: [[{links[6]}]] and [[{links[7]}]].\n")
        body.append("| key | value |\n|---|---|\n| a | 1 |\n| b | 2 |\n")
        with open(os.path.join(folder, f"n{i}.md"), "w") as f:
            f.write("\n".join(body))


TOVLEX = r"""
import json, resource, sys, time
from tovlex import _tovlex_okf as okf
t = time.perf_counter()
g = okf.build(sys.argv[1], dialect="obsidian")
took = time.perf_counter() - t
c = g.cypher("MATCH (n) WHERE n.file_path IS NOT NULL RETURN count(n) AS n").to_list()[0]["n"]
e = g.cypher("MATCH ()-[r:LINKS_TO]->() RETURN count(r) AS n").to_list()[0]["n"]
tg = g.cypher("MATCH (t:Tag) RETURN count(t) AS n").to_list()[0]["n"]
print(json.dumps({"time": took, "notes": c, "links": e, "tags": tg,
                  "rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

PEER = r"""
import json, os, re, resource, sys, time
import frontmatter, networkx as nx, yaml
from markdown_it import MarkdownIt
t = time.perf_counter()
md = MarkdownIt("commonmark").enable("table")
wiki = re.compile(r"\[\[([^\]|\n]+)(?:\|([^\]\n]*))?\]\]")
tag = re.compile(r"(?:^|\s)#([\w/-]*[^\W\d][\w/-]*)")
g = nx.MultiDiGraph()
for dirpath, _, files in os.walk(sys.argv[1]):
    for name in sorted(files):
        if not name.endswith(".md"):
            continue
        post = frontmatter.load(os.path.join(dirpath, name), Loader=yaml.CSafeLoader)
        nid = str(post.metadata.get("id", name[:-3]))
        g.add_node(nid, label="Note", **{k: v for k, v in post.metadata.items() if k != "id"})
        for tok in md.parse(post.content):
            if tok.type != "inline":
                continue
            for child in tok.children:
                if child.type != "text":
                    continue
                for m in wiki.finditer(child.content):
                    g.add_edge(nid, m.group(1).split("#")[0].strip(), key="LINKS_TO")
                for m in tag.finditer(child.content):
                    g.add_edge(nid, "tag:" + m.group(1).lower(), key="TAGGED")
        for name_tag in post.metadata.get("tags", []):
            g.add_edge(nid, "tag:" + str(name_tag).lower(), key="TAGGED")
took = time.perf_counter() - t
notes = sum(1 for _, d in g.nodes(data=True) if d.get("label") == "Note")
links = sum(1 for _, _, k in g.edges(keys=True) if k == "LINKS_TO")
tags = sum(1 for n in g.nodes if str(n).startswith("tag:"))
print(json.dumps({"time": took, "notes": notes, "links": links, "tags": tags,
                  "rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def run(code, root, env=None):
    out = subprocess.run([sys.executable, "-c", code, root], capture_output=True, text=True,
                         env=env, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def best(code, root, env=None):
    runs = [run(code, root, env) for _ in range(ROUNDS)]
    return min(runs, key=lambda r: r["time"])


def main():
    root = tempfile.mkdtemp(prefix="vaultbench.")
    try:
        t = time.perf_counter()
        make_vault(root, NOTES)
        print(f"vault of {NOTES} notes written in {time.perf_counter() - t:.1f} s; "
              f"load {os.getloadavg()[0]:.1f}")
        one = dict(os.environ, TOVLEX_QUERY_THREADS="1")
        rows = [("tovlex okf.build (default pool)", best(TOVLEX, root)),
                ("tovlex okf.build (1 thread)", best(TOVLEX, root, one)),
                ("frontmatter + markdown-it-py + networkx", best(PEER, root))]
        peer = rows[-1][1]
        for label, r in rows:
            print(f"{label:<42} {r['time']:8.3f} s  peak {r['rss_mib']:7.0f} MiB  "
                  f"notes {r['notes']}  links {r['links']}  tags {r['tags']}  "
                  f"peer/this {peer['time'] / r['time']:.2f}x")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
