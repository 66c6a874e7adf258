"""Float64 reference of the pitch estimator, computed over a whole sequence.

Written independently of the streaming engine: every hop's 560-sample window is
cut from the zero-padded signal at once, lag features are direct sums of
squared differences (no FFT), spectra come from numpy.fft.rfft, and the network
runs as whole-sequence matrix products and zero-padded convolutions over time
with exact GELU, layer norm and softmax.
"""

from __future__ import annotations

import numpy as np

HOP = 160
WINDOW = 560
SPAN = 304  # newest samples compared at every lag
LAGS = 256
BINS_KEPT = 64
CLASSES = 384
WINDOW_BINS = 48
OCTAVE = 96
FLOOR = 1e-5

C, EXPANDED, BLOCKS, DW_TAPS, MERGE_TAPS = 192, 576, 6, 33, 3


def file_tensors():
    """(name, file shape, standard deviation, offset) in file order.

    Weights have unit-variance fan-in scaling so activations stay of order one;
    the head is three times larger so that the class probabilities are far from
    uniform (clear winners, few near-ties)."""

    def weight(name, shape, fan_in):
        return (name, shape, 1.0 / np.sqrt(fan_in), 0.0)

    def vector(name, n, std=0.1, offset=0.0):
        return (name, (n,), std, offset)

    t = [
        weight("spectral_fc1_weight", (C, C), C), vector("spectral_fc1_bias", C),
        weight("spectral_fc2_weight", (C, C), C), vector("spectral_fc2_bias", C),
        weight("lag_fc1_weight", (C, LAGS), LAGS), vector("lag_fc1_bias", C),
        weight("lag_fc2_weight", (C, C), C), vector("lag_fc2_bias", C),
        weight("merge_conv_weight", (C, C, MERGE_TAPS), C * MERGE_TAPS), vector("merge_conv_bias", C),
        vector("merge_norm_gamma", C, 0.1, 1.0), vector("merge_norm_beta", C),
    ]
    for n in range(BLOCKS):
        t += [
            weight(f"blocks{n}_dw_weight", (C, DW_TAPS), DW_TAPS), vector(f"blocks{n}_dw_bias", C),
            weight(f"blocks{n}_pw1_weight", (EXPANDED, C), C), vector(f"blocks{n}_pw1_bias", EXPANDED),
            weight(f"blocks{n}_pw2_weight", (C, EXPANDED), EXPANDED), vector(f"blocks{n}_pw2_bias", C),
        ]
    t += [
        vector("final_norm_gamma", C, 0.1, 1.0), vector("final_norm_beta", C),
        ("head_weight", (CLASSES, C), 3.0 / np.sqrt(C), 0.0), vector("head_bias", CLASSES),
    ]
    return t


def random_parameters(seed):
    """Dictionary name -> float16 array in file shape, and the file's bytes."""
    rng = np.random.default_rng(seed)
    params = {}
    for name, shape, std, offset in file_tensors():
        values = offset + std * rng.uniform(-np.sqrt(3.0), np.sqrt(3.0), size=shape)
        params[name] = values.astype(np.float16)
    data = b"".join(params[name].astype("<f2").tobytes() for name, *_ in file_tensors())
    return params, data


def windows(signal):
    """(hops, 560) float64: the window that hop t analyses, zeros before the start."""
    x = np.concatenate([np.zeros(WINDOW - HOP), np.asarray(signal, dtype=np.float64)])
    hops = (len(x) - (WINDOW - HOP)) // HOP
    index = HOP * np.arange(hops)[:, None] + np.arange(WINDOW)[None, :]
    return x[index]


def signal_features(h):
    """spectral (T, 192), lag (T, 256) and loudness (T,) for the windows h."""
    spectrum = np.fft.rfft(h, axis=1)[:, :BINS_KEPT]
    previous = np.vstack([np.zeros((1, BINS_KEPT)), spectrum[:-1]])
    z = spectrum * np.conj(previous)
    g = 1.0 / (FLOOR + np.abs(z))
    spectral = np.hstack([np.log10(FLOOR + np.abs(spectrum)), z.real * g, z.imag * g])

    newest = h[:, WINDOW - SPAN:]
    lag = np.empty((len(h), LAGS))
    for tau in range(1, LAGS + 1):
        diff = newest - h[:, WINDOW - SPAN - tau:WINDOW - tau]
        lag[:, tau - 1] = np.sqrt(np.sum(diff * diff, axis=1) / 152.0)

    j = np.arange(WINDOW)
    hann = 0.5 - 0.5 * np.cos(2.0 * np.pi * j / WINDOW)
    weighted = np.sum(hann[None, :] * h[:, ::-1] ** 2, axis=1)  # hann[j] * h[559 - j]^2
    loudness = 0.5 * np.log10(np.maximum(weighted, 0.001))
    return spectral, lag, loudness


