"""The PyTorch baseline: the engine's four networks as a PyTorch user would
write them to stream, hop by hop, in eager mode.

The same parameter files are read and widened once to float32 tensors; every
hop runs the same layers with their state cached between calls (convolution
histories as tensors that are concatenated and sliced, nn.GRU's hidden
state), using the ordinary library operators: F.conv1d, F.linear,
F.layer_norm, F.gelu(approximate="tanh"), torch.fft. Vectorisable per-sample
work (the pulse phase accumulator, all pulses of a hop) is vectorised, as a
good PyTorch user would; nothing is scripted or compiled.

Each model class takes the same hop inputs as the engine's model and returns
the same outputs as NumPy arrays. Results agree with the engine's up to the
engine's approximations (fast exponential, approximate reciprocal) and the
float32 rounding of a different operation order; only the noise source
differs by design: the baseline draws its white noise with torch.rand unless
`exact_noise=True` asks for the engine's 64-bit xorshift generator (slow in
Python; used to check that the two compute the same thing).
"""

from __future__ import annotations

import math
from typing import Dict

import numpy as np
import torch
import torch.nn.functional as F

from valtrea.demo.tensors import phone_tensors, pitch_tensors, waveform_tensors

Params = Dict[str, torch.Tensor]


def read_parameters(path, tensors) -> Params:
    """name -> float32 tensor in the file's declared shape."""
    raw = np.fromfile(path, dtype="<f2")
    params, offset = {}, 0
    for t in tensors:
        params[t.name] = torch.from_numpy(raw[offset : offset + t.count].astype(np.float32).reshape(t.shape))
        offset += t.count
    if offset != raw.size:
        raise ValueError(f"{path}: {raw.size} values, expected {offset}")
    return params


class CausalConv:
    """A stride-1 causal convolution over hops with its past frames cached."""

    def __init__(self, weight: torch.Tensor, bias: torch.Tensor | None, groups: int = 1):
        self.weight, self.bias, self.groups = weight, bias, groups
        self.cache = torch.zeros(1, weight.shape[1] * groups, weight.shape[2] - 1)

    def __call__(self, x: torch.Tensor) -> torch.Tensor:  # x: (C,)
        frames = torch.cat([self.cache, x[None, :, None]], dim=2)
        self.cache = frames[:, :, 1:]
        return F.conv1d(frames, self.weight, self.bias, groups=self.groups)[0, :, 0]


class ResidualBlock:
    def __init__(self, p: Params, prefix: str, channels: int, normalised: bool):
        dw = p[prefix + "dw_weight"].reshape(channels, 1, -1)
        self.dw = CausalConv(dw, p[prefix + "dw_bias"], groups=channels)
        self.pw1 = (p[prefix + "pw1_weight"], p[prefix + "pw1_bias"])
        self.pw2 = (p[prefix + "pw2_weight"], p[prefix + "pw2_bias"])
        self.normalised, self.channels = normalised, channels

    def __call__(self, u: torch.Tensor) -> torch.Tensor:
        d = self.dw(u)
        if self.normalised:
            d = F.layer_norm(d, (self.channels,), eps=1e-5)
        hidden = F.gelu(F.linear(d, *self.pw1), approximate="tanh")
        return u + F.linear(hidden, *self.pw2)


def gelu(x: torch.Tensor) -> torch.Tensor:
    return F.gelu(x, approximate="tanh")


