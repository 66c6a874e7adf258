"""The models a server offers, by id, with the settings the page may choose."""

from __future__ import annotations

import math
import numbers
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Mapping, Optional, Sequence, Union

from ..errors import SpeakerError, ValtreaError
from ..model import Model
from ..speaker import SpeakerSpec, parse_speaker
from ..limits import pitch_shift_max_semitones

__all__ = ["Catalog", "Entry", "RequestError", "builtin_catalog", "load_catalog", "parse_pitch_shift"]


class RequestError(ValtreaError):
    """A request the server refuses; ``status`` is its HTTP status code."""

    def __init__(self, message: str, status: int = 400):
        super().__init__(message)
        self.status = status


@dataclass(frozen=True)
class Entry:
    id: str
    model: Model
    # Models of one voice in both waveform forms share a group: the page
    # offers them as one voice with a choice of form.
    group: str
    label: str

    def describe(self) -> dict[str, Any]:
        names = self.model.speaker_names
        return {
            "id": self.id,
            "name": self.label,
            "form": self.model.form,
            "group": self.group,
            # Hops the voice speaks after the engine's own one-hop latency;
            # live output comes that much later.
            "delay_hops": self.model.delay_hops,
            "speakers": [
                {"index": i, "name": names[i] if names else f"speaker {i}"} for i in range(self.model.num_speakers)
            ],
        }


def _slug(text: str) -> str:
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-") or "model"


def _directory_id(model: Model) -> Optional[str]:
    """The name of the model's directory, as an id that needs no quoting (None without a directory)."""
    if model.directory is None:
        return None
    directory = Path(model.directory)
    name = directory.name or directory.resolve().name  # "." names the working directory
    return re.sub(r"[^A-Za-z0-9._-]+", "-", name).strip("-.") or None


class Catalog:
    """Models by id.

    A model's id is the name of its directory (``valtrea serve -m robot``
    offers ``robot``), or its ``voice`` and form, or, for a model without a
    directory, its name and form; made URL-safe, and unique with a number
    after it (``robot-2``). Models given the same name in different forms,
    or the same ``voice``, form one voice in the page, with a choice of form.
    """

    def __init__(self, models: Sequence[Model], voice: Optional[str] = None, label: Optional[str] = None):
        if not models:
            raise ValtreaError("the server needs at least one model")
        self.entries: dict[str, Entry] = {}
        self.add(models, voice, label)
        self.default = next(iter(self.entries))

    def add(self, models: Sequence[Model], voice: Optional[str] = None, label: Optional[str] = None) -> None:
        """Offer more models, after those already offered (the default stays the first)."""
        for model in models:
            base = f"{voice}-{model.form}" if voice else _directory_id(model) or f"{_slug(model.name)}-{model.form}"
            ident, n = base, 2
            while ident in self.entries:
                ident, n = f"{base}-{n}", n + 1
            group = voice or _slug(model.name)
            if any(e.group == group and e.model.form == model.form for e in self.entries.values()):
                group = f"{group}-{ident}"  # the same name in the same form: another voice
            self.entries[ident] = Entry(ident, model, group=group, label=label or model.name)

    def describe(self) -> list[dict[str, Any]]:
        # A voice made while the server runs may be added meanwhile (serve.voices): iterate over a copy.
        return [e.describe() for e in list(self.entries.values())]

    def get(self, ident: Optional[str]) -> Entry:
        if ident is None or ident == "":
            return self.entries[self.default]
        entry = self.entries.get(ident) if isinstance(ident, str) else None
        if entry is None:
            shown = ", ".join(list(self.entries)[:8])
            raise RequestError(f"no model '{str(ident)[:80]}' (this server has: {shown})", 404)
        return entry


def parse_speaker_value(entry: Entry, value: Union[None, int, str, Mapping[str, Any]]) -> SpeakerSpec:
    """A speaker from a form field or JSON: an index, a name, "0:0.7,2:0.3" or {"0": 0.7, "2": 0.3}.

    The result is checked against the model, so a bad speaker is refused
    before any work starts.
    """
    choice: SpeakerSpec
    if value is None or value == "":
        choice = 0
    elif isinstance(value, bool):
        raise RequestError("a speaker is an index, a name or a blend like 0:0.7,2:0.3")
    elif isinstance(value, int):
        choice = value
    elif isinstance(value, str):
        if len(value) > 1000:
            raise RequestError("the speaker is too long")
        try:
            choice = parse_speaker(value)
        except (SpeakerError, ValueError) as e:
            raise RequestError(str(e)) from None
    elif isinstance(value, Mapping):
        if len(value) > 64:
            raise RequestError("a speaker blend takes at most 64 speakers")
        choice = {}
        for key, weight in value.items():
            k: Union[int, str] = int(key) if isinstance(key, str) and key.strip().isdigit() else key
            choice[k] = weight
    else:
        raise RequestError("a speaker is an index, a name or a blend like 0:0.7,2:0.3")
    try:
        entry.model.speaker_embedding(choice)
    except SpeakerError as e:
        raise RequestError(str(e)) from None
    return choice


def parse_pitch_shift(value: Any) -> float:
    """Semitones from a form field (text) or JSON (number), within the allowed range."""
    if value is None or value == "":
        return 0.0
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            raise RequestError(f"pitch shift must be a number of semitones, not '{value[:40]}'") from None
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(float(value)):
        raise RequestError(f"pitch shift must be a finite number of semitones, not {str(value)[:40]}")
    s = float(value)
    limit = pitch_shift_max_semitones()
    if abs(s) > limit:
        raise RequestError(f"pitch shift must be between {-limit:g} and {limit:g} semitones, not {s:g}")
    return s


def builtin_catalog() -> Catalog:
    """The built-in trained voices (the default), then the designed demo voice in both waveform forms."""
    from ..demo import default_model, designed_model

    catalog = Catalog([default_model()], voice="trained", label="Trained voices (early training)")
    catalog.add(
        [designed_model("keltor"), designed_model("mirran")],
        voice="demo",
        label="Designed demo voice (robot, not trained)",
    )
    return catalog


def load_catalog(directories: Sequence[str]) -> Catalog:
    """The models of the given directories (each validated), or the built-in voice when none."""
    if not directories:
        return builtin_catalog()
    from ..model import load_model

    return Catalog([load_model(d) for d in directories])
