"""An independent float64 model of the phone extractor, run over a whole
signal at once rather than hop by hop: convolutions over the full sequence
with left zero padding, the GRU unrolled over time with exact sigmoid and
tanh, layer norms in float64. It reads the same binary16 parameters that the
engine loads, so the weights are identical on both sides and only the
arithmetic differs.
"""

import numpy as np

HOP = 160
CHANNELS = 256
# Layer-norm epsilon: the single-precision value of 1e-5.
EPS = float(np.float32(1e-5))


def tensor_shapes():
    """(name, declared shape) of every tensor in parameter-file order."""
    shapes = [
        ("feature_conv0_weight", (32, 1, 10)),
        ("feature_conv1_weight", (64, 32, 3)),
        ("feature_conv2_weight", (128, 64, 3)),
        ("feature_conv3_weight", (256, 128, 3)),
        ("feature_conv4_weight", (256, 256, 3)),
        ("feature_conv5_weight", (256, 256, 2)),
        ("feature_proj_weight", (256, 256)),
        ("feature_proj_bias", (256,)),
    ]
    for layer in range(3):
        shapes += [
            (f"gru_weight_ih.{layer}", (768, 256)),
            (f"gru_bias_ih.{layer}", (768,)),
            (f"gru_weight_hh.{layer}", (768, 256)),
            (f"gru_bias_hh.{layer}", (768,)),
        ]
    shapes += [
        ("post_conv_weight", (256, 256, 7)),
        ("post_conv_bias", (256,)),
        ("post_norm_gamma", (256,)),
        ("post_norm_beta", (256,)),
    ]
    for block in range(8):
        shapes += [
            (f"blocks.{block}.dw_weight", (256, 1, 17)),
            (f"blocks.{block}.dw_bias", (256,)),
            (f"blocks.{block}.pw1_weight", (768, 256)),
            (f"blocks.{block}.pw1_bias", (768,)),
            (f"blocks.{block}.pw2_weight", (256, 768)),
            (f"blocks.{block}.pw2_bias", (256,)),
        ]
    shapes += [
        ("final_norm_gamma", (256,)),
        ("final_norm_beta", (256,)),
        ("head_weight", (256, 256)),
        ("head_bias", (256,)),
    ]
    return shapes


def random_parameters(seed):
    """A random model as binary16 arrays, scaled so that no layer saturates:
    weights ~ N(0, 1/fan_in), small biases, layer-norm scales near 1."""
    rng = np.random.default_rng(seed)
    params = {}
    for name, shape in tensor_shapes():
        if name.endswith("gamma"):
            values = 1.0 + 0.1 * rng.standard_normal(shape)
        elif len(shape) == 1:  # biases and layer-norm shifts
            values = 0.05 * rng.standard_normal(shape)
        else:
            fan_in = int(np.prod(shape[1:]))
            scale = 0.5 if ".pw2_weight" in name else 1.0  # keep the residual sum tame
            values = scale * rng.standard_normal(shape) / np.sqrt(fan_in)
        params[name] = values.astype(np.float16)
    return params


def write_parameter_file(params, path):
    with open(path, "wb") as f:
        for name, shape in tensor_shapes():
            assert params[name].shape == shape, name
            f.write(params[name].astype("<f2").tobytes())


def gelu(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x * x * x)))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def layer_norm(x, gamma=None, beta=None):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    y = (x - mean) / np.sqrt(var + EPS)
    if gamma is not None:
        y = gamma * y + beta
    return y


def strided_conv(frames, weight, stride):
    """Causal strided convolution over a whole sequence: output frame t sees
    input frames t*stride - (K - stride) ... t*stride + stride - 1, with zeros
    before the start. frames: (N, C_in); weight: (C_out, C_in, K)."""
    kernel = weight.shape[2]
    padded = np.concatenate([np.zeros((kernel - stride, frames.shape[1])), frames])
    count = frames.shape[0] // stride
    starts = stride * np.arange(count)
    return sum(padded[starts + k] @ weight[:, :, k].T for k in range(kernel))


def causal_conv(frames, weight, bias):
    """Stride-1 causal convolution with bias, kernel K: frame t sees t-K+1 ... t."""
    return strided_conv(frames, weight, 1) + bias


def depthwise_causal_conv(frames, weight, bias):
    """Each channel filtered on its own; weight (C, 1, K)."""
    kernel = weight.shape[2]
    padded = np.concatenate([np.zeros((kernel - 1, frames.shape[1])), frames])
    n = frames.shape[0]
    return bias + sum(padded[k : k + n] * weight[:, 0, k] for k in range(kernel))


def gru(inputs, w_ih, b_ih, w_hh, b_hh):
    """torch.nn.GRU semantics, gate rows reset, update, new; zero initial state."""
    hidden = w_hh.shape[1]
    gi_all = inputs @ w_ih.T + b_ih
    h = np.zeros(hidden)
    outputs = np.empty((inputs.shape[0], hidden))
    for t in range(inputs.shape[0]):
        gi = gi_all[t]
        gh = w_hh @ h + b_hh
        r = sigmoid(gi[:hidden] + gh[:hidden])
        z = sigmoid(gi[hidden : 2 * hidden] + gh[hidden : 2 * hidden])
        n = np.tanh(gi[2 * hidden :] + r * gh[2 * hidden :])
        h = (1.0 - z) * n + z * h
        outputs[t] = h
    return outputs


def phone_features(params, samples):
    """The phone features of every hop of `samples` (a multiple of 160 long),
    shape (hops, 256), in float64."""
    p = {name: value.astype(np.float64) for name, value in params.items()}
    x = np.asarray(samples, dtype=np.float64)
    assert x.size % HOP == 0

    # Feature encoder: six strided convolutions without bias, each followed by GELU.
    a = gelu(strided_conv(x[:, None], p["feature_conv0_weight"], 5))
    for n in range(1, 5):
        a = gelu(strided_conv(a, p[f"feature_conv{n}_weight"], 2))
    a = gelu(strided_conv(a, p["feature_conv5_weight"], 2))
    assert a.shape == (x.size // HOP, CHANNELS)

    x0 = layer_norm(a) @ p["feature_proj_weight"].T + p["feature_proj_bias"]
    h = x0
    for layer in range(3):
        h = gru(h, *(p[f"{kind}.{layer}"] for kind in ("gru_weight_ih", "gru_bias_ih", "gru_weight_hh", "gru_bias_hh")))
    x1 = x0 + h

    u = layer_norm(causal_conv(x1, p["post_conv_weight"], p["post_conv_bias"]), p["post_norm_gamma"], p["post_norm_beta"])
    for b in range(8):
        q = f"blocks.{b}."
        d = layer_norm(depthwise_causal_conv(u, p[q + "dw_weight"], p[q + "dw_bias"]))
        hidden = gelu(d @ p[q + "pw1_weight"].T + p[q + "pw1_bias"])
        u = u + hidden @ p[q + "pw2_weight"].T + p[q + "pw2_bias"]
    z = gelu(layer_norm(u, p["final_norm_gamma"], p["final_norm_beta"]))
    return z @ p["head_weight"].T + p["head_bias"]
