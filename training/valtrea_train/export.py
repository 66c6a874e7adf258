"""Mirror weights to and from the engine's files, and whole model directories.

A parameter file is the binary16 values of every tensor in the engine's
order and file shapes (the loader rearranges them into its own layouts), so
exporting is a walk over a model's `Params` in order. Values beyond the
binary16 range would become infinities; they are refused rather than written.
"""

from __future__ import annotations

import os
import re
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

import numpy as np
import torch

if sys.version_info >= (3, 11):
    import tomllib
else:  # Python 3.10
    import tomli as tomllib

from valtrea.manifest import delay_hops_problem, write_manifest

from .layers import Params

__all__ = [
    "parameter_bytes", "write_parameters", "read_parameters", "round_to_half", "write_model", "read_speakers",
    "designed_pitch_bytes", "export_runs", "Imported", "read_model", "exported_steps", "BUILT_IN",
    "CONTENT_HEAD", "write_content_head", "read_content_head",
]

_HALF_MAX = 65504.0


def parameter_bytes(p: Params) -> bytes:
    parts = []
    for t, value in p.ordered():
        v = value.detach().double().reshape(-1).numpy()
        if not np.isfinite(v).all() or np.abs(v).max(initial=0.0) > _HALF_MAX:
            raise ValueError(f"{t.name} holds values a binary16 file cannot store (largest {np.abs(v).max():.4g})")
        parts.append(v.astype("<f2").tobytes())
    return b"".join(parts)


def _write_atomic(path: Path, data: bytes) -> None:
    # Write beside the target and rename, so a crash never leaves half a file.
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    try:
        # mkstemp makes the file private; a model file gets the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def write_parameters(p: Params, path: os.PathLike[str] | str) -> Path:
    path = Path(path)
    _write_atomic(path, parameter_bytes(p))
    return path


def read_parameters(p: Params, path: os.PathLike[str] | str) -> None:
    """Load a parameter file into the mirror (values become exactly the stored binary16 ones)."""
    data = np.fromfile(path, dtype="<f2")
    need = sum(t.count for t in p.tensors)
    if data.size != need:
        raise ValueError(f"{path}: {2 * data.size} bytes, expected {2 * need}")
    at = 0
    with torch.no_grad():
        for t, value in p.ordered():
            value.copy_(torch.from_numpy(data[at : at + t.count].astype(np.float32)).reshape(t.shape))
            at += t.count


def round_to_half(p: Params) -> None:
    """Round every parameter to its nearest binary16 value, in place: the mirror then runs the exported model."""
    with torch.no_grad():
        for _, value in p.ordered():
            value.copy_(value.half().float())


def read_speakers(path: os.PathLike[str] | str) -> np.ndarray:
    return np.fromfile(path, dtype="<f2").astype(np.float32).reshape(-1, 256)


def write_model(
    directory: os.PathLike[str] | str,
    *,
    form: str,
    name: str,
    phone: Params,
    pitch: Params | bytes,
    waveform: Params,
    speakers: np.ndarray,
    speaker_names: Sequence[str] | None = None,
    delay_hops: int | None = None,
    output_ceiling: float | None = 0.9375,
) -> Path:
    """A complete model directory: three parameter files, the speaker file and valtrea.toml.

    pitch may be a mirror's parameters or the bytes of an existing pitch file
    (the designed pitch estimator, which training keeps). delay_hops is how
    many hops late the generator speaks; by default the delay it is trained
    with (train_waveform.TARGET_DELAY), which programs that mix the input
    back in or report latency must know. output_ceiling is the level the
    voice's output never passes (valtrea.ceiling): a trained generator's
    level follows the input's, so overdriven input would pass full scale.
    """
    if delay_hops is None:
        # Imported here: train_waveform itself imports this module.
        from .train_waveform import TARGET_DELAY

        delay_hops = TARGET_DELAY
    problem = delay_hops_problem(delay_hops)
    if problem:
        raise ValueError(problem)
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    rows = np.asarray(speakers, dtype=np.float64).reshape(-1, 256)
    if not np.isfinite(rows).all() or np.abs(rows).max(initial=0.0) > _HALF_MAX:
        raise ValueError("speaker rows hold values a binary16 file cannot store")
    _write_atomic(d / "phone.bin", parameter_bytes(phone))
    _write_atomic(d / "pitch.bin", pitch if isinstance(pitch, bytes) else parameter_bytes(pitch))
    _write_atomic(d / "waveform.bin", parameter_bytes(waveform))
    _write_atomic(d / "speakers.bin", rows.astype("<f2").tobytes())
    manifest = {"form": form, "name": name, "phone": "phone.bin", "pitch": "pitch.bin", "waveform": "waveform.bin", "speakers": "speakers.bin"}
    if speaker_names is not None:
        manifest["speaker_names"] = list(speaker_names)
    if delay_hops:
        manifest["delay_hops"] = delay_hops
    if output_ceiling is not None:
        manifest["output_ceiling"] = output_ceiling
    write_manifest(d, manifest)
    return d


