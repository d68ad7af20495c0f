import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

import tovlex
from tovlex import tovlex as native

# Every name the module can hold, in the order the start-up step adds them. A build adds the
# subset whose subsystems exist; the order never changes.
FULL_ALL = [
    "__version__",
    "load", "estimate_load_memory", "load_rdf", "open_session", "from_bytes", "open",
    "from_blueprint_native", "from_records_native", "cypher_pass_names",
    "set_query_warning_policy", "get_query_warning_policy", "trim_memory",
    "_backend_is_forked", "_fail_wal_append", "_wal_next_lsn",
    "_CliReportedAgentFailure", "_run_cli", "_run_mcp_server",
    "KnowledgeGraph", "FrozenGraph", "Session", "Transaction", "ResultView", "ResultIter",
    "KgError", "CypherError", "CypherSyntaxError", "CypherTimeoutError", "CypherExecutionError",
    "CypherTypeMismatchError", "SchemaError", "ValidationError", "ExprError", "ConstraintError",
    "ConstraintViolationError", "ConstraintCreationError", "TransactionConflictError",
    "NodeNotFoundError", "ConnectionNotFoundError", "PropertyNotFoundError", "FileError",
    "FileFormatError", "FileIoError", "LoadMemoryLimitError", "ArgumentError",
    "MissingArgumentError", "InternerCollisionError", "InternalError",
    "graphgen_to_dir", "_tovlex_okf",
]
# Names that every build has.
ALWAYS = [n for n in FULL_ALL if n == "__version__" or n == "trim_memory" or n[0].isupper()
          or n in ("_CliReportedAgentFailure", "_tovlex_okf")]
VAULT_ALL = ["build", "open", "validate", "source", "fingerprint", "rebuild_if_changed", "export",
             "VaultReport", "ExportReport"]

CLASSES = {
    "KnowledgeGraph": "tovlex",
    "FrozenGraph": "tovlex",
    "Session": "tovlex",
    "Transaction": "tovlex",
    "ResultView": "tovlex",
    "ResultIter": "tovlex",
    "VaultReport": "tovlex.okf",
    "ExportReport": "tovlex.okf",
}


def class_obj(name):
    return getattr(native, name, None) or getattr(native._tovlex_okf, name)


def test_version():
    assert tovlex.__version__ == "0.18.1"


def test_module_entry_runs():
    out = subprocess.run(
        [sys.executable, "-m", "tovlex", "--version"], capture_output=True, text=True, check=True
    )
    assert out.stdout.strip() == "tovlex 0.18.1"


def test_module_doc_is_empty():
    assert native.__doc__ == ""


def test_all_lists_names_in_start_up_order():
    assert len(FULL_ALL) == 51
    assert len(set(native.__all__)) == len(native.__all__)
    assert native.__all__ == [n for n in FULL_ALL if n in native.__all__]
    assert set(ALWAYS) <= set(native.__all__)
    for name in native.__all__:
        assert hasattr(native, name), name
    assert tovlex.__all__ == native.__all__
    # Test aids stay out of __all__.
    assert "_raise_engine_error" not in native.__all__


def test_vault_submodule_is_registered():
    sub = native._tovlex_okf
    assert sys.modules["tovlex._tovlex_okf"] is sub
    assert sub.__name__ == "_tovlex_okf"
    assert sub.__all__ == [n for n in VAULT_ALL if n in sub.__all__]
    assert sub.__all__[-2:] == ["VaultReport", "ExportReport"]
    import tovlex._tovlex_okf as imported

    assert imported is sub


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_flags(name):
    cls = class_obj(name)
    assert cls.__name__ == name
    assert cls.__module__ == CLASSES[name]
    assert cls.__bases__ == (object,)
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    # The type's own attributes stay settable.
    cls._probe = 1
    del cls._probe


@pytest.mark.parametrize("name", sorted(set(CLASSES) - {"KnowledgeGraph"}))
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError):
        class_obj(name)()


def test_class_docs():
    assert native.KnowledgeGraph.__text_signature__ == "(*, storage=None, path=None)"
    assert native.KnowledgeGraph.__doc__.endswith(
        "Supports Cypher queries, property filtering, traversals, graph algorithms,\n"
        "and code entity exploration methods (`find`, `source`, `context`, `toc`)."
    )
    assert native.ResultIter.__doc__ == "Iterator for ResultView. Converts one row per __next__ call."
    assert native.Session.__doc__.startswith(
        "Thread-safe, shareable handle over a graph. See module docs.\n\nBuild or load"
    )
    assert native.Transaction.__doc__.startswith("Mutable working copy during a transaction.\n\n")
    assert "r.column(\"n.age\")# all values for one column as a list\n" in native.ResultView.__doc__
    assert native._tovlex_okf.ExportReport.__doc__ == (
        "What an export wrote, left alone, deleted and refused.\n\n"
        "Frozen for the same reason [`VaultReport`] is: it describes an export that\n"
        "already happened."
    )


def test_trim_memory():
    assert tovlex.trim_memory() is None
    assert native.trim_memory.__module__ == native.__name__
    assert native.trim_memory.__text_signature__ == "()"
    with pytest.raises(TypeError):
        tovlex.trim_memory(1)


