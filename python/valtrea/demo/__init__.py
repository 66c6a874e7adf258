"""Demo material: the designed demo voice, a random-weight model writer and built-in test signals.

``write_demo_model(dir)`` writes a complete model directory with designed
weights: a robot voice that follows the speaker's intonation, loudness and
voicing (``weights="random"`` writes deterministic random weights instead,
which run every part of the pipeline but make no meaningful voice).
``designed_model(form)`` loads the designed voice without keeping any files;
``default_model()`` loads the built-in voice, the trained voices that ship in
the package (``valtrea.voices``).
"""

from .cache import default_model, designed_model
from .model import (
    DEMO_NOTICE,
    RANDOM_NOTICE,
    demo_speaker_embeddings,
    designed_speaker_embeddings,
    write_demo_model,
)
from .phrase import demo_phrase
from .signal import speech_like_signal

__all__ = [
    "write_demo_model",
    "default_model",
    "designed_model",
    "demo_speaker_embeddings",
    "designed_speaker_embeddings",
    "speech_like_signal",
    "demo_phrase",
    "DEMO_NOTICE",
    "RANDOM_NOTICE",
]
