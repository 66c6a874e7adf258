"""Choosing the target voice: one speaker of a model, or a blend of several.

A speaker is given as a row index of the model's speaker file, a speaker
name from its manifest, or a blend ``{speaker: weight}``. A blend is the
weighted spherical mean of the chosen embeddings (the direction that is
closest, in arc length, to all of them), expressed by ``valtrea.orbmean`` as
linear weights on the rows, so the blend keeps the rows' typical length
instead of shrinking towards the origin as a plain average of distant rows
would.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Mapping, Sequence, Union

import numpy as np

from .errors import SpeakerError

__all__ = ["SpeakerSpec", "BLEND_MAX_ITERATIONS", "speaker_embedding", "parse_speaker"]

SpeakerSpec = Union[int, str, Mapping[Union[int, str], float], np.ndarray]

# The mean is refined until its step is below single-precision epsilon; for
# tightly clustered rows that test can keep failing on rounding noise while the
# estimate is already as good as float32 allows, so the refinement is capped.
BLEND_MAX_ITERATIONS = 100


def _index(spec: Any, count: int, names: Sequence[str] | None) -> int:
    if isinstance(spec, str):
        if names is not None and spec in names:
            return names.index(spec)
        if names:
            shown = ", ".join(names[:8]) + (", ..." if len(names) > 8 else "")
            raise SpeakerError(f"no speaker named '{spec}' (this model's speakers: {shown})")
        raise SpeakerError(f"no speaker named '{spec}': this model's speakers have no names, use an index 0 to {count - 1}")
    if isinstance(spec, bool) or not isinstance(spec, numbers.Integral):
        raise SpeakerError(f"a speaker is an index, a name or a {{speaker: weight}} blend, not {type(spec).__name__}")
    index = int(spec)
    if not 0 <= index < count:
        raise SpeakerError(
            f"speaker index {index} is out of range: this model has {count} speaker{'s' if count != 1 else ''} "
            f"(0 to {count - 1})"
        )
    return index


def _blend(embeddings: np.ndarray, rows: list[int], weights: list[float]) -> np.ndarray:
    from . import orbmean  # the blend is the only user of the spherical mean

    vectors = np.ascontiguousarray(embeddings[rows], dtype=np.float32)
    mean = orbmean.OrbMean(vectors)
    mean.set_weights(np.asarray(weights, dtype=np.float32))
    for _ in range(BLEND_MAX_ITERATIONS):
        if mean.update():
            break
    blended = np.asarray(mean.apply_weights(vectors), dtype=np.float32)
    if not np.all(np.isfinite(blended)) or not np.any(blended):
        raise SpeakerError("these speakers cancel out: their blend has no direction (change the weights)")
    return blended


def speaker_embedding(embeddings: np.ndarray, spec: SpeakerSpec, names: Sequence[str] | None = None) -> np.ndarray:
    """The 256-channel embedding (float32, shape (256,)) that ``spec`` selects.

    ``embeddings`` is the model's (n, 256) table. A blend with a single
    non-zero weight is that speaker's row exactly.
    """
    count = len(embeddings)
    width = embeddings.shape[1]
    if isinstance(spec, np.ndarray):
        if spec.shape != (width,) or spec.dtype.kind != "f":
            raise SpeakerError(f"a speaker embedding array must hold {width} floats, not shape {spec.shape}")
        vec = spec.astype(np.float32)
        if not np.all(np.isfinite(vec)):
            raise SpeakerError("the speaker embedding holds NaN or infinite values")
        return vec
    if isinstance(spec, Mapping):
        if not spec:
            raise SpeakerError("a speaker blend needs at least one speaker")
        rows: list[int] = []
        weights: list[float] = []
        for key, weight in spec.items():
            index = _index(key, count, names)
            if isinstance(weight, bool) or not isinstance(weight, numbers.Real):
                raise SpeakerError(f"the weight of speaker {key!r} must be a number")
            w = float(weight)
            if not math.isfinite(w) or w < 0:
                raise SpeakerError(f"the weight of speaker {key!r} must be a finite number >= 0, not {w}")
            if w == 0:
                continue
            if index in rows:
                weights[rows.index(index)] += w
            else:
                rows.append(index)
                weights.append(w)
        if not rows:
            raise SpeakerError("a speaker blend needs at least one weight above 0")
        if len(rows) == 1:
            return embeddings[rows[0]].astype(np.float32)
        return _blend(embeddings, rows, weights)
    return embeddings[_index(spec, count, names)].astype(np.float32)


def parse_speaker(text: str) -> SpeakerSpec:
    """Parse the command line's speaker: ``3``, ``alto``, or ``0:0.7,alto:0.3``."""
    text = text.strip()
    if not text:
        raise SpeakerError("empty speaker")
    if ":" not in text and "," not in text:
        return int(text) if _is_int(text) else text
    blend: dict[Union[int, str], float] = {}
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        key, sep, value = part.partition(":")
        key = key.strip()
        if not sep or not key:
            raise SpeakerError(f"cannot read speaker blend '{text}': write speaker:weight pairs, like 0:0.7,2:0.3")
        try:
            weight = float(value)
        except ValueError:
            raise SpeakerError(f"cannot read speaker blend '{text}': '{value.strip()}' is not a number") from None
        k: Union[int, str] = int(key) if _is_int(key) else key
        blend[k] = blend.get(k, 0.0) + weight
    if not blend:
        raise SpeakerError(f"cannot read speaker blend '{text}'")
    return blend


def _is_int(text: str) -> bool:
    t = text.strip()
    if t.startswith(("-", "+")):
        t = t[1:]
    return t.isdigit()
