"""Read throughput of one Session shared by many Python threads while another thread writes.

A seeded random graph (default 100,000 :P nodes, 10 outgoing :R relationships each) is loaded,
then one `Session` is shared by every thread:

    readers   session.cypher("MATCH (a:P {id: $id})-[:R]->(b) RETURN count(b) AS c")
              from a random start, as fast as they can (--hops 2 asks the 2-hop count instead)
    writer    session.execute("MATCH (n:P {id: $id}) SET n.v = $v"), as fast as it can

The same run is measured with 1 reader and with N readers (default 8), the writer busy in both.
Reads only scale when the engine releases the GIL while it answers; if they serialised, N readers
would do no better than one. The script prints queries/s of each run, the speed-up, the writer's
rate and the process CPU use (cores busy) in each run. --no-writer measures the readers alone,
which separates read scaling from what the writes cost the readers. "cores busy" is bounded by
what the machine has free: on a loaded machine compare it with the speed-up.

    PYTHONPATH=build/<dir>/pkg python bench/python/session_threads_bench.py
    PYTHONPATH=build/<dir>/pkg python bench/python/session_threads_bench.py --nodes 20000 --seconds 3
    PYTHONPATH=build/<dir>/pkg python bench/python/session_threads_bench.py --no-writer --hops 2
"""

import argparse
import hashlib
import random
import threading
import time

import tovlex

LOAD_BATCH = 10_000


def load(nodes, degree, seed):
    rng = random.Random(seed)
    kg = tovlex.KnowledgeGraph()
    rows = [{"id": i, "v": 0} for i in range(nodes)]
    for start in range(0, nodes, LOAD_BATCH):
        kg.cypher("UNWIND $rows AS r CREATE (:P {id: r.id, v: r.v})",
                  params={"rows": rows[start:start + LOAD_BATCH]})
    pairs = []
    for u in range(nodes):
        targets = set()
        while len(targets) < degree:
            t = rng.randrange(nodes)
            if t != u:
                targets.add(t)
        pairs.extend([u, t] for t in sorted(targets))
    for start in range(0, len(pairs), LOAD_BATCH):
        kg.cypher("UNWIND $rows AS r MATCH (a:P {id: r[0]}), (b:P {id: r[1]}) CREATE (a)-[:R]->(b)",
                  params={"rows": pairs[start:start + LOAD_BATCH]})
    return kg


def read_query(hops):
    if hops == 1:
        return "MATCH (a:P {id: $id})-[:R]->(b) RETURN count(b) AS c"
    return "MATCH (a:P {id: $id})-[:R]->()-[:R]->(c) RETURN count(c) AS c"


def run(session, readers, seconds, nodes, query, seed, with_writer=True):
    """Runs `readers` reader threads and (unless told not to) one writer for `seconds`; returns
    the measurements."""
    stop = threading.Event()
    start_line = threading.Barrier(readers + 1 + int(with_writer))
    reads = [0] * readers
    writes = [0]
    errors = []

    def reader(slot):
        rng = random.Random(seed + slot)
        done = 0
        try:
            start_line.wait()
            while not stop.is_set():
                session.cypher(query, params={"id": rng.randrange(nodes)}).scalar()
                done += 1
        except Exception as exc:  # reported after the run, never swallowed
            errors.append(exc)
        reads[slot] = done

    def writer():
        rng = random.Random(seed - 1)
        done = 0
        try:
            start_line.wait()
            while not stop.is_set():
                session.execute("MATCH (n:P {id: $id}) SET n.v = $v",
                                params={"id": rng.randrange(nodes), "v": done})
                done += 1
        except Exception as exc:
            errors.append(exc)
        writes[0] = done

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(readers)]
    if with_writer:
        threads.append(threading.Thread(target=writer))
    for t in threads:
        t.start()
    start_line.wait()
    wall0, cpu0 = time.perf_counter(), time.process_time()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    wall = time.perf_counter() - wall0
    cpu = time.process_time() - cpu0
    if errors:
        raise errors[0]
    return {
        "reads": sum(reads),
        "read_rate": sum(reads) / wall,
        "per_reader": [r / wall for r in reads],
        "write_rate": writes[0] / wall,
        "cores": cpu / wall,
        "seconds": wall,
    }


def machine_cores(threads, seconds=2.0):
    """Cores the machine gives `threads` GIL-free threads right now: hashing a large buffer
    releases the GIL, so this is the ceiling the readers' "cores busy" can reach."""
    stop = threading.Event()
    block = bytes(1 << 20)

    def spin():
        while not stop.is_set():
            hashlib.sha256(block).digest()

    workers = [threading.Thread(target=spin) for _ in range(threads)]
    wall0, cpu0 = time.perf_counter(), time.process_time()
    for t in workers:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in workers:
        t.join()
    return (time.process_time() - cpu0) / (time.perf_counter() - wall0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--degree", type=int, default=10, help="outgoing relationships per node")
    ap.add_argument("--readers", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=10.0, help="length of each measured run")
    ap.add_argument("--hops", type=int, choices=(1, 2), default=1)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--no-writer", action="store_true",
                    help="readers only: separates read scaling from the cost of the writes")
    args = ap.parse_args()

    t0 = time.perf_counter()
    kg = load(args.nodes, args.degree, args.seed)
    session = kg.session()
    print(f"graph: {session.node_count():,} nodes, {args.degree} relationships per node, "
          f"loaded in {time.perf_counter() - t0:.1f} s")
    query = read_query(args.hops)
    print(f"read:  {query}")

    # Warm-up: the id index, the plan cache and the allocator's arenas.
    run(session, 1, 1.0, args.nodes, query, args.seed)
    writer = not args.no_writer
    print(f"writer: {'MATCH (n:P {id: $id}) SET n.v = $v' if writer else 'none'}")
    single = run(session, 1, args.seconds, args.nodes, query, args.seed, writer)
    many = run(session, args.readers, args.seconds, args.nodes, query, args.seed, writer)

    for label, r in (("1 reader", single), (f"{args.readers} readers", many)):
        print(f"{label:>10}: {r['read_rate']:>10,.0f} reads/s   writer {r['write_rate']:>8,.0f} "
              f"writes/s   {r['cores']:.2f} cores busy   ({r['reads']:,} reads in "
              f"{r['seconds']:.1f} s)")
    print(f"machine: {machine_cores(args.readers):.2f} cores free for {args.readers} GIL-free "
          f"threads (sha256 reference, measured after the runs)")
    spread = many["per_reader"]
    print(f"per reader with {args.readers}: min {min(spread):,.0f}  max {max(spread):,.0f} reads/s")
    print(f"speed-up: {many['read_rate'] / single['read_rate']:.2f}x with {args.readers} readers")


if __name__ == "__main__":
    main()
