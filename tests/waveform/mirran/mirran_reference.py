"""An independent float64 model of the mirran waveform generator, run over a
whole sequence of hops at once rather than hop by hop: causal convolutions
over the full frame sequence with left zero padding, exact activations
(logistic sigmoid, ELU with expm1, GELU with tanh), layer norms in float64,
pulses as inverse real FFTs of the pulse's spectrum times the linear phase
of its delay, and the noise generator's draws shaped frame by frame with
numpy.fft. It reads the same binary16 parameters that the engine loads, so
only the arithmetic differs.
"""

from fractions import Fraction

import numpy as np

HOP = 240
CHANNELS = 256
EXPANDED = 768
PULSE_LENGTH = 512
NOISE_FRAME = 480
NOISE_BANDS = 240
PITCH_BINS = 384
OUT_RATE = 24000
FILE_SIZE = 8_870_400
# Layer-norm epsilon: the single-precision value of 1e-5.
EPS = float(np.float32(1e-5))


def _block_shapes(prefix):
    return [
        (f"{prefix}.dw_weight", (CHANNELS, 33)),
        (f"{prefix}.dw_bias", (CHANNELS,)),
        (f"{prefix}.pw1_weight", (EXPANDED, CHANNELS)),
        (f"{prefix}.pw1_bias", (EXPANDED,)),
        (f"{prefix}.pw2_weight", (CHANNELS, EXPANDED)),
        (f"{prefix}.pw2_bias", (CHANNELS,)),
    ]


def _branch_shapes(name, blocks):
    shapes = [(f"{name}_conv_weight", (CHANNELS, CHANNELS, 3)), (f"{name}_conv_bias", (CHANNELS,))]
    for b in range(blocks):
        shapes += _block_shapes(f"{name}_blocks.{b}")
    return shapes


def tensor_shapes():
    """(name, file shape) of the 65 tensors in parameter-file order."""
    shapes = [
        ("phone_in_weight", (CHANNELS, CHANNELS)),
        ("phone_in_bias", (CHANNELS,)),
        ("pitch_embedding", (PITCH_BINS, CHANNELS)),
        ("feature_in_weight", (CHANNELS, 4)),
        ("feature_in_bias", (CHANNELS,)),
        ("trunk_conv_weight", (CHANNELS, CHANNELS, 7)),
        ("trunk_conv_bias", (CHANNELS,)),
        ("trunk_norm_gamma", (CHANNELS,)),
        ("trunk_norm_beta", (CHANNELS,)),
    ]
    for b in range(4):
        shapes += _block_shapes(f"trunk_blocks.{b}")
    shapes += [("trunk_final_gamma", (CHANNELS,)), ("trunk_final_beta", (CHANNELS,))]
    shapes += _branch_shapes("harmonic", 2)
    shapes += [("pulse_head_weight", (PULSE_LENGTH, CHANNELS))]
    shapes += _branch_shapes("noise", 2)
    shapes += [("noise_head_weight", (NOISE_BANDS, CHANNELS))]
    return shapes


def random_parameters(seed):
    """A random model as binary16 arrays: weights ~ N(0, 1/fan_in) (halved for
    the residual projections, so that the residual sums stay tame), small
    biases, layer-norm scales near 1, an embedding table of unit size, a pulse
    head giving pulses of a few tenths and a noise head giving gains of order
    one."""
    rng = np.random.default_rng(seed)
    params = {}
    for name, shape in tensor_shapes():
        if name.endswith("gamma"):
            values = 1.0 + 0.1 * rng.standard_normal(shape)
        elif name == "pitch_embedding":
            values = 0.5 * rng.standard_normal(shape)
        elif len(shape) == 1:  # biases and layer-norm shifts
            values = 0.05 * rng.standard_normal(shape)
        else:
            fan_in = int(np.prod(shape[1:]))
            scale = 0.5 if ".pw2_weight" in name else 1.0
            if name == "pulse_head_weight":
                scale = 0.3
            values = scale * rng.standard_normal(shape) / np.sqrt(fan_in)
        params[name] = values.astype(np.float16)
    return params


def write_parameter_file(params, path):
    with open(path, "wb") as f:
        for name, shape in tensor_shapes():
            array = params[name]
            assert array.shape == shape and array.dtype == np.float16, name
            f.write(array.astype("<f2").tobytes())


# ------------------------------------------------------------------ networks


def _w(params, name):
    return params[name].astype(np.float64)


def _causal_conv(x, weight, bias):
    """x: (T, I); weight: (O, I, K), tap K - 1 on the current frame."""
    taps = weight.shape[2]
    padded = np.concatenate([np.zeros((taps - 1, x.shape[1])), x])
    out = np.broadcast_to(bias, (x.shape[0], weight.shape[0])).copy()
    for k in range(taps):
        out += padded[k : k + x.shape[0]] @ weight[:, :, k].T
    return out


def _depthwise_conv(x, weight, bias):
    """x: (T, C); weight: (C, K), one filter per channel."""
    taps = weight.shape[1]
    padded = np.concatenate([np.zeros((taps - 1, x.shape[1])), x])
    out = np.broadcast_to(bias, x.shape).copy()
    for k in range(taps):
        out += padded[k : k + x.shape[0]] * weight[:, k]
    return out


def _layer_norm(x, gamma=None, beta=None):
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    y = (x - mean) / np.sqrt(var + EPS)
    if gamma is not None:
        y = y * gamma + beta
    return y


def _gelu(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x**3)))


def _silu(x, sigmoid_error=None):
    sigmoid = 1.0 / (1.0 + np.exp(-x))
    if sigmoid_error is not None:
        sigmoid = sigmoid * sigmoid_error(x.shape)
    return x * sigmoid


