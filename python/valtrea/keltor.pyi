"""Phone extractor, pitch estimator and waveform generator (keltor form).

Every call processes one 10 ms hop: 160 samples at 16 kHz in, 240 samples at
24 kHz out, advancing the context it is given.
"""

import os
from typing import Any, ClassVar

import numpy as np
import numpy.typing as npt
from typing_extensions import disjoint_base

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Float32Array = npt.NDArray[np.float32]
_Int32Array = npt.NDArray[np.int32]

IN_HOP_LENGTH: int
OUT_HOP_LENGTH: int
PHONE_CHANNELS: int
PITCH_BINS: int
PITCH_BINS_PER_OCTAVE: int
WAVEFORM_GENERATOR_HIDDEN_CHANNELS: int
IN_SAMPLE_RATE: int
OUT_SAMPLE_RATE: int

@disjoint_base
class PhoneContext:
    def __init__(self, length: int, /, **kwargs: Any) -> None: ...

@disjoint_base
class PitchContext:
    def __init__(self, length: int, /, **kwargs: Any) -> None: ...

@disjoint_base
class WaveformContext:
    def __init__(self, length: int, /, **kwargs: Any) -> None: ...

@disjoint_base
class PhoneExtractor:
    Context: ClassVar[type[PhoneContext]]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def read_parameters(self, path: _Path, /) -> None:
        """Read parameters from file."""
    def new_context(self, *args: Any) -> PhoneContext:
        """Create new context."""
    def __call__(self, input: npt.ArrayLike, context: PhoneContext) -> _Float32Array: ...

@disjoint_base
class PitchEstimator:
    Context: ClassVar[type[PitchContext]]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def read_parameters(self, path: _Path, /) -> None:
        """Read parameters from file."""
    def new_context(self, *args: Any) -> PitchContext:
        """Create new context."""
    def __call__(self, input: npt.ArrayLike, context: PitchContext) -> tuple[_Int32Array, _Float32Array]: ...

@disjoint_base
class WaveformGenerator:
    Context: ClassVar[type[WaveformContext]]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def read_parameters(self, path: _Path, /) -> None:
        """Read parameters from file."""
    def new_context(self, *args: Any) -> WaveformContext:
        """Create new context."""
    def __call__(
        self,
        phone: npt.ArrayLike,
        quantized_pitch: npt.ArrayLike,
        pitch_features: npt.ArrayLike,
        speaker_embeddings: npt.ArrayLike,
        context: WaveformContext,
    ) -> _Float32Array: ...

def read_speaker_embeddings(path: _Path, /) -> _Float32Array:
    """Read speaker embeddings from file."""
