"""load_ntriples over a dump whose entities each have a type of their own: the load grows with
the number of types, not with its square (a hang guard in a child process, on every storage)."""

import subprocess
import sys
import textwrap

import pytest

E = "http://www.wikidata.org/entity/"
P = "http://www.wikidata.org/prop/direct/"
LABEL = "http://www.w3.org/2000/01/rdf-schema#label"

CHILD = textwrap.dedent("""
    import sys, tovlex
    path, storage, where = sys.argv[1:4]
    kw = {"storage": storage} if storage != "memory" else {}
    if storage == "disk":
        kw["path"] = where
    g = tovlex.KnowledgeGraph(**kw)
    g.load_ntriples(path)
    print(g.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"],
          g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list()[0]["c"],
          len(g.cypher("MATCH (n) RETURN DISTINCT labels(n)[0] AS t").to_list()))
""")


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_one_type_per_entity_loads_in_linear_time(tmp_path, storage):
    n = 64_000
    path = tmp_path / "types.nt"
    with open(path, "w") as f:
        f.writelines(f'<{E}Q{i}> <{LABEL}> "l{i}"@en .\n'
                     f'<{E}Q{i}> <{P}P31> <{E}Q{(i * 7) % n + 1}> .\n' for i in range(1, n + 1))
    # Seconds now; the square of the types took minutes.
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), storage, str(tmp_path / "g")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    nodes, edges, types = map(int, done.stdout.split())
    assert (nodes, edges) == (n, n)
    assert types == n