def gelu(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x**3)))


def layer_norm(x, gamma=None, beta=None):
    mean = x.mean(axis=1, keepdims=True)
    var = x.var(axis=1, keepdims=True)
    y = (x - mean) / np.sqrt(var + 1e-5)
    if gamma is not None:
        y = y * gamma + beta
    return y


def causal_over_time(x, taps):
    """x (T, C) -> (taps, T, C): tap k is x delayed by taps - 1 - k hops, zeros before the start."""
    t = len(x)
    padded = np.vstack([np.zeros((taps - 1, x.shape[1])), x])
    return np.stack([padded[k:k + t] for k in range(taps)])


def network(spectral, lag, params):
    p = {name: value.astype(np.float64) for name, value in params.items()}
    s = gelu(spectral @ p["spectral_fc1_weight"].T + p["spectral_fc1_bias"])
    s = s @ p["spectral_fc2_weight"].T + p["spectral_fc2_bias"]
    a = gelu(lag @ p["lag_fc1_weight"].T + p["lag_fc1_bias"])
    a = a @ p["lag_fc2_weight"].T + p["lag_fc2_bias"]
    merged = s + a

    delayed = causal_over_time(merged, MERGE_TAPS)
    u = p["merge_conv_bias"] + sum(delayed[k] @ p["merge_conv_weight"][:, :, k].T for k in range(MERGE_TAPS))
    u = layer_norm(u, p["merge_norm_gamma"], p["merge_norm_beta"])
    for n in range(BLOCKS):
        b = f"blocks{n}_"
        delayed = causal_over_time(u, DW_TAPS)
        d = p[b + "dw_bias"] + np.einsum("ktc,ck->tc", delayed, p[b + "dw_weight"])
        d = layer_norm(d)
        hidden = gelu(d @ p[b + "pw1_weight"].T + p[b + "pw1_bias"])
        u = u + hidden @ p[b + "pw2_weight"].T + p[b + "pw2_bias"]
    u = layer_norm(u, p["final_norm_gamma"], p["final_norm_beta"])
    return u @ p["head_weight"].T + p["head_bias"]


def decode(logits, tie_margin):
    """Per hop: pitch, class 0 probability and octave ratios, with every
    outcome that a near-tie allows. A window whose mass is within tie_margin
    (relative) of the heaviest one could win under small errors, and so could a
    class within tie_margin of the top class of such a window: "pitches" lists
    every pitch those choices give, "ratios" every (below, above) pair."""
    shifted = logits - logits.max(axis=1, keepdims=True)
    prob = np.exp(shifted)
    prob /= prob.sum(axis=1, keepdims=True)
    hops = len(logits)
    cumulative = np.hstack([np.zeros((hops, 1)), np.cumsum(prob, axis=1)])
    mass = cumulative[:, WINDOW_BINS:] - cumulative[:, :-WINDOW_BINS]  # window j: classes j..j+47
    mass[:, 0] = -np.inf  # window 0 holds class 0, which is no pitch: it never wins
    windows_count = mass.shape[1]

    def ratios(i, best):
        below = mass[i, best - OCTAVE] / mass[i, best] if best >= OCTAVE + 1 else 0.0
        above = mass[i, best + OCTAVE] / mass[i, best] if best + OCTAVE < windows_count else 0.0
        return below, above

    out = {"pitch": np.zeros(hops, dtype=np.int64), "class0": prob[:, 0], "below": np.zeros(hops),
           "above": np.zeros(hops), "best_mass": np.zeros(hops), "pitches": [], "ratios": []}
    for i in range(hops):
        best = int(np.argmax(mass[i]))  # the first of equal maxima
        window = prob[i, best:best + WINDOW_BINS]
        out["pitch"][i] = best + int(np.argmax(window))
        out["below"][i], out["above"][i] = ratios(i, best)
        out["best_mass"][i] = mass[i, best]
        pitches, pairs = set(), []
        for j in np.flatnonzero(mass[i] >= mass[i, best] * (1 - tie_margin)):
            w = prob[i, j:j + WINDOW_BINS]
            pitches.update(int(j) + np.flatnonzero(w >= w.max() * (1 - tie_margin)))
            pairs.append(ratios(i, int(j)))
        out["pitches"].append(pitches)
        out["ratios"].append(np.array(pairs))
    return out


def pitch_estimator(signal, params, tie_margin):
    """Whole-sequence reference: pitch (T,), features (T, 4) and the near-tie alternatives."""
    spectral, lag, loudness = signal_features(windows(signal))
    decoded = decode(network(spectral, lag, params), tie_margin)
    decoded["features"] = np.stack([loudness, decoded["class0"], decoded["below"], decoded["above"]], axis=1)
    return decoded
