"""An independent float64 model of the keltor waveform generator.

It runs over a whole sequence at once rather than hop by hop: the networks
are causal convolutions over zero-padded frame sequences with exact
activations, the pulses are numpy.fft.irfft of their magnitude and phase
spectra, the noise is shaped with numpy.fft, and each hop's excitation is
filtered with numpy.convolve. Only two things are reproduced exactly, because
they are exact integer or decision arithmetic: the xorshift draws, and the
pulse phase accumulator (double-precision steps with one rounding each,
evaluated with rational arithmetic so its threshold decisions match).
"""

import numpy as np

CHANNELS = 256
HOP = 240
PULSE = 512
NOISE_FRAME = 480
TAPS = 512
FILE_BYTES = 9_528_320


def _block(prefix):
    return [
        (f"{prefix}.dw_weight", (256, 33)),
        (f"{prefix}.dw_bias", (256,)),
        (f"{prefix}.pw1_weight", (768, 256)),
        (f"{prefix}.pw1_bias", (768,)),
        (f"{prefix}.pw2_weight", (256, 768)),
        (f"{prefix}.pw2_bias", (256,)),
    ]


def _branch(name, blocks):
    out = [(f"{name}_conv_weight", (256, 256, 3)), (f"{name}_conv_bias", (256,))]
    for b in range(blocks):
        out += _block(f"{name}_blocks{b}")
    return out


def tensor_list():
    """(name, file shape) in file order."""
    t = [
        ("phone_in_weight", (256, 256)),
        ("phone_in_bias", (256,)),
        ("pitch_embedding", (384, 256)),
        ("feature_in_weight", (256, 4)),
        ("feature_in_bias", (256,)),
        ("trunk_conv_weight", (256, 256, 7)),
        ("trunk_conv_bias", (256,)),
        ("trunk_norm_gamma", (256,)),
        ("trunk_norm_beta", (256,)),
    ]
    for b in range(4):
        t += _block(f"trunk_blocks{b}")
    t += [("trunk_final_gamma", (256,)), ("trunk_final_beta", (256,))]
    t += _branch("harmonic", 2)
    t += [("pulse_head_weight", (512, 256)), ("pulse_head_bias", (512,)), ("pulse_window", (512,))]
    t += _branch("noise", 1)
    t += [("noise_head_weight", (240, 256))]
    t += _branch("filter", 1)
    t += [("filter_head_weight", (512, 256))]
    return t


def random_parameters(seed):
    """Half-precision parameters at scales that keep every stage in range:
    unit-size activations, log-magnitudes around -1, phases spread over a
    few radians, noise gains of order 0.1 and filter corrections of order 0.01."""
    rng = np.random.default_rng(seed)
    scales = {
        "phone_in_weight": 0.1, "phone_in_bias": 0.1, "pitch_embedding": 0.5,
        "feature_in_weight": 0.5, "feature_in_bias": 0.1,
        "trunk_conv_weight": 0.03, "trunk_conv_bias": 0.1,
        "trunk_norm_beta": 0.2, "trunk_final_beta": 0.2,
        "dw_weight": 0.2, "dw_bias": 0.1, "pw1_weight": 0.06, "pw1_bias": 0.1,
        "pw2_weight": 0.03, "pw2_bias": 0.1,
        "conv_weight": 0.04, "conv_bias": 0.1,
        "pulse_head_weight": 0.05, "noise_head_weight": 0.03, "filter_head_weight": 0.002,
    }
    params = {}
    for name, shape in tensor_list():
        key = name.split(".")[-1]
        if key.startswith(("harmonic_", "noise_conv", "filter_conv")):
            key = key.split("_", 1)[1]
        if name in ("trunk_norm_gamma", "trunk_final_gamma"):
            value = 1.0 + 0.3 * rng.uniform(-1, 1, shape)
        elif name == "pulse_head_bias":
            value = np.concatenate([rng.uniform(-2.0, 0.0, 257), rng.uniform(-3.0, 3.0, 255)])
        elif name == "pulse_window":
            value = np.hanning(514)[1:-1] * (1.0 + 0.2 * rng.uniform(-1, 1, shape))
        else:
            value = scales[key] * rng.uniform(-1, 1, shape)
        params[name] = value.astype(np.float16)
    return params


