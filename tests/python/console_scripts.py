"""The package's console scripts, as installed into this interpreter's environment.

`make build` writes them into the venv's bin folder and `pip install .` does the same, so the
tests run the very commands a user types.
"""
import os
import sysconfig
import time
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def declared_console_scripts():
    """The names pyproject.toml declares under [project.scripts]."""
    return sorted(tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"])


def installed_console_script(name):
    """The path of the installed script `name`; fails when the build did not write it."""
    path = Path(sysconfig.get_paths()["scripts"]) / name
    assert path.is_file(), f"{path} is missing: `make build` (or `pip install .`) installs it"
    return str(path)


def reads_file(pid, path):
    """Whether process `pid` has `path` open or mapped. A command opens its graph file once its
    own Ctrl-C handling is in place, so a signal sent from then on is the command's to answer
    (one sent earlier may find the interpreter still starting, which is its own affair)."""
    path = os.path.realpath(path)
    try:
        with open(f"/proc/{pid}/maps") as maps:
            if path in maps.read():
                return True
        fds = f"/proc/{pid}/fd"
        return any(os.readlink(os.path.join(fds, fd)) == path for fd in os.listdir(fds))
    except OSError:
        return False


def wait_until_it_reads(child, path):
    """Waits until the child process `child` (a Popen) reads `path` (see reads_file) or ends;
    whether it was seen reading it."""
    while child.poll() is None:
        if reads_file(child.pid, path):
            return True
        time.sleep(0.001)
    return False
