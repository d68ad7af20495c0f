"""Entry of the `tovlex` and `tovlex-mcp-server` console scripts and of `python -m tovlex`."""

import sys


def main(argv=None):
    from . import tovlex as _native

    args = list(sys.argv[1:] if argv is None else argv)
    if args[:1] == ["mcp"]:
        return mcp_main(args[1:])
    run = getattr(_native, "_run_cli", None)
    if run is None:
        if args in (["--version"], ["-V"]):
            print(f"tovlex {_native.__version__}")
            return 0
        print("tovlex: the command line is not available in this build", file=sys.stderr)
        return 2
    try:
        run(args)
    except _native._CliReportedAgentFailure:
        # The failure has already been written out in agent format; only the status is left.
        return 1
    except RuntimeError as error:
        print(f"Error: {error}", file=sys.stderr)
        return 1
    return 0


def mcp_main(argv=None):
    """Serve MCP over stdio until the client closes the input (`python -m tovlex mcp ...`)."""
    from . import tovlex as _native

    args = list(sys.argv[1:] if argv is None else argv)
    try:
        # Help and usage errors raise SystemExit with their status.
        _native._run_mcp_server(args)
    except RuntimeError as error:
        print(f"Error: {error}", file=sys.stderr)
        return 1
    return 0
