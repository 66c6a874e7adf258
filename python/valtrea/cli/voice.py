"""``valtrea voice create``: a model directory with a new voice learned from a person's recordings."""

from __future__ import annotations

import argparse

from .common import EXIT_INTERRUPTED, EXIT_OK, error, note, positive, say

_EPILOG = """\
The speech is gathered from the files and folders given (any format, rate and
channel count), its pauses cut out; at least 30 s of it is needed, 5 minutes
or more make a good voice. Training runs on this machine only and nothing is
sent anywhere. Its state is kept in the work folder .DIR.voice-work beside
DIR: Ctrl-C stops it and the same command continues; a finished voice removes
the folder. DIR is written only once the voice is complete (a voice already
in DIR is replaced only then). Make voices only of people who agreed to it.
"""


def register(sub: argparse._SubParsersAction, parents: list[argparse.ArgumentParser]) -> None:
    p = sub.add_parser("voice", parents=parents, help="make a voice of your own from recordings")
    actions = p.add_subparsers(dest="voice_command", metavar="ACTION")
    actions.required = True
    c = actions.add_parser(
        "create",
        parents=parents,
        help="learn a new speaker from recordings and write a model directory",
        description="Learn the voice in RECORDING as speaker NAME and write model directory DIR\n"
        "(the base model's speakers and NAME): valtrea convert -m DIR -s NAME speaks with it.",
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    c.add_argument("directory", metavar="DIR", help="model directory to write (new, empty or a model directory to replace)")
    c.add_argument("recordings", nargs="+", metavar="RECORDING", help="audio files or folders of one person's speech")
    c.add_argument("--name", required=True, help="the new speaker's name")
    c.add_argument("--from", dest="base", metavar="MODEL", help="base model directory (default: the built-in voices)")
    c.add_argument(
        "--minutes",
        type=positive(float, "a positive number of minutes"),
        metavar="M",
        help="training time (default 25; with --quick 4); a resumed run counts the time already spent",
    )
    c.add_argument("--quick", action="store_true", help="learn only the new speaker's row; the base speakers stay as they were")
    c.add_argument("--steps", type=positive(int, "a positive whole number"), metavar="N", help="stop after N training steps (a trial)")
    c.add_argument("--threads", type=positive(int, "a positive whole number"), metavar="N", help="PyTorch threads (default: up to 4)")
    c.add_argument("--no-report", action="store_true", help="skip the closing similarity and word-error figures")
    c.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors and the result line, show no progress bar")
    c.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from ..own_voice import VoiceInterrupted, create_voice

    try:
        result = create_voice(
            args.directory,
            args.recordings,
            name=args.name,
            base=args.base,
            minutes=args.minutes,
            quick=args.quick,
            progress=False if args.quiet else None,
            steps=args.steps,
            threads=args.threads,
            evaluate=not args.no_report,
            log=None if args.quiet else note,
        )
    except VoiceInterrupted as e:
        error(str(e))
        return EXIT_INTERRUPTED
    if not args.quiet:
        for line in report_lines(result):
            note(line)
    say(f"{result.directory}: speaker '{result.speaker}' ({result.steps} steps); valtrea convert -m {result.directory} -s {result.speaker} INPUT")
    return EXIT_OK


def report_lines(result) -> list[str]:
    lines = []
    sim = result.similarity
    if result.speaker in sim:
        line = f"similarity to {result.speaker}'s held-out speech: {result.speaker} {sim[result.speaker]:.2f}"
        if result.closest_base is not None:
            line += f", closest base speaker {result.closest_base} {sim[result.closest_base]:.2f}"
        lines.append(line + " (resemblyzer cosine; same voice ~0.85, different voices ~0.55)")
    wer = result.word_error_rate
    if result.speaker in wer:
        others = ", ".join(f"{k} {v:.0%}" for k, v in wer.items() if k != result.speaker)
        lines.append(f"word error rate of a converted sentence: {wer[result.speaker]:.0%}" + (f" ({others})" if others else ""))
    if result.base_drift:
        moved = max(result.base_drift["moved"])
        d = result.base_drift
        lines.append(
            f"base speakers moved by at most {moved:.3f} (spectral distance; two base speakers lie {d['apart']:.3f} apart, "
            f"other noise alone gives {d['floor']:.3f})"
        )
    return lines + result.notes
