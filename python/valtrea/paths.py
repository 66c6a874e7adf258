"""Output paths checked before the work that fills them.

A conversion can take minutes; finding only at the end that its output
cannot be written wastes them, and the error then names a temporary file
the user never chose. These checks name the path the user gave and say in
one line what is wrong with it.
"""

from __future__ import annotations

import os
from pathlib import Path

from .errors import ValtreaError

__all__ = ["check_output_path", "prepare_output_folder"]


def check_output_path(path: os.PathLike[str] | str) -> Path:
    """path as a Path, when a file can be created or replaced there; else a ValtreaError saying why."""
    text = os.fspath(path)
    p = Path(text)
    if p.name in ("", ".", "..") or text.endswith(("/", os.sep)):
        raise ValtreaError(f"cannot write '{text}': it names a folder, not a file")
    if p.is_dir():
        raise ValtreaError(f"cannot write '{p}': it is a folder")
    folder = p.parent
    if not folder.is_dir():
        existing = folder
        while not existing.exists() and existing != existing.parent:
            existing = existing.parent
        if existing.exists() and not existing.is_dir():
            raise ValtreaError(f"cannot write '{p}': '{existing}' is a file, not a folder")
        raise ValtreaError(f"cannot write '{p}': folder '{folder}' does not exist")
    # Files are written beside the destination and renamed over it, so the
    # folder's permission is what counts, not the old file's.
    if not os.access(folder, os.W_OK | os.X_OK):
        raise ValtreaError(f"cannot write '{p}': no permission to write in folder '{folder}'")
    return p


def prepare_output_folder(path: os.PathLike[str] | str, names: str) -> Path:
    """The folder path, created if missing, when files can be written in it; else a
    ValtreaError saying why. names: the option that names it, for the message."""
    p = Path(os.fspath(path))
    if p.exists() and not p.is_dir():
        raise ValtreaError(f"'{p}' is not a folder; {names} names a folder")
    try:
        p.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise ValtreaError(f"cannot create the folder '{p}': {e.strerror or e}") from e
    if not os.access(p, os.W_OK | os.X_OK):
        raise ValtreaError(f"cannot write in the folder '{p}': no permission")
    return p