def _elu(x):
    return np.where(x < 0.0, np.expm1(np.minimum(x, 0.0)), x)


def _residual_block(params, prefix, u, normalised):
    d = _depthwise_conv(u, _w(params, f"{prefix}.dw_weight"), _w(params, f"{prefix}.dw_bias"))
    if normalised:
        d = _layer_norm(d)
    hidden = _gelu(d @ _w(params, f"{prefix}.pw1_weight").T + _w(params, f"{prefix}.pw1_bias"))
    return u + hidden @ _w(params, f"{prefix}.pw2_weight").T + _w(params, f"{prefix}.pw2_bias")


def _branch(params, name, y):
    h = _causal_conv(y, _w(params, f"{name}_conv_weight"), _w(params, f"{name}_conv_bias"))
    for b in range(2):
        h = _residual_block(params, f"{name}_blocks.{b}", h, normalised=False)
    return _elu(h)


def network_outputs(params, phone, pitch, features, embedding, sigmoid_error=None):
    """Per hop: the pulse waveform (T, 512) and the noise gains (T, 240).
    sigmoid_error, if given, draws factors that multiply the conditioning's
    sigmoid (used to size the effect of an approximate reciprocal)."""
    x = phone @ _w(params, "phone_in_weight").T + _w(params, "phone_in_bias")
    x = x + _w(params, "pitch_embedding")[pitch]
    x = x + features @ _w(params, "feature_in_weight").T + _w(params, "feature_in_bias")
    x = _silu(x + embedding, sigmoid_error)

    t = _causal_conv(x, _w(params, "trunk_conv_weight"), _w(params, "trunk_conv_bias"))
    t = _layer_norm(t, _w(params, "trunk_norm_gamma"), _w(params, "trunk_norm_beta"))
    for b in range(4):
        t = _residual_block(params, f"trunk_blocks.{b}", t, normalised=True)
    y = _layer_norm(t, _w(params, "trunk_final_gamma"), _w(params, "trunk_final_beta"))

    pulse = _branch(params, "harmonic", y) @ _w(params, "pulse_head_weight").T
    gains = _branch(params, "noise", y) @ _w(params, "noise_head_weight").T
    return pulse, gains


# --------------------------------------------------------------- excitation


def pitch_frequency(pitch):
    """f0 in Hz, rounded to single precision as the generator holds it."""
    return np.float32(55.0 * 2.0 ** (int(pitch) / 96.0))


def _fma(a, b, c):
    """a * b + c with one rounding, by exact rational arithmetic."""
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def pulse_positions(pitch):
    """(global start sample, delay in samples, hop) of every pulse: a phase in
    periods rises by f0/24000 per output sample, stepped with one rounding
    per sample, and a pulse starts at the sample where it reaches 1."""
    step = 4.1666666666666665e-05  # the double nearest 1/24000
    phase = 0.0
    pulses = []
    for hop, d in enumerate(pitch):
        f0 = float(pitch_frequency(d))
        for i in range(HOP):
            prev = phase
            phase = _fma(f0, step, prev)
            if phase >= 1.0:
                phase -= 1.0
                pulses.append((hop * HOP + i, (1.0 - prev) * OUT_RATE / f0, hop))
    return pulses


def pulse_excitation(pulse, pitch):
    """Overlap-add of every pulse: the hop's pulse waveform delayed by its
    fractional position, circularly within its 512-sample frame."""
    hops = pulse.shape[0]
    out = np.zeros(hops * HOP + PULSE_LENGTH)
    spectra = np.fft.rfft(pulse, axis=1)
    k = np.arange(PULSE_LENGTH // 2 + 1)
    for start, delay, hop in pulse_positions(pitch):
        rotated = spectra[hop] * np.exp(-2j * np.pi * k * delay / PULSE_LENGTH)
        out[start : start + PULSE_LENGTH] += np.fft.irfft(rotated, PULSE_LENGTH)
    return out[: hops * HOP]


def white_noise(hops, seed=42):
    """The generator's uniform draws in [-0.5, 0.5], 240 per hop."""
    mask = (1 << 64) - 1
    b = seed
    values = np.empty(hops * HOP)
    for j in range(values.size):
        b ^= (b << 9) & mask
        b ^= b >> 7
        values[j] = b * 2.0**-64 - 0.5
    return values.reshape(hops, HOP)


def noise_excitation(gains):
    """Frames of 480 samples (the previous hop's draws and this hop's),
    without their DC, bins 1..240 scaled by the hop's gains, periodic-Hann
    windowed and overlap-added with a hop of 240."""
    hops = gains.shape[0]
    draws = white_noise(hops)
    previous = np.concatenate([np.zeros((1, HOP)), draws[:-1]])
    spectra = np.fft.rfft(np.concatenate([previous, draws], axis=1), axis=1)
    spectra[:, 0] = 0.0
    spectra[:, 1:] *= gains
    frames = np.fft.irfft(spectra, NOISE_FRAME, axis=1)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(NOISE_FRAME) / NOISE_FRAME)
    out = np.zeros((hops + 1) * HOP)
    for h in range(hops):
        out[h * HOP : h * HOP + NOISE_FRAME] += frames[h] * window
    return out[: hops * HOP]


def generate(params, phone, pitch, features, embedding, sigmoid_error=None):
    """The whole stream: (output, pulse part, noise part), each hops * 240 samples."""
    pulse, gains = network_outputs(params, phone, pitch, features, embedding, sigmoid_error)
    pulses = pulse_excitation(pulse, pitch)
    noise = noise_excitation(gains)
    return pulses + noise, pulses, noise
