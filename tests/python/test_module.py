import subprocess
import sys

import tovlex


def test_version():
    assert tovlex.__version__ == "0.18.1"


def test_module_entry_runs():
    out = subprocess.run(
        [sys.executable, "-m", "tovlex", "--version"], capture_output=True, text=True, check=True
    )
    assert out.stdout.strip() == "tovlex 0.18.1"
