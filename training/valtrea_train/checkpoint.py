"""Resumable training runs: one folder per run in the cache, its state replaced atomically."""

from __future__ import annotations

import os
import signal
from pathlib import Path

import torch

from .data import cache_dir

__all__ = ["run_dir", "save", "load", "Run"]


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


class Run:
    """A run's folder: its state (model, optimiser, step and what else a trainer keeps) and its log."""

    def __init__(self, name: str):
        self.dir = run_dir(name)
        self.state_path = self.dir / "state.pt"
        self._log = open(self.dir / "log.txt", "a")
        self.stopping = False

    def stop_on_signals(self) -> None:
        """SIGTERM or SIGINT end the run after its current step (the trainer then saves) instead of losing it."""

        def stop(signum, frame):
            self.stopping = True

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)

    def resume(self, model: torch.nn.Module, opt: torch.optim.Optimizer) -> tuple[int, dict]:
        """Load the saved model and optimiser if there are any; returns (step, the whole saved state)."""
        state = load(self.state_path)
        if not state:
            return 0, {}
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        self.log(f"resumed at step {state['step']}")
        return state["step"], state

    def save(self, model: torch.nn.Module, opt: torch.optim.Optimizer, step: int, **extra) -> None:
        save(self.state_path, model=model.state_dict(), opt=opt.state_dict(), step=step, **extra)

    def log(self, line: str) -> None:
        print(line, flush=True)
        self._log.write(line + "\n")
        self._log.flush()
