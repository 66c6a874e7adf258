"""What a corpus job converts: the input files and the name of every output.

INPUT is a folder tree of audio files or a manifest listing them (CSV with a
header, or JSON Lines, with a ``path`` column; ``audio_filepath`` is read too,
as speech toolkits write it). Every source is converted once per voice (a
speaker and a pitch shift); the outputs mirror the input tree under one folder
per voice::

    OUTPUT/<speaker>/shift<+semitones>/<path of the source below the input root>.wav
"""

from __future__ import annotations

import csv
import io
import json
import math
import os
from collections import defaultdict
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Optional, Sequence, Union

from ..errors import SpeakerError, ValtreaError
from ..limits import batch_max

__all__ = [
    "AUDIO_EXTENSIONS",
    "MANIFEST_PATH_KEYS",
    "Voice",
    "Output",
    "Task",
    "Group",
    "group_tasks",
    "find_sources",
    "voice_folder",
    "plan",
    "parse_shifts",
    "resolve_voices",
    "Speakers",
]

# Extensions of the formats libsndfile reads that audio corpora use. A folder
# tree also holds transcripts, alignments and notes; those are left alone.
AUDIO_EXTENSIONS = frozenset(
    "wav wave flac ogg oga opus mp3 aif aiff aifc au snd caf w64 rf64 sph nist voc".split()
)
# The column that names each file in a manifest given as INPUT.
MANIFEST_PATH_KEYS = ("path", "audio_filepath")
Speakers = Union[str, int, Sequence[Union[int, str]]]
MANIFEST_SUFFIXES = {".csv": "csv", ".jsonl": "jsonl", ".json": "jsonl", ".ndjson": "jsonl"}


@dataclass(frozen=True)
class Voice:
    """One target of the job: a speaker row of the model and a pitch shift in semitones."""

    speaker: int
    shift: float
    label: str  # the speaker's folder name: its name in the model, else speaker<index>
    name: Optional[str] = None


@dataclass(frozen=True)
class Output:
    voice: Voice
    path: str  # absolute
    relative: str  # to the output folder, as the manifest records it


@dataclass(frozen=True)
class Task:
    """One source file and every output to make of it: the unit of work a worker gets."""

    source: str  # absolute
    outputs: tuple[Output, ...]


# The unit a worker is handed: sources converted together.
Group = tuple[Task, ...]
# Groups per worker at least, so that the work still spreads evenly and the
# progress moves on a small corpus.
GROUPS_PER_WORKER = 4


