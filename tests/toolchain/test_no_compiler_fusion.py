"""The compiler fuses no multiply with an add on its own.

The numeric code rounds every product separately unless it asks for a fused
multiply-add explicitly (std::fma, the FMA intrinsics); the build passes
-ffp-contract=off for that. GCC 12's vectorizer does not honour that flag when
it turns a pair of lanes computing a*b - c*d and a*b + c*d into one
FMADDSUB / FMSUBADD instruction, which rounds each product into the sum: the
real FFT's passes and the pitch estimator's front-end came out about one unit
in the last place away from their stated rounding, and differently from one
build configuration to the next. No source asks for those two instructions,
so any in the modules were made by the compiler.
"""

import importlib
import re
import shutil
import subprocess

import pytest

FUSED_PAIRS = re.compile(r"\bv(fmaddsub|fmsubadd)\d+p[sd]\b")


@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump")
@pytest.mark.parametrize("form", ["keltor", "mirran"])
def test_modules_hold_no_compiler_fused_lane_pairs(form):
    path = importlib.import_module(f"valtrea.{form}").__file__
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", path], capture_output=True, text=True,
                             check=True).stdout
    found, function = set(), None
    for line in listing.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if header:
            function = header.group(1)
        elif FUSED_PAIRS.search(line):
            found.add(function)
    assert not found, f"fused multiply-add/subtract pairs the source never asked for, in: {sorted(found)}"
