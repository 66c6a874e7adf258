"""The corpus worker as a stage of a Ray Data pipeline.

Data builders who already hold their corpus as a Ray ``Dataset`` (from a
manifest, a table, a filter on durations) add the conversion as one more
stage, with an actor pool that loads the model once per actor::

    from ray.data import ActorPoolStrategy
    from valtrea.corpus.ray_data import ConvertBatch

    rows = ds.map_batches(
        ConvertBatch,
        fn_constructor_kwargs={"output": "/data/converted", "root": "/data/corpus",
                               "model": "/models/studio", "speakers": "0,alto", "pitch_shifts": [0, -3]},
        batch_size=8, compute=ActorPoolStrategy(size=16), num_cpus=0.5,
    )

Each input row names a source in its ``path`` column (relative paths are
below ``root``, whose tree the outputs mirror); each output row is one
manifest row of the corpus job, and the outputs are made and written as the
job makes them. Since a batch does not see the rest of the dataset, a source
whose extension is not the output's keeps it in the output's name
(``a.flac`` gives ``a.flac.wav``), so that sources differing only by
extension never meet in one output.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Iterable, Optional, Union

from ..errors import ValtreaError
from .sources import MANIFEST_PATH_KEYS, Speakers, plan, resolve_voices
from .worker import CorpusWorker

__all__ = ["ConvertBatch", "COLUMNS"]

# Every output row has every column (None where a row has no value), as tables need.
COLUMNS = ("source", "speaker", "speaker_name", "shift", "duration", "output", "status", "error")


class ConvertBatch:
    """A callable class for ``Dataset.map_batches``: batches of source paths in, manifest rows out."""

    def __init__(
        self,
        output: Union[str, os.PathLike[str]],
        *,
        root: Union[str, os.PathLike[str]],
        model: Optional[Union[str, os.PathLike[str]]] = None,
        speakers: Speakers = 0,
        pitch_shifts: Iterable[float] = (0.0,),
        output_rate: Optional[Union[float, str]] = None,
        format: str = "wav",
    ):
        from ..model import load_model

        loaded = None if model is None else load_model(model)
        self.worker = CorpusWorker(loaded, output_rate)
        m = self.worker.model
        self.voices = resolve_voices(speakers, pitch_shifts, m.num_speakers, m.speaker_names)
        self.output = Path(os.path.abspath(os.fspath(output)))
        self.root = Path(os.path.abspath(os.fspath(root)))
        self.format = str(format).lower().lstrip(".")

    def __call__(self, batch: dict[str, Any]) -> dict[str, list[Any]]:
        key = next((k for k in MANIFEST_PATH_KEYS if k in batch), None)
        if key is None:
            raise ValtreaError(f"ConvertBatch needs a 'path' column; the batch has {', '.join(batch) or 'none'}")
        sources = [Path(os.path.abspath(self.root / str(p))) for p in batch[key]]
        tasks = plan(sources, self.root, self.output, self.voices, self.format, alone=True)
        rows = [r for results in self.worker.convert(tasks) for r, _ in results]
        return {c: [r.get(c) for r in rows] for c in COLUMNS}
