"""The host's numbers: hop lengths, rates, pitch bins, file sizes and forms.

This is their one home on the Python side. The ones the engine modules also
export are checked against each module when it is loaded (``engine_module``,
which every model goes through), so a host and an engine that disagree
never run together; they are not read from the engine here because the
demo voice's writer and the packaging steps use them where no engine is
built yet. The rest are facts of the file formats and of the pitch scale
that the engine does not export.
"""

from __future__ import annotations

import importlib
from types import ModuleType

from .errors import ValtreaError

__all__ = [
    "IN_HOP",
    "OUT_HOP",
    "IN_RATE",
    "OUT_RATE",
    "PITCH_BINS",
    "BINS_PER_OCTAVE",
    "BINS_PER_SEMITONE",
    "MIN_PITCH_BIN",
    "MAX_PITCH_BIN",
    "BASE_FREQUENCY",
    "PHONE_CHANNELS",
    "SPEAKER_CHANNELS",
    "SPEAKER_ROW_BYTES",
    "SPEAKER_FILE_LIMIT",
    "FORMS",
    "PHONE_FILE_SIZE",
    "PITCH_FILE_SIZE",
    "WAVEFORM_FILE_SIZES",
    "MAX_DELAY_HOPS",
    "INPUT_LIMIT",
    "RECOVERY_HOPS",
    "ENGINE_CONSTANTS",
    "engine_module",
]

# The constants every engine module exports, by name, with the values this
# host is written for.
ENGINE_CONSTANTS: dict[str, int] = {
    "IN_HOP_LENGTH": 160,
    "OUT_HOP_LENGTH": 240,
    "IN_SAMPLE_RATE": 16_000,
    "OUT_SAMPLE_RATE": 24_000,
    "PITCH_BINS": 384,
    "PITCH_BINS_PER_OCTAVE": 96,
    "PHONE_CHANNELS": 256,
    "WAVEFORM_GENERATOR_HIDDEN_CHANNELS": 256,
}

IN_HOP = ENGINE_CONSTANTS["IN_HOP_LENGTH"]  # input samples per hop (10 ms at 16 kHz)
OUT_HOP = ENGINE_CONSTANTS["OUT_HOP_LENGTH"]  # output samples per hop (10 ms at 24 kHz)
IN_RATE = ENGINE_CONSTANTS["IN_SAMPLE_RATE"]
OUT_RATE = ENGINE_CONSTANTS["OUT_SAMPLE_RATE"]
PITCH_BINS = ENGINE_CONSTANTS["PITCH_BINS"]
BINS_PER_OCTAVE = ENGINE_CONSTANTS["PITCH_BINS_PER_OCTAVE"]
PHONE_CHANNELS = ENGINE_CONSTANTS["PHONE_CHANNELS"]
BINS_PER_SEMITONE = BINS_PER_OCTAVE // 12
# Bin 0 is the estimator's "outside the scale" class, never a pitch; the
# estimator reports pitches in 1 .. 383 and a shifted pitch stays there.
MIN_PITCH_BIN = 1
MAX_PITCH_BIN = PITCH_BINS - 1
# Bin D stands for BASE_FREQUENCY * 2^(D / BINS_PER_OCTAVE) Hz.
BASE_FREQUENCY = 55.0

# Speaker embedding files: headerless rows of binary16 values.
SPEAKER_CHANNELS = 256
SPEAKER_ROW_BYTES = 2 * SPEAKER_CHANNELS
# The embedding reader counts bytes in 32 bits.
SPEAKER_FILE_LIMIT = 2**31

# The waveform generator's forms, one engine module each, and the exact
# sizes of the headerless parameter files.
FORMS = ("keltor", "mirran")
PHONE_FILE_SIZE = 10_847_360
PITCH_FILE_SIZE = 3_434_112
WAVEFORM_FILE_SIZES = {"keltor": 9_528_320, "mirran": 8_870_400}

# A model's `delay_hops`: whole hops its voice speaks after the engine's own
# one-hop latency (a generator trained to say hop t - d at hop t). Half a
# second is far beyond any useful voice; the LV2 plugin sizes its dry delay
# line for this much (the C library's VT_MAX_DELAY_HOPS is the same bound).
MAX_DELAY_HOPS = 50

# Input samples are audio at full scale 1.0; the engine takes any sample
# within this many times full scale (VT_INPUT_LIMIT in the C header, 2^16).
# Every host boundary brings its input into that range alike
# (``valtrea.input_range``).
INPUT_LIMIT = 65536.0
# After a hop of replaced (or merely loud) samples, the voices valtrea ships
# are back to their undisturbed output level within this many hops
# (VT_RECOVERY_HOPS).
RECOVERY_HOPS = 50


def engine_module(form: str) -> ModuleType:
    """The engine module of a form, checked to export the constants this host uses."""
    if form not in FORMS:
        raise ValtreaError(f"unknown form '{form}' (use one of: {', '.join(FORMS)})")
    try:
        module = importlib.import_module(f"valtrea.{form}")
    except ImportError as e:
        raise ValtreaError(f"cannot load the {form} engine: {e}") from e
    for name, value in ENGINE_CONSTANTS.items():
        if getattr(module, name, None) != value:
            raise ValtreaError(f"the {form} engine does not match this host ({name} is not {value})")
    return module
