"""The ``valtrea`` command."""

from __future__ import annotations

import argparse
import math
import os
import sys
from pathlib import Path
from typing import Any, Callable, Optional, Sequence

from .errors import ValtreaError

__all__ = ["main"]

PROG = "valtrea"

EXIT_OK = 0
EXIT_ERROR = 1  # the user's input is at fault; the message says how
EXIT_USAGE = 2  # the command line itself is wrong (argparse's own code)
EXIT_INTERNAL = 3
EXIT_INTERRUPTED = 130


def _say(text: str) -> None:
    print(text, flush=True)


def _error(text: str) -> None:
    print(f"{PROG}: error: {text}", file=sys.stderr, flush=True)


def _semitones(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of semitones") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"'{text}' is not a finite number of semitones")
    return value


def _output_rate(text: str) -> Any:
    if text == "input":
        return text
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a rate in Hz or 'input'") from None
    if not math.isfinite(value) or value <= 0 or value != int(value):
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole positive number of Hz")
    return int(value)


def _positive(kind: Callable[[str], Any], what: str) -> Callable[[str], Any]:
    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not {what}") from None
        if not value > 0 or (isinstance(value, float) and not math.isfinite(value)):
            raise argparse.ArgumentTypeError(f"'{text}' is not {what}")
        return value

    return parse


def _add_model(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "-m",
        "--model",
        metavar="DIR",
        help="model directory (with valtrea.toml); default: the built-in designed demo voice",
    )


def _add_voice(p: argparse.ArgumentParser) -> None:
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
        type=_semitones,
        default=0.0,
        metavar="SEMITONES",
        help="shift the pitch by this many semitones, in steps of 1/8 (default 0)",
    )


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Streaming voice conversion: recordings and live audio to a target voice.",
    )
    parser.add_argument("--traceback", action="store_true", help="show the full traceback of errors")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    # --traceback is accepted after the command too.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--traceback", action="store_true", default=argparse.SUPPRESS, help=argparse.SUPPRESS)

    p = sub.add_parser("convert", parents=[common], help="convert audio files to a target voice")
    _add_model(p)
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="audio files (any rate and channel count)")
    p.add_argument(
        "-o",
        "--output",
        metavar="PATH",
        help="output file (one input) or directory (several inputs); "
        "default: INPUT's name with .converted.wav, next to it",
    )
    _add_voice(p)
    p.add_argument(
        "-r",
        "--output-rate",
        type=_output_rate,
        default=None,
        metavar="HZ",
        help="output sample rate in Hz, or 'input' for the input's rate (default 24000)",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors, show no progress bar")
    p.set_defaults(run=_cmd_convert)

    p = sub.add_parser("pitch", parents=[common], help="write the pitch contour of a recording to CSV (and a PNG plot)")
    _add_model(p)
    p.add_argument("input", metavar="INPUT", help="audio file")
    p.add_argument("-o", "--output", metavar="CSV", help="CSV file (default: INPUT's name with .pitch.csv)")
    p.add_argument(
        "--plot",
        nargs="?",
        const="",
        metavar="PNG",
        help="also draw the contour (needs matplotlib; default name: INPUT's name with .pitch.png)",
    )
    p.set_defaults(run=_cmd_pitch)

    p = sub.add_parser("info", parents=[common], help="show and validate what a model directory holds")
    p.add_argument("model", metavar="DIR", help="model directory")
    p.set_defaults(run=_cmd_info)

    p = sub.add_parser(
        "demo-model", parents=[common], help="write the designed demo model (a robot voice that follows the speaker)"
    )
    p.add_argument("directory", metavar="DIR", help="directory to write the model into")
    p.add_argument("--form", choices=("keltor", "mirran"), default="keltor", help="waveform generator form")
    p.add_argument(
        "--speakers", type=_positive(int, "a whole number above 0"), default=4, help="number of speakers (4)"
    )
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
        help="designed: the robot voice (default); trained: the trained voices slt, kal, awb and rms (keltor form)",
    )
    p.set_defaults(run=_cmd_demo_model)

    p = sub.add_parser(
        "demo", parents=[common], help="convert a built-in phrase with the designed demo voice; report pitch accuracy and speed"
    )
    p.add_argument("-o", "--output-dir", default="valtrea-demo", metavar="DIR", help="where to write (valtrea-demo)")
    p.add_argument(
        "--seconds", type=_positive(float, "a positive number of seconds"), default=3.0, help="phrase length (3)"
    )
    p.set_defaults(run=_cmd_demo)

    p = sub.add_parser("live", parents=[common], help="convert the microphone to the speakers in real time (needs sounddevice)")
    p.add_argument("-m", "--model", metavar="DIR", help="model directory (with valtrea.toml)")
    _add_voice(p)
    p.add_argument(
        "-b",
        "--blocksize",
        type=_positive(int, "a whole number above 0"),
        default=None,
        help="device block size in samples (default: chosen by the device)",
    )
    p.add_argument("-i", "--input-device", metavar="DEVICE", help="input device number or name")
    p.add_argument("-d", "--output-device", metavar="DEVICE", help="output device number or name")
    p.add_argument(
        "--samplerate", type=_positive(float, "a positive rate in Hz"), help="device rate (default: the input's)"
    )
    p.add_argument(
        "--latency",
        type=_positive(float, "a positive number of milliseconds"),
        default=30.0,
        metavar="MS",
        help="safety margin of queued output in milliseconds (30)",
    )
    p.add_argument("--duration", type=_positive(float, "a positive number of seconds"), help="stop after SECONDS")
    p.add_argument("--list-devices", action="store_true", help="list the audio devices and exit")
    p.set_defaults(run=_cmd_live)

    from .corpus.cli import add_command as add_corpus_command

    add_corpus_command(sub, [common])

    from .plugin import add_commands as add_plugin_commands

    add_plugin_commands(sub, common, _say)
    return parser


