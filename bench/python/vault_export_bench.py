"""Vault export: the graph of a generated obsidian vault (the build benchmark's 20,000 notes)
written back out with okf.export, then exported again unchanged, beside python-frontmatter
writing the same notes with `frontmatter.dumps` (PyYAML's C dumper) into files.

The peer is handed the notes as ready Python dicts and bodies (the untimed work of reading them
out of the graph), so its time is the rendering and the writing alone. Each side writes into a
fresh directory per round; the best of the rounds counts.

    .venv/bin/python bench/python/vault_export_bench.py [notes] [rounds]
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vault_build_bench import make_vault  # noqa: E402

NOTES = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def main():
    import frontmatter
    import yaml
    from tovlex import _tovlex_okf as okf

    work = tempfile.mkdtemp(prefix="vaultexport.")
    try:
        src = os.path.join(work, "src")
        make_vault(src, NOTES)
        g = okf.build(src, dialect="obsidian")
        notes = g.cypher("MATCH (n) WHERE n.file_path IS NOT NULL RETURN n.file_path AS path, "
                         "properties(n) AS props").to_list()
        peer_input = []
        for row in notes:
            props = {k: v for k, v in row["props"].items()
                     if k not in ("body", "file_path", "concept_id", "type")}
            peer_input.append((row["path"], row["props"].get("body") or "", props))

        first, again, written_again = [], [], None
        for r in range(ROUNDS):
            out = os.path.join(work, f"out{r}")
            t = time.perf_counter()
            report = okf.export(g, out)
            first.append(time.perf_counter() - t)
            assert report.ok and report.files_written == len(notes), report
            t = time.perf_counter()
            report = okf.export(g, out)
            again.append(time.perf_counter() - t)
            written_again = report.files_written
            assert report.files_unchanged == len(notes), report
            shutil.rmtree(out)

        peer = []
        for r in range(ROUNDS):
            out = os.path.join(work, f"peer{r}")
            t = time.perf_counter()
            for path, body, props in peer_input:
                target = os.path.join(out, path)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                text = frontmatter.dumps(frontmatter.Post(body, **props),
                                         Dumper=yaml.CSafeDumper)
                with open(target, "w", encoding="utf-8") as f:
                    f.write(text)
            peer.append(time.perf_counter() - t)
            shutil.rmtree(out)

        b_first, b_again, b_peer = min(first), min(again), min(peer)
        print(f"notes: {len(notes)}; rounds: {ROUNDS}; cores: {os.cpu_count()}; "
              f"load average: {os.getloadavg()[0]:.1f}")
        print(f"okf.export, first export:     {b_first * 1000:8.0f} ms")
        print(f"okf.export, unchanged again:  {b_again * 1000:8.0f} ms "
              f"({written_again} files written, {b_again / b_first:.2f} of the first)")
        print(f"python-frontmatter dumps:     {b_peer * 1000:8.0f} ms "
              f"(first export is {b_peer / b_first:.2f}x the peer's speed)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
