"""valtrea: a streaming voice-conversion inference engine.

The extension modules do the work one 10 ms hop at a time:

- ``valtrea.keltor`` and ``valtrea.mirran``: phone extractor, pitch estimator
  and waveform generator (two forms of the generator, one module each);
- ``valtrea.orbmean``: weighted spherical mean, for blending speaker embeddings.
"""

from ._version import __version__  # written by the build from the C header

# The host layer: model directories, streaming and whole-file conversion.
from .errors import AudioError, ModelError, SpeakerError, ValtreaError, ValtreaWarning  # noqa: E402
from .model import Model, convert, load_model  # noqa: E402
from .own_voice import create_voice  # noqa: E402  (training itself is imported only when a voice is made)
