"""Construction, re-initialisation and destruction of models and contexts,
and that no block is lost on any of these paths."""

import gc
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

CONTEXTS = ["PhoneContext", "PitchContext", "WaveformContext"]
MODELS = ["PhoneExtractor", "PitchEstimator", "WaveformGenerator"]


@pytest.mark.parametrize("name", CONTEXTS)
def test_context_construction(module, name):
    context_type = getattr(module, name)
    context_type(1)
    context_type(1, extra=5)  # keywords are ignored
    context_type(True)  # an int after all
    for length in (0, 2, -1):
        with pytest.raises(ValueError) as caught:
            context_type(length)
        assert str(caught.value) == "length != 1"
    for args in ((), (1, 2), ("1",), (1.0,), (None,)):
        with pytest.raises(TypeError):
            context_type(*args)
    with pytest.raises(OverflowError):
        context_type(2**40)


@pytest.mark.parametrize("name", MODELS)
def test_model_construction_ignores_arguments(module, name):
    model = getattr(module, name)(1, 2, key=3)
    context = model.new_context(1)
    if name == "WaveformGenerator":
        model(np.zeros((1, 256), np.float32), [0], np.zeros((1, 4), np.float32), np.zeros((1, 256), np.float32),
              context)
    else:
        model(np.zeros(160, np.float32), context)


def test_reinitialising_a_context_restarts_its_stream(module):
    model = module.PitchEstimator()
    used, fresh = model.new_context(1), model.new_context(1)
    rng = np.random.default_rng(1)
    hops = rng.standard_normal((4, 160)).astype(np.float32)
    for hop in hops:
        model(hop, used)
    used.__init__(1)
    for hop in hops:
        for a, b in zip(model(hop, used), model(hop, fresh)):
            np.testing.assert_array_equal(a, b)


def test_failed_reinitialisation_leaves_an_unusable_context(module):
    model = module.PhoneExtractor()
    context = model.new_context(1)
    with pytest.raises(ValueError, match="^length != 1$"):
        context.__init__(3)
    with pytest.raises(RuntimeError, match="not initialized"):
        model(np.zeros(160, np.float32), context)
    with pytest.raises(TypeError):
        context.__init__()  # a parse failure changes nothing
    context.__init__(1)
    assert model(np.zeros(160, np.float32), context).shape == (1, 256)


def test_subclasses_are_created_and_destroyed(module):
    class SubContext(module.WaveformContext):
        pass

    class Generator(module.WaveformGenerator):
        Context = SubContext

        def __init__(self):
            super().__init__()
            self.extra = [self]  # a cycle, collected by the garbage collector

    for _ in range(3):
        generator = Generator()
        context = generator.new_context(1)
        context.tag = "subclass instances have a __dict__"
        generator(np.zeros((1, 256), np.float32), [1], np.zeros((1, 4), np.float32), np.zeros((1, 256), np.float32),
                  context)
        del generator, context
        gc.collect()


REINITIALISATIONS = [
    ("context re-initialised with 1", "c = T(1)", "c.__init__(1)"),
    ("context re-initialised with 0", "c = T(1)", "try:\n    c.__init__(0)\nexcept ValueError:\n    c.__init__(1)"),
    ("context re-initialised with 2", "c = T(1)", "try:\n    c.__init__(2)\nexcept ValueError:\n    c.__init__(1)"),
    ("contexts made and dropped", "", "T(1)"),
]


@pytest.mark.parametrize("context_name", CONTEXTS)
@pytest.mark.parametrize("label, setup, step", REINITIALISATIONS, ids=[r[0] for r in REINITIALISATIONS])
def test_no_context_block_is_lost(module, in_use, context_name, label, setup, step):
    namespace = {"T": getattr(module, context_name)}
    exec(setup, namespace)
    code = compile(step, "<step>", "exec")
    for _ in range(20):
        exec(code, namespace)
    before = in_use()
    for _ in range(300):
        exec(code, namespace)
    # Context blocks are at least several hundred bytes; 300 lost ones would show.
    assert in_use() - before < 16 * 1024


@pytest.mark.parametrize("model_name", MODELS)
def test_no_model_block_is_lost(module, in_use, model_name):
    model = getattr(module, model_name)()
    model.__init__()
    before = in_use()
    for _ in range(10):
        model.__init__(1, x=2)
        getattr(module, model_name)()
    # Model blocks are megabytes each.
    assert in_use() - before < 1024 * 1024


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_allocation_failures_raise_memory_error(tmp_path, parameter_bytes):
    # In a child process with little address space left, the multi-megabyte
    # model blocks and the reader's staging area cannot be had.
    size = parameter_bytes["PhoneExtractor"]["keltor"]
    good = tmp_path / "phone.bin"
    with open(good, "wb") as f:
        f.truncate(size)
    code = textwrap.dedent(f"""
        import resource, numpy as np, valtrea.keltor as k
        model = k.PhoneExtractor()
        model.read_parameters({str(good)!r})
        context = model.new_context(1)
        before = model(np.ones(160, np.float32), context)
        model.__init__  # keep everything imported before the limit
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                in_use = int(line.split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (in_use + 4 * 1024 * 1024, resource.RLIM_INFINITY))
        results = []
        for step in (lambda: k.PhoneExtractor(), lambda: model.__init__(),
                     lambda: model.read_parameters({str(good)!r})):
            try:
                step()
                results.append("ok")
            except MemoryError:
                results.append("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        after = model(np.ones(160, np.float32), model.new_context(1))
        print(results, np.array_equal(before, after, equal_nan=True))
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['MemoryError', 'MemoryError', 'MemoryError'] True"
