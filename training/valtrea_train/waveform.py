"""The waveform generator, both forms: per hop phone, pitch, pitch features and speaker in, 240 samples out."""

from __future__ import annotations

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

from valtrea.demo.tensors import waveform_tensors

from .layers import Params, causal_conv, dense, layer_norm, residual_block
from .synthesis import keltor_pulses, mirran_pulses, output_filter, pulse_schedule, shaped_noise

__all__ = ["WaveformGenerator", "Heads"]


def _branch(p: Params, name: str, blocks: int, y: torch.Tensor) -> torch.Tensor:
    h = causal_conv(y, p[f"{name}_conv_weight"], p[f"{name}_conv_bias"])
    for b in range(blocks):
        h = residual_block(p, f"{name}_blocks[{b}]", h, normalised=False)
    return h


class Heads(dict):
    """The per-hop outputs of the networks (each (B, C, T)): pulse, noise gains, filter taps."""


class WaveformGenerator(nn.Module):
    def __init__(self, form: str = "keltor", init: dict[str, torch.Tensor] | None = None, seed: int = 0):
        super().__init__()
        self.form = form
        self.p = Params(waveform_tensors(form), init, seed)

    def heads(self, phone: torch.Tensor, bins: torch.Tensor, features: torch.Tensor, speaker: torch.Tensor) -> Heads:
        """phone (B, 256, T), bins (B, T) int, features (B, 4, T), speaker (B, 256) -> the head outputs."""
        p = self.p
        x = dense(phone, p["phone_in_weight"], p["phone_in_bias"])
        x = x + p["pitch_embedding"][bins].transpose(1, 2)
        x = x + dense(features, p["feature_in_weight"], p["feature_in_bias"])
        x = F.silu(x + speaker[:, :, None])
        t = layer_norm(causal_conv(x, p["trunk_conv_weight"], p["trunk_conv_bias"]), p["trunk_norm_gamma"], p["trunk_norm_beta"])
        for b in range(4):
            t = residual_block(p, f"trunk_blocks[{b}]", t, normalised=True)
        y = layer_norm(t, p["trunk_final_gamma"], p["trunk_final_beta"])
        # keltor activates its branch outputs with SiLU, mirran with ELU.
        act = F.silu if self.form == "keltor" else F.elu
        h = act(_branch(p, "harmonic", 2, y))
        heads = Heads()
        if self.form == "keltor":
            heads["pulse"] = dense(h, p["pulse_head_weight"], p["pulse_head_bias"])
            c = F.silu(_branch(p, "noise", 1, y))
            heads["taps"] = dense(F.silu(_branch(p, "filter", 1, y)), p["filter_head_weight"])
        else:
            heads["pulse"] = dense(h, p["pulse_head_weight"])
            c = F.elu(_branch(p, "noise", 2, y))
        heads["gains"] = dense(c, p["noise_head_weight"])
        return heads

    def synthesise(self, heads: Heads, bins: np.ndarray, draws: torch.Tensor) -> torch.Tensor:
        """Audio (B, 240·T) from the head outputs, the quantized pitches (B, T) and white noise (B, 240·T)."""
        hops = heads["pulse"].shape[2]
        schedule = pulse_schedule(np.asarray(bins))
        noise = shaped_noise(heads["gains"], draws)
        if self.form == "keltor":
            pulses = keltor_pulses(heads["pulse"], self.p["pulse_window"], schedule, hops)
            return output_filter(pulses + noise, heads["taps"])
        return mirran_pulses(heads["pulse"], schedule, hops) + noise

    def forward(self, phone, bins, features, speaker, draws) -> torch.Tensor:
        bins_t = torch.as_tensor(np.asarray(bins), dtype=torch.int64)
        return self.synthesise(self.heads(phone, bins_t, features, speaker), np.asarray(bins), draws)

