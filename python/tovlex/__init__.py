"""tovlex: an embedded knowledge-graph database engine."""

from . import tovlex as _native
from .tovlex import *  # noqa: F401,F403
from .tovlex import __version__  # noqa: F401
from ._cli import main as _cli_main  # noqa: F401
from ._blueprint import from_blueprint  # noqa: F401

__doc__ = _native.__doc__
__all__ = list(getattr(_native, "__all__", []))
