"""Reading what a child process writes to a pseudo-terminal."""
import os


def read_until_closed(master, proc, timeout=60):
    """Reads the terminal's master side until the child closes it, then waits for the child.

    Returns the child's exit code and every byte it wrote."""
    chunks = []
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # the terminal closes with the process
            break
        if not data:
            break
        chunks.append(data)
    return proc.wait(timeout=timeout), b"".join(chunks)
