"""The address space a process maps, and a cap a little above it: how the tests that run a
statement out of memory place the limit. Their child processes import this module too; they find
this folder on PYTHONPATH (`child_env`)."""
import contextlib
import os
import resource

HERE = os.path.dirname(os.path.abspath(__file__))


def mapped_bytes(pid="self"):
    """The process's virtual memory size (VmSize) in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


@contextlib.contextmanager
def address_space_left(extra_bytes):
    """Caps this process's address space at what it maps now plus extra_bytes until the block
    ends, then gives the old limit back."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + extra_bytes, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def child_env(**extra):
    """os.environ with `extra` and this folder on PYTHONPATH, for a child importing this module.

    The child's query pool is two threads wide unless `extra` says otherwise: each pool thread
    maps a stack and a malloc arena, so under a cap a pool as wide as a large machine's processors
    would leave less room than on two cores, and what a probe answers would depend on the
    machine."""
    env = {**os.environ, "TOVLEX_QUERY_THREADS": "2", "OPENBLAS_NUM_THREADS": "1", **extra}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, env.get("PYTHONPATH")) if p)
    return env


def outcome_in_worker_under_cap(work, extra_bytes):
    """Runs `work` on a thread started before the cap (its stack is mapped), with `extra_bytes`
    of address space left while it runs: "finished", or "MemoryError" when it raised that."""
    import threading
    go = threading.Event()
    outcome = []

    def run():
        go.wait()
        try:
            work()
            outcome.append("finished")
        except MemoryError:
            outcome.append("MemoryError")

    worker = threading.Thread(target=run)
    worker.start()
    with address_space_left(extra_bytes):
        go.set()
        worker.join()
    return outcome[0]
