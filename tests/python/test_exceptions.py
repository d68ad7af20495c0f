import errno
import gc
import os
import sys
import tracemalloc

import pytest

import tovlex
from tovlex import tovlex as native

raise_error = native._raise_engine_error

# class -> (base, class attribute `code`)
HIERARCHY = {
    "KgError": (Exception, None),
    "CypherError": ("KgError", None),
    "CypherSyntaxError": ("CypherError", "CypherSyntax"),
    "CypherTimeoutError": ("CypherError", "CypherTimeout"),
    "CypherExecutionError": ("CypherError", "CypherExecution"),
    "CypherTypeMismatchError": ("CypherError", "CypherTypeMismatch"),
    "SchemaError": ("KgError", "Schema"),
    "ValidationError": ("KgError", "Validation"),
    "ExprError": ("KgError", "Expr"),
    "ConstraintError": ("KgError", None),
    "ConstraintViolationError": ("ConstraintError", "ConstraintViolation"),
    "ConstraintCreationError": ("ConstraintError", "ConstraintCreationFailed"),
    "TransactionConflictError": ("KgError", "TransactionConflict"),
    "NodeNotFoundError": ("KgError", "NodeNotFound"),
    "ConnectionNotFoundError": ("KgError", "ConnectionNotFound"),
    "PropertyNotFoundError": ("KgError", "PropertyNotFound"),
    "FileError": ("KgError", "FileNotFound"),
    "FileFormatError": ("KgError", "FileFormat"),
    "FileIoError": ("KgError", "FileIo"),
    "LoadMemoryLimitError": ("KgError", "LoadMemoryLimit"),
    "ArgumentError": ("KgError", "InvalidArgument"),
    "MissingArgumentError": ("KgError", "MissingArgument"),
    "InternerCollisionError": ("KgError", "Internal"),
    "InternalError": ("KgError", "Internal"),
}

CONFLICT = (
    "Transaction conflict: the graph was modified since begin() (began at version 4, now at "
    "version 6), so this transaction's changes are based on a stale snapshot and were not "
    "applied. Retry the transaction — re-run the work against a fresh begin()."
)

# (kind index, texts, numbers) -> (class, message, instance code)
MAPPING = [
    (0, ["unexpected token"], [], "CypherSyntaxError", "Cypher syntax error: unexpected token",
     "CypherSyntax"),
    (1, ["Query timed out"], [12, 10], "CypherTimeoutError",
     "Query timed out (elapsed 12ms, limit 10ms)", "CypherTimeout"),
    (1, ["Query timed out"], [12, 0], "CypherTimeoutError", "Query timed out", "CypherTimeout"),
    (2, ["division by zero"], [], "CypherExecutionError",
     "Cypher execution error: division by zero", "CypherExecution"),
    (3, ["n.age + 'x'", "Number", "String"], [], "CypherTypeMismatchError",
     "Cypher type mismatch in n.age + 'x': expected Number, found String", "CypherTypeMismatch"),
    (5, ["unknown property"], [], "SchemaError", "Schema error: unknown property", "Schema"),
    (6, ["missing field"], [], "ValidationError", "Validation error: missing field", "Validation"),
    (7, ["duplicate key 7"], [], "ConstraintViolationError", "duplicate key 7",
     "ConstraintViolation"),
    (8, ["data already violates it"], [], "ConstraintCreationError", "data already violates it",
     "ConstraintCreationFailed"),
    (9, [], [4, 6], "TransactionConflictError", CONFLICT, "TransactionConflict"),
    (10, ["bad expr"], [], "ExprError", "Expression error: bad expr", "Expr"),
    (11, ["Person", "42"], [], "NodeNotFoundError", "Node not found: Person with id 42",
     "NodeNotFound"),
    (12, ["KNOWS"], [], "ConnectionNotFoundError", "Connection type not found: KNOWS",
     "ConnectionNotFound"),
    (13, ["age", "Person"], [], "PropertyNotFoundError", "Property 'age' not found on Person",
     "PropertyNotFound"),
    (14, ["/tmp/x.tvx"], [], "FileError", "File not found: /tmp/x.tvx", "FileNotFound"),
    (15, ["g.tvx", "bad header"], [], "FileFormatError", "File format error (g.tvx): bad header",
     "FileFormat"),
    (16, ["disk full"], [], "FileIoError", "File I/O error: disk full", "FileIo"),
    (17, ["needs 9 MB"], [], "LoadMemoryLimitError", "Load refused by the memory ceiling: needs 9 MB",
     "LoadMemoryLimit"),
    (18, ["limit", "an integer", "'x'"], [], "ArgumentError",
     "Invalid argument 'limit': expected an integer, found 'x'", "InvalidArgument"),
    (19, ["no such mode"], [], "ArgumentError", "Invalid argument: no such mode", "InvalidArgument"),
    (20, ["path"], [], "MissingArgumentError", "Missing required argument: path", "MissingArgument"),
    (21, ["123", "new", "old"], [], "InternerCollisionError",
     "InternedKey hash collision at 123: 'new' conflicts with 'old'", "Internal"),
    (22, ["graph.rs:1", "bad state"], [], "InternalError", "Internal error at graph.rs:1: bad state",
     "Internal"),
]