def group_tasks(tasks: Sequence[Task], workers: int) -> list[Group]:
    """Consecutive tasks in groups, as large as the corpus allows for this many workers."""
    # At most as many sources as one batched weight read serves where the
    # host converts files as a batch.
    size = max(1, min(batch_max(), len(tasks) // (GROUPS_PER_WORKER * max(1, workers))))
    return [tuple(tasks[i : i + size]) for i in range(0, len(tasks), size)]


def _audio_files(root: Path, skip: Optional[Path]) -> list[Path]:
    found = []
    for folder, dirs, files in os.walk(root):
        here = Path(folder)
        # Hidden entries are tools' own (and the writers' temporary files);
        # the output folder may sit inside the input tree.
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and (skip is None or here / d != skip))
        for name in sorted(files):
            if not name.startswith(".") and Path(name).suffix.lower().lstrip(".") in AUDIO_EXTENSIONS:
                found.append(here / name)
    return found


def _manifest_paths(path: Path) -> list[str]:
    kind = MANIFEST_SUFFIXES.get(path.suffix.lower())
    if kind is None:
        raise ValtreaError(
            f"'{path}' is neither a folder nor a manifest (a .csv or .jsonl file with a 'path' column)"
        )
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:  # spreadsheets write a byte-order mark
            text = f.read()
    except OSError as e:
        raise ValtreaError(f"cannot read the manifest '{path}': {e.strerror or e}") from e
    except UnicodeDecodeError:
        raise ValtreaError(f"cannot read the manifest '{path}': not UTF-8 text") from None
    if kind == "csv":
        reader = csv.DictReader(io.StringIO(text, newline=""))
        columns = reader.fieldnames or []
        key = next((k for k in MANIFEST_PATH_KEYS if k in columns), None)
        if key is None:
            raise ValtreaError(f"the manifest '{path}' has no 'path' column (its columns: {', '.join(columns) or 'none'})")
        return [row[key] or "" for row in reader]
    paths = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        try:
            row = json.loads(line)
        except json.JSONDecodeError as e:
            raise ValtreaError(f"the manifest '{path}', line {number}: not JSON ({e.msg})") from None
        key = next((k for k in MANIFEST_PATH_KEYS if isinstance(row, dict) and k in row), None)
        if key is None or not isinstance(row[key], str):
            raise ValtreaError(f"the manifest '{path}', line {number}: no 'path' holding a file name")
        paths.append(row[key])
    return paths


def find_sources(input_path: os.PathLike[str] | str, output: Optional[os.PathLike[str] | str] = None) -> tuple[list[Path], Path]:
    """The source files (absolute, in a fixed order, each once) and the root their outputs mirror.

    A folder's audio files are found by extension; a manifest's relative
    paths are relative to the manifest's folder and are all taken, so that
    a file that cannot be read is reported rather than passed over.
    """
    src = Path(os.path.abspath(os.fspath(input_path)))
    if not src.exists():
        raise ValtreaError(f"input '{src}' not found")
    if src.is_dir():
        skip = Path(os.path.abspath(os.fspath(output))) if output is not None else None
        return _audio_files(src, skip), src
    entries = _manifest_paths(src)
    files: list[Path] = []
    seen: set[Path] = set()
    for entry in entries:
        if not entry.strip():
            raise ValtreaError(f"the manifest '{src}' has a row with an empty path")
        p = Path(os.path.abspath(src.parent / os.path.expanduser(entry)))
        if p not in seen:
            seen.add(p)
            files.append(p)
    if not files:
        return [], src.parent
    root = Path(os.path.commonpath([str(p.parent) for p in files]))
    return files, root


def voice_folder(voice: Voice) -> str:
    shift = voice.shift + 0.0  # no "-0"
    return f"{voice.label}/shift{shift:+g}"


def _output_names(sources: Sequence[Path], root: Path, extension: str, alone: bool) -> list[str]:
    """Each source's path below root with the output's extension.

    Sources that differ only by extension (a.wav, a.flac) keep theirs in the
    name (a.wav.wav, a.flac.wav) instead of overwriting each other. With
    ``alone`` the sources are not all known at once (a batch of a larger
    job), so every source whose extension is not the output's keeps it.
    """
    stems = [p.relative_to(root).with_suffix("") for p in sources]
    count: dict[Path, int] = defaultdict(int)
    for stem in stems:
        count[stem] += 1
    names = []
    for p, stem in zip(sources, stems):
        rel = p.relative_to(root)
        keep = count[stem] > 1 or (alone and rel.suffix.lower() != "." + extension)
        names.append((rel if keep else stem).as_posix() + "." + extension)
    return names


def plan(
    sources: Sequence[Path], root: Path, output: Path, voices: Sequence[Voice], extension: str, alone: bool = False
) -> list[Task]:
    """One task per source with its outputs, one per voice, under the output folder."""
    names = _output_names(sources, root, extension, alone)
    tasks = []
    for src, name in zip(sources, names):
        outputs = []
        for voice in voices:
            rel = f"{voice_folder(voice)}/{name}"
            outputs.append(Output(voice, str(output / rel), rel))
        tasks.append(Task(str(src), tuple(outputs)))
    return tasks


def parse_shifts(values: Iterable[float]) -> list[float]:
    """Pitch shifts in semitones, each once, in the order given."""
    shifts: list[float] = []
    for v in values:
        s = float(v)
        if not math.isfinite(s):
            raise ValtreaError(f"a pitch shift must be a finite number of semitones, not {v}")
        s += 0.0
        if s not in shifts:
            shifts.append(s)
    if not shifts:
        raise ValtreaError("no pitch shifts given")
    return shifts


def _safe_label(name: str) -> bool:
    return bool(name) and "/" not in name and os.sep not in name and "\0" not in name and not name.startswith(".")


def resolve_voices(speakers: Speakers, shifts: Iterable[float], count: int, names: Optional[tuple[str, ...]]) -> list[Voice]:
    """The voices of a job: each speaker (index, name, or "all" for every one) with each shift."""
    if isinstance(speakers, str):
        tokens: list[Union[int, str]] = [t.strip() for t in speakers.split(",")]
    elif isinstance(speakers, int):
        tokens = [speakers]
    else:
        tokens = list(speakers)
    indices: list[int] = []
    for token in tokens:
        if token == "all":
            chosen = list(range(count))
        elif isinstance(token, str) and names is not None and token in names:
            chosen = [names.index(token)]
        elif isinstance(token, int) and not isinstance(token, bool) or isinstance(token, str) and token.isdigit():
            chosen = [int(token)]
            if not 0 <= chosen[0] < count:
                raise SpeakerError(f"speaker index {chosen[0]} is out of range: this model has {count} speakers (0 to {count - 1})")
        else:
            known = f"this model's speakers: {', '.join(names)}" if names else f"use an index 0 to {count - 1}"
            raise SpeakerError(f"no speaker '{token}' ({known}, or 'all')")
        indices += [i for i in chosen if i not in indices]
    if not indices:
        raise SpeakerError("no speakers given")
    shift_list = parse_shifts(shifts)
    voices = []
    for i in indices:
        name = names[i] if names is not None else None
        label = name if name is not None and _safe_label(name) else f"speaker{i}"
        voices += [Voice(i, s, label, name) for s in shift_list]
    return voices
