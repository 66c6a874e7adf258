"""The generator's content loss: the phone extractor must still name, in the output, the phones the input said.

Its two facts are easy to get wrong without any loss curve showing it:
the output is heard at 16 kHz (a wrong rate or scale hands the judge
speech it never learned from), and hop t of the output is asked for the
phone of the input's hop t - TARGET_DELAY - LABEL_DELAY (asking for the
wrong hop teaches the generator to say phones early or late).
"""

from __future__ import annotations

import numpy as np
import pytest
import torch

from valtrea.audio import resample
from valtrea_train.train_phone import LABEL_DELAY
from valtrea_train.train_waveform import TARGET_DELAY, WARMUP, Pool, make_batch, to_16k

pytestmark = pytest.mark.app


def test_output_is_heard_at_16_khz_as_a_resampler_makes_it(speech):
    # Below 7 kHz, where the resampler's own low-pass filter leaves the signal alone.
    spectrum = np.fft.rfft(speech)
    spectrum[len(spectrum) * 7 // 8 :] = 0
    x = np.fft.irfft(spectrum, n=len(speech)).astype(np.float32)
    y = resample(x, 16_000, 24_000).astype(np.float32)[: len(x) * 3 // 2]
    ours = to_16k(torch.from_numpy(y)[None])[0].numpy()
    assert ours.shape == x.shape
    inner = slice(800, -800)  # the transform wraps the crop's ends
    err = np.sqrt(np.mean((ours[inner] - x[inner]) ** 2) / np.mean(x[inner] ** 2))
    assert err < 1e-3  # 4e-7 seen; a wrong scale, or one sample of shift, is off by more than 0.3


def test_heard_labels_name_the_phone_the_output_says(speech):
    hops = len(speech) // 160
    labels = (np.arange(hops) % 40).astype(np.int16)
    labels[50:60] = -1  # unlabelled hops stay unlabelled
    pool = Pool(None, None)
    # The bins count the hops, so each crop shows where it starts.
    pool.items.append((speech, np.arange(hops), np.zeros((hops, 4), np.float32), np.zeros(hops * 240, np.float32), 0, labels))
    pool.renditions.append([])
    _, bins, _, _, _, heard = make_batch(pool, np.random.default_rng(3), 8, 100)
    delay = TARGET_DELAY + LABEL_DELAY
    for row, said in zip(bins, heard):
        start = int(row[0])
        assert (said[:WARMUP] == -1).all()
        n = min(100, hops - start)
        assert (said[WARMUP:n] == labels[start + WARMUP - delay : start + n - delay]).all()
        assert (said[n:] == -1).all()
