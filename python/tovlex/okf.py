"""Markdown vaults: build a graph from a folder of notes, check one, and write a graph back out.

The functions and report classes live in the native extension; this module is their public
home, so that ``import tovlex.okf`` and ``from tovlex import okf`` both work.
"""

from .tovlex import _tovlex_okf as _native

build = _native.build
open = _native.open  # noqa: A001 - the vault function keeps its name
validate = _native.validate
source = _native.source
fingerprint = _native.fingerprint
rebuild_if_changed = _native.rebuild_if_changed
export = _native.export
VaultReport = _native.VaultReport
ExportReport = _native.ExportReport

__all__ = [
    "build",
    "open",
    "validate",
    "source",
    "fingerprint",
    "rebuild_if_changed",
    "export",
    "VaultReport",
    "ExportReport",
]
