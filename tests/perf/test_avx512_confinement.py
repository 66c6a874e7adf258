"""512-bit instructions appear only in the AVX-512 kernel set (namespace
valtrea::avx512), which runs only where the processor has AVX-512 (chosen at
run time). A header with inline code included into the AVX-512 translation
unit could otherwise let the linker keep a 512-bit copy of a function that
every processor runs.
"""

import importlib
import re
import shutil
import subprocess

import pytest

ALLOWED = re.compile(r"^_ZN7valtrea6avx512")  # valtrea::avx512::..., clones (.constprop, .isra) included


@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump")
@pytest.mark.parametrize("form", ["keltor", "mirran"])
def test_only_the_avx512_kernels_use_512_bit_registers(form):
    path = importlib.import_module(f"valtrea.{form}").__file__
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", path], capture_output=True, text=True,
                             check=True).stdout
    users, function = set(), None
    for line in listing.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if header:
            function = header.group(1)
        elif function and re.search(r"%zmm|%k[1-7]\b", line):
            users.add(function)
    assert users, "no AVX-512 kernel found: the module was built without it"
    strays = sorted(f for f in users if not ALLOWED.search(f))
    assert not strays, f"512-bit code outside the AVX-512 kernels: {strays}"
