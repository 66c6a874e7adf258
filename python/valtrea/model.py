"""Loading a model directory and converting with it."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Optional, Sequence, Union

import numpy as np

from .constants import engine_module
from .conversion import convert_array, convert_file, convert_files
from .errors import ModelError
from .limits import chain_module
from .manifest import ModelSpec, resolve_model_spec
from .pitch_track import PitchTrack, pitch_track
from .speaker import SpeakerSpec, speaker_embedding
from .stream import Stream
from .stream_batch import StreamBatch

__all__ = ["Model", "load_model", "convert"]


class Model:
    """A loaded voice-conversion model: three networks and a table of speakers.

    One model serves any number of streams at once; each ``Stream`` carries
    its own state. Use ``load_model`` to make one. The networks are there
    twice: as the model-level objects of ``valtrea.keltor`` / ``mirran``
    (``phone_extractor``, ``pitch_estimator``, ``waveform_generator``, for
    pitch tracks and direct use) and as the C library's voice that streams and
    conversions run on (``chain_voice``).
    """

    def __init__(self, layout: ModelSpec):
        self.spec = layout
        self.engine = engine_module(layout.form)
        self.phone_extractor = self.engine.PhoneExtractor()
        self.pitch_estimator = self.engine.PitchEstimator()
        self.waveform_generator = self.engine.WaveformGenerator()
        problems = []
        for role, net, path in (
            ("phone file", self.phone_extractor, layout.phone),
            ("pitch file", self.pitch_estimator, layout.pitch),
            ("waveform file", self.waveform_generator, layout.waveform),
        ):
            try:
                net.read_parameters(os.fspath(path))
            except RuntimeError as e:
                problems.append(f"{role} '{path}': {str(e).rstrip('.').lower()}")
        try:
            embeddings = self.engine.read_speaker_embeddings(os.fspath(layout.speakers))
        except RuntimeError as e:
            problems.append(f"speaker file '{layout.speakers}': {str(e).rstrip('.').lower()}")
            embeddings = None
        if embeddings is not None and len(embeddings) != layout.speaker_count:
            problems.append(f"speaker file '{layout.speakers}' changed while it was read")
        if not problems:
            # The voice the streams run on: the same four files, held by the C library's chain.
            try:
                self.chain_voice = chain_module().Voice(
                    layout.form, os.fspath(layout.phone), os.fspath(layout.pitch), os.fspath(layout.waveform),
                    os.fspath(layout.speakers),
                )
            except RuntimeError as e:
                problems.append(f"model files changed while they were read: {str(e).rstrip('.').lower()}")
        if problems:
            raise ModelError(f"model '{layout.directory or layout.name}'", problems)
        assert embeddings is not None
        embeddings.setflags(write=False)
        self.embeddings: np.ndarray = embeddings

    # --- description -------------------------------------------------------
    @property
    def form(self) -> str:
        """The waveform generator's form: "keltor" or "mirran"."""
        return self.spec.form

    @property
    def name(self) -> str:
        return self.spec.name

    @property
    def speaker_names(self) -> Optional[tuple[str, ...]]:
        return self.spec.speaker_names

    @property
    def delay_hops(self) -> int:
        """Hops (10 ms each) the voice speaks after the engine's own one-hop latency.

        A generator trained to say the input's hop t - d at hop t declares d in
        its manifest. Whole-recording conversions (``convert``,
        ``convert_file``, ``convert_files``) take it out: they drop the voice's
        first d hops and let it finish over d hops of silence, so the output
        lines up with the input. A ``Stream`` cannot wait and keeps it;
        programs that mix the input back in or report latency to a host add it.
        """
        return self.spec.delay_hops

    @property
    def output_ceiling(self) -> Optional[float]:
        """The level the voice's output never passes (its manifest's ``output_ceiling``), or None.

        Streams and conversions keep it (``valtrea.ceiling``).
        """
        return self.spec.output_ceiling

    @property
    def num_speakers(self) -> int:
        return len(self.embeddings)

    @property
    def directory(self) -> Optional[Path]:
        return self.spec.directory

    def __repr__(self) -> str:
        return f"<valtrea.Model {self.name!r} form={self.form} speakers={self.num_speakers}>"

    # --- use ---------------------------------------------------------------
    def speaker_embedding(self, speaker: SpeakerSpec = 0) -> np.ndarray:
        """The 256-channel embedding of a speaker index, name or ``{speaker: weight}`` blend."""
        return speaker_embedding(self.embeddings, speaker, self.speaker_names)

    def stream(self, speaker: SpeakerSpec = 0, pitch_shift: float = 0.0) -> Stream:
        """A new stream: ``process(chunk)`` 16 kHz mono in, 24 kHz out, then ``flush()``."""
        return Stream(self, speaker=speaker, pitch_shift=pitch_shift)

    def stream_batch(
        self,
        n: int,
        *,
        speakers: Optional[Sequence[SpeakerSpec] | SpeakerSpec] = None,
        pitch_shifts: Optional[Sequence[float] | float] = None,
    ) -> StreamBatch:
        """n streams advanced together (one weight read per hop for all of them):
        ``process(chunks)`` one chunk per stream, then ``flush()``; each stream's
        output equals its own ``stream()``'s, bit for bit."""
        return StreamBatch(self, n, speakers=speakers, pitch_shifts=pitch_shifts)

    def convert(
        self,
        audio: Any,
        sample_rate: float,
        *,
        speaker: SpeakerSpec = 0,
        pitch_shift: float = 0.0,
        output_rate: Optional[float | str] = None,
        progress: Optional[bool] = None,
    ) -> np.ndarray:
        """Convert a whole recording; see ``valtrea.convert``."""
        return convert_array(
            self, audio, sample_rate, speaker=speaker, pitch_shift=pitch_shift, output_rate=output_rate, progress=progress
        )

    def convert_file(
        self,
        src: os.PathLike[str] | str,
        dst: os.PathLike[str] | str,
        *,
        speaker: SpeakerSpec = 0,
        pitch_shift: float = 0.0,
        output_rate: Optional[float | str] = None,
        progress: Optional[bool] = None,
    ) -> Path:
        """Convert an audio file of any rate and channel count; write mono to dst.

        The output is at 24 kHz, at ``output_rate`` Hz, or at the input's rate
        when ``output_rate="input"``; its format follows dst's extension.
        """
        return convert_file(
            self, src, dst, speaker=speaker, pitch_shift=pitch_shift, output_rate=output_rate, progress=progress
        )

    def convert_files(
        self,
        sources: Sequence[os.PathLike[str] | str],
        destinations: Sequence[os.PathLike[str] | str],
        *,
        speaker: SpeakerSpec = 0,
        pitch_shift: float = 0.0,
        output_rate: Optional[float | str] = None,
        progress: Optional[bool] = None,
    ) -> list:
        """Convert several files together as one batch of streams; see
        ``valtrea.conversion.convert_files``. Returns, per input, the path
        written or the ``ValtreaError`` that stopped it."""
        return convert_files(
            self, sources, destinations, speaker=speaker, pitch_shift=pitch_shift, output_rate=output_rate,
            progress=progress,
        )

    def pitch_track(self, audio: Any, sample_rate: float, *, progress: Optional[bool] = None) -> PitchTrack:
        """The pitch estimator's contour of a recording, one row per 10 ms hop."""
        return pitch_track(self, audio, sample_rate, progress=progress)