def write_parameter_file(params, path):
    with open(path, "wb") as f:
        for name, shape in tensor_list():
            array = params[name]
            assert array.shape == shape and array.dtype == np.float16
            f.write(array.astype("<f2").tobytes())


# --- networks, whole sequence (frames along axis 0) ---------------------------


def _p(params, name):
    return params[name].astype(np.float64)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    return x * sigmoid(x)


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x**3)))


def layer_norm(x, gamma=None, beta=None, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    var = x.var(axis=-1, keepdims=True)
    y = (x - mean) / np.sqrt(var + eps)
    if gamma is not None:
        y = y * gamma + beta
    return y


def causal_conv(x, weight, bias):
    """x [T, I], weight [O, I, K]: out[t] = bias + sum_k W[:, :, k] x[t - (K-1) + k]."""
    k = weight.shape[2]
    padded = np.concatenate([np.zeros((k - 1, x.shape[1])), x])
    out = np.tile(bias, (x.shape[0], 1))
    for tap in range(k):
        out += padded[tap : tap + x.shape[0]] @ weight[:, :, tap].T
    return out


def depthwise_causal_conv(x, weight, bias):
    """x [T, C], weight [C, K]: each channel filtered over its own last K frames."""
    k = weight.shape[1]
    padded = np.concatenate([np.zeros((k - 1, x.shape[1])), x])
    out = np.tile(bias, (x.shape[0], 1))
    for tap in range(k):
        out += padded[tap : tap + x.shape[0]] * weight[:, tap]
    return out


def residual_block(params, prefix, u, normalised):
    d = depthwise_causal_conv(u, _p(params, f"{prefix}.dw_weight"), _p(params, f"{prefix}.dw_bias"))
    if normalised:
        d = layer_norm(d)
    hidden = gelu_tanh(d @ _p(params, f"{prefix}.pw1_weight").T + _p(params, f"{prefix}.pw1_bias"))
    return u + hidden @ _p(params, f"{prefix}.pw2_weight").T + _p(params, f"{prefix}.pw2_bias")


def trunk(params, x):
    t = causal_conv(x, _p(params, "trunk_conv_weight"), _p(params, "trunk_conv_bias"))
    t = layer_norm(t, _p(params, "trunk_norm_gamma"), _p(params, "trunk_norm_beta"))
    for b in range(4):
        t = residual_block(params, f"trunk_blocks{b}", t, True)
    return layer_norm(t, _p(params, "trunk_final_gamma"), _p(params, "trunk_final_beta"))


def branch(params, name, blocks, y):
    h = causal_conv(y, _p(params, f"{name}_conv_weight"), _p(params, f"{name}_conv_bias"))
    for b in range(blocks):
        h = residual_block(params, f"{name}_blocks{b}", h, False)
    return h


def network_outputs(params, phone, pitch, features, embedding):
    """Per hop: the pulse head output, the noise gains and the filter taps."""
    x = phone @ _p(params, "phone_in_weight").T + _p(params, "phone_in_bias")
    x = x + _p(params, "pitch_embedding")[pitch]
    x = x + features @ _p(params, "feature_in_weight").T + _p(params, "feature_in_bias")
    x = silu(x + embedding)
    y = trunk(params, x)
    pulse_head = silu(branch(params, "harmonic", 2, y)) @ _p(params, "pulse_head_weight").T
    pulse_head += _p(params, "pulse_head_bias")
    gains = silu(branch(params, "noise", 1, y)) @ _p(params, "noise_head_weight").T
    taps = silu(branch(params, "filter", 1, y)) @ _p(params, "filter_head_weight").T
    taps[:, 0] += 1.0
    return pulse_head, gains, taps


# --- exact parts: pitch frequency, phase accumulator, noise draws ------------


def pitch_frequency(pitch):
    """55 * 2^(D/96) in double, rounded to single (the constant 1/96 as a double)."""
    return float(np.float32(55.0 * np.exp2(float(pitch) * 0.010416666666666666)))


def _fma(a, b, c):
    """a*b + c with a single rounding to double: the exact value as a ratio of
    integers (every double is an integer over a power of two), then one
    correctly rounded integer division."""
    na, da = a.as_integer_ratio()
    nb, db = b.as_integer_ratio()
    nc, dc = c.as_integer_ratio()
    return (na * nb * dc + nc * da * db) / (da * db * dc)


def pulse_starts(pitch):
    """(global sample, delay in samples) of every pulse of the sequence."""
    step = 4.1666666666666665e-05  # 1/24000 as a double
    phase = 0.0
    pulses = []
    for hop, d in enumerate(pitch):
        f0 = pitch_frequency(d)
        for i in range(HOP):
            prev = phase
            phase = _fma(f0, step, prev)
            if phase < 1.0:
                continue
            phase -= 1.0
            pulses.append((hop * HOP + i, hop, (1.0 - prev) * 24000.0 / f0))
    return pulses


def _u64_to_f32(b):
    """The single-precision value nearest the unsigned integer b (ties to even), exactly."""
    if b < (1 << 24):
        return float(b)
    shift = b.bit_length() - 24
    q, r = divmod(b, 1 << shift)
    half = 1 << (shift - 1)
    if r > half or (r == half and q & 1):
        q += 1
    return float(q << shift)


def noise_draws(count, state=42):
    """count generator values, float64 holding the single-precision results.

    f * 2^-64 - 0.5 is exact in double whenever f >= 2^35 (f has 24
    significant bits); below that the result is within 2^-29 of -0.5 and
    rounds to -0.5 in single precision either way, so rounding the double
    to single gives the once-rounded fused result."""
    mask = (1 << 64) - 1
    b = state
    out = np.empty(count)
    for j in range(count):
        b ^= (b << 9) & mask
        b ^= b >> 7
        out[j] = np.float32(_u64_to_f32(b) * 2.0**-64 - 0.5)
    return out


# --- synthesis ------------------------------------------------------------------


def pulse_excitation(pulse_head, pitch, window):
    """Every pulse as irfft of its magnitude/phase spectrum with the linear
    phase of its delay, windowed and added at its start sample."""
    hops = len(pitch)
    out = np.zeros(hops * HOP + PULSE)
    k = np.arange(257)
    parity_offset = np.where((k % 2 == 0) & (k > 0) & (k < 256), np.pi, 0.0)
    for start, hop, delay in pulse_starts(pitch):
        magnitude = np.exp(pulse_head[hop, :257])
        phase = np.concatenate([[0.0], pulse_head[hop, 257:], [0.0]]) + parity_offset
        spectrum = magnitude * np.exp(1j * (phase - 2.0 * np.pi * k * delay / PULSE))
        spectrum[0] = magnitude[0]
        spectrum[256] = magnitude[256]
        out[start : start + PULSE] += np.fft.irfft(spectrum, PULSE) * window
    return out[: hops * HOP]


def noise_excitation(gains):
    """Frames of the previous and current hop's draws, DC removed, bins
    1..240 scaled by the hop's gains, periodic-Hann windowed, overlap-added."""
    hops = gains.shape[0]
    draws = np.concatenate([np.zeros(HOP), noise_draws(hops * HOP)])
    n = np.arange(NOISE_FRAME)
    hann = 0.5 - 0.5 * np.cos(2.0 * np.pi * n / NOISE_FRAME)
    out = np.zeros((hops + 1) * HOP)
    for hop in range(hops):
        spectrum = np.fft.rfft(draws[hop * HOP : hop * HOP + NOISE_FRAME])
        spectrum[0] = 0.0
        spectrum[1:] *= gains[hop]
        out[hop * HOP : hop * HOP + NOISE_FRAME] += np.fft.irfft(spectrum, NOISE_FRAME) * hann
    return out[: hops * HOP]


def generate(params, phone, pitch, features, embedding):
    """The output samples of a whole sequence of hops (float64)."""
    phone, features, embedding = (np.asarray(a, np.float64) for a in (phone, features, embedding))
    pulse_head, gains, taps = network_outputs(params, phone, pitch, features, embedding)
    excitation = pulse_excitation(pulse_head, pitch, _p(params, "pulse_window"))
    excitation += noise_excitation(gains)
    hops = len(pitch)
    out = np.zeros(hops * HOP + TAPS)
    for hop in range(hops):
        filtered = np.convolve(excitation[hop * HOP : (hop + 1) * HOP], taps[hop])
        out[hop * HOP : hop * HOP + len(filtered)] += filtered
    return out[: hops * HOP]
