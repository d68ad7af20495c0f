"""A statement that runs out of address space fails with MemoryError; the process lives on."""

import subprocess
import sys
import textwrap

import pytest
from address_space import child_env

# The child caps its address space 100 MB above what it uses once the graph is built, then asks
# for the nodes' values: 3,000 nodes of 2,000 properties each make about 240 MB of property maps,
# which cannot fit. The failure must come back as MemoryError (the process used to abort), and the
# graph must answer again once the cap is lifted.
CHILD = textwrap.dedent(
    r"""
    import sys
    import pandas as pd
    import tovlex
    from address_space import address_space_left

    g = tovlex.KnowledgeGraph()
    cols = {"id": list(range(1, 3001))}
    for j in range(2000):
        cols[f"p{j}"] = [i * 1000 + j for i in range(3000)]
    g.add_nodes(pd.DataFrame(cols), "T", "id")
    assert g.cypher("MATCH (a:T {id: 7}) RETURN a.p5 AS v").scalar() == 6005

    outcome = []
    with address_space_left(100 * 1024 * 1024):
        for q in sys.argv[1:]:
            try:
                g.cypher(q, timeout_ms=120000).to_list()
                outcome.append("answered")
            except MemoryError:
                outcome.append("MemoryError")
    assert g.cypher("MATCH (a:T) RETURN count(a) AS n").scalar() == 3000
    print(" ".join(outcome), flush=True)
    """
)

QUERIES = [
    "MATCH (a:T) RETURN collect(a) AS xs",
    "MATCH (a:T) WITH collect(a) AS xs RETURN size(xs) AS n",
]


@pytest.mark.parametrize("threads", ["1", "4"])
def test_running_out_of_memory_fails_the_statement_not_the_process(tmp_path, threads):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = child_env(TOVLEX_QUERY_THREADS=threads, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, str(script), *QUERIES], capture_output=True,
                          text=True, timeout=300, env=env)
    assert done.returncode == 0, (done.returncode, done.stdout[-2000:], done.stderr[-2000:])
    assert done.stdout.split() == ["MemoryError"] * len(QUERIES), done.stdout
