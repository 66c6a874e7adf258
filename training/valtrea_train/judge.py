"""How close a new voice comes to the person: speaker similarity and word error rate, where their listeners are installed.

Similarity is resemblyzer's cosine between the embedding of converted
speech and that of the person's held-out speech (speech the voice never
learned from); word error rate is Whisper's reading of a converted sentence
of known text. Each judge that is not installed (or whose model cannot be
had) is left out with a note saying why, never an error.
"""

from __future__ import annotations

import importlib.metadata
import importlib.util
import re
import sys
import types
from typing import Callable, Optional

import numpy as np

__all__ = ["Judges", "word_error_rate"]

WHISPER = "openai/whisper-tiny"


def _pkg_resources_shim() -> None:
    # webrtcvad (through resemblyzer) asks pkg_resources for its version only;
    # setuptools 80 and later no longer ship pkg_resources.
    if importlib.util.find_spec("pkg_resources") is None:
        shim = types.ModuleType("pkg_resources")
        shim.get_distribution = lambda name: types.SimpleNamespace(version=importlib.metadata.version(name))  # type: ignore[attr-defined]
        sys.modules["pkg_resources"] = shim


def _words(text: str) -> list[str]:
    return re.sub(r"[^a-z' ]+", " ", text.lower()).split()


def word_error_rate(reference: str, hypothesis: str) -> float:
    r, h = _words(reference), _words(hypothesis)
    d = list(range(len(h) + 1))
    for i, rw in enumerate(r, 1):
        prev, d[0] = d[0], i
        for j, hw in enumerate(h, 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (rw != hw))
    return d[len(h)] / max(len(r), 1)


class Judges:
    """The listeners that are installed; notes says what is missing and how to get it."""

    def __init__(self, log: Callable[[str], None] = print, whisper: Optional[str] = WHISPER):
        self.notes: list[str] = []
        self.encoder = None
        self.whisper = None
        try:
            _pkg_resources_shim()
            from resemblyzer import VoiceEncoder, preprocess_wav

            self.encoder = VoiceEncoder(device="cpu", verbose=False)
            self._preprocess = preprocess_wav
        except Exception as e:  # noqa: BLE001 - a missing judge is a note
            self.notes.append(f"similarity not measured (resemblyzer: {type(e).__name__}); pip install 'valtrea[evaluate]'")
        if whisper is not None:
            try:
                from transformers import WhisperForConditionalGeneration, WhisperProcessor
                from transformers.utils import logging as hf_logging

                hf_logging.set_verbosity_error()
                hf_logging.disable_progress_bar()

                self._processor = WhisperProcessor.from_pretrained(whisper)
                self.whisper = WhisperForConditionalGeneration.from_pretrained(whisper).eval()
            except Exception as e:  # noqa: BLE001
                self.notes.append(f"word error rate not measured ({whisper}: {type(e).__name__}); pip install 'valtrea[evaluate]'")

    def embed(self, x16: np.ndarray) -> Optional[np.ndarray]:
        if self.encoder is None:
            return None
        return self.encoder.embed_utterance(self._preprocess(np.asarray(x16, np.float32), source_sr=16000))

    def similarity(self, x16: np.ndarray, reference: np.ndarray) -> Optional[float]:
        e = self.embed(x16)
        return None if e is None else float(np.dot(e, reference) / (np.linalg.norm(e) * np.linalg.norm(reference)))

    def transcribe(self, x16: np.ndarray) -> Optional[str]:
        if self.whisper is None:
            return None
        import torch

        feats = self._processor([np.asarray(x16, np.float32)], sampling_rate=16000, return_tensors="pt").input_features
        with torch.inference_mode():
            ids = self.whisper.generate(feats, language="english", task="transcribe", max_new_tokens=120)
        return self._processor.batch_decode(ids, skip_special_tokens=True)[0].strip()
