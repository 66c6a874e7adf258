"""The pitch estimator: signal features, network and decoding, over whole sequences.

The signal features have no weights; they are computed here directly from
their definitions (the lag features as plain sums of squared differences
rather than through the engine's FFT correlation), in double precision, and
handed to the network in single precision.
"""

from __future__ import annotations


import numpy as np
import torch
from torch import nn

from valtrea.demo.tensors import pitch_tensors

from .layers import Params, causal_conv, dense, depthwise_causal, gelu, layer_norm

__all__ = ["PitchEstimator", "signal_features", "decode"]

IN_HOP = 160
WINDOW = 560
LAGS = 256


def signal_features(audio: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per hop of a 16 kHz signal (length a multiple of 160): spectral (T, 192), lag (T, 256), loudness (T,)."""
    x = np.asarray(audio, dtype=np.float32).astype(np.float64)
    hops = x.size // IN_HOP
    padded = np.concatenate([np.zeros(WINDOW - IN_HOP), x])
    windows = np.lib.stride_tricks.sliding_window_view(padded, WINDOW)[::IN_HOP][:hops]  # (T, 560), newest last
    spectrum = np.fft.rfft(windows, axis=1)[:, :64]
    magnitude = np.log10(1e-5 + np.abs(spectrum))
    prev = np.concatenate([np.zeros((1, 64), complex), spectrum[:-1]])
    z = spectrum * np.conj(prev)
    g = 1.0 / (1e-5 + np.abs(z))
    spectral = np.concatenate([magnitude, z.real * g, z.imag * g], axis=1)
    newest = windows[:, 256:]  # (T, 304)
    lag = np.empty((hops, LAGS))
    for tau in range(1, LAGS + 1):
        d = newest - windows[:, 256 - tau : WINDOW - tau]
        lag[:, tau - 1] = np.sqrt(np.maximum((d * d).sum(axis=1), 0.0) / 152.0)
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(WINDOW) / WINDOW)
    energy = (hann[None, :] * windows[:, ::-1] ** 2).sum(axis=1)
    loudness = 0.5 * np.log10(np.maximum(energy, 0.001))
    return spectral.astype(np.float32), lag.astype(np.float32), loudness.astype(np.float32)


class PitchEstimator(nn.Module):
    def __init__(self, init: dict[str, torch.Tensor] | None = None, seed: int = 0):
        super().__init__()
        self.p = Params(pitch_tensors(), init, seed)

    def forward(self, spectral: torch.Tensor, lag: torch.Tensor) -> torch.Tensor:
        """spectral (B, 192, T), lag (B, 256, T) -> logits (B, 384, T)."""
        p = self.p
        s = dense(gelu(dense(spectral, p["spectral_fc1_weight"], p["spectral_fc1_bias"])), p["spectral_fc2_weight"], p["spectral_fc2_bias"])
        g = dense(gelu(dense(lag, p["lag_fc1_weight"], p["lag_fc1_bias"])), p["lag_fc2_weight"], p["lag_fc2_bias"])
        u = layer_norm(causal_conv(s + g, p["merge_conv_weight"], p["merge_conv_bias"]), p["merge_norm_gamma"], p["merge_norm_beta"])
        for b in range(6):
            d = layer_norm(depthwise_causal(u, p[f"blocks[{b}].dw_weight"], p[f"blocks[{b}].dw_bias"]))
            h = gelu(dense(d, p[f"blocks[{b}].pw1_weight"], p[f"blocks[{b}].pw1_bias"]))
            u = u + dense(h, p[f"blocks[{b}].pw2_weight"], p[f"blocks[{b}].pw2_bias"])
        u = layer_norm(u, p["final_norm_gamma"], p["final_norm_beta"])
        return dense(u, p["head_weight"], p["head_bias"])


def decode(logits: np.ndarray, loudness: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Logits (T, 384) -> quantized pitch (T,) and pitch features (T, 4), as the engine decodes them.

    The window masses are the engine's running sum (single-precision
    differences added in double precision, class 0 held at -100): where
    nearly all probability is in class 0 the octave ratios are ratios of
    rounding remainders, and only the same sum reproduces them.
    """
    z = np.asarray(logits, dtype=np.float32)
    m = z.max(axis=1, keepdims=True)
    s = np.exp(z - m).astype(np.float64).sum(axis=1, keepdims=True)
    lse = m + np.log(s.astype(np.float32))
    p = np.exp(z - lse).astype(np.float32)
    class0 = p[:, 0].copy()
    p[:, 0] = np.float32(-100.0)
    start = p[:, 1:48].astype(np.float64).sum(axis=1, keepdims=True) - 100.0
    steps = (p[:, 48:] - p[:, :336]).astype(np.float64)
    running = np.concatenate([start, start + np.cumsum(steps, axis=1)], axis=1)  # (T, 337), double
    best = running.argmax(axis=1)
    rows = np.arange(p.shape[0])
    mass = running[rows, best]
    stored = running.astype(np.float32).astype(np.float64)
    below = np.where(best >= 97, stored[rows, np.maximum(best - 96, 0)] / mass, 0.0)
    above = np.where(best <= 240, stored[rows, np.minimum(best + 96, 336)] / mass, 0.0)
    inside = np.stack([p[r, b : b + 48] for r, b in zip(rows, best)]) if len(rows) else np.zeros((0, 48), np.float32)
    quantized = (best + inside.argmax(axis=1)).astype(np.int32)
    features = np.stack([loudness, class0, below, above], axis=1).astype(np.float32)
    return quantized, features


def track(model: PitchEstimator, audio: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Quantized pitch (T,) and pitch features (T, 4) of a 16 kHz signal, whole-sequence."""
    spectral, lag, loudness = signal_features(audio)
    with torch.no_grad():
        logits = model(torch.from_numpy(spectral.T[None]), torch.from_numpy(lag.T[None]))[0].T.numpy()
    return decode(logits, loudness)


