"""Fuzz target: speaker embedding files.

An input chooses a form, how the path is given (str, bytes or path object),
a row count and whether the size is a whole number of rows; the file's bytes
come from the rest of the input, tiled. A whole number of rows must read as
exactly NumPy's own decoding of the little-endian half values (NaNs stay
NaNs, every other value bit for bit); any other size must be refused with
"Invalid file size.".

usage: python3 fuzz_speaker_file.py [libFuzzer options] [corpus folders]
       python3 fuzz_speaker_file.py --replay FILE...
"""

import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz_support as fs  # noqa: E402

ROW_BYTES = 512


def reference(content: bytes) -> np.ndarray:
    return np.frombuffer(content, "<f2").astype(np.float32).reshape(-1, fs.CHANNELS)


def same_values(got: np.ndarray, want: np.ndarray) -> bool:
    if got.shape != want.shape or got.dtype != np.float32:
        return False
    nan = np.isnan(want)
    return bool(np.array_equal(np.isnan(got), nan)) and got[~nan].tobytes() == want[~nan].tobytes()


def test_one_input(data: bytes) -> None:
    src = fs.Source(data)
    form = src.pick(fs.FORMS)
    as_type = src.pick([str, os.fsencode, Path])
    rows = src.int(0, 6)
    size = rows * ROW_BYTES
    if src.bool():
        size = max(0, size + src.int(-ROW_BYTES, ROW_BYTES))
    pattern = src.rest()
    content = (pattern * (size // max(len(pattern), 1) + 1))[:size] if pattern else bytes(size)
    path = fs.scratch() / "speakers.bin"
    path.write_bytes(content)

    read = fs.module(form).read_speaker_embeddings
    if size % ROW_BYTES:
        try:
            read(as_type(path))
        except RuntimeError as e:
            fs.check(str(e) == "Invalid file size.", f"{size}-byte file: {e!r}")
            return
        raise fs.Fault(f"a {size}-byte speaker file was read")
    embeddings = read(as_type(path))
    fs.check(embeddings.flags.c_contiguous, "embeddings not C-contiguous")
    fs.check(same_values(embeddings, reference(content)), f"{size}-byte file read differently from its halves")


TestOneInput = test_one_input

if __name__ == "__main__":
    fs.main(test_one_input, [same_values])
