"""``valtrea live``: microphone to speakers in real time."""

from __future__ import annotations

import argparse

from .common import EXIT_OK, add_model, add_voice, check_pitch_shift, load, positive, say, speaker


def register(sub: argparse._SubParsersAction, parents: list[argparse.ArgumentParser]) -> None:
    p = sub.add_parser("live", parents=parents, help="convert the microphone to the speakers in real time (needs sounddevice)")
    add_model(p)
    add_voice(p)
    p.add_argument(
        "-b",
        "--blocksize",
        type=positive(int, "a whole number above 0"),
        default=None,
        help="device block size in samples (default: chosen by the device)",
    )
    p.add_argument("-i", "--input-device", metavar="DEVICE", help="input device number or name")
    p.add_argument("-d", "--output-device", metavar="DEVICE", help="output device number or name")
    p.add_argument("--samplerate", type=positive(float, "a positive rate in Hz"), help="device rate (default: the input's)")
    p.add_argument(
        "--latency",
        type=positive(float, "a positive number of milliseconds"),
        default=30.0,
        metavar="MS",
        help="safety margin of queued output in milliseconds (30)",
    )
    p.add_argument("--duration", type=positive(float, "a positive number of seconds"), help="stop after SECONDS")
    p.add_argument("--list-devices", action="store_true", help="list the audio devices and exit")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from ..live import check_devices, list_devices, run_live

    if args.list_devices:
        say(list_devices())
        return EXIT_OK
    # The devices are checked before the model loads: without them there is nothing to do.
    check_devices(args.input_device, args.output_device)
    model = load(args.model)
    voice = speaker(model, args.speaker)
    check_pitch_shift(args.pitch_shift)
    run_live(
        model,
        speaker=voice,
        pitch_shift=args.pitch_shift,
        blocksize=args.blocksize or 0,
        input_device=args.input_device,
        output_device=args.output_device,
        samplerate=args.samplerate,
        latency=args.latency / 1000.0,
        duration=args.duration,
        report=say,
    )
    return EXIT_OK
