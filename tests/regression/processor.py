"""Which processor the tests run on, as far as the engine's bits can tell.

Every model's arithmetic is fixed to the last bit except the processor's
approximate reciprocal (sigmoid and tanh of the recurrent gates and SiLU),
whose results differ between makers. Recorded digests are therefore kept per
reciprocal fingerprint: a processor whose reciprocal gives the same bits
must reproduce them exactly; on one that nobody recorded yet, the paths are
held to each other and to the float64 references instead.
"""

from __future__ import annotations

import functools
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "reciprocal_fingerprint.c"


def _clean_env() -> dict[str, str]:
    # Under the sanitizer stage the interpreter has the sanitizer runtime
    # preloaded; the compiler and the plain program must not inherit it.
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}


@functools.lru_cache(maxsize=None)
def reciprocal_fingerprint() -> str | None:
    """16 hex digits, or None where no C compiler is available."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        program = Path(tmp) / "reciprocal_fingerprint"
        subprocess.run([compiler, "-O2", "-mavx", str(SOURCE), "-o", str(program)], check=True,
                       capture_output=True, env=_clean_env())
        out = subprocess.run([str(program)], check=True, capture_output=True, text=True, env=_clean_env())
    return out.stdout.strip()


def processor_name() -> str:
    """The processor's name, maker, family and model, as Linux reports them."""
    fields = {}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), " ".join(value.split()))
    except OSError:
        return "unknown processor"
    name = fields.get("model name", "unknown processor")
    return f"{name} ({fields.get('vendor_id', '?')}, family {fields.get('cpu family', '?')}, model {fields.get('model', '?')})"


def no_recording_reason(what: str, record_command: str) -> str:
    return (f"no {what} recorded for this processor's approximate reciprocal (fingerprint "
            f"{reciprocal_fingerprint()}, {processor_name()}): the other paths are still held bit for bit "
            f"to each other and every model to its float64 reference; record with: {record_command}")


def record(path: Path, field: str, digests: dict) -> str:
    """Writes digests into path's entry for this processor's reciprocal
    (entries of other processors stay); returns the fingerprint."""
    fingerprint = reciprocal_fingerprint()
    if fingerprint is None:
        raise SystemExit(f"{path.name}: recording needs a C compiler (cc) for the reciprocal fingerprint")
    recorded = json.loads(path.read_text()) if path.exists() else {}
    recorded[fingerprint] = {"processor": processor_name(), field: digests}
    path.write_text(json.dumps(recorded, indent=1) + "\n")
    return fingerprint
