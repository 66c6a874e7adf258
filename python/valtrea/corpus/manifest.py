"""The job's manifest: one JSON line per output, which tools can read back.

Each line records ``source`` (absolute path), ``speaker`` (row index; and
``speaker_name`` where the model names it), ``shift`` (semitones),
``duration`` (seconds of the source), ``output`` (path relative to the
manifest's folder, ``null`` for a failure) and ``status`` (``"ok"`` or
``"failed"``, then with ``error``, one line saying why); ``warnings``, where
present, lists what the source gave warnings about (channels that cancel
out, a file cut short).
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any, Iterable

__all__ = ["MANIFEST_NAME", "write_manifest", "read_manifest"]

MANIFEST_NAME = "manifest.jsonl"


def write_manifest(path: os.PathLike[str] | str, rows: Iterable[dict[str, Any]]) -> Path:
    """Write rows as JSON Lines, replacing path only once the whole file is on disk."""
    target = Path(os.fspath(path))
    tmp = target.with_name(f".{target.name}.{os.getpid()}.part")
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            for r in rows:
                f.write(json.dumps(r, ensure_ascii=False) + "\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
    finally:
        tmp.unlink(missing_ok=True)
    return target


def read_manifest(path: os.PathLike[str] | str) -> list[dict[str, Any]]:
    """The rows of a corpus manifest (a file, or the output folder holding one)."""
    p = Path(os.fspath(path))
    if p.is_dir():
        p = p / MANIFEST_NAME
    with open(p, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]
