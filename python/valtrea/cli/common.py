"""What the subcommands share: output lines, argument types and the model to use."""

from __future__ import annotations

import argparse
import math
import sys
from typing import Any, Callable, Optional

PROG = "valtrea"

EXIT_OK = 0
EXIT_ERROR = 1  # the user's input is at fault; the message says how
EXIT_USAGE = 2  # the command line itself is wrong (argparse's own code)
EXIT_INTERNAL = 3
EXIT_INTERRUPTED = 130

# The highest output rate that is not surely a mistake (the highest rate
# audio interfaces run at); the lowest that still carries speech.
MAX_OUTPUT_RATE = 384_000
MIN_OUTPUT_RATE = 1_000


def say(text: str) -> None:
    """A result line, on standard output."""
    print(text, flush=True)


def note(text: str) -> None:
    """A remark about how the command runs, on standard error: it is not a result."""
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


def warn(text: str) -> None:
    print(f"{PROG}: warning: {text}", file=sys.stderr, flush=True)


def error(text: str) -> None:
    print(f"{PROG}: error: {text}", file=sys.stderr, flush=True)


def semitones(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of semitones") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"'{text}' is not a finite number of semitones")
    return value


def output_rate(text: str) -> Any:
    if text == "input":
        return text
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a rate in Hz or 'input'") from None
    if not math.isfinite(value) or value <= 0 or value != int(value):
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole positive number of Hz")
    if not MIN_OUTPUT_RATE <= value <= MAX_OUTPUT_RATE:
        raise argparse.ArgumentTypeError(
            f"{int(value)} Hz is outside {MIN_OUTPUT_RATE:,} .. {MAX_OUTPUT_RATE:,} Hz".replace(",", " ")
        )
    return int(value)


def positive(kind: Callable[[str], Any], what: str) -> Callable[[str], Any]:
    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not {what}") from None
        if not value > 0 or (isinstance(value, float) and not math.isfinite(value)):
            raise argparse.ArgumentTypeError(f"'{text}' is not {what}")
        return value

    return parse


# What every command run without -m remarks: one short line. What the
# trained voices are is in the -m help and the README.
NO_MODEL_NOTE = "note: no model given; using the built-in trained voices (see --help)"


def add_model(p: argparse.ArgumentParser) -> None:
    from ..voices import TRAINED_NOTICE

    p.add_argument(
        "-m",
        "--model",
        metavar="DIR",
        help=f"model directory (with valtrea.toml); default: the built-in {TRAINED_NOTICE}",
    )


def add_voice(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "-s",
        "--speaker",
        default="0",
        metavar="SPEAKER",
        help="target speaker: an index, a name, or a blend like 0:0.7,2:0.3 (default 0)",
    )
    p.add_argument(
        "-p",
        "--pitch-shift",
        type=semitones,
        default=0.0,
        metavar="SEMITONES",
        help="shift the pitch by this many semitones, in steps of 1/8 (default 0)",
    )


def load(path: Optional[str], quiet: bool = False) -> Any:
    """The model of -m, or the built-in trained voices (saying so unless quiet)."""
    if path is None:
        from ..demo import default_model

        model = default_model()
        if not quiet:
            note(NO_MODEL_NOTE)
        return model
    from ..model import load_model

    return load_model(path)


def speaker(model: Any, text: str) -> Any:
    from ..speaker import parse_speaker

    choice = parse_speaker(text)
    model.speaker_embedding(choice)  # reject a bad speaker before any work
    return choice


def check_pitch_shift(semitones: float) -> None:
    """Warn when a shift moves typical voices out of the estimator's range, where pitches are clamped."""
    from ..constants import BASE_FREQUENCY, BINS_PER_OCTAVE, MAX_PITCH_BIN, MIN_PITCH_BIN
    from ..stream import pitch_shift_bins

    bins = pitch_shift_bins(semitones)
    # Speaking voices lie within about 80 .. 400 Hz; beyond two octaves of
    # shift most of them leave the range and are held at its edge.
    if abs(bins) > 2 * BINS_PER_OCTAVE:
        low = BASE_FREQUENCY * 2 ** (MIN_PITCH_BIN / BINS_PER_OCTAVE)
        high = BASE_FREQUENCY * 2 ** (MAX_PITCH_BIN / BINS_PER_OCTAVE)
        warn(
            f"a pitch shift of {semitones:g} semitones takes most voices beyond the pitch range "
            f"{low:.0f}-{high:.0f} Hz; pitches are held at its {'top' if bins > 0 else 'bottom'}"
        )