@dataclass
class Imported:
    """A model directory read back into the float32 mirror (the exporter's inverse)."""

    form: str
    name: str
    phone: "PhoneExtractor"
    waveform: "WaveformGenerator"
    speakers: np.ndarray  # (rows, 256) float32
    speaker_names: list[str] | None
    delay_hops: int
    steps: dict[str, int]  # training steps the export's name records ("phone", "waveform"), where it says


# The export that ships with valtrea: where a fresh machine's training continues from.
BUILT_IN = Path(__file__).resolve().parents[2] / "python" / "valtrea" / "voices" / "trained"

# The content encoder's unit head (dropped at export, 100 × 257 values): kept
# beside the training code so that a fresh machine continues the content
# run and the generator's content loss from the committed export.
CONTENT_HEAD = Path(__file__).resolve().parents[1] / "content_head.npz"


def write_content_head(head: "torch.nn.Linear", step: int, path: Path = CONTENT_HEAD) -> Path:
    tmp = path.with_suffix(".part.npz")
    np.savez(tmp, weight=head.weight.detach().numpy().astype(np.float32), bias=head.bias.detach().numpy().astype(np.float32), step=step)
    os.replace(tmp, path)
    return path


def read_content_head(head: "torch.nn.Linear", path: Path = CONTENT_HEAD) -> int | None:
    """Load the committed unit head into head; returns the content step it was saved at (None: there is none)."""
    import torch

    if not path.is_file():
        return None
    with np.load(path) as z:
        with torch.no_grad():
            head.weight.copy_(torch.from_numpy(z["weight"]))
            head.bias.copy_(torch.from_numpy(z["bias"]))
        return int(z["step"])


_STEP = re.compile(r"\b(phone|waveform|content|voice) step (\d+)")


def exported_steps(name: str) -> dict[str, int]:
    """The training steps an export's name records, e.g. "... (phone step 13209, waveform step 57566)"."""
    return {kind: int(n) for kind, n in _STEP.findall(name)}


def read_model(directory: os.PathLike[str] | str) -> Imported:
    """Parameter files of a model directory back into the mirror, to continue training from them.

    The values are the stored binary16 ones, so exporting the result again
    gives the same bytes. The pitch file is not read (training keeps the
    designed pitch estimator); a missing pitch file is no obstacle.
    """
    from valtrea.manifest import MANIFEST_NAME

    from .phone import PhoneExtractor
    from .waveform import WaveformGenerator

    d = Path(directory)
    manifest_path = d / MANIFEST_NAME
    if not manifest_path.is_file():
        raise FileNotFoundError(f"{d}: no {MANIFEST_NAME}")
    with open(manifest_path, "rb") as f:
        m = tomllib.load(f)
    form = m.get("form")
    if form not in ("keltor", "mirran"):
        raise ValueError(f"{manifest_path}: form must be keltor or mirran, not {form!r}")
    phone = PhoneExtractor()
    read_parameters(phone.p, d / m.get("phone", "phone.bin"))
    waveform = WaveformGenerator(form)
    read_parameters(waveform.p, d / m.get("waveform", "waveform.bin"))
    speakers = read_speakers(d / m.get("speakers", "speakers.bin"))
    names = m.get("speaker_names")
    if names is not None and len(names) != len(speakers):
        raise ValueError(f"{manifest_path}: {len(names)} speaker names for {len(speakers)} speaker rows")
    return Imported(form, str(m.get("name", d.name)), phone, waveform, speakers, list(names) if names is not None else None,
                    int(m.get("delay_hops", 0)), exported_steps(str(m.get("name", ""))))