def load_model(
    path: Optional[os.PathLike[str] | str] = None,
    *,
    form: Optional[str] = None,
    name: Optional[str] = None,
    phone: Optional[os.PathLike[str] | str] = None,
    pitch: Optional[os.PathLike[str] | str] = None,
    waveform: Optional[os.PathLike[str] | str] = None,
    speakers: Optional[os.PathLike[str] | str] = None,
    speaker_names: Optional[Sequence[str]] = None,
    delay_hops: Optional[int] = None,
    output_ceiling: Optional[float] = None,
) -> Model:
    """Load a model directory (or its ``valtrea.toml``), validating it first.

    Every manifest entry, file presence and exact file size is checked before
    anything is read; all problems are reported together in one
    ``ModelError``. Explicit arguments override the manifest, and with
    ``form`` and the four file paths no directory or manifest is needed.
    ``delay_hops`` declares how many hops the voice speaks late (see
    ``Model.delay_hops``; default: the manifest's, or 0), ``output_ceiling``
    the level its output never passes (default: the manifest's, or none).
    """
    spec = resolve_model_spec(
        path,
        form=form,
        name=name,
        phone=phone,
        pitch=pitch,
        waveform=waveform,
        speakers=speakers,
        speaker_names=speaker_names,
        delay_hops=delay_hops,
        output_ceiling=output_ceiling,
    )
    return Model(spec)


def convert(
    model: Union[Model, os.PathLike[str], str],
    audio: Any,
    sample_rate: float,
    *,
    speaker: SpeakerSpec = 0,
    pitch_shift: float = 0.0,
    output_rate: Optional[Union[float, str]] = None,
    progress: Optional[bool] = None,
) -> np.ndarray:
    """Convert a recording held in an array to the model's target voice.

    ``audio`` has shape (n,) or (n, channels) at ``sample_rate`` Hz (any rate;
    channels are averaged, integer PCM is scaled). Returns mono float32 at
    24 kHz, at ``output_rate`` Hz, or at ``sample_rate`` when
    ``output_rate="input"``, lasting exactly as long as the input. ``model``
    is a loaded ``Model`` or a model directory. ``progress`` shows a bar on
    standard error (by default only for long work on a terminal).
    """
    m = model if isinstance(model, Model) else load_model(model)
    return m.convert(audio, sample_rate, speaker=speaker, pitch_shift=pitch_shift, output_rate=output_rate, progress=progress)
