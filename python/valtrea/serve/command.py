"""The ``valtrea serve`` subcommand: its arguments and what it runs.

Kept apart from the web app itself so that the command line can offer it
(and its --help) without the web packages installed.
"""

from __future__ import annotations

import argparse
from typing import Any, Callable

from .limits import DEFAULT_HOST, DEFAULT_PORT, Limits

__all__ = ["register", "add_serve_command"]


def _number(
    kind: Callable[[str], Any], what: str, minimum: float, maximum: float = float("inf")
) -> Callable[[str], Any]:
    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not {what}") from None
        if not minimum <= value < maximum:  # also refuses NaN
            raise argparse.ArgumentTypeError(f"'{text}' is not {what}")
        return value

    return parse


def add_serve_command(sub: Any, parents: list[argparse.ArgumentParser], say: Callable[[str], None]) -> None:
    """Add ``serve`` to the command line's subcommands."""
    p = sub.add_parser(
        "serve",
        parents=parents,
        help="a local web app: convert files and your live microphone from the browser (needs valtrea[serve])",
    )
    p.add_argument(
        "-m",
        "--model",
        dest="models",
        action="extend",
        nargs="+",
        default=[],
        metavar="DIR",
        help="model directories to offer (default: the built-in trained voices, and the designed voice in both forms)",
    )
    p.add_argument("--host", default=DEFAULT_HOST, help=f"address to listen on ({DEFAULT_HOST}: this machine only)")
    p.add_argument(
        "--port", type=_number(int, "a port number (0 to 65535)", 0, 65536), default=DEFAULT_PORT, help=f"port ({DEFAULT_PORT}; 0: any free port)"
    )
    p.add_argument("--open", action="store_true", help="open the page in the default browser")
    d = Limits()
    p.add_argument(
        "--max-upload-mb",
        type=_number(float, "a positive number of megabytes", 0.001),
        default=d.max_upload_bytes / 1e6,
        metavar="MB",
        help=f"largest upload ({d.max_upload_bytes / 1e6:g} MB)",
    )
    p.add_argument(
        "--max-seconds",
        type=_number(float, "a positive number of seconds", 0.01),
        default=d.max_upload_seconds,
        metavar="S",
        help=f"longest recording to convert ({d.max_upload_seconds:g} s)",
    )
    p.add_argument(
        "--max-sessions",
        type=_number(int, "a whole number above 0", 1),
        default=d.max_live_sessions,
        metavar="N",
        help=f"live sessions at once ({d.max_live_sessions})",
    )

    def run(args: argparse.Namespace) -> int:
        from dataclasses import replace

        from .server import serve

        limits = replace(
            d,
            max_upload_bytes=int(args.max_upload_mb * 1e6),
            max_upload_seconds=args.max_seconds,
            max_live_sessions=args.max_sessions,
        )
        serve(args.models, host=args.host, port=args.port, open_browser=args.open, limits=limits, report=say)
        return 0

    p.set_defaults(run=run)


def register(sub: Any, parents: list[argparse.ArgumentParser]) -> None:
    """The command line's hook (see ``valtrea.cli``)."""
    from ..cli.common import say

    add_serve_command(sub, parents, say)