# --- commands -----------------------------------------------------------------


def _load(path: Optional[str], quiet: bool = False) -> Any:
    if path is None:
        from .demo import DEMO_NOTICE, default_model

        if not quiet:
            _say(f"note: no model given; using the built-in {DEMO_NOTICE}")
        return default_model()
    from .model import load_model

    return load_model(path)


def _speaker(model: Any, text: str) -> Any:
    from .speaker import parse_speaker

    spec = parse_speaker(text)
    model.speaker_embedding(spec)  # reject a bad speaker before any work
    return spec


def _convert_outputs(inputs: Sequence[str], output: Optional[str]) -> list[Path]:
    srcs = [Path(i) for i in inputs]
    if output is None:
        return [s.with_name(s.stem + ".converted.wav") for s in srcs]
    out = Path(output)
    if len(srcs) == 1 and not out.is_dir() and not output.endswith(("/", os.sep)):
        return [out]
    if out.exists() and not out.is_dir():
        raise ValtreaError(f"'{out}' is not a directory; with several inputs, --output names a directory")
    out.mkdir(parents=True, exist_ok=True)
    names = [s.stem + ".wav" for s in srcs]
    dups = {n for n in names if names.count(n) > 1}
    if dups:
        raise ValtreaError(f"several inputs would be written to the same file: {sorted(dups)[0]}")
    return [out / n for n in names]


def _cmd_convert(args: argparse.Namespace) -> int:
    model = _load(args.model, quiet=args.quiet)
    speaker = _speaker(model, args.speaker)
    outputs = _convert_outputs(args.inputs, args.output)
    failed = 0
    for src, dst in zip(args.inputs, outputs):
        try:
            written = model.convert_file(
                src,
                dst,
                speaker=speaker,
                pitch_shift=args.pitch_shift,
                output_rate=args.output_rate,
                progress=False if args.quiet else None,
            )
        except ValtreaError as e:
            _error(str(e))
            failed += 1
            continue
        if not args.quiet:
            _say(f"{src} -> {written}")
    return EXIT_ERROR if failed else EXIT_OK


def _cmd_pitch(args: argparse.Namespace) -> int:
    from .audio import read_audio

    model = _load(args.model)
    src = Path(args.input)
    data, rate = read_audio(src)
    track = model.pitch_track(data, rate)
    csv = Path(args.output) if args.output else src.with_name(src.stem + ".pitch.csv")
    track.to_csv(csv)
    voiced = track.voiced
    summary = f"{len(track)} hops, {int(voiced.sum())} voiced"
    if voiced.any():
        import numpy as np

        hz = track.frequencies[voiced]
        summary += f", median {float(np.median(hz)):.1f} Hz"
    _say(f"{src}: {summary} -> {csv}")
    if args.plot is not None:
        png = Path(args.plot) if args.plot else src.with_name(src.stem + ".pitch.png")
        track.plot(png, title=src.name)
        _say(f"plot -> {png}")
    return EXIT_OK