def test_second_exec_shares_classes(monkeypatch):
    # A second run of the module registers its own vault submodule; the first one's stays
    # registered for the tests after this one.
    monkeypatch.setitem(sys.modules, "tovlex._tovlex_okf", sys.modules["tovlex._tovlex_okf"])
    spec = importlib.util.find_spec("tovlex.tovlex")
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh is not native
    assert fresh.__all__ == native.__all__
    for name in native.__all__:
        if name[0].isupper() or name == "_CliReportedAgentFailure":
            assert getattr(fresh, name) is getattr(native, name), name
    assert fresh.trim_memory is not native.trim_memory
    assert fresh._tovlex_okf is not native._tovlex_okf
    assert fresh._tovlex_okf.VaultReport is native._tovlex_okf.VaultReport
    assert native.FileError.code == "FileNotFound"
    assert native.CypherSyntaxError.line is None


def test_numpy_loads_after_tovlex_and_its_scalars_convert():
    # numpy's C++ code shares libstdc++ with the module; loading it afterwards must not mix
    # allocators. A failure is a crash, not an exception, so this runs in a child process.
    if importlib.util.find_spec("numpy") is None:  # not imported here: it would load in-process
        pytest.skip("numpy is not installed")
    code = textwrap.dedent(
        """
        import tovlex, numpy as np
        try:
            tovlex.tovlex._raise_engine_error(np.int64(0), ("m",), line=np.uint8(2),
                                              released=np.bool_(True))
        except tovlex.CypherSyntaxError as e:
            print(e.line, e.col, np.zeros(3).sum())
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "2 None 0.0"


def test_second_interpreter_is_refused():
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import tovlex
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import tovlex")
        except interpreters.RunFailedError as error:
            print("refused:", error)
        else:
            print("imported")
        interpreters.destroy(interp)
        import tovlex as again
        print(again.KgError.code)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused:")
    assert "ImportError" in out.stdout
    assert "tovlex cannot be loaded into a second interpreter of one process" in out.stdout
    assert out.stdout.strip().endswith("None")


# ---- argument extraction, seen through the test aid ----------------------------------------

F = "_raise_engine_error()"


@pytest.mark.parametrize(
    "args, kwargs, exc_type, message, note",
    [
        ((), {}, TypeError, f"{F} missing 1 required positional argument: 'kind'", None),
        ((5, [], 3), {}, TypeError,
         f"{F} takes from 1 to 2 positional arguments but 3 were given", None),
        ((), {"kind": 5}, TypeError,
         f"{F} got some positional-only arguments passed as keyword arguments: 'kind'", None),
        ((5,), {"bogus": 1}, TypeError, f"{F} got an unexpected keyword argument 'bogus'", None),
        # Keywords a character short of a parameter's name, one longer, or with a NUL after it.
        ((5,), {"lin": 1}, TypeError, f"{F} got an unexpected keyword argument 'lin'", None),
        ((5,), {"lines": 1}, TypeError, f"{F} got an unexpected keyword argument 'lines'", None),
        ((5,), {"line\0": 1}, TypeError, f"{F} got an unexpected keyword argument 'line\0'",
         None),
        ((5,), {"líne": 1}, TypeError, f"{F} got an unexpected keyword argument 'líne'", None),
        ((5, []), {"texts": []}, TypeError, f"{F} got multiple values for argument 'texts'", None),
        (("5",), {}, TypeError, "'str' object cannot be interpreted as an integer", "kind"),
        ((5, "abc"), {}, TypeError, "a str cannot be used where a sequence of str is expected",
         "texts"),
        ((5, {1, 2}), {}, TypeError, "'set' object is not an instance of 'Sequence'", "texts"),
        ((5, ["ok", 7]), {}, TypeError, "'int' object is not an instance of 'str'", "texts"),
        ((0, ["m"]), {"line": -1}, OverflowError, None, "line"),
        ((0, ["m"]), {"line": 2**32}, OverflowError, None, "line"),
        ((0, ["m"]), {"released": 1}, TypeError, "'int' object is not an instance of 'bool'",
         "released"),
        ((0, ["m"]), {"released": None}, TypeError,
         "'NoneType' object is not an instance of 'bool'", "released"),
    ],
)
def test_argument_errors(args, kwargs, exc_type, message, note):
    with pytest.raises(exc_type) as info:
        native._raise_engine_error(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


def test_argument_conversions_accepted():
    class Index:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value

    # objects with __index__ for integers, None for optional parameters whose default is None
    with pytest.raises(native.CypherSyntaxError) as info:
        native._raise_engine_error(Index(0), ("m",), line=Index(7), col=None, released=False)
    assert (info.value.line, info.value.col) == (7, None)


def test_docstrings_point_only_at_what_ships():
    # Neither a stub file nor a docs folder nor a VAULT.md ships with the package.
    unshipped = ("See the stub", "docs/", "VAULT.md")
    seen = []

    def walk(obj, name, depth=0):
        doc = getattr(obj, "__doc__", None)
        if isinstance(doc, str):
            seen.append((name, doc))
        if depth == 0 or isinstance(obj, type):
            for attr in dir(obj):
                if attr.startswith("__"):
                    continue
                try:
                    child = getattr(obj, attr)
                except Exception:
                    continue
                if callable(child) or isinstance(child, (type, property)):
                    walk(child, f"{name}.{attr}", depth + 1)

    walk(native, "tovlex")
    walk(native._tovlex_okf, "tovlex._tovlex_okf")
    assert len(seen) > 100
    # A phrase may be broken over lines in the text: match across white space.
    flat = [(name, " ".join(doc.split())) for name, doc in seen]
    assert [name for name, doc in flat if any(u in doc for u in unshipped)] == []
