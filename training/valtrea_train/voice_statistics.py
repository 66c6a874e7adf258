"""How a voice sounds over time, apart from what it says: the mean and spread of its log-mel spectrum over speech frames.

The long-term spectrum is a classic speaker feature: formant ranges, vocal
tract length, breathiness and spectral tilt all show in where the energy
lies on average and how far it swings, while the words average out over a
second or more of speech. Comparing these statistics (rather than the
waveforms frame by frame) asks a generator for the speaker's timbre without
asking it to copy details it cannot reproduce from the phone features,
which a frame-wise loss rewards by blurring towards an average voice.

Only the band a person's 16 kHz recordings carry counts (up to TOP_HZ):
above it their speech holds nothing, and a loss there would only ask the
generator to fall silent in a band every base speaker fills.
"""

from __future__ import annotations

import functools

import numpy as np
import torch

__all__ = ["TOP_HZ", "mel_bank", "log_mel", "speech_statistics", "statistics_distance", "statistics_loss"]

RATE = 24_000
N_FFT = 1024
HOP = 240
BANDS = 48
TOP_HZ = 7_600.0
# Frames more than this many nepers (~39 dB) below the loudest of the reference are pauses, left out.
SPEECH_RANGE = 9.0


def mel_bank(rate: float, n_fft: int, bands: int, low_hz: float, high_hz: float) -> np.ndarray:
    """(bands, n_fft // 2 + 1) triangular filters, evenly spaced on the mel scale from low_hz to high_hz."""
    def mel(f):
        return 2595 * np.log10(1 + np.asarray(f) / 700)

    m = mel(np.fft.rfftfreq(n_fft, 1 / rate))
    edges = np.linspace(mel(low_hz), mel(high_hz), bands + 2)
    rise = (m[None] - edges[:-2, None]) / (edges[1:-1, None] - edges[:-2, None])
    fall = (edges[2:, None] - m[None]) / (edges[2:, None] - edges[1:-1, None])
    return np.maximum(0, np.minimum(rise, fall))


@functools.lru_cache(maxsize=None)
def _bank() -> torch.Tensor:
    return torch.from_numpy(mel_bank(RATE, N_FFT, BANDS, 0.0, TOP_HZ).astype(np.float32))


def log_mel(x: torch.Tensor) -> torch.Tensor:
    """(B, BANDS, frames) log-mel power of 24 kHz audio (B, samples)."""
    s = torch.stft(x, N_FFT, HOP, window=torch.hann_window(N_FFT), return_complex=True).abs().pow(2)
    return (_bank() @ s).clamp_min(1e-8).log()


def speech_statistics(mel: torch.Tensor, mask: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """Mean and standard deviation per band over the frames mask (B, frames) marks, all crops together."""
    n = mask.sum().clamp_min(1.0)
    mean = (mel * mask[:, None]).sum((0, 2)) / n
    var = ((mel - mean[None, :, None]) ** 2 * mask[:, None]).sum((0, 2)) / n
    return mean, var.clamp_min(1e-6).sqrt()


def _speech_frames(mel: torch.Tensor) -> torch.Tensor:
    energy = mel.detach().logsumexp(1)
    return (energy > energy.amax() - SPEECH_RANGE).float()


def statistics_loss(y: torch.Tensor, target: torch.Tensor, pattern: float = 0.0) -> torch.Tensor:
    """Distance of y's speech statistics from target's (B, samples at 24 kHz; the lengths may differ), each over its own speech frames.

    pattern > 0 adds that weight times the frame-by-frame distance of the two
    log-mel spectra once each is standardised by its own statistics (y and
    target then line up frame by frame): what is left after the voice's mean
    and spread are taken out is how the spectrum moves from sound to sound,
    which a voice that loses its words no longer follows.
    """
    a, b = log_mel(y), log_mel(target)
    fa, fb = _speech_frames(a), _speech_frames(b)
    ma, sa = speech_statistics(a, fa)
    mb, sb = speech_statistics(b, fb)
    loss = (ma - mb).abs().mean() + (sa - sb).abs().mean()
    if pattern > 0:
        za = (a - ma[None, :, None]) / sa[None, :, None]
        zb = (b - mb[None, :, None]) / sb[None, :, None]
        loss = loss + pattern * ((za - zb).abs().mean(1) * fb).sum() / fb.sum().clamp_min(1.0)
    return loss


def statistics_distance(y: np.ndarray, target: np.ndarray) -> float:
    """statistics_loss of whole recordings (24 kHz arrays), without gradients."""
    with torch.no_grad():
        return float(statistics_loss(torch.as_tensor(y, dtype=torch.float32)[None], torch.as_tensor(target, dtype=torch.float32)[None]))
