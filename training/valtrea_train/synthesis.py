"""The generator's signal path, differentiable where training needs it.

The networks give, per hop, a pulse (keltor: magnitudes and phases of its
spectrum; mirran: its waveform), 240 noise band gains and (keltor) 512
output-filter taps. This module turns them into 24 kHz audio as the engine
does: a phase accumulator places pulses at the pitch period (where pulses
start does not depend on any weight, so it is worked out in NumPy), each
pulse is synthesised with the linear phase of its fractional delay and
overlap-added; white noise from the engine's xorshift generator is shaped
per 480-sample frame; the keltor sum is filtered with each hop's taps.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import lru_cache

import numpy as np
import torch

__all__ = ["OUT_HOP", "PulseSchedule", "pulse_schedule", "f0_of_bins", "engine_noise", "keltor_pulses", "mirran_pulses", "shaped_noise", "output_filter"]

OUT_HOP = 240
PULSE_LENGTH = 512
NOISE_FRAME = 480
FILTER_FFT = 768
FILTER_TAPS = 512
OUT_RATE = 24_000
# 2·pi·(24000/512): the angular frequency of one bin of a 512-point frame.
_BIN_RADIANS = 294.5243112740431


def f0_of_bins(bins: np.ndarray) -> np.ndarray:
    """55·2^(D/96) Hz per quantized pitch, rounded to single precision as the engine does."""
    return (55.0 * np.exp2(np.asarray(bins, dtype=np.float64) * 0.010416666666666666)).astype(np.float32)


@dataclass
class PulseSchedule:
    """Where pulses start: batch row, hop, absolute output sample, and C/f0 of the delay."""

    row: np.ndarray
    hop: np.ndarray
    start: np.ndarray
    delay: np.ndarray  # C/f0 in radians per bin (double), C = 2·pi·(24000/512)·(prev - 1)
    delay_nyquist: np.ndarray  # (C·256)/f0, the mirran form's separate division for bin 256


def pulse_schedule(bins: np.ndarray) -> PulseSchedule:
    """Pulse starts for quantized pitches (B, T), from a new context's phase 0."""
    bins = np.atleast_2d(bins)
    rows, hops, starts, delays, nyq = [], [], [], [], []
    i = np.arange(1, OUT_HOP + 1, dtype=np.float64)
    for b in range(bins.shape[0]):
        f0 = f0_of_bins(bins[b]).astype(np.float64)
        phase = 0.0
        for h in range(bins.shape[1]):
            inc = f0[h] * (1.0 / OUT_RATE)
            q = phase + i * inc  # phase after each sample, before any wrap
            whole = np.floor(q)
            before = np.concatenate(([phase], q[:-1]))
            crossed = np.nonzero(whole > np.floor(before))[0]
            if crossed.size:
                prev = before[crossed] - (whole[crossed] - 1.0)
                c = (prev - 1.0) * _BIN_RADIANS
                rows.append(np.full(crossed.size, b))
                hops.append(np.full(crossed.size, h))
                starts.append(h * OUT_HOP + crossed)
                delays.append(c * (1.0 / f0[h]))
                nyq.append((c * 256.0) / f0[h])
            phase = q[-1] - whole[-1]
    cat = lambda parts, dtype: np.concatenate(parts).astype(dtype) if parts else np.zeros(0, dtype)  # noqa: E731
    return PulseSchedule(cat(rows, np.int64), cat(hops, np.int64), cat(starts, np.int64), cat(delays, np.float64), cat(nyq, np.float64))


@lru_cache(maxsize=4)
def engine_noise(count: int) -> np.ndarray:
    """The first count values of a new context's noise generator (xorshift from 42)."""
    mask = (1 << 64) - 1
    b = 42
    out = np.empty(count, dtype=np.uint64)
    for j in range(count):
        b ^= (b << 9) & mask
        b ^= b >> 7
        out[j] = b
    # uint64 -> nearest float32, times 2^-64 (exact), minus 0.5 (one rounding): the engine's fma.
    return (out.astype(np.float32) * np.float32(2.0**-64)) - np.float32(0.5)


def _place(frames: torch.Tensor, schedule: PulseSchedule, rows: int, length: int) -> torch.Tensor:
    n = frames.shape[1]
    width = length + n
    start = torch.as_tensor(schedule.start + schedule.row * width)
    idx = (start[:, None] + torch.arange(n)[None, :]).reshape(-1)
    out = frames.new_zeros(rows * width).index_add(0, idx, frames.reshape(-1))
    return out.reshape(rows, width)[:, :length]


