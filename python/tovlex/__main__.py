"""`python -m tovlex`: the command line."""

import sys

from tovlex import _cli_main


if __name__ == "__main__":
    sys.exit(_cli_main())
