"""read_speaker_embeddings: rows of 256 little-endian binary16 values."""

import os

import numpy as np
import pytest


def read(module, path):
    out = module.read_speaker_embeddings(path)
    assert out.dtype == np.float32 and out.ndim == 2 and out.shape[1] == 256 and out.flags.c_contiguous
    return out


def test_empty_file_has_no_rows(module, tmp_file):
    assert read(module, tmp_file("empty.bin")).shape == (0, 256)


def test_rows_in_file_order(module, tmp_file):
    assert np.all(read(module, tmp_file("ones.bin", bytes.fromhex("003c") * 256)) == 1.0)
    data = bytearray(1024)
    data[512:514] = b"\x00\xc0"  # row 1, channel 0: 0xC000 = -2.0
    out = read(module, tmp_file("two.bin", bytes(data)))
    assert out.shape == (2, 256) and out[1, 0] == -2.0
    assert np.count_nonzero(out) == 1


def test_every_half_widens_exactly(module, tmp_path, write_halves):
    # All 65536 bit patterns, 256 rows; NumPy's float16 is the independent reference.
    bits = np.arange(65536, dtype=np.uint16)
    path = tmp_path / "all.bin"
    bits.astype("<u2").tofile(path)
    out = read(module, path)
    expected = bits.view(np.float16).astype(np.float32).reshape(256, 256)
    np.testing.assert_array_equal(out, expected)  # NaNs compare equal here
    finite = np.isfinite(expected)
    assert np.array_equal(out.view(np.uint32)[finite], expected.view(np.uint32)[finite])  # signed zeros too
    assert out.ravel()[1] == 2.0**-24 and out.ravel()[0x7C00] == np.inf and out.ravel()[0xFC00] == -np.inf


def test_large_random_table(module, tmp_path, write_halves):
    rng = np.random.default_rng(5)
    values = rng.standard_normal((37, 256)).astype(np.float16)
    out = read(module, write_halves(tmp_path / "random.bin", values))
    np.testing.assert_array_equal(out, values.astype(np.float32))


@pytest.mark.parametrize("size, rows", [(511, None), (513, None), (1, None), (1536, 3), (512 * 100, 100)])
def test_size_must_be_whole_rows(module, tmp_file, size, rows):
    path = tmp_file("table.bin", bytes(size))
    if rows is None:
        with pytest.raises(RuntimeError, match=r"^Invalid file size\.$"):
            module.read_speaker_embeddings(path)
    else:
        assert read(module, path).shape == (rows, 256)


def test_files_of_2_gib_or_more_are_refused(module, tmp_path, sparse_file):
    for size in (2**31, 2**32, 2**31 + 512):
        path = sparse_file(tmp_path / "huge.bin", size)
        with pytest.raises(RuntimeError, match=r"^Invalid file size\.$"):
            module.read_speaker_embeddings(path)


def test_unopenable_paths(module, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # no writer: an ordinary open would wait forever
    for path in (tmp_path / "missing.bin", tmp_path, fifo, b"\xff\xfe-missing"):
        with pytest.raises(RuntimeError, match=r"^Failed to open file\.$"):
            module.read_speaker_embeddings(path)


def test_unreadable_file(module, tmp_file):
    path = tmp_file("locked.bin", bytes(512))
    os.chmod(path, 0)
    try:
        if os.access(path, os.R_OK):
            pytest.skip("running with permission to read anything")
        with pytest.raises(RuntimeError, match=r"^Failed to open file\.$"):
            module.read_speaker_embeddings(path)
    finally:
        os.chmod(path, 0o600)


def test_path_forms(module, tmp_path):
    data = bytes.fromhex("003c") * 256
    odd = os.path.join(os.fsencode(tmp_path), b"\xff-speaker.bin")  # not UTF-8: opened as it is
    with open(odd, "wb") as f:
        f.write(data)
    for path in (odd, os.fsdecode(odd)):
        assert read(module, path).shape == (1, 256)
    for bad in (None, 1.5, "a\0b"):
        with pytest.raises((TypeError, ValueError)):
            module.read_speaker_embeddings(bad)
    with pytest.raises(TypeError):
        module.read_speaker_embeddings()
    with pytest.raises(TypeError):
        module.read_speaker_embeddings(odd, odd)
