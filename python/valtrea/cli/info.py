"""``valtrea info``: what a model directory holds, validated."""

from __future__ import annotations

import argparse

from .common import EXIT_OK, load, say


def register(sub: argparse._SubParsersAction, parents: list[argparse.ArgumentParser]) -> None:
    p = sub.add_parser("info", parents=parents, help="show and validate what a model directory holds")
    p.add_argument("model", metavar="DIR", help="model directory")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    model = load(args.model)
    layout = model.spec
    say(f"model:     {model.name}")
    say(f"directory: {layout.directory}")
    say(f"form:      {model.form}")
    for role, label in (("phone", "phone"), ("pitch", "pitch"), ("waveform", "waveform"), ("speakers", "embedding")):
        path = getattr(layout, role)
        say(f"{label + ':':<10} {path} ({path.stat().st_size:,} bytes)")
    names = model.speaker_names
    shown = ""
    if names:
        shown = ": " + ", ".join(f"{i} {n}" for i, n in enumerate(names[:20])) + (", ..." if len(names) > 20 else "")
    say(f"speakers:  {model.num_speakers}{shown}")
    hops = model.delay_hops
    say(f"delay:     {hops} hop{'' if hops == 1 else 's'} ({10 * hops} ms) after the engine's own latency")
    if model.output_ceiling is not None:
        say(f"ceiling:   output never above {model.output_ceiling:g} of full scale")
    say("status:    valid")
    return EXIT_OK
