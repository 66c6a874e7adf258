"""Making a voice of one's own: a model directory with a new speaker learned from a person's recordings.

Everything here but the training itself runs without PyTorch: the checks of
the name, the folders and the base model, and the gathering of the speech,
so that a request that cannot succeed is refused at once. The training
(``valtrea_train.own_voice``, installed by ``pip install 'valtrea[train]'``)
runs on this machine only; nothing is sent anywhere.

Training state lives in a work folder beside the output, ``.DIR.voice-work``
(next to DIR, so the finished voice can be renamed into place): stopping
keeps it and the same request picks up where it stopped; a finished voice
removes it. The voice is written into a temporary folder beside DIR and
renamed into place when complete, so a half-made voice never replaces one
that was there.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import tempfile
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional, Sequence, Union

import numpy as np

from .errors import ValtreaError, ValtreaWarning
from .recordings import GOOD_SPEECH_SECONDS, MIN_SPEECH_SECONDS, RATE, Recordings, gather

__all__ = ["create_voice", "VoiceResult", "VoiceInterrupted", "work_folder", "QUICK_MINUTES", "FULL_MINUTES", "TRAIN_INSTALL"]

# Training time by default: the quick voice learns one row; the full one
# fine-tunes the generator too (10 minutes of speech make a good voice in this
# time on a 4-core machine).
QUICK_MINUTES = 4.0
FULL_MINUTES = 25.0
TRAIN_INSTALL = "pip install 'valtrea[train]'"
# Speech kept out of training to judge the voice: a tenth, within these bounds.
_HELDOUT_SECONDS = (5.0, 30.0)
_NAME_LIMIT = 64
# Without a progress bar, a progress line this often.
_LINE_SECONDS = 60.0


class VoiceInterrupted(KeyboardInterrupt):
    """Training stopped early (Ctrl-C, SIGTERM or the stop callback); its state is kept in the work folder."""

    def __init__(self, work: Path, step: int | None = None):
        super().__init__(f"stopped; the training so far is kept in '{work}': the same command continues it")
        self.work = work


@dataclass
class VoiceResult:
    directory: Path
    speaker: str
    speech_seconds: float
    heldout_seconds: float
    steps: int
    loss: Optional[float]
    similarity: dict = field(default_factory=dict)  # speaker name -> cosine to the held-out speech
    word_error_rate: dict = field(default_factory=dict)  # "source", speaker name -> WER of a converted sentence
    closest_base: Optional[str] = None
    base_drift: Optional[dict] = None  # full training: how far the base speakers moved ("moved" per row, "apart" for scale)
    notes: list[str] = field(default_factory=list)


def work_folder(directory: os.PathLike[str] | str) -> Path:
    d = Path(os.path.abspath(os.fspath(directory)))
    return d.parent / f".{d.name}.voice-work"


def _check_name(name: object) -> str:
    if not isinstance(name, str) or not name.strip():
        raise ValtreaError("the new voice needs a name (--name)")
    if name != name.strip() or any(ord(c) < 0x20 or ord(c) == 0x7F for c in name):
        raise ValtreaError(f"voice name {name!r} has spaces at its ends or control characters")
    if len(name) > _NAME_LIMIT:
        raise ValtreaError(f"voice name is {len(name)} characters long; at most {_NAME_LIMIT}")
    # Speakers are chosen by index or by blends like "0:0.7,alto:0.3".
    if name.isdigit() or any(c in name for c in ":,"):
        raise ValtreaError(f"voice name '{name}' is a number or holds ':' or ',', which choosing speakers reserves")
    return name


def _check_output(out: Path) -> None:
    if out.exists() and not out.is_dir():
        raise ValtreaError(f"'{out}' exists and is not a folder")
    if out.is_dir() and any(out.iterdir()) and not (out / "valtrea.toml").is_file():
        raise ValtreaError(f"'{out}' holds files and is not a model directory; choose a new or empty folder")
    parent = out.parent
    if not parent.is_dir():
        raise ValtreaError(f"folder '{parent}' does not exist")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise ValtreaError(f"cannot write in '{parent}' (permission denied)")


def _split(speech: Recordings) -> tuple[list[np.ndarray], list[np.ndarray]]:
    """Training pieces and held-out pieces: the end of the speech, a tenth of it within _HELDOUT_SECONDS."""
    want = int(min(max(speech.seconds * 0.1, _HELDOUT_SECONDS[0]), _HELDOUT_SECONDS[1]) * RATE) // 160 * 160
    train = list(speech.pieces)
    heldout: list[np.ndarray] = []
    while want > 0 and train:
        last = train.pop()
        if len(last) > want:
            train.append(last[: len(last) - want])
            last = last[len(last) - want :]
        heldout.insert(0, last)
        want -= len(last)
    return train, heldout


def _fingerprint(name: str, base: Optional[Path], quick: bool, files: Sequence[Path]) -> str:
    h = hashlib.sha256()
    h.update(json.dumps([name, str(base) if base else None, quick]).encode())
    for f in files:
        st = f.stat()
        h.update(f"{os.path.abspath(f)}\0{st.st_size}\0{st.st_mtime_ns}\n".encode())
    return h.hexdigest()


def _trainer():
    try:
        import torch  # noqa: F401

        from valtrea_train import judge, own_voice
    except ImportError as e:
        raise ValtreaError(f"making a voice needs PyTorch and valtrea's training package ({e}); install them with: {TRAIN_INSTALL}") from None
    return own_voice, judge


def _install(new: Path, out: Path) -> None:
    """Put the finished voice in place: a voice that was there goes only once the new one is whole."""
    if out.exists():
        old = Path(tempfile.mkdtemp(prefix=f".{out.name}.old-", dir=out.parent))
        os.replace(out, old / "voice")
        os.replace(new, out)
        shutil.rmtree(old, ignore_errors=True)
    else:
        os.replace(new, out)


def create_voice(
    out_dir: os.PathLike[str] | str,
    recordings: Sequence[os.PathLike[str] | str],
    *,
    name: str,
    base: Optional[os.PathLike[str] | str] = None,
    minutes: Optional[float] = None,
    quick: bool = False,
    progress: Union[None, bool, Callable[[float, float, float], None]] = None,
    steps: Optional[int] = None,
    threads: Optional[int] = None,
    evaluate: bool = True,
    stop: Optional[Callable[[], bool]] = None,
    log: Optional[Callable[[str], None]] = None,
) -> VoiceResult:
    """Learn the voice of the speech in recordings as speaker ``name`` and write a model directory out_dir.

    out_dir holds the base model's speakers and the new one (base: a model
    directory; default the built-in voices). ``quick`` learns only the new
    speaker's row (a few minutes; the base speakers stay exactly as they
    were); otherwise the generator is fine-tuned too for ``minutes`` (default
    ``FULL_MINUTES``, quick ``QUICK_MINUTES``). ``steps`` ends training after
    that many steps (a trial). Stopping (Ctrl-C, SIGTERM, ``stop()`` returning
    True) raises ``VoiceInterrupted`` and keeps the state in
    ``work_folder(out_dir)``; the same call then continues. ``progress``: a bar
    on standard error (None: when it is a terminal), or a callable given
    (share done, loss, seconds left). With ``evaluate`` the result carries the
    similarity and word-error figures of the listeners that are installed.
    Too little speech (under 30 s), an unreadable recording, a name the base
    model already has or a folder that cannot be written raise
    ``ValtreaError`` before any training.
    """
    say = log if log is not None else (lambda text: None)
    name = _check_name(name)
    out = Path(os.path.abspath(os.fspath(out_dir)))
    _check_output(out)
    from .manifest import resolve_model_spec

    if base is not None:
        spec = resolve_model_spec(base)
        base_dir: Optional[Path] = spec.directory
        base_names = list(spec.speaker_names) if spec.speaker_names else [str(i) for i in range(spec.speaker_count)]
        base_label = spec.name
    else:
        from .manifest import MANIFEST_NAME, _read_manifest
        from .voices import TRAINED_DIR

        entries = _read_manifest(TRAINED_DIR / MANIFEST_NAME, []) or {}  # its pitch file is written on use
        base_dir, base_names, base_label = None, list(entries.get("speaker_names", ())), str(entries.get("name", "built-in voices"))
    if name.casefold() in {n.casefold() for n in base_names}:
        raise ValtreaError(f"the base model already has a speaker named '{name}' (its speakers: {', '.join(base_names)})")
    if minutes is not None and not (minutes > 0 and np.isfinite(minutes)):
        raise ValtreaError(f"minutes must be a positive number, not {minutes}")
    if steps is not None and steps < 1:
        raise ValtreaError(f"steps must be at least 1, not {steps}")

    speech = gather(recordings)
    if speech.seconds < MIN_SPEECH_SECONDS:
        raise ValtreaError(
            f"only {speech.seconds:.1f} s of speech in the recordings; a voice needs at least {MIN_SPEECH_SECONDS:.0f} s "
            f"({GOOD_SPEECH_SECONDS / 60:.0f} minutes or more for a good one)"
        )
    if speech.seconds < GOOD_SPEECH_SECONDS:
        warnings.warn(
            f"{speech.seconds / 60:.1f} minutes of speech: the voice will be rough; "
            f"{GOOD_SPEECH_SECONDS / 60:.0f} minutes or more make a good one",
            ValtreaWarning,
            stacklevel=2,
        )
    train, heldout = _split(speech)
    heldout_seconds = sum(len(x) for x in heldout) / RATE
    say(f"{speech.seconds / 60:.1f} minutes of speech in {len(speech.files)} file(s); {heldout_seconds:.0f} s kept out to judge the voice")
    own_voice, judge = _trainer()

    work = work_folder(out)
    print_fp = _fingerprint(name, base_dir, quick, speech.files)
    request = work / "request.json"
    try:
        work.mkdir(exist_ok=True)
        if request.is_file() and json.loads(request.read_text()).get("fingerprint") != print_fp:
            say(f"'{work}' holds the training of another request; starting anew")
            shutil.rmtree(work)
            work.mkdir()
        request.write_text(json.dumps({"fingerprint": print_fp, "name": name}))
    except OSError as e:
        raise ValtreaError(f"cannot use the work folder '{work}': {e.strerror or e}") from None
    if base_dir is None:
        from .voices import write_trained_model

        base_dir = write_trained_model(work / "base")

    bar = None
    callback = progress if callable(progress) else None
    if callback is None and progress is not False:
        from .progress import StepProgress

        bar = StepProgress(f"training {name}", enabled=None if progress is None else True)

    last_line = [time.monotonic()]

    def report(fraction: float, loss: float, left: float, step: int) -> None:
        if callback is not None:
            callback(fraction, loss, left)
        if bar is not None and bar.enabled:
            bar.update(fraction, f"loss {loss:.3f}", left)
        elif log is not None and time.monotonic() - last_line[0] >= _LINE_SECONDS:
            # Without a terminal (a log file), a line now and then instead of a bar.
            last_line[0] = time.monotonic()
            say(f"step {step}: loss {loss:.3f}, {fraction:.0%} done, {int(left) // 60}:{int(left) % 60:02d} left")

    job = own_voice.Training(
        base=base_dir, name=name, train=train, heldout=heldout, work=work, quick=quick,
        seconds=60.0 * (minutes if minutes is not None else (QUICK_MINUTES if quick else FULL_MINUTES)),
        steps=steps, threads=threads or min(4, os.cpu_count() or 1), progress=report, stop=stop, log=say,
    )
    try:
        parts = own_voice.train_voice(job)
    finally:
        if bar is not None:
            bar.close()
    if parts is None:
        raise VoiceInterrupted(work)

    spec = resolve_model_spec(base_dir)
    new = Path(tempfile.mkdtemp(prefix=f".{out.name}.new-", dir=out.parent))
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(new, 0o777 & ~umask)  # mkdtemp's folder is private; a model directory gets the usual permissions
        own_voice.write_voice(parts, new, Path(spec.pitch).read_bytes(), f"{base_label} + {name}", spec.output_ceiling)
        from .model import load_model

        voice = load_model(new)  # the engine takes it, or nothing replaces what is there
        result = VoiceResult(out, name, speech.seconds, heldout_seconds, parts["steps"], parts["loss"],
                             base_drift=parts.get("base_drift"))
        if evaluate:
            try:
                _judge(judge, voice, heldout, name, result)
            except Exception as e:  # noqa: BLE001 - the figures are a report; the voice is made
                result.notes.append(f"the closing figures failed ({type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''})")
        _install(new, out)
    except BaseException:
        shutil.rmtree(new, ignore_errors=True)
        raise
    shutil.rmtree(work, ignore_errors=True)
    return result


def _judge(judge, voice, heldout: list[np.ndarray], name: str, result: VoiceResult) -> None:
    """Similarity of converted speech to the person's held-out speech, for the new voice and each base speaker."""
    from .audio import read_audio, resample
    from .demo.run import SENTENCE, SENTENCE_TEXT

    judges = judge.Judges()
    result.notes += judges.notes
    person = np.concatenate(heldout)
    reference = judges.embed(person)
    sentence, rate = read_audio(SENTENCE)
    sentence = resample(sentence[:, 0], rate, RATE)
    # Another voice saying what the person said: their held-out speech with formants and pitch a quarter higher.
    other = resample(person, RATE, RATE / 1.25)
    names = list(voice.speaker_names or ())
    outs = {}
    for index, speaker in enumerate(names):
        outs[speaker] = [resample(voice.convert(x, RATE, speaker=index), 24_000, RATE) for x in (sentence, other)]
        if reference is not None:
            result.similarity[speaker] = float(np.mean([judges.similarity(o, reference) for o in outs[speaker]]))
    bases = {k: v for k, v in result.similarity.items() if k != name}
    if bases:
        result.closest_base = max(bases, key=bases.get)
    if judges.whisper is not None:
        heard = {"source": sentence, name: outs[name][0]}
        if result.closest_base is not None:
            heard[result.closest_base] = outs[result.closest_base][0]
        for who, x in heard.items():
            result.word_error_rate[who] = judge.word_error_rate(SENTENCE_TEXT, judges.transcribe(x))
