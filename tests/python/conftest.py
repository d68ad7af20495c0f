"""Settings for the whole Python test session."""
import os

import pytest

# The shared row checks assert in a helper module: show their operands on failure too.
pytest.register_assert_rewrite("exact_rows")


def _drop_dead_links(root):
    for entry in root.iterdir():
        if entry.is_symlink() and not entry.resolve().exists():
            entry.unlink(missing_ok=True)


# A passing session removes its temporary folder (pyproject.toml), which leaves pytest's
# `pytest-current` link dead; two sessions of one user ending together would both unlink it, and
# the second would end on FileNotFoundError after its tests all passed. The link may be gone.
try:
    import _pytest.pathlib as _pytest_paths
    if hasattr(_pytest_paths, "cleanup_dead_symlinks"):
        _pytest_paths.cleanup_dead_symlinks = _drop_dead_links
except ImportError:
    pass

# No test may reach a real GitHub: unless a test points them at its own fake server, the GitHub
# endpoints of the test process and of every process it starts are a closed loopback port.
for _name in ("TOVLEX_GITHUB_API_BASE", "TOVLEX_GITHUB_RAW_BASE"):
    os.environ.setdefault(_name, "http://127.0.0.1:9")
os.environ.setdefault("TOVLEX_GITHUB_WEB_HOST", "127.0.0.1:9")
