"""``valtrea demo``: the main job, a spoken sentence and a built-in phrase through the built-in voices."""

from __future__ import annotations

import argparse

from ..errors import ValtreaError
from .common import EXIT_OK, positive, say


def register(sub: argparse._SubParsersAction, parents: list[argparse.ArgumentParser]) -> None:
    p = sub.add_parser(
        "demo", parents=parents, help="convert a spoken sentence and a built-in phrase with the built-in voices; report pitch accuracy and speed"
    )
    p.add_argument("-o", "--output-dir", default="valtrea-demo", metavar="DIR", help="where to write (valtrea-demo)")
    p.add_argument("--seconds", type=positive(float, "a positive number of seconds"), default=3.0, help="phrase length (3)")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from ..demo import DEMO_NOTICE
    from ..demo.run import run_demo
    from ..paths import prepare_output_folder
    from ..voices import TRAINED_NOTICE

    # Refused before anything is said or done, as convert refuses its outputs.
    prepare_output_folder(args.output_dir, "--output-dir")
    say("valtrea demo: a spoken sentence and a built-in phrase through the trained voices and the designed voice")
    say(f"note: {TRAINED_NOTICE}")
    say(f"note: {DEMO_NOTICE}")
    try:
        run_demo(args.output_dir, seconds=args.seconds, report=say)
    except OSError as e:
        raise ValtreaError(f"cannot write to '{args.output_dir}': {e.strerror or e}") from e
    say("real-time factor = processing time / audio duration; below 1 is faster than real time")
    return EXIT_OK
