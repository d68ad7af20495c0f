"""The package's console scripts, as installed into this interpreter's environment.

`make build` writes them into the venv's bin folder and `pip install .` does the same, so the
tests run the very commands a user types.
"""
import sysconfig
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
