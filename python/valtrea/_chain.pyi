"""The C library's chain for the host's streams (private: use ``valtrea.Stream``).

Every hop runs in ``vt_stream_process`` or ``vt_streams_process``, without
the interpreter lock; a stream used by two calls at once refuses the second.
"""

import os

import numpy as np
import numpy.typing as npt

PITCH_SHIFT_MAX_SEMITONES: int  # vt_pitch_shift_max_semitones()
BATCH_MAX: int  # vt_batch_max()

class Voice:
    """The three networks of one form and the speaker table, from four files (vt_voice_load_files)."""

    def __init__(
        self,
        form: str,
        phone: str | os.PathLike[str],
        pitch: str | os.PathLike[str],
        waveform: str | os.PathLike[str],
        speakers: str | os.PathLike[str],
    ) -> None: ...
    @property
    def speaker_count(self) -> int: ...

class Stream:
    """One stream of a voice (vt_stream): speaker row 0, no shift, no ceiling at first."""

    def __init__(self, voice: Voice) -> None: ...
    def set_speaker_index(self, row: int) -> None: ...
    def set_speaker_embedding(self, embedding: npt.ArrayLike) -> None: ...
    def set_pitch_shift(self, bins: int) -> None: ...
    def set_output_ceiling(self, ceiling: float) -> None: ...
    def reset(self) -> None: ...
    def process(self, input: npt.ArrayLike, output: npt.NDArray[np.float32]) -> None:
        """len(input) / 160 hops of 16 kHz samples; 240 samples a hop written into output."""
    @property
    def replaced_samples(self) -> int: ...

def process_batch(streams: list[Stream], input: npt.ArrayLike, output: npt.NDArray[np.float32]) -> None:
    """One hop of each stream of one voice: input rows (n, 160), output rows (n, 240) written in place."""

def pitch_shift_bins(semitones: float) -> int:
    """vt_pitch_shift_bins: floor(semitones * 8 + 0.5), held to +-384 semitones."""
