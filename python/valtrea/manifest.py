"""The model directory: its manifest and the checks made before anything loads.

A model directory holds four files and a manifest, ``valtrea.toml``::

    form = "keltor"                 # which waveform generator: "keltor" or "mirran"
    name = "Studio voices"          # display name
    phone = "phone.bin"             # phone extractor parameters
    pitch = "pitch.bin"             # pitch estimator parameters
    waveform = "waveform.bin"       # waveform generator parameters (of that form)
    speakers = "speakers.bin"       # speaker embeddings, 512 bytes per speaker
    speaker_names = ["alto", "bass"]  # optional, one name per speaker
    delay_hops = 2                  # optional (default 0): hops the voice speaks
                                    # after the engine's own latency
    output_ceiling = 0.9375         # optional: the level its output never passes
                                    # (valtrea.ceiling)

The manifest is TOML 1.0, of which it uses only top-level entries: strings,
an integer and an array of strings. The C library reads the same manifests
with a reader of its own (vt_voice_load_directory, which the LV2 plugin
uses); one table of manifests, tests/host/manifest_cases.toml, holds both
readers to one grammar.

File names are relative to the manifest's directory. The parameter files carry
no header, so their exact sizes are the only check of their kind that can be
made before reading them; every check runs, and every problem found is
reported together in one ``ModelError``.
"""

from __future__ import annotations

import difflib
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Mapping, Optional, Sequence

from .constants import (
    FORMS,
    PHONE_FILE_SIZE,
    MAX_DELAY_HOPS,
    PITCH_FILE_SIZE,
    SPEAKER_FILE_LIMIT,
    SPEAKER_ROW_BYTES,
    WAVEFORM_FILE_SIZES,
)
from .ceiling import ceiling_problem
from .errors import ModelError

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - exercised on Python 3.10 only
    import tomli as tomllib

__all__ = [
    "MANIFEST_NAME",
    "ModelSpec",
    "delay_hops_problem",
    "resolve_model_spec",
    "write_manifest",
]

MANIFEST_NAME = "valtrea.toml"

FILE_KEYS = ("phone", "pitch", "waveform", "speakers")
MANIFEST_KEYS = ("form", "name") + FILE_KEYS + ("speaker_names", "delay_hops", "output_ceiling")
REQUIRED_KEYS = ("form", "name") + FILE_KEYS

_FILE_ROLE = {
    "phone": "phone file",
    "pitch": "pitch file",
    "waveform": "waveform file",
    "speakers": "speaker file",
}


@dataclass(frozen=True)
class ModelSpec:
    """A validated description of a model: which form, which files, which speakers."""

    form: str
    name: str
    phone: Path
    pitch: Path
    waveform: Path
    speakers: Path
    speaker_count: int
    speaker_names: Optional[tuple[str, ...]]
    directory: Optional[Path]
    manifest: Optional[Path]
    # Hops the voice speaks after the engine's own latency (0 for a voice that
    # speaks each hop's input in that hop's output).
    delay_hops: int = 0
    # The level the voice's output never passes (None: the voice declares none).
    output_ceiling: Optional[float] = None


def _bytes(n: int) -> str:
    return f"{n:,} byte" + ("" if n == 1 else "s")


def _suggest(word: str, choices: Sequence[str]) -> str:
    close = difflib.get_close_matches(word, choices, n=1, cutoff=0.6)
    return f" (did you mean '{close[0]}'?)" if close else ""


def _read_manifest(path: Path, problems: list[str]) -> Optional[dict[str, Any]]:
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except tomllib.TOMLDecodeError as e:
        problems.append(f"{MANIFEST_NAME} is not valid TOML: {e}")
        return None
    except UnicodeDecodeError:
        problems.append(f"{MANIFEST_NAME} is not valid TOML: not UTF-8 text")
        return None
    except OSError as e:
        problems.append(f"{MANIFEST_NAME} cannot be read: {e.strerror or e}")
        return None
    for key in data:
        if key not in MANIFEST_KEYS:
            problems.append(f"unknown key {key!r} in {MANIFEST_NAME}{_suggest(key, MANIFEST_KEYS)}")
    return {k: v for k, v in data.items() if k in MANIFEST_KEYS}


def _check_file(role: str, path: Path, problems: list[str]) -> Optional[int]:
    """Size of the file at path, or None (with a problem noted) if it is unusable."""
    label = f"{_FILE_ROLE[role]} '{path}'"
    if "\0" in str(path):
        problems.append(f"{_FILE_ROLE[role]} name {str(path)!r} holds a NUL character")
        return None
    try:
        st = path.stat()
    except FileNotFoundError:
        problems.append(f"{label} not found")
        return None
    except OSError as e:
        problems.append(f"{label} cannot be read: {e.strerror or e}")
        return None
    if not path.is_file():
        problems.append(f"{label} is not a regular file")
        return None
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        problems.append(f"{label} cannot be read: {e.strerror or e}")
        return None
    return st.st_size


