"""The ``valtrea`` command.

Each subcommand lives in a module with a ``register(sub, parents)``
function that adds its parser (and sets ``run``); ``COMMANDS`` lists those
modules in the order ``--help`` shows them. A new subcommand is one module
and one line here.
"""

from __future__ import annotations

import argparse
import importlib
import sys
import warnings
from typing import Optional, Sequence

from .. import __version__
from ..errors import ValtreaError, ValtreaWarning
from .common import EXIT_ERROR, EXIT_INTERNAL, EXIT_INTERRUPTED, EXIT_USAGE, PROG, error, warn

__all__ = ["main", "COMMANDS"]

COMMANDS = (
    "valtrea.cli.convert",
    "valtrea.cli.pitch",
    "valtrea.cli.info",
    "valtrea.cli.demo_model",
    "valtrea.cli.demo",
    "valtrea.cli.live",
    "valtrea.cli.voice",
    "valtrea.corpus.cli",
    "valtrea.plugin",
    "valtrea.serve.command",
)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Streaming voice conversion: recordings and live audio to a target voice.",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    parser.add_argument("--traceback", action="store_true", help="show the full traceback of errors")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    # --traceback is accepted after the command too.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--traceback", action="store_true", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
    for name in COMMANDS:
        importlib.import_module(name).register(sub, [common])
    return parser


def _show_warning(message, category, filename, lineno, file=None, line=None):  # type: ignore[no-untyped-def]
    if issubclass(category, ValtreaWarning):
        warn(str(message))
    else:
        _default_show(message, category, filename, lineno, file, line)


_default_show = warnings.showwarning


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit code."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help, --version, or a usage error already printed by argparse
        return int(e.code) if isinstance(e.code, int) else EXIT_USAGE
    with warnings.catch_warnings():
        warnings.simplefilter("always", ValtreaWarning)
        warnings.showwarning = _show_warning
        try:
            return int(args.run(args))
        except ValtreaError as e:
            if args.traceback:
                raise
            error(str(e))
            return EXIT_ERROR
        except KeyboardInterrupt:
            if args.traceback:
                raise
            error("interrupted")
            return EXIT_INTERRUPTED
        except Exception as e:  # anything unforeseen still gets one line, not a traceback
            if args.traceback:
                raise
            text = str(e).splitlines()[0] if str(e) else ""
            error(f"unexpected {type(e).__name__}{': ' + text if text else ''} (run with --traceback for details)")
            return EXIT_INTERNAL


if __name__ == "__main__":
    sys.exit(main())