def test_hierarchy_and_class_attributes():
    for name, (base, code) in HIERARCHY.items():
        cls = getattr(tovlex, name)
        expected_base = base if isinstance(base, type) else getattr(tovlex, base)
        assert cls.__bases__ == (expected_base,), name
        assert issubclass(cls, tovlex.KgError)
        assert cls.__module__ == "tovlex" and cls.__name__ == name
        assert cls.code == code, name
    assert list(HIERARCHY) == [n for n in native.__all__ if n in HIERARCHY]
    for name in ("CypherSyntaxError", "CypherExecutionError"):
        cls = getattr(tovlex, name)
        assert "line" in vars(cls) and "col" in vars(cls)
        assert cls.line is None and cls.col is None
    assert not hasattr(tovlex.CypherTimeoutError, "line")
    assert not hasattr(tovlex.KgError, "col")


def test_sentinel_is_outside_the_hierarchy():
    sentinel = tovlex._CliReportedAgentFailure
    assert sentinel.__bases__ == (Exception,)
    assert not issubclass(sentinel, tovlex.KgError)
    assert not hasattr(sentinel, "code")
    assert sentinel.__doc__ == "Private sentinel: the CLI already emitted a structured agent failure."
    with pytest.raises(sentinel) as info:
        try:
            raise_error(-4)
        except tovlex.KgError:  # must not catch it
            pytest.fail("KgError caught the sentinel")
    assert info.value.args == () and str(info.value) == ""


def test_documentation_texts():
    assert tovlex.KgError.__doc__ == "Base class for typed Tovlex engine failures."
    assert tovlex.ConstraintViolationError.__doc__.startswith(
        "A write violated a declared constraint — a UNIQUE duplicate"
    )
    assert tovlex.TransactionConflictError.__doc__.endswith(
        "`tovlex.retry_on_conflict` does this for you."
    )
    assert tovlex.InternalError.__doc__ == (
        "Invariant violation — tovlex-internal bug. Reports the source location."
    )


@pytest.mark.parametrize("released", [False, True], ids=["gil-held", "gil-released"])
@pytest.mark.parametrize("kind, texts, numbers, cls, message, code", MAPPING)
def test_every_engine_error_maps_to_its_class(kind, texts, numbers, cls, message, code, released):
    with pytest.raises(tovlex.KgError) as info:
        raise_error(kind, texts, numbers=numbers, released=released)
    exc = info.value
    assert type(exc) is getattr(tovlex, cls)
    assert exc.args == (message,)
    assert exc.code == code
    assert vars(exc)["code"] == code
    if cls not in ("CypherSyntaxError", "CypherExecutionError"):
        assert "line" not in vars(exc) and "col" not in vars(exc)


def test_every_kind_has_a_row():
    assert sorted({row[0] for row in MAPPING} | {4}) == list(range(23))
    with pytest.raises(ValueError):
        raise_error(23)


# What a load, open or estimate raises for a failure of each I/O kind. Only the memory ceiling's
# own refusal (a typed error of its own, see test_save_load) is LoadMemoryLimitError, and only
# damaged contents are a format error: a machine out of memory or a failing disk is an I/O error.
def os_text(code):
    return f"reading 'g.tvx': {os.strerror(code)}"


