"""Resumable training state: one file per run in the cache, replaced atomically."""

from __future__ import annotations

import os
from pathlib import Path

import torch

from .data import cache_dir

__all__ = ["run_dir", "save", "load"]


def run_dir(name: str) -> Path:
    d = cache_dir() / "runs" / name
    d.mkdir(parents=True, exist_ok=True)
    return d


def save(path: Path, **state) -> None:
    tmp = path.with_suffix(".tmp")
    torch.save(state, tmp)
    os.replace(tmp, path)


def load(path: Path) -> dict | None:
    if not path.exists():
        return None
    return torch.load(path, map_location="cpu", weights_only=False)
