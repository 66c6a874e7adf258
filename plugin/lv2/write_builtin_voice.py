"""Writes the built-in designed demo voice into the plugin bundle at build time.

usage: write_builtin_voice.py SOURCE_ROOT DIRECTORY

The voice is produced by the Python host's demo-model writer, which needs only
NumPy (a build requirement); the package is imported from the source tree
without its __init__, which would load the engine's extension modules that
are not built yet. The files are deterministic, so every build ships the
same bytes as ``valtrea demo-model DIR`` writes.
"""

import sys
import types
from pathlib import Path

root, directory = Path(sys.argv[1]), Path(sys.argv[2])
package = types.ModuleType("valtrea")
package.__path__ = [str(root / "python" / "valtrea")]
sys.modules["valtrea"] = package

from valtrea.demo.model import write_demo_model  # noqa: E402

write_demo_model(directory, "keltor", name="valtrea built-in voice (designed robot voice, not trained)")
