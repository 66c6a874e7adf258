"""Making a voice in the web app: one job at a time, in a thread, offered in the model list when done.

The uploads are checked like a conversion's (each within the upload
limits), then ``valtrea.create_voice`` learns the voice on this machine; the
page polls the job's progress and may cancel it (the training stops after
its current step). The new model directory lives in the server's work
folder, as long as the server runs.
"""

from __future__ import annotations

import re
import shutil
import threading
from pathlib import Path
from typing import Any, Optional

from ..errors import ValtreaError
from .catalog import Catalog, Entry, RequestError

__all__ = ["VoiceMaker"]

# Training threads of a voice job: the rest of the machine serves conversions.
_THREADS = 2


class VoiceMaker:
    def __init__(self, catalog: Catalog):
        self.catalog = catalog
        self._lock = threading.Lock()
        self._job: Optional[dict[str, Any]] = None
        self._cancel = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def describe(self) -> dict[str, Any]:
        with self._lock:
            return dict(self._job) if self._job else {"state": "none"}

    def start(self, folder: Path, out: Path, name: str, base: Entry, quick: bool, minutes: Optional[float]) -> dict[str, Any]:
        with self._lock:
            if self._job is not None and self._job["state"] == "running":
                raise RequestError(f"a voice ('{self._job['name']}') is being made; one at a time", 409)
            self._cancel.clear()
            self._job = {"state": "running", "name": name, "fraction": 0.0, "loss": None, "seconds_left": None,
                         "error": None, "model": None, "quick": quick}
        self._thread = threading.Thread(target=self._run, args=(folder, out, name, base, quick, minutes),
                                        name="valtrea-voice", daemon=True)
        self._thread.start()
        return self.describe()

    def cancel(self) -> dict[str, Any]:
        with self._lock:
            if self._job is None or self._job["state"] != "running":
                raise RequestError("no voice is being made", 409)
        self._cancel.set()
        return self.describe()

    def close(self) -> None:
        self._cancel.set()
        if self._thread is not None:
            self._thread.join(timeout=30)

    def _update(self, **values: Any) -> None:
        with self._lock:
            assert self._job is not None
            self._job.update(values)

    def _run(self, folder: Path, out: Path, name: str, base: Entry, quick: bool, minutes: Optional[float]) -> None:
        from ..model import load_model
        from ..own_voice import VoiceInterrupted, create_voice
        from ..voices import TRAINED_DIR

        directory = base.model.directory
        # The built-in voices keep their pitch file elsewhere: create_voice knows them as base None.
        base_dir = None if directory is None or Path(directory).resolve() == TRAINED_DIR.resolve() else directory

        def progress(fraction: float, loss: float, left: float) -> None:
            self._update(fraction=fraction, loss=loss, seconds_left=left)

        try:
            import warnings

            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                create_voice(out, [folder], name=name, base=base_dir, quick=quick, minutes=minutes, progress=progress,
                             threads=_THREADS, evaluate=False, stop=self._cancel.is_set)
            model = load_model(out)
            before = set(self.catalog.entries)
            self.catalog.add([model], label=f"{model.name}")
            ident = next(i for i in self.catalog.entries if i not in before)
            self._update(state="done", fraction=1.0, model=ident, seconds_left=0.0)
        except VoiceInterrupted as e:
            shutil.rmtree(e.work, ignore_errors=True)
            self._update(state="cancelled")
        except ValtreaError as e:
            self._update(state="failed", error=_private(str(e), folder))
        except Exception as e:  # noqa: BLE001 - the page gets one line, whatever it was
            self._update(state="failed", error=f"internal error: {type(e).__name__}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def _private(text: str, folder: Path) -> str:
    """The message without the server's private paths."""
    return re.sub(re.escape(str(folder)) + r"/?", "", text).splitlines()[0]
