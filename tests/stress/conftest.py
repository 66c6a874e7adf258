"""Fixtures of the stress tests: a demo model of each form (random weights
with sane scaling) loaded into the three models, and the soak runner."""

import importlib.util
import os
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
FORMS = ["keltor", "mirran"]
SOAK_RUN = HERE / "soak_run.py"

# Under AddressSanitizer freed memory is held in quarantine and the process
# runs several times slower: memory is not measured and streams are shorter.
SANITIZED = os.environ.get("VALTREA_SANITIZER") == "1"


def _load_soak_run():
    spec = importlib.util.spec_from_file_location("valtrea_stress_soak_run", SOAK_RUN)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


soak_run = _load_soak_run()


@pytest.fixture(scope="session")
def demo_models(tmp_path_factory):
    from valtrea.demo import write_demo_model

    root = tmp_path_factory.mktemp("stress-models")
    return {form: write_demo_model(root / form, form, speakers=2) for form in FORMS}


@pytest.fixture(scope="session", params=FORMS)
def form(request):
    return request.param


@pytest.fixture(scope="session")
def engines(demo_models):
    return {form: soak_run.Engine(form, demo_models[form]) for form in FORMS}


@pytest.fixture
def engine(engines, form):
    return engines[form]


@pytest.fixture(scope="session")
def speech():
    """Six seconds of speech-like input as 600 hops."""
    from valtrea.demo import speech_like_signal

    return speech_like_signal(6, 16_000, seed=5, peak=0.6).reshape(-1, 160)

