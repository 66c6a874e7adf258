"""``valtrea pitch``: the pitch contour of a recording, as CSV and optionally a plot."""

from __future__ import annotations

import argparse
from pathlib import Path

from .common import EXIT_OK, add_model, load, say


def register(sub: argparse._SubParsersAction, parents: list[argparse.ArgumentParser]) -> None:
    p = sub.add_parser("pitch", parents=parents, help="write the pitch contour of a recording to CSV (and a PNG plot)")
    add_model(p)
    p.add_argument("input", metavar="INPUT", help="audio file")
    p.add_argument("-o", "--output", metavar="CSV", help="CSV file (default: INPUT's name with .pitch.csv)")
    p.add_argument(
        "--plot",
        nargs="?",
        const="",
        metavar="PNG",
        help="also draw the contour (needs matplotlib; default name: INPUT's name with .pitch.png)",
    )
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from ..audio import read_audio
    from ..paths import check_output_path
    from ..pitch_track import check_plotting

    src = Path(args.input)
    csv = Path(args.output) if args.output else src.with_name(src.stem + ".pitch.csv")
    check_output_path(csv)
    png = None
    if args.plot is not None:
        check_plotting()  # before the work, not after it
        png = Path(args.plot) if args.plot else src.with_name(src.stem + ".pitch.png")
        check_output_path(png)
    data, rate = read_audio(src, require_audio=True)
    model = load(args.model)
    track = model.pitch_track(data, rate)
    track.to_csv(csv)
    voiced = track.voiced
    summary = f"{len(track)} hops, {int(voiced.sum())} voiced"
    if voiced.any():
        import numpy as np

        hz = track.frequencies[voiced]
        summary += f", median {float(np.median(hz)):.1f} Hz"
    say(f"{src}: {summary} -> {csv}")
    if png is not None:
        track.plot(png, title=src.name)
        say(f"plot -> {png}")
    return EXIT_OK
