"""Whole-sequence forms of the engine's streaming layers, in float32 PyTorch.

The engine runs every layer one hop at a time with rings of past frames; a
causal layer over a whole sequence with zero frames before its start gives
the same numbers (up to rounding), so the mirror runs each layer once over
all hops. Frames are laid out (batch, channels, hops).

Parameters live in a `Params` store keyed by the engine's own tensor names
and kept in the shapes of the parameter files, so that export and import
are a plain walk over the engine's tensor table (`valtrea.demo.tensors`).
"""

from __future__ import annotations

import math

import torch
import torch.nn.functional as F
from torch import nn

from valtrea.demo.tensors import Tensor

__all__ = ["Params", "causal_conv", "depthwise_causal", "gelu", "layer_norm", "residual_block", "dense"]


def _key(name: str) -> str:
    # ParameterDict keys may not hold dots; the engine's names do.
    return name.replace("[", "_").replace("]", "").replace(".", "__")


class Params(nn.Module):
    """The tensors of one parameter file, in file order and file shapes."""

    def __init__(self, tensors: list[Tensor], init: dict[str, torch.Tensor] | None = None, seed: int = 0):
        super().__init__()
        self.tensors = tensors
        self.store = nn.ParameterDict()
        g = torch.Generator().manual_seed(seed)
        for t in tensors:
            self.store[_key(t.name)] = nn.Parameter(_initial(t, g))
        if init:
            with torch.no_grad():
                for name, value in init.items():
                    self[name].copy_(value.reshape(self[name].shape))

    def __getitem__(self, name: str) -> torch.Tensor:
        return self.store[_key(name)]

    def ordered(self) -> list[tuple[Tensor, torch.Tensor]]:
        return [(t, self[t.name]) for t in self.tensors]


def _initial(t: Tensor, g: torch.Generator) -> torch.Tensor:
    # Training starts from the usual scaled-normal weights; the special kinds
    # that the demo tables name get a neutral start the trainers may replace.
    if t.kind == "weight":
        return torch.randn(t.shape, generator=g) * (t.gain / math.sqrt(t.fan))
    if t.kind == "ones":
        return torch.ones(t.shape)
    if t.kind == "hann":
        n = torch.arange(t.count, dtype=torch.float64)
        return (0.5 - 0.5 * torch.cos(2 * math.pi * n / t.count)).float()
    if t.kind == "pitch_embedding":
        return torch.randn(t.shape, generator=g) * 0.1
    return torch.zeros(t.shape)


def dense(x: torch.Tensor, w: torch.Tensor, b: torch.Tensor | None = None) -> torch.Tensor:
    """Dense layer on (B, C, T) frames: W [O][I] as in the file."""
    y = torch.einsum("oi,bit->bot", w, x)
    return y if b is None else y + b[None, :, None]


def causal_conv(x: torch.Tensor, w: torch.Tensor, b: torch.Tensor | None, stride: int = 1, history: int | None = None) -> torch.Tensor:
    """Convolution whose last tap sees the newest input frame of its stride window.

    history = K - S frames of zeros stand before the sequence, as a new
    context's rings and histories hold.
    """
    k = w.shape[-1]
    pad = k - stride if history is None else history
    return F.conv1d(F.pad(x, (pad, 0)), w, b, stride=stride)


def depthwise_causal(x: torch.Tensor, w: torch.Tensor, b: torch.Tensor) -> torch.Tensor:
    """Per-channel causal filter over the last K hops; w [C][K] or [C][1][K]."""
    c = x.shape[1]
    w = w.reshape(c, 1, -1)
    return F.conv1d(F.pad(x, (w.shape[-1] - 1, 0)), w, b, groups=c)


def layer_norm(x: torch.Tensor, gamma: torch.Tensor | None = None, beta: torch.Tensor | None = None) -> torch.Tensor:
    """Normalise each frame over its channels (epsilon 1e-5, biased variance)."""
    y = F.layer_norm(x.transpose(1, 2), (x.shape[1],), eps=1e-5).transpose(1, 2)
    if gamma is not None:
        y = y * gamma[None, :, None] + beta[None, :, None]
    return y


def gelu(x: torch.Tensor) -> torch.Tensor:
    return F.gelu(x, approximate="tanh")


def residual_block(p: Params, prefix: str, u: torch.Tensor, normalised: bool) -> torch.Tensor:
    """u + W2 GELU(W1 N(dwconv(u)) + b1) + b2, N an unscaled layer norm or nothing."""
    d = depthwise_causal(u, p[f"{prefix}.dw_weight"], p[f"{prefix}.dw_bias"])
    if normalised:
        d = layer_norm(d)
    h = gelu(dense(d, p[f"{prefix}.pw1_weight"], p[f"{prefix}.pw1_bias"]))
    return u + dense(h, p[f"{prefix}.pw2_weight"], p[f"{prefix}.pw2_bias"])