def _check_size(role: str, path: Path, size: int, expected: int, what: str, problems: list[str], hint: str = "") -> None:
    if size != expected:
        problems.append(f"{_FILE_ROLE[role]} '{path}' is {_bytes(size)}; {what} is {_bytes(expected)}{hint}")


def delay_hops_problem(value: Any) -> Optional[str]:
    """Why value cannot be a model's ``delay_hops``, or None when it can."""
    # bool is an int to Python, never to TOML: refuse it from callers too.
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= MAX_DELAY_HOPS:
        shown = repr(value) if len(repr(value)) <= 40 else repr(value)[:37] + "..."
        return f"'delay_hops' must be a whole number of hops from 0 to {MAX_DELAY_HOPS}, not {shown}"
    return None


def resolve_model_spec(
    path: Optional[os.PathLike[str] | str] = None,
    *,
    form: Optional[str] = None,
    name: Optional[str] = None,
    phone: Optional[os.PathLike[str] | str] = None,
    pitch: Optional[os.PathLike[str] | str] = None,
    waveform: Optional[os.PathLike[str] | str] = None,
    speakers: Optional[os.PathLike[str] | str] = None,
    speaker_names: Optional[Sequence[str]] = None,
    delay_hops: Optional[int] = None,
    output_ceiling: Optional[float] = None,
) -> ModelSpec:
    """Read the manifest (if any), merge the explicit arguments and check everything.

    ``path`` is a model directory or its manifest file. Explicit arguments win
    over the manifest; explicit file paths are taken as given (relative to the
    working directory), manifest file names relative to the manifest.
    Raises ``ModelError`` listing every problem found.
    """
    problems: list[str] = []
    directory: Optional[Path] = None
    manifest: Optional[Path] = None
    values: dict[str, Any] = {}
    explicit = {"form": form, "name": name, "phone": phone, "pitch": pitch, "waveform": waveform, "speakers": speakers}
    where = "model"

    if path is not None:
        p = Path(os.fspath(path))
        where = f"model '{p}'"
        if p.is_dir():
            directory = p
            if (p / MANIFEST_NAME).exists():
                manifest = p / MANIFEST_NAME
        elif p.is_file():
            manifest = p
            directory = p.parent
        else:
            raise ModelError(where, ["no such directory"])
        if manifest is None and not all(explicit[k] is not None for k in ("form",) + FILE_KEYS):
            raise ModelError(
                where,
                [f"no {MANIFEST_NAME} in this directory (write one, or give the form and the four files explicitly)"],
            )
    elif not all(explicit[k] is not None for k in ("form",) + FILE_KEYS):
        missing = [k for k in ("form",) + FILE_KEYS if explicit[k] is None]
        raise ModelError(where, ["without a model directory, give " + ", ".join(missing)])

    if manifest is not None:
        read = _read_manifest(manifest, problems)
        if read is None:
            # An unreadable manifest would make every entry look missing.
            raise ModelError(where, problems)
        values = read

    # Merge: explicit arguments first, then the manifest.
    def pick(key: str) -> Any:
        if explicit.get(key) is not None:
            return explicit[key]
        return values.get(key)

    chosen_form = pick("form")
    chosen_name = pick("name")
    if chosen_name is None and manifest is None:
        chosen_name = directory.name if directory is not None else "unnamed model"
    for key in REQUIRED_KEYS:
        if pick(key) is None and not (key == "name" and chosen_name is not None):
            problems.append(f"{MANIFEST_NAME} has no '{key}' entry")

    if chosen_form is not None:
        if not isinstance(chosen_form, str):
            problems.append("'form' must be a string, \"keltor\" or \"mirran\"")
            chosen_form = None
        elif chosen_form not in FORMS:
            problems.append(f"form {chosen_form!r} is not \"keltor\" or \"mirran\"{_suggest(chosen_form, FORMS)}")
            chosen_form = None
    if chosen_name is not None and not isinstance(chosen_name, str):
        problems.append("'name' must be a string")
        chosen_name = None

    files: dict[str, Optional[Path]] = {}
    for key in FILE_KEYS:
        raw = pick(key)
        files[key] = None
        if raw is None:
            continue
        if explicit.get(key) is not None:
            if not isinstance(raw, (str, os.PathLike)):
                problems.append(f"'{key}' must be a path")
                continue
            files[key] = Path(os.fspath(raw))
        else:
            if not isinstance(raw, str) or not raw:
                problems.append(f"'{key}' in {MANIFEST_NAME} must be a file name (a string)")
                continue
            if "\0" in raw:
                problems.append(f"'{key}' in {MANIFEST_NAME} must be a file name; it holds a NUL character")
                continue
            base = directory if directory is not None else Path(".")
            files[key] = base / raw

    sizes: dict[str, Optional[int]] = {}
    for key in FILE_KEYS:
        fp = files[key]
        sizes[key] = _check_file(key, fp, problems) if fp is not None else None

    if sizes["phone"] is not None:
        _check_size("phone", files["phone"], sizes["phone"], PHONE_FILE_SIZE, "a phone file", problems)
    if sizes["pitch"] is not None:
        _check_size("pitch", files["pitch"], sizes["pitch"], PITCH_FILE_SIZE, "a pitch file", problems)
    if sizes["waveform"] is not None:
        size = sizes["waveform"]
        if chosen_form is not None:
            expected = WAVEFORM_FILE_SIZES[chosen_form]
            other = next(f for f in FORMS if f != chosen_form)
            hint = ""
            if size == WAVEFORM_FILE_SIZES[other]:
                hint = f" (its size is that of a {other} waveform file: set form = \"{other}\")"
            _check_size("waveform", files["waveform"], size, expected, f"a {chosen_form} waveform file", problems, hint)
        elif size not in WAVEFORM_FILE_SIZES.values():
            problems.append(
                f"waveform file '{files['waveform']}' is {_bytes(size)}; a waveform file is "
                f"{_bytes(WAVEFORM_FILE_SIZES['keltor'])} (keltor) or {_bytes(WAVEFORM_FILE_SIZES['mirran'])} (mirran)"
            )

    speaker_count = 0
    if sizes["speakers"] is not None:
        size = sizes["speakers"]
        label = f"speaker file '{files['speakers']}'"
        if size % SPEAKER_ROW_BYTES != 0:
            problems.append(f"{label} is {_bytes(size)}, not a whole number of {SPEAKER_ROW_BYTES}-byte speakers")
        elif size >= SPEAKER_FILE_LIMIT:
            problems.append(f"{label} is {_bytes(size)}; speaker files must be smaller than {_bytes(SPEAKER_FILE_LIMIT)}")
        elif size == 0:
            problems.append(f"{label} holds no speakers")
        else:
            speaker_count = size // SPEAKER_ROW_BYTES

    names_value = list(speaker_names) if speaker_names is not None else values.get("speaker_names")
    names: Optional[tuple[str, ...]] = None
    if names_value is not None:
        if not isinstance(names_value, (list, tuple)) or not all(isinstance(n, str) for n in names_value):
            problems.append("'speaker_names' must be a list of strings")
        else:
            names = tuple(names_value)
            seen: set[str] = set()
            for n in names:
                if not n.strip():
                    problems.append("speaker names must not be empty")
                elif _is_number(n):
                    problems.append(f"speaker name '{n}' is a number; names must not be mistaken for indices")
                elif ":" in n or "," in n:
                    problems.append(f"speaker name '{n}' contains ':' or ','")
                elif n in seen:
                    problems.append(f"speaker name '{n}' appears twice")
                seen.add(n)
            if speaker_count and len(names) != speaker_count:
                problems.append(
                    f"speaker_names lists {len(names)} name{'s' if len(names) != 1 else ''} "
                    f"but the speaker file holds {speaker_count} speaker{'s' if speaker_count != 1 else ''}"
                )

    delay = delay_hops if delay_hops is not None else values.get("delay_hops", 0)
    problem = delay_hops_problem(delay)
    if problem:
        problems.append(problem)
        delay = 0

    ceiling = output_ceiling if output_ceiling is not None else values.get("output_ceiling")
    if ceiling is not None:
        problem = ceiling_problem(ceiling)
        if problem:
            problems.append(problem)
            ceiling = None
        else:
            ceiling = float(ceiling)

    if problems:
        raise ModelError(where, problems)
    assert chosen_form is not None and chosen_name is not None
    return ModelSpec(
        form=chosen_form,
        name=chosen_name,
        phone=files["phone"],  # type: ignore[arg-type]
        pitch=files["pitch"],  # type: ignore[arg-type]
        waveform=files["waveform"],  # type: ignore[arg-type]
        speakers=files["speakers"],  # type: ignore[arg-type]
        speaker_count=speaker_count,
        speaker_names=names,
        directory=directory,
        manifest=manifest,
        delay_hops=delay,
        output_ceiling=ceiling,
    )


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _toml_string(s: str) -> str:
    out = ['"']
    for ch in s:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write_manifest(directory: os.PathLike[str] | str, entries: Mapping[str, Any]) -> Path:
    """Write ``valtrea.toml`` into directory from the given manifest entries."""
    lines = []
    for key in MANIFEST_KEYS:
        if key not in entries or entries[key] is None:
            continue
        value = entries[key]
        if isinstance(value, str):
            lines.append(f"{key} = {_toml_string(value)}")
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            lines.append(f"{key} = {value!r}")
        else:
            lines.append(f"{key} = [" + ", ".join(_toml_string(v) for v in value) + "]")
    path = Path(os.fspath(directory)) / MANIFEST_NAME
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path
