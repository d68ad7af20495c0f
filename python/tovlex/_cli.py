"""Entry of the `tovlex` and `tovlex-mcp-server` console scripts and of `python -m tovlex`."""

import os
import signal
import sys


def _leave_process():
    """Ends a finished command-line process at once, without the interpreter's teardown.

    Everything the command wrote went out through the file descriptors already, its graph has
    nothing left to save, and its scratch files are gone; what remains is freeing memory and
    collecting objects that the exit reclaims anyway. Exit handlers that the host registered
    still run and text still buffered in Python's own streams is flushed; a thread of the
    host's that the interpreter would wait for, or a failed flush, leaves the process to end
    the ordinary way (which waits, or reports the failure).
    """
    threading = sys.modules.get("threading")
    if threading is not None and any(
            t is not threading.main_thread() and not t.daemon and t.is_alive()
            for t in threading.enumerate()):
        return
    try:
        import atexit

        atexit._run_exitfuncs()
        sys.stdout.flush()
        sys.stderr.flush()
    except Exception:
        return
    os._exit(0)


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
    # A console script or `python -m tovlex` is this command's own process: a session or a
    # query may then set the process's allocator for a short run, and the command writes every
    # answer straight to its file descriptor.
    console_script = argv is None
    own_process = console_script and args[:1] in (["session"], ["query"])
    try:
        try:
            if not console_script:
                run(args)
            else:
                # The process ends with the command: from the command's end SIGINT is ignored,
                # so a Ctrl-C after it finished leaves its status and its output as they are.
                run(args, own_process=own_process, console_script=True)
        finally:
            if console_script:
                # The interpreter's own end then keeps it ignored too.
                signal.signal(signal.SIGINT, signal.SIG_IGN)
        if own_process:
            _leave_process()
    except _native._CliReportedAgentFailure:
        # The failure has already been written out in agent format; only the status is left.
        return 1
    except KeyboardInterrupt:
        # A Ctrl-C outside the command's own handling (while the module loads, or during a
        # command that leaves Ctrl-C to the host): one line and the status of an interrupted
        # program.
        print("tovlex: interrupted", file=sys.stderr)
        return 130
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
