"""The tensors of each parameter file, in file order, with how the demo fills them.

Every parameter file is a headerless run of binary16 values; these tables
name each tensor, give its shape as stored (last index fastest) and say how
the demo model initialises it. The byte totals are checked against the file
sizes the engine requires.
"""

from __future__ import annotations

from dataclasses import dataclass
from math import prod
from typing import Optional

from ..constants import PHONE_FILE_SIZE, PITCH_FILE_SIZE, WAVEFORM_FILE_SIZES

__all__ = ["Tensor", "phone_tensors", "pitch_tensors", "waveform_tensors", "file_bytes"]


@dataclass(frozen=True)
class Tensor:
    """One stored tensor.

    kind: "weight" (random, standard deviation gain / sqrt(fan_in)),
    "zeros", "ones", or a special name that the demo writer handles itself.
    fan_in defaults to the product of every dimension but the first.
    rows_decay: for "weight", scale row o by exp(-o / rows_decay).
    """

    name: str
    shape: tuple[int, ...]
    kind: str = "weight"
    gain: float = 1.0
    fan_in: Optional[int] = None
    rows_decay: Optional[float] = None

    @property
    def count(self) -> int:
        return prod(self.shape)

    @property
    def fan(self) -> int:
        return self.fan_in if self.fan_in is not None else prod(self.shape[1:]) or 1


# GELU follows most layers; a gain of sqrt(2) keeps their activations near
# unit scale. Residual branches are damped so that stacked blocks stay stable.
_ACT = 2.0**0.5
_RESIDUAL = 0.5


def _residual_block(prefix: str, channels: int, hidden: int, taps: int, dw_shape: tuple[int, ...]) -> list[Tensor]:
    return [
        Tensor(f"{prefix}.dw_weight", dw_shape, fan_in=taps),
        Tensor(f"{prefix}.dw_bias", (channels,), "zeros"),
        Tensor(f"{prefix}.pw1_weight", (hidden, channels), gain=_ACT),
        Tensor(f"{prefix}.pw1_bias", (hidden,), "zeros"),
        Tensor(f"{prefix}.pw2_weight", (channels, hidden), gain=_RESIDUAL),
        Tensor(f"{prefix}.pw2_bias", (channels,), "zeros"),
    ]


def phone_tensors() -> list[Tensor]:
    t = [
        Tensor("feature_conv0_weight", (32, 1, 10), gain=_ACT),
        Tensor("feature_conv1_weight", (64, 32, 3), gain=_ACT),
        Tensor("feature_conv2_weight", (128, 64, 3), gain=_ACT),
        Tensor("feature_conv3_weight", (256, 128, 3), gain=_ACT),
        Tensor("feature_conv4_weight", (256, 256, 3), gain=_ACT),
        Tensor("feature_conv5_weight", (256, 256, 2), gain=_ACT),
        Tensor("feature_proj_weight", (256, 256)),
        Tensor("feature_proj_bias", (256,), "zeros"),
    ]
    for layer in range(3):
        t += [
            Tensor(f"gru_weight_ih[{layer}]", (768, 256)),
            Tensor(f"gru_bias_ih[{layer}]", (768,), "zeros"),
            Tensor(f"gru_weight_hh[{layer}]", (768, 256)),
            Tensor(f"gru_bias_hh[{layer}]", (768,), "zeros"),
        ]
    t += [
        Tensor("post_conv_weight", (256, 256, 7)),
        Tensor("post_conv_bias", (256,), "zeros"),
        Tensor("post_norm_gamma", (256,), "ones"),
        Tensor("post_norm_beta", (256,), "zeros"),
    ]
    for b in range(8):
        t += _residual_block(f"blocks[{b}]", 256, 768, 17, (256, 1, 17))
    t += [
        Tensor("final_norm_gamma", (256,), "ones"),
        Tensor("final_norm_beta", (256,), "zeros"),
        Tensor("head_weight", (256, 256)),
        Tensor("head_bias", (256,), "zeros"),
    ]
    return t