def keltor_pulses(head: torch.Tensor, window: torch.Tensor, schedule: PulseSchedule, hops: int) -> torch.Tensor:
    """Pulse excitation (B, 240·T) from the pulse head's output (B, 512, T)."""
    rows = head.shape[0]
    if schedule.row.size == 0:
        return head.new_zeros(rows, hops * OUT_HOP)
    h = head[torch.as_tensor(schedule.row), :, torch.as_tensor(schedule.hop)]  # (P, 512)
    magnitude = torch.exp(h[:, :257].clamp(-88.0, 88.0))
    k = torch.arange(1, 256)
    offset = torch.where(k % 2 == 0, math.pi, 0.0)
    linear = (torch.as_tensor(schedule.delay)[:, None] * k[None, :].double()).float()
    theta = torch.zeros_like(magnitude)
    theta[:, 1:256] = linear + (h[:, 257:] + offset)
    spectrum = torch.polar(magnitude, theta)
    frames = torch.fft.irfft(spectrum, n=PULSE_LENGTH) * window[None, :]
    return _place(frames, schedule, rows, hops * OUT_HOP)


def mirran_pulses(head: torch.Tensor, schedule: PulseSchedule, hops: int) -> torch.Tensor:
    """Pulse excitation (B, 240·T) from the pulse waveforms (B, 512, T)."""
    rows = head.shape[0]
    if schedule.row.size == 0:
        return head.new_zeros(rows, hops * OUT_HOP)
    w = head[torch.as_tensor(schedule.row), :, torch.as_tensor(schedule.hop)]  # (P, 512)
    spectrum = torch.fft.rfft(w)
    k = torch.arange(257, dtype=torch.float64)
    theta = torch.as_tensor(schedule.delay)[:, None] * k[None, :]
    theta[:, 256] = torch.as_tensor(schedule.delay_nyquist)
    spectrum = spectrum * torch.polar(torch.ones_like(theta, dtype=torch.float32), theta.float())
    frames = torch.fft.irfft(spectrum, n=PULSE_LENGTH)
    return _place(frames, schedule, rows, hops * OUT_HOP)


@lru_cache(maxsize=1)
def _hann480() -> torch.Tensor:
    n = torch.arange(NOISE_FRAME, dtype=torch.float64)
    return (0.5 - 0.5 * torch.cos(n * (2 * math.pi / NOISE_FRAME))).float()


def shaped_noise(gains: torch.Tensor, draws: torch.Tensor) -> torch.Tensor:
    """Noise excitation (B, 240·T): gains (B, 240, T); draws (B, 240·T) white noise.

    Frame h is the draws of hops h-1 and h (zeros before the first hop),
    its bins 1..240 scaled by the hop's gains and DC removed, Hann-windowed
    and overlap-added with a hop of 240.
    """
    rows, _, hops = gains.shape
    padded = torch.cat([draws.new_zeros(rows, OUT_HOP), draws], dim=1)
    frames = padded.unfold(1, NOISE_FRAME, OUT_HOP)[:, :hops]  # (B, T, 480)
    spectrum = torch.fft.rfft(frames)
    scale = torch.cat([gains.new_zeros(rows, hops, 1), gains.transpose(1, 2)], dim=2)
    shaped = torch.fft.irfft(spectrum * scale, n=NOISE_FRAME) * _hann480()
    first, second = shaped[..., :OUT_HOP], shaped[..., OUT_HOP:]
    second = torch.cat([second.new_zeros(rows, 1, OUT_HOP), second[:, :-1]], dim=1)
    return (first + second).reshape(rows, hops * OUT_HOP)


def output_filter(excitation: torch.Tensor, taps: torch.Tensor) -> torch.Tensor:
    """Filter each hop of excitation (B, 240·T) with its own taps (B, 512, T), unit impulse added at tap 0."""
    rows, _, hops = taps.shape
    taps = taps.transpose(1, 2)
    taps = torch.cat([taps[..., :1] + 1.0, taps[..., 1:]], dim=2)
    x = excitation.reshape(rows, hops, OUT_HOP)
    y = torch.fft.irfft(torch.fft.rfft(x, n=FILTER_FFT) * torch.fft.rfft(taps, n=FILTER_FFT), n=FILTER_FFT)
    # Each hop's 751-sample result overlaps the next three hops.
    y = torch.nn.functional.pad(y[..., : OUT_HOP * 3 + 32], (0, OUT_HOP * 4 - (OUT_HOP * 3 + 32)))
    parts = y.reshape(rows, hops, 4, OUT_HOP)
    out = parts[:, :, 0]
    for j in range(1, 4):
        out = out + torch.nn.functional.pad(parts[:, :, j], (0, 0, j, 0))[:, :hops]
    return out.reshape(rows, hops * OUT_HOP)