LOAD_FAILURES = [
    ({"errno": errno.ENOENT}, "FileError", "File not found: g.tvx"),
    ({"errno": errno.EINVAL}, "ArgumentError", f"Invalid argument: {os_text(errno.EINVAL)}"),
    ({"errno": errno.EACCES}, "FileIoError", f"File I/O error: {os_text(errno.EACCES)}"),
    ({"errno": errno.EPERM}, "FileIoError", f"File I/O error: {os_text(errno.EPERM)}"),
    ({"errno": errno.EAGAIN}, "FileIoError", f"File I/O error: {os_text(errno.EAGAIN)}"),
    ({"errno": errno.ENOMEM}, "FileIoError", f"File I/O error: {os_text(errno.ENOMEM)}"),
    ({"errno": errno.EIO}, "FileIoError", f"File I/O error: {os_text(errno.EIO)}"),
    ({"errno": errno.ENOSPC}, "FileIoError", f"File I/O error: {os_text(errno.ENOSPC)}"),
    ({"errno": errno.EMFILE}, "FileIoError", f"File I/O error: {os_text(errno.EMFILE)}"),
    ({"io_kind": "not found"}, "FileError", "File not found: g.tvx"),
    ({"io_kind": "invalid input"}, "ArgumentError", "Invalid argument: the load failed"),
    ({"io_kind": "invalid data"}, "FileFormatError", "File format error (g.tvx): the load failed"),
    ({"io_kind": "permission denied"}, "FileIoError", "File I/O error: the load failed"),
    ({"io_kind": "would block"}, "FileIoError", "File I/O error: the load failed"),
    ({"io_kind": "out of memory"}, "FileIoError", "File I/O error: the load failed"),
    ({"io_kind": "unexpected end of file"}, "FileIoError", "File I/O error: the load failed"),
    ({"io_kind": "other error"}, "FileIoError", "File I/O error: the load failed"),
]


@pytest.mark.parametrize("failure, cls, message", LOAD_FAILURES)
def test_load_failures_map_by_their_io_kind(failure, cls, message):
    with pytest.raises(tovlex.KgError) as info:
        native._raise_load_failure(path="g.tvx", **failure)
    assert type(info.value) is getattr(tovlex, cls)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "kind, line, col, message, expected",
    [
        (0, 3, 5, "Cypher syntax error at line 3, col 5: bad", (3, 5)),
        (0, 3, None, "Cypher syntax error: bad", (3, None)),
        (0, None, 5, "Cypher syntax error: bad", (None, 5)),
        (0, None, None, "Cypher syntax error: bad", (None, None)),
        (2, 2, 9, "Cypher execution error at line 2, col 9: bad", (2, 9)),
        (2, None, None, "Cypher execution error: bad", (None, None)),
    ],
)
def test_positions(kind, line, col, message, expected):
    with pytest.raises(tovlex.CypherError) as info:
        raise_error(kind, ["bad"], line=line, col=col)
    exc = info.value
    assert str(exc) == message
    assert (exc.line, exc.col) == expected
    assert "line" in vars(exc) and "col" in vars(exc)


@pytest.mark.parametrize("released", [False, True])
def test_cancelled_becomes_keyboard_interrupt(released):
    with pytest.raises(KeyboardInterrupt) as info:
        try:
            raise_error(4, released=released)
        except tovlex.KgError:
            pytest.fail("KgError caught an interrupted query")
    assert type(info.value) is KeyboardInterrupt
    assert info.value.args == ("Query interrupted",)
    assert not hasattr(info.value, "code")


def test_argument_error_raised_directly_reads_the_class_code():
    with pytest.raises(tovlex.ArgumentError) as info:
        raise_error(-3, ["limit must be positive"])
    assert str(info.value) == "limit must be positive"
    assert "code" not in vars(info.value)
    assert info.value.code == "InvalidArgument"


@pytest.mark.parametrize(
    "kind, texts, fragment",
    [
        (-1, ["index out of step"], "index out of step"),
        (-2, [], "native code failed without a message"),
    ],
)
def test_native_failures_raise_the_panic_exception(kind, texts, fragment):
    with pytest.raises(BaseException) as info:
        try:
            raise_error(kind, texts)
        except Exception:
            pytest.fail("an ordinary handler caught a native failure")
    exc = info.value
    assert type(exc).__name__ == "PanicException"
    assert not isinstance(exc, Exception)
    assert fragment in str(exc)
    assert not isinstance(exc, tovlex.KgError)


def test_exceptions_are_ordinary_classes():
    class Mine(tovlex.SchemaError):
        pass

    err = Mine("x")
    err.extra = 1
    assert isinstance(err, tovlex.KgError) and err.code == "Schema"


@pytest.mark.parametrize("released", [False, True])
def test_repeated_conversions_do_not_leak(released):
    def burst(n):
        for _ in range(n):
            try:
                raise_error(0, ["m"], line=1, col=2, released=released)
            except tovlex.CypherSyntaxError:
                pass
            try:
                raise_error(4, released=released)
            except KeyboardInterrupt:
                pass

    burst(200)
    tracemalloc.start()
    try:
        burst(100)
        gc.collect()
        refs = sys.getrefcount(tovlex.CypherSyntaxError)  # every live instance holds its class
        start, _ = tracemalloc.get_traced_memory()
        burst(5000)
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
        refs_after = sys.getrefcount(tovlex.CypherSyntaxError)
    finally:
        tracemalloc.stop()
    assert refs_after == refs
    # One leaked object per conversion would be hundreds of kilobytes here.
    assert end - start < 32 * 1024
