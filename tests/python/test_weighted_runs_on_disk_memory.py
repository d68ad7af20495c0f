"""A weighted community run or lightest path on a disk graph holds none of the relationship records
it reads a weight from: each record goes as soon as its number is taken, so the run's peak resident
memory is that of the same run without a weight, plus little more than the weights of its rows.
Each probe runs in a child process of its own, which compares the peaks of the two runs (200,000
relationships: a record kept per weight read would add tens of MiB)."""
import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import json, sys
    import numpy as np, pandas as pd
    import tovlex

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    def growth(call):
        # The peak resident memory of the call above what the process held before it.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS")
        assert call()
        return status("VmHWM") - before

    storage, path, question = sys.argv[1], sys.argv[2], sys.argv[3]
    n, m = 20000, 200000
    rng = np.random.default_rng(3)
    a = rng.integers(0, n, m)
    b = (a + rng.integers(1, 50, m)) % n
    e = pd.DataFrame({"a": a, "b": b, "w": rng.random(m) + 0.5}).drop_duplicates(["a", "b"])
    g = tovlex.KnowledgeGraph(storage=storage, path=path)
    g.add_nodes(pd.DataFrame({"id": np.arange(n)}), "N", "id")
    g.add_relationships(e, "E", "N", "a", "N", "b")
    if storage == "disk":
        # Read back from its files, as a disk graph opened later is.
        g.save(path)
        g.close()
        g = tovlex.open(path, storage="disk")
    calls = {
        "louvain": lambda w: g.louvain_communities(weight_property=w)["num_communities"] > 1,
        "leiden": lambda w: g.cypher(
            "CALL leiden(" + ("{weight_property: 'w'}" if w else "") + ") YIELD community "
            "RETURN count(DISTINCT community) > 1 AS ok").to_list()[0]["ok"],
        "path": lambda w: g.shortest_path_length("N", 0, "N", n // 2, weight_property=w) > 0,
    }
    call = calls[question]
    # Once first, so that what a first run sets up is in place; the weighted run is measured
    # first of its kind, as a weighted run freeing nothing would reuse what its first run freed.
    call(None)
    print(json.dumps([growth(lambda: call(None)), growth(lambda: call("w")), len(e)]))
""")


@pytest.mark.parametrize("storage", ["disk", "mapped"])
@pytest.mark.parametrize("question", ["louvain", "leiden", "path"])
def test_a_weighted_run_needs_about_the_memory_of_the_unweighted_one(tmp_path, storage, question):
    out = subprocess.run([sys.executable, "-c", CHILD, storage, str(tmp_path / "g"), question],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    plain, weighted, edges = json.loads(out.stdout.strip().splitlines()[-1])
    # The weights of the flat rows (8 bytes per half-relationship) and a margin for the heap.
    assert weighted - plain <= 16 * edges + 12 * 2**20, (plain, weighted)
