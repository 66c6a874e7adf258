"""Fuzz target: path arguments of read_parameters and read_speaker_embeddings.

Paths are built from a small tree of files (good, short, long and empty
files, a directory, symbolic links that resolve, dangle or loop, names that
are not UTF-8) and from raw input bytes (NUL bytes, invalid UTF-8, names
longer than the system allows), and handed over as str, bytes, path objects,
objects whose __fspath__ returns or raises anything, or things that are no
path at all. The outcome must be what the path means to the operating system:
Python's own path conversion decides the TypeError, UnicodeEncodeError and
ValueError refusals, os.stat decides "Failed to open file." (missing, not a
regular file, name too long, link loop), and the size of a regular file
decides the rest.

Every built path stays inside the fuzzer's own folder ("..", which could
climb out of it, is never a component), apart from "/", "/dev/null", "" and
".", so the run never opens anything else on the machine.

usage: python3 fuzz_paths.py [libFuzzer options] [corpus folders]
       python3 fuzz_paths.py --replay FILE...
"""

import os
import stat
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz_support as fs  # noqa: E402

_tree = None

NAMES = [b"good.spk", b"odd.spk", b"empty", b"pitch.bin", b"waveform-keltor.bin", b"waveform-mirran.bin",
         b"dir", b"dir/inner.spk", b"dir/.", b"link", b"dangling", b"loop", b"missing", b"na\xc3\xafve.spk",
         b"\xff\xfe.spk", b".", b""]
OUTSIDE = [b"/", b"/dev/null", b"", b"."]


class FsPath:
    """A path-like object whose __fspath__ returns or raises what it is given."""

    def __init__(self, result):
        self.result = result

    def __fspath__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Refusal(Exception):
    pass


def tree() -> bytes:
    global _tree
    if _tree is None:
        root = fs.scratch() / "paths"
        (root / "dir").mkdir(parents=True)
        (root / "good.spk").write_bytes(bytes(1024))
        (root / "dir" / "inner.spk").write_bytes(bytes(512))
        (root / "odd.spk").write_bytes(bytes(1000))
        (root / "empty").write_bytes(b"")
        for name, size in (("pitch.bin", fs.PARAMETER_BYTES[("PitchEstimator", "keltor")]),
                           ("waveform-keltor.bin", fs.PARAMETER_BYTES[("WaveformGenerator", "keltor")]),
                           ("waveform-mirran.bin", fs.PARAMETER_BYTES[("WaveformGenerator", "mirran")])):
            with open(root / name, "wb") as f:
                f.truncate(size)  # sparse: zero weights, nothing written
        os.symlink("good.spk", root / "link")
        os.symlink("missing", root / "dangling")
        os.symlink("loop", root / "loop")
        bytes_root = os.fsencode(root)
        for name in (b"na\xc3\xafve.spk", b"\xff\xfe.spk"):
            with open(bytes_root + b"/" + name, "wb") as f:
                f.write(bytes(512))
        _tree = bytes_root
    return _tree


def build_path(src) -> bytes:
    if src.int(0, 15) == 0:
        return src.pick(OUTSIDE)
    parts = []
    for _ in range(src.int(1, 4)):
        choice = src.int(0, 5)
        if choice <= 2:
            parts.append(src.pick(NAMES))
        elif choice <= 4:
            parts.append(src.take(src.int(1, 24)))
        else:  # very long: beyond a file name's limit, or a path's when repeated
            part = src.pick([b"x" * 300, b"dir/.", b"./"])
            parts.append(b"/".join([part] * src.int(1, 1200)))
    path = tree() + b"/" + b"/".join(parts)
    return b"/".join(b"..." if c == b".." else c for c in path.split(b"/"))


def as_argument(src, raw: bytes):
    kind = src.int(0, 11)
    text = os.fsdecode(raw)
    if kind <= 2:
        return text
    if kind <= 4:
        return raw
    if kind == 5:
        return Path(text)
    if kind == 6:
        return FsPath(src.pick([text, raw, 5, None, Refusal("fspath refused"), KeyError("boom")]))
    if kind == 7:
        return text + "\ud800"  # a lone surrogate that no file-system encoding can take
    if kind == 8:
        return bytearray(raw)
    if kind == 9:
        return memoryview(raw)
    return src.pick([None, 3, 2.5, [raw], (text,)])


def expected(argument, reader: str, form: str):
    """The exception type (and message) the call must give, or None for success."""
    try:
        name = os.fsencode(os.fspath(argument))
    except Exception as e:  # noqa: BLE001 - whatever the path conversion raises passes through
        return type(e), None
    if b"\0" in name:
        return ValueError, None
    try:
        info = os.stat(name)
    except OSError:
        return RuntimeError, "Failed to open file."
    if not stat.S_ISREG(info.st_mode) or not os.access(name, os.R_OK):
        return RuntimeError, "Failed to open file."
    size = info.st_size
    if reader == "speakers":
        return (RuntimeError, "Invalid file size.") if size % 512 else None
    need = fs.PARAMETER_BYTES[(reader, form)]
    if size < need:
        return RuntimeError, "File is too small."
    if size > need:
        return RuntimeError, "File is too large."
    return None


_models = {}


def reader_function(reader: str, form: str):
    if reader == "speakers":
        return fs.module(form).read_speaker_embeddings
    key = (reader, form)
    if key not in _models:
        _models[key] = getattr(fs.module(form), reader)()
    return _models[key].read_parameters


def test_one_input(data: bytes) -> None:
    src = fs.Source(data)
    form = src.pick(fs.FORMS)
    reader = src.pick(["speakers", "PitchEstimator", "WaveformGenerator", "PhoneExtractor"])
    argument = as_argument(src, build_path(src))
    want = expected(argument, reader, form)
    call = reader_function(reader, form)
    try:
        result = call(argument)
    except Exception as e:  # noqa: BLE001 - compared with the expectation below
        fs.check(want is not None, f"{reader} refused {argument!r} with {e!r}")
        fs.check(type(e) is want[0] and (want[1] is None or str(e) == want[1]),
                 f"{reader}({argument!r}) raised {e!r}, expected {want}")
        return
    fs.check(want is None, f"{reader}({argument!r}) succeeded, expected {want}")
    if reader == "speakers":
        size = os.stat(os.fsencode(os.fspath(argument))).st_size
        fs.check(result.shape == (size // 512, fs.CHANNELS), f"speaker array of shape {result.shape}")
    else:
        fs.check(result is None, "read_parameters returned a value")


TestOneInput = test_one_input

if __name__ == "__main__":
    fs.main(test_one_input, [build_path, as_argument, expected])