class PhoneExtractor:
    """160 samples -> 256 phone features per hop."""

    def __init__(self, path):
        p = read_parameters(path, phone_tensors())
        self.encoder = [p[f"feature_conv{n}_weight"] for n in range(6)]
        self.sample_history = torch.zeros(1, 1, 5)
        self.frame_history = [torch.zeros(1, c, 1) for c in (32, 64, 128, 256)]
        self.proj = (p["feature_proj_weight"], p["feature_proj_bias"])
        self.gru = torch.nn.GRU(256, 256, num_layers=3)
        with torch.no_grad():
            for layer in range(3):
                for kind in ("weight_ih", "bias_ih", "weight_hh", "bias_hh"):
                    getattr(self.gru, f"{kind}_l{layer}").copy_(p[f"gru_{kind}[{layer}]"])
        self.hidden = torch.zeros(3, 1, 256)
        self.post = CausalConv(p["post_conv_weight"], p["post_conv_bias"])
        self.post_norm = (p["post_norm_gamma"], p["post_norm_beta"])
        self.blocks = [ResidualBlock(p, f"blocks[{b}].", 256, True) for b in range(8)]
        self.final_norm = (p["final_norm_gamma"], p["final_norm_beta"])
        self.head = (p["head_weight"], p["head_bias"])

    @torch.no_grad()
    def __call__(self, samples: np.ndarray) -> np.ndarray:
        x = torch.cat([self.sample_history, torch.from_numpy(samples)[None, None, :]], dim=2)
        self.sample_history = x[:, :, -5:]
        a = gelu(F.conv1d(x, self.encoder[0], stride=5))
        for n in range(4):
            frames = torch.cat([self.frame_history[n], a], dim=2)
            self.frame_history[n] = a[:, :, -1:]
            a = gelu(F.conv1d(frames, self.encoder[n + 1], stride=2))
        a = gelu(F.conv1d(a, self.encoder[5], stride=2))[0, :, 0]
        x0 = F.linear(F.layer_norm(a, (256,), eps=1e-5), *self.proj)
        out, self.hidden = self.gru(x0[None, None, :], self.hidden)
        u = F.layer_norm(self.post(x0 + out[0, 0]), (256,), *self.post_norm, eps=1e-5)
        for block in self.blocks:
            u = block(u)
        z = gelu(F.layer_norm(u, (256,), *self.final_norm, eps=1e-5))
        return F.linear(z, *self.head).numpy()


class PitchEstimator:
    """160 samples -> quantized pitch and four pitch features per hop."""

    WINDOW, SPAN, LAGS, KEPT, WINDOW_BINS, OCTAVE, FLOOR = 560, 304, 256, 64, 48, 96, 1e-5

    def __init__(self, path):
        p = read_parameters(path, pitch_tensors())
        self.p = p
        self.history = torch.zeros(self.WINDOW)
        self.previous = torch.zeros(self.KEPT, dtype=torch.complex64)
        self.hann = (0.5 - 0.5 * torch.cos(2 * math.pi * torch.arange(self.WINDOW, dtype=torch.float64) / self.WINDOW)).float()
        self.merge = CausalConv(p["merge_conv_weight"], p["merge_conv_bias"])
        self.blocks = [ResidualBlock(p, f"blocks[{b}].", 192, True) for b in range(6)]

    @torch.no_grad()
    def __call__(self, samples: np.ndarray):
        p = self.p
        h = torch.cat([self.history[160:], torch.from_numpy(samples)])
        self.history = h
        spectrum = torch.fft.rfft(h)[: self.KEPT]
        z = spectrum * self.previous.conj()
        self.previous = spectrum
        g = 1.0 / (self.FLOOR + z.abs())
        spectral = torch.cat([torch.log10(self.FLOOR + spectrum.abs()), z.real * g, z.imag * g])
        newest = h[self.WINDOW - self.SPAN :]
        shifted = h.unfold(0, self.SPAN, 1)[: self.LAGS].flip(0)  # row tau - 1 starts tau samples earlier
        lag = torch.sqrt(((newest - shifted) ** 2).sum(dim=1) / 152.0)
        loudness = 0.5 * torch.log10(torch.clamp((self.hann * h.flip(0) ** 2).sum(), min=0.001))

        s = F.linear(gelu(F.linear(spectral, p["spectral_fc1_weight"], p["spectral_fc1_bias"])),
                     p["spectral_fc2_weight"], p["spectral_fc2_bias"])
        a = F.linear(gelu(F.linear(lag, p["lag_fc1_weight"], p["lag_fc1_bias"])),
                     p["lag_fc2_weight"], p["lag_fc2_bias"])
        u = F.layer_norm(self.merge(s + a), (192,), p["merge_norm_gamma"], p["merge_norm_beta"], eps=1e-5)
        for block in self.blocks:
            u = block(u)
        u = F.layer_norm(u, (192,), p["final_norm_gamma"], p["final_norm_beta"], eps=1e-5)
        probabilities = torch.softmax(F.linear(u, p["head_weight"], p["head_bias"]), dim=0)

        mass = F.conv1d(probabilities[None, None, :], torch.ones(1, 1, self.WINDOW_BINS))[0, 0]
        mass[0] = -math.inf  # the window holding class 0 (no pitch) never wins
        best = int(torch.argmax(mass))
        best_mass = mass[best]
        below = float(mass[best - self.OCTAVE] / best_mass) if best >= self.OCTAVE + 1 else 0.0
        above = float(mass[best + self.OCTAVE] / best_mass) if best + self.OCTAVE < mass.numel() else 0.0
        pitch = best + int(torch.argmax(probabilities[best : best + self.WINDOW_BINS]))
        features = np.array([float(loudness), float(probabilities[0]), below, above], dtype=np.float32)
        return np.array([pitch], dtype=np.int32), features[None, :]


