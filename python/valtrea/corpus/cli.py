"""The ``valtrea corpus`` command."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from ..cli.common import NO_MODEL_NOTE, add_model, note, output_rate

__all__ = ["add_command", "register"]


def _shifts(text: str) -> list[float]:
    values = []
    for part in text.split(","):
        try:
            values.append(float(part))
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{part.strip()}' is not a number of semitones") from None
    return values


def _workers(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number above 0")
    return value


def register(sub: Any, parents: list[argparse.ArgumentParser]) -> None:
    """Add ``corpus`` to the valtrea command (see valtrea.cli.COMMANDS)."""
    add_command(sub, parents)


def add_command(sub: Any, parents: list[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = sub.add_parser(
        "corpus",
        parents=parents,
        help="convert a folder or manifest of recordings into several voices (locally or on a Ray cluster)",
        description="Convert every audio file of INPUT (a folder tree, or a .csv/.jsonl manifest with a 'path' "
        "column) once per speaker and pitch shift into OUTPUT/<speaker>/shift<+n>/<same path>, with "
        "OUTPUT/manifest.jsonl listing every output and every failure. A rerun resumes: complete outputs are kept.",
    )
    p.add_argument("input", metavar="INPUT", help="folder of audio files, or a manifest (.csv or .jsonl)")
    p.add_argument("output", metavar="OUTPUT", help="output folder")
    add_model(p)
    p.add_argument(
        "--speakers", default="0", metavar="LIST", help="speaker indices and names, like 0,2,alto, or 'all' (default 0)"
    )
    p.add_argument(
        "--pitch-shifts", type=_shifts, default=[0.0], metavar="LIST", help="pitch shifts in semitones, like 0,-3,4 (default 0)"
    )
    p.add_argument(
        "-r",
        "--output-rate",
        type=output_rate,
        default=None,
        metavar="HZ",
        help="output sample rate in Hz (1000 to 384000), or 'input' for each source's rate (default 24000)",
    )
    p.add_argument("--format", default="wav", metavar="EXT", help="output format by extension: wav, flac, ogg (default wav)")
    p.add_argument(
        "--ray",
        nargs="?",
        const=True,
        default=False,
        metavar="ADDRESS",
        help="run on Ray actors: on the cluster at ADDRESS, or without one on a local cluster "
        "(needs pip install 'valtrea[ray]')",
    )
    p.add_argument(
        "--workers", type=_workers, default=None, metavar="N", help="worker processes or actors (default: one per CPU)"
    )
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary, only errors")
    p.set_defaults(run=run)
    return p


def run(args: argparse.Namespace) -> int:
    from .job import convert_corpus

    if args.ray:
        from .cluster import import_ray

        import_ray()  # say how to install Ray before any work
    if args.model is None and not args.quiet:
        note(NO_MODEL_NOTE)
    result = convert_corpus(
        args.input,
        args.output,
        model=args.model,
        speakers=args.speakers,
        pitch_shifts=args.pitch_shifts,
        output_rate=args.output_rate,
        format=args.format,
        ray=args.ray,
        workers=args.workers,
        progress=False if args.quiet else None,
    )
    if not args.quiet:
        print(result.summary(), flush=True)
    elif result.failures:
        n = len(result.failures)
        print(f"valtrea: error: {n} file{'s' if n != 1 else ''} failed; see {result.manifest}", file=sys.stderr)
    return 1 if result.failures else 0
