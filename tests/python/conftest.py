"""Settings for the whole Python test session."""
import os

import pytest

# The shared row checks assert in a helper module: show their operands on failure too.
pytest.register_assert_rewrite("exact_rows")

# No test may reach a real GitHub: unless a test points them at its own fake server, the GitHub
# endpoints of the test process and of every process it starts are a closed loopback port.
for _name in ("TOVLEX_GITHUB_API_BASE", "TOVLEX_GITHUB_RAW_BASE"):
    os.environ.setdefault(_name, "http://127.0.0.1:9")
os.environ.setdefault("TOVLEX_GITHUB_WEB_HOST", "127.0.0.1:9")
