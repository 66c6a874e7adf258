"""``valtrea demo-model``: the designed demo voice (or random weights) as a model directory."""

from __future__ import annotations

import argparse

from ..errors import ValtreaError
from .common import EXIT_OK, EXIT_USAGE, error, positive, say


def register(sub: argparse._SubParsersAction, parents: list[argparse.ArgumentParser]) -> None:
    p = sub.add_parser(
        "demo-model", parents=parents, help="write the designed demo model (a robot voice that follows the speaker)"
    )
    p.add_argument("directory", metavar="DIR", help="directory to write the model into")
    p.add_argument("--form", choices=("keltor", "mirran"), default="keltor", help="waveform generator form")
    p.add_argument("--speakers", type=positive(int, "a whole number above 0"), default=4, help="number of speakers (4)")
    p.add_argument(
        "--random",
        action="store_true",
        help="write random weights instead (they run every part of the pipeline but make no meaningful voice)",
    )
    p.add_argument("--seed", type=int, default=0, help="random seed of --random (0); the same seed gives the same files")
    p.add_argument(
        "--voice",
        choices=("designed", "trained"),
        default="designed",
        help="designed: the robot voice (default); trained: the trained voices ljspeech, cori, john and bryce (keltor form)",
    )
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from ..demo import DEMO_NOTICE, RANDOM_NOTICE, write_demo_model

    if args.voice == "trained":
        from ..voices import TRAINED_NOTICE, write_trained_model

        if args.random or args.form != "keltor":
            error("--voice trained is the keltor form's trained voices; it takes neither --random nor --form mirran")
            return EXIT_USAGE
        try:
            directory = write_trained_model(args.directory)
        except OSError as e:
            raise ValtreaError(f"cannot write the trained model to '{args.directory}': {e.strerror or e}") from e
        say(f"wrote the trained keltor model to {directory}")
        say(f"note: {TRAINED_NOTICE}")
        return EXIT_OK

    weights = "random" if args.random else "designed"
    try:
        directory = write_demo_model(args.directory, args.form, speakers=args.speakers, seed=args.seed, weights=weights)
    except ValueError as e:
        raise ValtreaError(str(e)) from e
    except OSError as e:
        raise ValtreaError(f"cannot write the demo model to '{args.directory}': {e.strerror or e}") from e
    say(f"wrote a {args.form} demo model with {args.speakers} speakers to {directory}")
    say(f"note: {RANDOM_NOTICE if args.random else DEMO_NOTICE}")
    return EXIT_OK
