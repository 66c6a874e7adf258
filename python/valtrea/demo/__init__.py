"""Demo material: a random-weight model writer and a speech-like test signal.

``write_demo_model(dir)`` writes a complete model directory whose weights are
deterministic random numbers with sane scaling. It runs every part of the
pipeline but produces no meaningful voice.
"""

from .model import DEMO_NOTICE, demo_speaker_embeddings, write_demo_model
from .signal import speech_like_signal

__all__ = ["write_demo_model", "demo_speaker_embeddings", "speech_like_signal", "DEMO_NOTICE"]
