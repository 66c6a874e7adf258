"""The phone extractor: 160 samples per hop in, one 256-channel frame per hop out."""

from __future__ import annotations

import torch
from torch import nn

from valtrea.demo.tensors import phone_tensors

from .layers import Params, causal_conv, dense, depthwise_causal, gelu, layer_norm

__all__ = ["PhoneExtractor", "IN_HOP"]

IN_HOP = 160
# (stride, history) of the six encoder convolutions: 160 samples -> 32, 16, 8, 4, 2, 1 frames.
_ENCODER = [(5, 5), (2, 1), (2, 1), (2, 1), (2, 1), (2, 0)]


class PhoneExtractor(nn.Module):
    def __init__(self, init: dict[str, torch.Tensor] | None = None, seed: int = 0):
        super().__init__()
        self.p = Params(phone_tensors(), init, seed)

    def forward(self, audio: torch.Tensor) -> torch.Tensor:
        """audio (B, 160·T) at 16 kHz -> phone frames (B, 256, T)."""
        p = self.p
        x = audio[:, None, :]
        for n, (stride, history) in enumerate(_ENCODER):
            x = gelu(causal_conv(x, p[f"feature_conv{n}_weight"], None, stride, history))
        x = layer_norm(x)
        x0 = dense(x, p["feature_proj_weight"], p["feature_proj_bias"])
        weights = []
        for layer in range(3):
            weights += [p[f"gru_weight_ih[{layer}]"], p[f"gru_weight_hh[{layer}]"], p[f"gru_bias_ih[{layer}]"], p[f"gru_bias_hh[{layer}]"]]
        h0 = x0.new_zeros(3, x0.shape[0], 256)
        out, _ = torch._VF.gru(x0.transpose(1, 2), h0, weights, True, 3, 0.0, self.training, False, True)
        x1 = x0 + out.transpose(1, 2)
        y = layer_norm(causal_conv(x1, p["post_conv_weight"], p["post_conv_bias"]), p["post_norm_gamma"], p["post_norm_beta"])
        for b in range(8):
            d = layer_norm(depthwise_causal(y, p[f"blocks[{b}].dw_weight"], p[f"blocks[{b}].dw_bias"]))
            h = gelu(dense(d, p[f"blocks[{b}].pw1_weight"], p[f"blocks[{b}].pw1_bias"]))
            y = y + dense(h, p[f"blocks[{b}].pw2_weight"], p[f"blocks[{b}].pw2_bias"])
        z = gelu(layer_norm(y, p["final_norm_gamma"], p["final_norm_beta"]))
        return dense(z, p["head_weight"], p["head_bias"])
