"""Console scripts as an installer writes them, from the project's entry points."""
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def write_console_script(directory, name):
    """Writes the script `name` of pyproject.toml into `directory` and returns its path."""
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    module, func = scripts[name].split(":")
    path = Path(directory) / name
    path.write_text(
        f"#!{sys.executable}\nimport sys\nfrom {module} import {func}\n"
        f"if __name__ == '__main__':\n    sys.exit({func}())\n"
    )
    path.chmod(0o755)
    return str(path)