class _XorshiftNoise:
    """The engine's white noise, bit for bit (64-bit xorshift, 240 draws a hop)."""

    def __init__(self):
        self.state = 42

    def __call__(self) -> torch.Tensor:
        b, mask, out = self.state, (1 << 64) - 1, np.empty(240, dtype=np.float32)
        for j in range(240):
            b ^= (b << 9) & mask
            b ^= b >> 7
            out[j] = np.float32(float(np.float32(b)) * 2.0**-64 - 0.5)
        self.state = b
        return torch.from_numpy(out)


class _TorchNoise:
    def __init__(self):
        self.generator = torch.Generator().manual_seed(42)

    def __call__(self) -> torch.Tensor:
        return torch.rand(240, generator=self.generator) - 0.5


class WaveformGenerator:
    """phone, quantized pitch, pitch features, speaker embedding -> 240 samples at 24 kHz."""

    def __init__(self, path, form: str, exact_noise: bool = False):
        p = read_parameters(path, waveform_tensors(form))
        self.p, self.form = p, form
        self.trunk_conv = CausalConv(p["trunk_conv_weight"], p["trunk_conv_bias"])
        self.trunk_blocks = [ResidualBlock(p, f"trunk_blocks[{b}].", 256, True) for b in range(4)]
        self.harmonic_conv = CausalConv(p["harmonic_conv_weight"], p["harmonic_conv_bias"])
        self.harmonic_blocks = [ResidualBlock(p, f"harmonic_blocks[{b}].", 256, False) for b in range(2)]
        noise_blocks = 1 if form == "keltor" else 2
        self.noise_conv = CausalConv(p["noise_conv_weight"], p["noise_conv_bias"])
        self.noise_blocks = [ResidualBlock(p, f"noise_blocks[{b}].", 256, False) for b in range(noise_blocks)]
        if form == "keltor":
            self.filter_conv = CausalConv(p["filter_conv_weight"], p["filter_conv_bias"])
            self.filter_blocks = [ResidualBlock(p, "filter_blocks[0].", 256, False)]
            self.output_ola = torch.zeros(752)
            # pi on the even bins 2..254 of the predicted phases (bins 1..255)
            self.phase_offset = torch.where(torch.arange(1, 256) % 2 == 0, math.pi, 0.0).float()
        self.pulse_phase = 0.0
        self.pulse_ola = torch.zeros(752)
        self.noise = _XorshiftNoise() if exact_noise else _TorchNoise()
        self.noise_history = torch.zeros(240)
        self.noise_ola = torch.zeros(480)
        self.hann480 = (0.5 - 0.5 * torch.cos(2 * math.pi * torch.arange(480, dtype=torch.float64) / 480)).float()
        self.bins = torch.arange(257, dtype=torch.float64)

    def _pulse_starts(self, f0: float):
        """Samples where pulses start this hop and the phase before each start."""
        step = f0 / 24000.0
        phases = self.pulse_phase + step * torch.arange(1, 241, dtype=torch.float64)
        periods = torch.floor(phases)
        starts = torch.nonzero(periods[1:] > periods[:-1]).flatten() + 1
        if periods[0] >= 1:
            starts = torch.cat([torch.zeros(1, dtype=starts.dtype), starts])
        prev = phases[starts] - step - (periods[starts] - 1)
        self.pulse_phase = float(phases[-1] - periods[-1])
        return starts.tolist(), prev

    def _overlap_add(self, starts, frames):
        for i, start in enumerate(starts):
            self.pulse_ola[start : start + 512] += frames[i]

    def _branch(self, conv, blocks, y):
        h = conv(y)
        for block in blocks:
            h = block(h)
        return h

    @torch.no_grad()
    def __call__(self, phone, quantized_pitch, pitch_features, speaker_embedding) -> np.ndarray:
        p = self.p
        d = int(quantized_pitch[0])
        x = (F.linear(torch.from_numpy(phone[0]), p["phone_in_weight"], p["phone_in_bias"]) + p["pitch_embedding"][d]
             + F.linear(torch.from_numpy(pitch_features[0]), p["feature_in_weight"], p["feature_in_bias"])
             + torch.from_numpy(speaker_embedding[0]))
        t = F.layer_norm(self.trunk_conv(F.silu(x)), (256,), p["trunk_norm_gamma"], p["trunk_norm_beta"], eps=1e-5)
        for block in self.trunk_blocks:
            t = block(t)
        y = F.layer_norm(t, (256,), p["trunk_final_gamma"], p["trunk_final_beta"], eps=1e-5)
        f0 = 55.0 * 2.0 ** (d / 96.0)
        activation = F.silu if self.form == "keltor" else F.elu
        h = activation(self._branch(self.harmonic_conv, self.harmonic_blocks, y))

        self.pulse_ola = torch.cat([self.pulse_ola[240:], torch.zeros(240)])
        starts, prev = self._pulse_starts(f0)
        # Linear phase of each pulse's fractional delay (1 - prev) * 24000 / f0 samples.
        delay_phase = (2 * math.pi * (24000.0 / 512) / f0) * (prev[:, None] - 1.0) * self.bins[None, :]
        if self.form == "keltor":
            head = F.linear(h, p["pulse_head_weight"], p["pulse_head_bias"])
            magnitude = torch.exp(head[:257])
            if starts:
                theta = delay_phase[:, 1:256].float() + (head[257:] + self.phase_offset)[None, :]
                spectrum = torch.polar(magnitude.expand(len(starts), 257).clone(),
                                       torch.cat([torch.zeros(len(starts), 1), theta, torch.zeros(len(starts), 1)], 1))
                self._overlap_add(starts, torch.fft.irfft(spectrum, n=512) * p["pulse_window"])
        else:
            waveform = F.linear(h, p["pulse_head_weight"])
            if starts:
                rotation = torch.polar(torch.ones(len(starts), 257), delay_phase.float())
                self._overlap_add(starts, torch.fft.irfft(torch.fft.rfft(waveform)[None, :] * rotation, n=512))

        gains = F.linear(activation(self._branch(self.noise_conv, self.noise_blocks, y)), p["noise_head_weight"])
        draws = self.noise()
        spectrum = torch.fft.rfft(torch.cat([self.noise_history, draws]))
        self.noise_history = draws
        spectrum = torch.cat([torch.zeros(1, dtype=spectrum.dtype), spectrum[1:] * gains])
        shaped = torch.fft.irfft(spectrum, n=480) * self.hann480
        self.noise_ola = torch.cat([self.noise_ola[240:], torch.zeros(240)]) + shaped
        excitation = self.pulse_ola[:240] + self.noise_ola[:240]
        if self.form == "mirran":
            return excitation.numpy().copy()

        taps = F.linear(F.silu(self._branch(self.filter_conv, self.filter_blocks, y)), p["filter_head_weight"])
        taps[0] += 1.0
        filtered = torch.fft.irfft(torch.fft.rfft(excitation, n=768) * torch.fft.rfft(taps, n=768), n=768)
        self.output_ola = torch.cat([self.output_ola[240:], torch.zeros(240)])
        self.output_ola += filtered[:752]
        return self.output_ola[:240].numpy().copy()
