"""Writes the built-in voice's pitch estimator file at build time.

usage: write_pitch_file.py SOURCE_ROOT PATH

The built-in voice is the trained voice of python/valtrea/voices/trained,
whose files the build copies as they are; its pitch estimator is the
designed one, written from its design (python/valtrea/demo/pitch_design.py,
which needs only NumPy, a build requirement) rather than shipped twice. The
design is loaded from its file alone, without the package around it, whose
extension modules are not built yet. Every build writes the same bytes as
``valtrea demo-model DIR --voice trained`` does.
"""

import importlib.util
import sys
from pathlib import Path

root, path = Path(sys.argv[1]), Path(sys.argv[2])
spec = importlib.util.spec_from_file_location("pitch_design", root / "python" / "valtrea" / "demo" / "pitch_design.py")
design = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = design  # its dataclasses look their module up while they are made
spec.loader.exec_module(design)
path.parent.mkdir(parents=True, exist_ok=True)
path.write_bytes(design.pitch_file_bytes())