def designed_pitch_bytes() -> bytes:
    """The designed pitch estimator's file, which the trained model keeps."""
    from valtrea.demo.pitch_design import pitch_file_bytes

    return pitch_file_bytes()


def export_runs(directory: os.PathLike[str] | str, phone_run: str = "phone", waveform_run: str = "waveform", name: str | None = None,
                fallback: os.PathLike[str] | str | None = None) -> Path:
    """A model directory from the latest checkpoints of a phone run and a waveform run.

    fallback: a model directory whose network (and speaker rows) stand in
    for a run that has no checkpoint (a fresh machine that trained only one
    of the networks); without it a missing checkpoint is an error.
    """
    from .checkpoint import load, run_dir
    from .data import TARGET_SPEAKERS
    from .phone import PhoneExtractor
    from .waveform import WaveformGenerator

    ps = load(run_dir(phone_run) / "state.pt")
    ws = load(run_dir(waveform_run) / "state.pt")
    base = read_model(fallback) if fallback is not None and (ps is None or ws is None) else None
    if base is None and (ps is None or ws is None):
        raise SystemExit(f"no checkpoint in run {phone_run if ps is None else waveform_run!r}")
    tuned = ws is not None and "encoder" in ws
    if tuned:
        # The voice run tuned its own copy of the encoder: its generator reads those frames.
        phone = PhoneExtractor()
        phone.load_state_dict(ws["encoder"])
        phone_step = ws.get("content_step", ps["step"] if ps is not None else 0)
    elif ps is not None:
        phone = PhoneExtractor()
        phone.load_state_dict(ps["model"])
        phone_step = ps["step"]
    else:
        phone, phone_step = base.phone, base.steps.get("phone", base.steps.get("content", 0))
    if ws is not None:
        form = ws["form"]
        waveform = WaveformGenerator(form)
        waveform.load_state_dict(ws["model"])
        speakers, waveform_step = ws["speakers"].numpy(), ws["step"]
        # A run of train_voice says its speakers' names, its delay and what its steps are called.
        names, delay_hops = ws.get("speaker_names", TARGET_SPEAKERS), ws.get("delay_hops")
        kind = ws.get("step_name", "waveform")
    else:
        form, waveform, speakers, names = base.form, base.waveform, base.speakers, base.speaker_names
        kind = "voice" if "voice" in base.steps else "waveform"
        waveform_step, delay_hops = base.steps.get(kind, 0), base.delay_hops
    phone_kind = "content" if kind == "voice" else "phone"
    return write_model(
        directory,
        form=form,
        name=name or f"trained {form} voices ({phone_kind} step {phone_step}{' tuned' if tuned else ''}, {kind} step {waveform_step})",
        delay_hops=delay_hops,
        phone=phone.p,
        pitch=designed_pitch_bytes(),
        waveform=waveform.p,
        speakers=speakers,
        speaker_names=names,
    )


def main(argv: Sequence[str] | None = None) -> None:
    import argparse

    ap = argparse.ArgumentParser(description="export the latest training checkpoints as a valtrea model directory")
    ap.add_argument("directory")
    ap.add_argument("--phone-run", default="phone")
    ap.add_argument("--waveform-run", default="waveform")
    ap.add_argument("--name")
    ap.add_argument("--from", dest="fallback", metavar="DIR",
                    help="model directory whose networks stand in for a run without a checkpoint (e.g. the built-in trained voices)")
    args = ap.parse_args(argv)
    print(export_runs(args.directory, args.phone_run, args.waveform_run, args.name, args.fallback))


if __name__ == "__main__":
    main()