def _cmd_info(args: argparse.Namespace) -> int:
    model = _load(args.model)
    spec = model.spec
    _say(f"model:     {model.name}")
    _say(f"directory: {spec.directory}")
    _say(f"form:      {model.form}")
    for role, label in (("phone", "phone"), ("pitch", "pitch"), ("waveform", "waveform"), ("speakers", "embedding")):
        path = getattr(spec, role)
        _say(f"{label + ':':<10} {path} ({path.stat().st_size:,} bytes)")
    names = model.speaker_names
    shown = ""
    if names:
        shown = ": " + ", ".join(f"{i} {n}" for i, n in enumerate(names[:20])) + (", ..." if len(names) > 20 else "")
    _say(f"speakers:  {model.num_speakers}{shown}")
    _say("status:    valid")
    return EXIT_OK


def _cmd_demo_model(args: argparse.Namespace) -> int:
    from .demo import DEMO_NOTICE, RANDOM_NOTICE, write_demo_model

    if args.voice == "trained":
        from .voices import TRAINED_NOTICE, write_trained_model

        if args.random or args.form != "keltor":
            _error("--voice trained is the keltor form's trained voices; it takes neither --random nor --form mirran")
            return EXIT_USAGE
        try:
            directory = write_trained_model(args.directory)
        except OSError as e:
            raise ValtreaError(f"cannot write the trained model to '{args.directory}': {e.strerror or e}") from e
        _say(f"wrote the trained keltor model to {directory}")
        _say(f"note: {TRAINED_NOTICE}")
        return EXIT_OK

    weights = "random" if args.random else "designed"
    try:
        directory = write_demo_model(args.directory, args.form, speakers=args.speakers, seed=args.seed, weights=weights)
    except ValueError as e:
        raise ValtreaError(str(e)) from e
    except OSError as e:
        raise ValtreaError(f"cannot write the demo model to '{args.directory}': {e.strerror or e}") from e
    _say(f"wrote a {args.form} demo model with {args.speakers} speakers to {directory}")
    _say(f"note: {RANDOM_NOTICE if args.random else DEMO_NOTICE}")
    return EXIT_OK


def _cmd_demo(args: argparse.Namespace) -> int:
    from .demo import DEMO_NOTICE
    from .demo.run import run_demo

    _say(f"valtrea demo: converting a built-in phrase with the {DEMO_NOTICE}")
    try:
        run_demo(args.output_dir, seconds=args.seconds, report=_say)
    except OSError as e:
        raise ValtreaError(f"cannot write to '{args.output_dir}': {e.strerror or e}") from e
    _say("real-time factor = processing time / audio duration; below 1 is faster than real time")
    return EXIT_OK


def _cmd_live(args: argparse.Namespace) -> int:
    from .live import list_devices, run_live

    if args.list_devices:
        _say(list_devices())
        return EXIT_OK
    if not args.model:
        raise ValtreaError("live needs a model: -m DIR")
    model = _load(args.model)
    speaker = _speaker(model, args.speaker)
    run_live(
        model,
        speaker=speaker,
        pitch_shift=args.pitch_shift,
        blocksize=args.blocksize or 0,
        input_device=args.input_device,
        output_device=args.output_device,
        samplerate=args.samplerate,
        latency=args.latency / 1000.0,
        duration=args.duration,
        report=_say,
    )
    return EXIT_OK


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit code."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help, or a usage error already printed by argparse
        return int(e.code) if isinstance(e.code, int) else EXIT_USAGE
    try:
        return int(args.run(args))
    except ValtreaError as e:
        if args.traceback:
            raise
        _error(str(e))
        return EXIT_ERROR
    except KeyboardInterrupt:
        if args.traceback:
            raise
        _error("interrupted")
        return EXIT_INTERRUPTED
    except Exception as e:  # anything unforeseen still gets one line, not a traceback
        if args.traceback:
            raise
        text = str(e).splitlines()[0] if str(e) else ""
        _error(f"unexpected {type(e).__name__}{': ' + text if text else ''} (run with --traceback for details)")
        return EXIT_INTERNAL


if __name__ == "__main__":
    sys.exit(main())
