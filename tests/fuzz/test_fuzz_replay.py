"""Every kept fuzz input, replayed through its target as an ordinary test:
the seed corpus under corpus/<target>/ and the inputs that once found a fault
under regressions/<target>/."""

import importlib.util
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TARGETS = ["fuzz_calls", "fuzz_orbmean", "fuzz_parameters", "fuzz_paths", "fuzz_speaker_file"]


def load_target(name):
    spec = importlib.util.spec_from_file_location(f"valtrea_fuzz_{name}", HERE / f"{name}.py")
    target = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(target)
    return target


def kept_inputs():
    cases = []
    for name in TARGETS:
        for folder in ("corpus", "regressions"):
            for path in sorted((HERE / folder / name).glob("*")):
                if path.is_file():
                    cases.append(pytest.param(name, path, id=f"{name}/{folder}/{path.name}"))
    return cases


_targets = {}


@pytest.mark.parametrize("name, path", kept_inputs())
def test_kept_input(name, path):
    if name not in _targets:
        _targets[name] = load_target(name)
    _targets[name].TestOneInput(path.read_bytes())

