"""A sound graph file loaded while the process is short of memory fails as out of memory, never
as a damaged file: a user told the file is damaged may delete or 'repair' a good graph."""
import concurrent.futures
import os
import subprocess
import sys

import pytest

import tovlex
from address_space import child_env

CHILD = r"""
import sys, tovlex
from address_space import address_space_left
road, path, kib = sys.argv[1], sys.argv[2], int(sys.argv[3])
storage = {"tvx": None, "mapped": "mapped", "disk": None}[road]
try:
    with address_space_left(kib << 10):
        g = tovlex.load(path, storage=storage) if storage else tovlex.load(path)
        g.cypher("MATCH (n)-[r]->(m) RETURN sum(n.v), count(n.name), count(r.w)").to_list()
    print("ok")
except MemoryError:
    print("MemoryError")
except tovlex.FileIoError as e:
    print("FileIoError", str(e).replace("\n", " "))
except Exception as e:
    print(type(e).__name__, str(e).replace("\n", " "))
"""

# Every cap from almost nothing to well past what a load of this small graph needs: the load fails
# at a different allocation at each, which walks the failure through the readers of every section.
CAPS_KIB = list(range(256, 2048, 256)) + list(range(2048, 40 * 1024, 2048))


def make_graph(kg):
    kg.cypher("UNWIND range(1, 2000) AS i CREATE (:P {id: i, name: 'n' + toString(i), v: i * 1.5})")
    kg.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:R {w: 1}]->(b)")
    return kg


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    folder = tmp_path_factory.mktemp("short_of_memory")
    tvx = str(folder / "g.tvx")
    make_graph(tovlex.KnowledgeGraph()).save(tvx)
    disk = str(folder / "disk")
    make_graph(tovlex.KnowledgeGraph(storage="disk", path=str(folder / "work"))).save(disk)
    return {"tvx": tvx, "mapped": tvx, "disk": disk}


@pytest.mark.parametrize("road", ["tvx", "mapped", "disk"])
def test_a_sound_file_loaded_short_of_memory_is_not_called_damaged(saved, road):
    def run(kib):
        out = subprocess.run([sys.executable, "-c", CHILD, road, saved[road], str(kib)],
                             capture_output=True, text=True, env=child_env(), timeout=120)
        return kib, out.returncode, (out.stdout.strip().splitlines() or [""])[-1], out.stderr
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(run, CAPS_KIB))
    wrong = []
    for kib, code, line, err in outcomes:
        if code != 0:
            wrong.append((kib, f"ended with {code}", err[-300:]))
        elif line in ("ok", "MemoryError"):
            continue
        elif line.startswith("FileIoError") and "memory" in line.lower():
            continue  # an I/O failure that says memory ran short
        else:
            wrong.append((kib, line))
    assert not wrong, wrong
    assert any(line == "ok" for _, _, line, _ in outcomes), "no cap let the load finish"
