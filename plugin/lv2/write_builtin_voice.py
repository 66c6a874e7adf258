"""Writes the built-in voice, the trained voices, into the plugin bundle at build time.

usage: write_builtin_voice.py SOURCE_ROOT DIRECTORY

The voice is copied by the Python host's trained-voice writer, which writes
the designed pitch estimator beside the shipped files and needs only NumPy
(a build requirement); the package is imported from the source tree without
its __init__, which would load the engine's extension modules that are not
built yet. Every build ships the same bytes as
``valtrea demo-model DIR --voice trained`` writes.
"""

import sys
import types
from pathlib import Path

root, directory = Path(sys.argv[1]), Path(sys.argv[2])
package = types.ModuleType("valtrea")
package.__path__ = [str(root / "python" / "valtrea")]
sys.modules["valtrea"] = package

from valtrea.voices import write_trained_model  # noqa: E402

write_trained_model(directory)