def pitch_tensors() -> list[Tensor]:
    t = [
        Tensor("spectral_fc1_weight", (192, 192), gain=_ACT),
        Tensor("spectral_fc1_bias", (192,), "zeros"),
        Tensor("spectral_fc2_weight", (192, 192)),
        Tensor("spectral_fc2_bias", (192,), "zeros"),
        Tensor("lag_fc1_weight", (192, 256), gain=_ACT),
        Tensor("lag_fc1_bias", (192,), "zeros"),
        Tensor("lag_fc2_weight", (192, 192)),
        Tensor("lag_fc2_bias", (192,), "zeros"),
        Tensor("merge_conv_weight", (192, 192, 3)),
        Tensor("merge_conv_bias", (192,), "zeros"),
        Tensor("merge_norm_gamma", (192,), "ones"),
        Tensor("merge_norm_beta", (192,), "zeros"),
    ]
    for b in range(6):
        t += _residual_block(f"blocks[{b}]", 192, 576, 33, (192, 33))
    t += [
        Tensor("final_norm_gamma", (192,), "ones"),
        Tensor("final_norm_beta", (192,), "zeros"),
        # Small random logits on top of a prior that favours speaking pitches.
        Tensor("head_weight", (384, 192), gain=0.5),
        Tensor("head_bias", (384,), "pitch_prior"),
    ]
    return t


def waveform_tensors(form: str) -> list[Tensor]:
    if form not in WAVEFORM_FILE_SIZES:
        raise ValueError(f"unknown form {form!r}")
    t = [
        Tensor("phone_in_weight", (256, 256)),
        Tensor("phone_in_bias", (256,), "zeros"),
        Tensor("pitch_embedding", (384, 256), "pitch_embedding"),
        Tensor("feature_in_weight", (256, 4), gain=0.5),
        Tensor("feature_in_bias", (256,), "zeros"),
        Tensor("trunk_conv_weight", (256, 256, 7)),
        Tensor("trunk_conv_bias", (256,), "zeros"),
        Tensor("trunk_norm_gamma", (256,), "ones"),
        Tensor("trunk_norm_beta", (256,), "zeros"),
    ]
    for b in range(4):
        t += _residual_block(f"trunk_blocks[{b}]", 256, 768, 33, (256, 33))
    t += [
        Tensor("trunk_final_gamma", (256,), "ones"),
        Tensor("trunk_final_beta", (256,), "zeros"),
        Tensor("harmonic_conv_weight", (256, 256, 3)),
        Tensor("harmonic_conv_bias", (256,), "zeros"),
    ]
    for b in range(2):
        t += _residual_block(f"harmonic_blocks[{b}]", 256, 768, 33, (256, 33))
    if form == "keltor":
        t += [
            # Log-magnitudes that vary a little around a falling spectral tilt.
            Tensor("pulse_head_weight", (512, 256), gain=0.2),
            Tensor("pulse_head_bias", (512,), "pulse_spectrum_prior"),
            Tensor("pulse_window", (512,), "hann"),
            Tensor("noise_conv_weight", (256, 256, 3)),
            Tensor("noise_conv_bias", (256,), "zeros"),
        ]
        t += _residual_block("noise_blocks[0]", 256, 768, 33, (256, 33))
        t += [
            Tensor("noise_head_weight", (240, 256), gain=0.1),
            Tensor("filter_conv_weight", (256, 256, 3)),
            Tensor("filter_conv_bias", (256,), "zeros"),
        ]
        t += _residual_block("filter_blocks[0]", 256, 768, 33, (256, 33))
        # Small corrections to the unit impulse the generator adds to tap 0.
        t += [Tensor("filter_head_weight", (512, 256), gain=0.02)]
    else:
        # The pulse is the head's output itself: a short decaying burst.
        t += [
            Tensor("pulse_head_weight", (512, 256), gain=0.2, rows_decay=32.0),
            Tensor("noise_conv_weight", (256, 256, 3)),
            Tensor("noise_conv_bias", (256,), "zeros"),
        ]
        for b in range(2):
            t += _residual_block(f"noise_blocks[{b}]", 256, 768, 33, (256, 33))
        t += [Tensor("noise_head_weight", (240, 256), gain=0.1)]
    return t


def file_bytes(tensors: list[Tensor]) -> int:
    return 2 * sum(t.count for t in tensors)


# The tables must describe files of exactly the sizes the engine reads.
assert file_bytes(phone_tensors()) == PHONE_FILE_SIZE and len(phone_tensors()) == 76
assert file_bytes(pitch_tensors()) == PITCH_FILE_SIZE and len(pitch_tensors()) == 52
assert file_bytes(waveform_tensors("keltor")) == WAVEFORM_FILE_SIZES["keltor"] and len(waveform_tensors("keltor")) == 70
assert file_bytes(waveform_tensors("mirran")) == WAVEFORM_FILE_SIZES["mirran"] and len(waveform_tensors("mirran")) == 65
