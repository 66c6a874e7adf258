"""``valtrea convert``: audio files to a target voice."""

from __future__ import annotations

import argparse
import os
import warnings
from pathlib import Path
from typing import Optional, Sequence

from ..errors import ValtreaError, ValtreaWarning
from .common import EXIT_ERROR, EXIT_OK, add_model, add_voice, check_pitch_shift, error, load, output_rate, say, speaker


def register(sub: argparse._SubParsersAction, parents: list[argparse.ArgumentParser]) -> None:
    p = sub.add_parser("convert", parents=parents, help="convert audio files to a target voice")
    add_model(p)
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="audio files (any rate and channel count)")
    p.add_argument(
        "-o",
        "--output",
        metavar="PATH",
        help="output file (one input) or folder (several inputs); "
        "default: INPUT's name with .converted.wav, next to it",
    )
    add_voice(p)
    p.add_argument(
        "-r",
        "--output-rate",
        type=output_rate,
        default=None,
        metavar="HZ",
        help="output sample rate in Hz (1000 to 384000), or 'input' for the input's rate (default 24000)",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors, show no progress bar")
    p.set_defaults(run=run)


def _identity(path: Path) -> str:
    return os.path.normcase(os.path.realpath(path))


def destinations(inputs: Sequence[str], output: Optional[str]) -> list[Path]:
    """Where each input's conversion goes; refuses, before any work, a plan that would lose a result.

    Two inputs may not share an output (``in.ogg`` and ``in.flac`` would both
    make ``in.converted.wav``), and no output may overwrite an input of the run.
    """
    from ..audio import check_destination
    from ..paths import prepare_output_folder

    srcs = [Path(i) for i in inputs]
    folder: Optional[Path] = None
    if output is None:
        dsts = [s.with_name(s.stem + ".converted.wav") for s in srcs]
    else:
        out = Path(output)
        if len(srcs) == 1 and not out.is_dir() and not output.endswith(("/", os.sep)):
            dsts = [out]
        else:
            folder = out
            dsts = [out / (s.stem + ".wav") for s in srcs]
    inputs_at = {_identity(s): s for s in srcs}
    written_by: dict[str, Path] = {}
    for src, dst in zip(srcs, dsts):
        key = _identity(dst)
        if key in written_by and _identity(written_by[key]) != _identity(src):
            raise ValtreaError(
                f"'{written_by[key]}' and '{src}' would both be written to '{dst}'; "
                "convert them separately with -o, or rename one"
            )
        written_by[key] = src
        if key in inputs_at:
            other = inputs_at[key]
            if _identity(other) == _identity(src):
                raise ValtreaError(f"refusing to overwrite the input '{src}' with its conversion")
            raise ValtreaError(f"the conversion of '{src}' would overwrite '{other}', another input of this run")
    if folder is not None:
        prepare_output_folder(folder, "with several inputs, --output")
    for dst in dsts:
        check_destination(dst)
    return dsts


def run(args: argparse.Namespace) -> int:
    # Everything that can be refused is refused before the model loads: the
    # outputs, and one input that cannot be converted (an input among several
    # is reported on its own while the others convert).
    outputs = destinations(args.inputs, args.output)
    if len(set(outputs)) == 1:
        from ..conversion import check_file

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ValtreaWarning)  # the conversion itself warns
            check_file(Path(args.inputs[0]), outputs[0], args.output_rate)
    model = load(args.model, quiet=args.quiet)
    voice = speaker(model, args.speaker)
    check_pitch_shift(args.pitch_shift)
    progress = False if args.quiet else None
    # The same input named twice is converted once: its result is already there.
    pairs: list[tuple[str, Path]] = []
    for src, dst in zip(args.inputs, outputs):
        if dst not in {d for _, d in pairs}:
            pairs.append((src, dst))
    if len(pairs) == 1:
        src, dst = pairs[0]
        try:
            written = model.convert_file(
                src, dst, speaker=voice, pitch_shift=args.pitch_shift, output_rate=args.output_rate, progress=progress
            )
        except ValtreaError as e:
            error(str(e))
            return EXIT_ERROR
        if not args.quiet:
            say(f"{src} -> {written}")
        return EXIT_OK

    # Several inputs convert together, as one batch of streams; each output
    # is what converting that file alone writes.
    from ..conversion import convert_files

    # Files finish in any order (short ones first); their lines come in the
    # order of the inputs, each as soon as every input before it is done.
    names = [Path(src) for src, _ in pairs]
    finished: dict[Path, object] = {}
    said = 0

    def report(src: Path, result: object) -> None:
        nonlocal said
        finished[src] = result
        while said < len(names) and names[said] in finished:
            outcome = finished.pop(names[said])
            if isinstance(outcome, ValtreaError):
                error(str(outcome))
            elif not args.quiet:
                say(f"{names[said]} -> {outcome}")
            said += 1

    results = convert_files(
        model,
        [src for src, _ in pairs],
        [dst for _, dst in pairs],
        speaker=voice,
        pitch_shift=args.pitch_shift,
        output_rate=args.output_rate,
        progress=progress,
        on_done=report,
    )
    return EXIT_ERROR if any(isinstance(r, ValtreaError) for r in results) else EXIT_OK
