"""The built-in voices: the designed voice, built once and kept in the user's
cache folder, and the trained voices, which use its pitch estimator.

Working out the designed weights takes a few seconds, which every command
without ``-m`` would otherwise pay. The files are built once per version of
the design, into ``$XDG_CACHE_HOME/valtrea`` (``~/.cache/valtrea``), and
checked against the SHA-256 sums recorded when they were built each time
they are used; a damaged or half-written copy is rebuilt. The version of the
design is a digest of the modules that make it, so an edited design never
meets a stale copy. Where the cache cannot be written the voice is built in
a temporary folder, as if there were no cache.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import shutil
import tempfile
from pathlib import Path
from typing import Optional

from .. import constants
from ..model import Model, load_model
from .model import DEMO_FILES, write_demo_model

__all__ = ["cache_root", "design_version", "cached_demo_model", "designed_model", "default_model"]

_SUMS = "SHA256SUMS"
# The modules whose code decides the designed files' bytes.
_DESIGN_MODULES = ("model.py", "pitch_design.py", "voice_design.py", "tensors.py")


def cache_root() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "valtrea"


def design_version() -> str:
    h = hashlib.sha256()
    here = Path(__file__).resolve().parent
    for name in _DESIGN_MODULES:
        h.update(name.encode())
        h.update((here / name).read_bytes())
    h.update(Path(constants.__file__).read_bytes())
    return h.hexdigest()[:16]


def _digest(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _verified(directory: Path) -> bool:
    try:
        lines = (directory / _SUMS).read_text(encoding="ascii").splitlines()
        sums = dict(line.split("  ", 1)[::-1] for line in lines if line)
        return bool(sums) and all(_digest(directory / name) == digest for name, digest in sums.items())
    except (OSError, ValueError):
        return False


def _build(directory: Path, form: str) -> None:
    write_demo_model(directory, form)
    lines = [f"{_digest(p)}  {p.name}" for p in sorted(directory.iterdir()) if p.name != _SUMS]
    (directory / _SUMS).write_text("\n".join(lines) + "\n", encoding="ascii")


def cached_demo_model(form: str = "keltor") -> Optional[Path]:
    """The cached designed model directory of form, built if needed; None if the cache is unusable."""
    root = cache_root()
    target = root / f"designed-{design_version()}" / form
    if _verified(target):
        return target
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        # Built beside its place and renamed into it, so that another process
        # never sees it half-written; a damaged copy is moved aside first.
        staging = Path(tempfile.mkdtemp(prefix=f".{form}-", dir=target.parent))
        try:
            _build(staging, form)
            if target.exists():
                old = Path(tempfile.mkdtemp(prefix=f".{form}-old-", dir=target.parent))
                os.replace(target, old / form)
                shutil.rmtree(old, ignore_errors=True)
            with contextlib.suppress(OSError):  # another process may have put its copy there first
                os.replace(staging, target)
        finally:
            shutil.rmtree(staging, ignore_errors=True)
    except OSError:
        return None
    return target if _verified(target) else None


def designed_model(form: str = "keltor") -> Model:
    """The designed demo voice, loaded from the user's cache (built there the first time)."""
    cached = cached_demo_model(form)
    if cached is not None:
        return load_model(cached)
    with tempfile.TemporaryDirectory(prefix="valtrea-demo-") as tmp:
        return load_model(write_demo_model(Path(tmp) / form, form))


def default_model() -> Model:
    """The built-in voice: the trained voices (keltor form) that ship in the package.

    They keep the designed pitch estimator, whose file is not shipped twice
    but read from the designed voice's cache (written the first time).
    """
    from ..voices import TRAINED_DIR, write_trained_model

    cached = cached_demo_model("keltor")
    if cached is not None:
        return load_model(TRAINED_DIR, pitch=cached / DEMO_FILES["pitch"])
    with tempfile.TemporaryDirectory(prefix="valtrea-trained-") as tmp:
        return load_model(write_trained_model(tmp))
