"""Both readers of valtrea.toml, the Python host's and the C library's, on one table of manifests.

The table (manifest_cases.toml, beside this file) says what each manifest
reads as, or words of the reason it is refused for; every case runs through
the host's reader (``resolve_model_spec``) and through the library's
(src/engine/model_manifest.cpp, behind vt_voice_load_directory and so the
LV2 plugin; run by the ``manifest_reader`` test program that the native
tests' build makes). The host's checks beyond the manifest's
text (file sizes, speaker names) are test_model_dir.py's.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

import pytest

import valtrea
from valtrea.constants import PHONE_FILE_SIZE, PITCH_FILE_SIZE, SPEAKER_ROW_BYTES, WAVEFORM_FILE_SIZES
from valtrea.errors import ModelError
from valtrea.manifest import MANIFEST_NAME, resolve_model_spec, write_manifest

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - exercised on Python 3.10 only
    import tomli as tomllib

with open(Path(__file__).with_name("manifest_cases.toml"), "rb") as _f:
    TABLE = tomllib.load(_f)
CASES = TABLE["case"]
FILE_ROLES = ("phone", "pitch", "waveform", "speakers")


def _expected(case: dict[str, Any]) -> dict[str, Any]:
    return {"speaker_names": None, "delay_hops": 0, "output_ceiling": None, **TABLE["standard"]["reads"],
            **case.get("reads", {})}


def _model_dir(root: Path, case: dict[str, Any]) -> Path:
    """The case's manifest in a directory, with files of the right sizes where it names them."""
    d = root / "model"
    d.mkdir()
    text = case["manifest"] if "manifest" in case else TABLE["standard"]["manifest"] + case["extra"]
    (d / MANIFEST_NAME).write_bytes(text.encode(case.get("encoding", "utf-8")))
    want = _expected(case) if "refused" not in case else {"form": "keltor", **TABLE["standard"]["reads"]}
    rows = len(want.get("speaker_names") or [None])
    sizes = {
        "phone": PHONE_FILE_SIZE,
        "pitch": PITCH_FILE_SIZE,
        "waveform": WAVEFORM_FILE_SIZES[want["form"]],
        "speakers": SPEAKER_ROW_BYTES * rows,
    }
    for role in FILE_ROLES:
        with open(d / want[role], "wb") as f:
            f.truncate(sizes[role])  # sparse: only the size is read
    return d


def _host(directory: Path) -> tuple[dict[str, Any] | None, list[str]]:
    try:
        spec = resolve_model_spec(directory)
    except ModelError as e:
        assert "\n" not in str(e)
        return None, e.problems
    read = {role: str(getattr(spec, role)) for role in FILE_ROLES}
    names = list(spec.speaker_names) if spec.speaker_names is not None else None
    return {"form": spec.form, "name": spec.name, "speaker_names": names, "delay_hops": spec.delay_hops,
            "output_ceiling": spec.output_ceiling, **read}, []


@pytest.fixture(scope="module")
def plugin() -> Callable[[Path], tuple[dict[str, Any] | None, list[str]]]:
    # A development build puts it at build/NAME/manifest_reader, beside build/NAME/pkg/valtrea.
    candidates = [Path(valtrea.__file__).parent.parent.parent / "manifest_reader"]
    if os.environ.get("VALTREA_MANIFEST_READER"):
        candidates.insert(0, Path(os.environ["VALTREA_MANIFEST_READER"]))
    found = next((c for c in candidates if c.is_file()), None)
    if found is None:
        pytest.skip("needs the manifest_reader test program (built with the native tests)")

    def read(directory: Path) -> tuple[dict[str, Any] | None, list[str]]:
        done = subprocess.run([str(found), str(directory)], capture_output=True, timeout=30)
        answer = json.loads(done.stdout.decode("utf-8"))
        assert done.returncode == (1 if "error" in answer else 0), done.stderr
        if "error" in answer:
            assert "\n" not in answer["error"]
            return None, [answer["error"]]
        return answer, []

    return read


@pytest.fixture(params=["host", "plugin"])
def reader(request: pytest.FixtureRequest) -> Callable[[Path], tuple[dict[str, Any] | None, list[str]]]:
    return _host if request.param == "host" else request.getfixturevalue("plugin")


@pytest.mark.parametrize("case", CASES, ids=[c["what"] for c in CASES])
def test_the_readers_read_or_refuse_each_manifest_as_the_table_says(reader, case, tmp_path):
    d = _model_dir(tmp_path, case)
    read, reasons = reader(d)
    if "refused" in case:
        assert read is None, f"read as {read}"
        assert any(case["refused"] in r for r in reasons), reasons
    else:
        assert not reasons, reasons
        want = _expected(case)
        want.update({role: str(d / want[role]) for role in FILE_ROLES})
        assert read == want


def test_the_plugin_reads_what_the_host_writes(plugin, tmp_path):
    # Names with every kind of character the writer escapes.
    entries = {
        "form": "mirran",
        "name": 'Quote " backslash \\ tab \t bell \x07 delete \x7f, Bühne 🎤',
        **{role: f'{role} "q" \\ ä.bin' for role in FILE_ROLES},
        "speaker_names": ["ä", "b\tc", "new\nline", "\x01"],
        "delay_hops": 7,
        "output_ceiling": 0.9375,
    }
    write_manifest(tmp_path, entries)
    read, reasons = plugin(tmp_path)
    assert not reasons, reasons
    assert read == {**entries, **{role: f"{tmp_path}/{entries[role]}" for role in FILE_ROLES}}
