"""The valtrea.lv2 plugin in real LV2 hosts: sound, latency, block sizes, models, state and bad input."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

from valtrea.audio import resample
from valtrea.demo import default_model, write_demo_model
from valtrea.input_range import clean_input

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bad_input import BAD_SAMPLES, check_back_to_normal, spoiled  # noqa: E402

pytestmark = pytest.mark.app

RATE = 48_000
HOP = 0.01
# Output hop h reflects the input's pitch around hop h's centre plus this
# (the estimator's window and the keltor pulse's peak), and its level one
# hop plus the pulse's peak later; the same figures the demo voice's own
# tests measure at 16/24 kHz. The plugin adds its reported latency on top.
PITCH_DELAY = 0.02
LEVEL_DELAY = HOP + 256 / 24_000


@pytest.fixture(scope="module")
def clip(speech48):
    return speech48[0]


@pytest.fixture(scope="module")
def python_voice():
    """The built-in voice in the Python host."""
    return default_model()


@pytest.fixture(scope="module")
def reference(host, clip, tmp_path_factory):
    """The plugin's output for the first clip at 480 frames per run()."""
    y, report = host(clip, RATE, tmp_path_factory.mktemp("ref"), "--block", "480")
    return y, report


def _rms(x):
    return float(np.sqrt(np.mean(np.square(np.asarray(x, np.float64)))))


@pytest.mark.parametrize("blocks", [["--block", "1"], ["--block", "64"], ["--block", "4096"], ["--random-blocks", "7"]])
def test_any_block_size_gives_the_same_audio_without_allocating(host, clip, reference, blocks, tmp_path):
    want, want_report = reference
    y, report = host(clip, RATE, tmp_path, *blocks)
    assert report["allocations_in_run"] == 0
    assert report["locks_in_run"] == 0
    assert report["latency"] == want_report["latency"]
    assert len(y) == len(clip)
    np.testing.assert_array_equal(y, want)
    assert _rms(want) > 0.01


def test_allocation_counter_sees_the_plugins_allocations(host, clip, tmp_path):
    # The counter is the proof that run() does not allocate: it must see
    # allocations made inside the plugin, which instantiate() does plenty of.
    _, report = host(clip[:4800], RATE, tmp_path, "--block", "480")
    assert report["allocations_in_instantiate"] > 10


def test_lv2apply_without_any_host_feature_gives_the_same_audio(lv2_env, clip, reference, tmp_path):
    exe = shutil.which("lv2apply")
    if exe is None:
        pytest.skip("needs lv2apply (Debian package lilv-utils)")
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(src, clip, RATE, subtype="FLOAT")
    done = subprocess.run([exe, "-i", str(src), "-o", str(dst), "urn:valtrea:voice"], env=lv2_env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    y, rate = sf.read(dst, dtype="float32")
    assert rate == RATE
    # lv2apply runs one frame per run() and connects no atom port.
    np.testing.assert_allclose(y, reference[0], rtol=0, atol=2e-7)


@pytest.fixture(scope="module")
def designed_voice(tmp_path_factory):
    """The designed voice (keltor form), whose pitch and level delays are known to the hop."""
    return write_demo_model(tmp_path_factory.mktemp("designed") / "keltor", "keltor")


def test_output_follows_the_inputs_pitch_and_level(host, speech48, praat, signals, designed_voice, tmp_path):
    # The plugin's resamplers and hop alignment keep pitch and level in
    # place: measured through the designed voice, which follows both by
    # design (how well the trained voices do is the training's report).
    agree = total = 0
    levels_in, levels_out = [], []
    for x in speech48:
        y, report = host(x, RATE, tmp_path, "--block", "480", env={"VALTREA_LV2_MODEL": str(designed_voice)})
        latency = report["latency"] / RATE
        t = (np.arange(len(x) // 480 - 4) + 0.5) * HOP
        f_in = praat.pitch_at(x, RATE, t)
        f_out = praat.pitch_at(y, RATE, t + latency + PITCH_DELAY)
        both = (f_in > 0) & (f_out > 0)
        agree += int(np.sum(np.abs(1200.0 * np.log2(f_out[both] / f_in[both])) < 50.0))
        total += int(both.sum())
        voiced = f_in > 0
        levels_in.append(signals.level_db(x, RATE, t, HOP)[voiced])
        levels_out.append(signals.level_db(y, RATE, t + latency + LEVEL_DELAY, HOP)[voiced])
    assert total > 300
    assert agree / total >= 0.90, agree / total
    level_agreement = np.corrcoef(np.concatenate(levels_in), np.concatenate(levels_out))[0, 1]
    assert level_agreement >= 0.85, level_agreement


def test_reported_latency_is_the_measured_delay(host, clip, signals, python_voice, tmp_path):
    # At 16 kHz the plugin's hops fall where the Python host's do, so its
    # output is the Python conversion delayed by the latency, up to the two
    # different resamplers from 24 kHz.
    x = np.ascontiguousarray(resample(clip, RATE, 16_000), dtype=np.float32)
    y, report = host(x, 16_000, tmp_path, "--block", "100")
    assert len(y) == len(x)
    want = python_voice.convert(x, 16_000, output_rate=16_000, progress=False)
    lag, similarity = signals.best_lag(y, want, 4000)
    assert lag == report["latency"]
    assert similarity > 0.9


def test_unsupported_rate_fails_to_instantiate_with_a_reason(host, tmp_path):
    y, report = host(np.zeros(4000, np.float32), 4000, tmp_path)
    assert y is None
    assert any("sample rate" in m for m in report["log"])


@pytest.mark.parametrize("rate", [8_000, 44_100, 96_000, 192_000])
def test_other_host_rates(host, clip, rate, python_voice, tmp_path):
    x = np.ascontiguousarray(resample(clip, RATE, rate), dtype=np.float32)
    y, report = host(x, rate, tmp_path, "--block", "333")
    assert report["allocations_in_run"] == 0
    assert np.all(np.isfinite(y)) and np.max(np.abs(y)) <= 1.0
    # The voice is there at every rate, about as loud as the Python host makes it.
    want = python_voice.convert(x, rate, output_rate=rate, progress=False)
    assert 0.7 < _rms(y) / _rms(want) < 1.4
    # Latency: one hop plus the resamplers' delays, in this rate's samples,
    # plus the hops the built-in voice speaks late.
    assert 0.010 <= report["latency"] / rate - python_voice.delay_hops * HOP <= 0.025


def test_ten_seconds_one_frame_at_a_time(host, clip, tmp_path):
    x = np.tile(clip, int(np.ceil(10 * RATE / len(clip))))[: 10 * RATE]
    y1, report = host(x, RATE, tmp_path, "--block", "1")
    assert report["runs"] == len(x)
    assert report["allocations_in_run"] == 0 and report["locks_in_run"] == 0
    y2, _ = host(x, RATE, tmp_path, "--block", "8192")
    np.testing.assert_array_equal(y1, y2)


def _square(seconds, hz, rate=RATE):
    t = np.arange(int(seconds * rate)) / rate
    return np.where(np.sin(2 * np.pi * hz * t) >= 0, 1.0, -1.0).astype(np.float32)


def test_silence_square_waves_and_non_finite_input(host, clip, tmp_path):
    silent, report = host(np.zeros(RATE, np.float32), RATE, tmp_path)
    assert report["allocations_in_run"] == 0
    # The trained voices breathe a faint noise floor (about -58 dBFS) where
    # the input is silent; nothing louder.
    assert _rms(silent) < 10 ** (-50 / 20) and np.max(np.abs(silent)) < 0.05
    for hz in (110.0, 440.0):
        y, report = host(_square(1.0, hz), RATE, tmp_path)
        assert report["allocations_in_run"] == 0
        assert np.all(np.isfinite(y)) and np.max(np.abs(y)) <= 1.0
        assert _rms(y) > 0.01
    # NaN and infinities become silence before the engine: the output is
    # exactly that of the input with zeros there, and the voice goes on after.
    bad = clip.copy()
    bad[20_000:20_480] = np.nan
    bad[40_000] = np.inf
    bad[40_001] = -np.inf
    zeroed = np.nan_to_num(bad, nan=0.0, posinf=0.0, neginf=0.0)
    y_bad, report = host(bad, RATE, tmp_path, "--block", "256")
    y_zero, _ = host(zeroed, RATE, tmp_path, "--block", "256")
    assert report["allocations_in_run"] == 0
    assert np.all(np.isfinite(y_bad))
    np.testing.assert_array_equal(y_bad, y_zero)
    assert _rms(y_bad[60_000:]) > 0.01


@pytest.mark.parametrize("bad", list(BAD_SAMPLES))
def test_bad_samples_are_replaced_before_the_engine(host, clip, reference, bad, tmp_path):
    # One hop of bad samples 1 s in: the output is bit for bit that of the
    # input with the replacements (silence for NaN and infinities, the limit
    # for huge values), finite, back to the undisturbed output within the
    # recovery time, and the host's log says so once; run() stays clean.
    x = spoiled(clip, BAD_SAMPLES[bad], RATE, RATE // 100)
    y, report = host(x, RATE, tmp_path, "--block", "480")
    assert report["allocations_in_run"] == 0 and report["locks_in_run"] == 0
    replaced, _ = host(clean_input(x)[0], RATE, tmp_path, "--block", "480")
    np.testing.assert_array_equal(y, replaced)
    check_back_to_normal(y, reference[0], RATE, 1.01 + report["latency"] / RATE)
    said = [m for m in report["log"] if "NaN, infinite or outside -65536 .. 65536" in m]
    assert report["log"] == said and len(said) == (0 if bad == "denormals" else 1), report["log"]


def test_bypass_and_mix_use_the_delayed_input(host, clip, reference, tmp_path):
    wet, report = reference
    latency = int(report["latency"])
    dry = np.concatenate([np.zeros(latency, np.float32), clip[:-latency]])
    off, _ = host(clip, RATE, tmp_path, "--block", "480", "--set", "enabled=0")
    np.testing.assert_array_equal(off, dry)
    half, _ = host(clip, RATE, tmp_path, "--block", "480", "--set", "mix=0.5")
    np.testing.assert_allclose(half, 0.5 * dry + 0.5 * wet, rtol=0, atol=1e-6)
    # Switching the voice back on starts it afresh, at the same latency.
    back, report = host(clip, RATE, tmp_path, "--block", "480", "--set", "enabled=0", "--set-at", "48000", "enabled=1")
    assert report["allocations_in_run"] == 0
    np.testing.assert_array_equal(back[:48_000], dry[:48_000])
    assert _rms(back[60_000:]) > 0.01


# --- models and state ---------------------------------------------------------------


@pytest.fixture(scope="module")
def other_model(tmp_path_factory):
    """A second model: the designed voice in the other generator form, with two speakers (speaker 3 becomes 1)."""
    return write_demo_model(tmp_path_factory.mktemp("models") / "two speakers", "mirran", speakers=2)


def test_model_parameter_swaps_the_voice_without_allocating(host, clip, other_model, tmp_path):
    base, _ = host(clip, RATE, tmp_path, "--block", "480", "--set", "speaker=3")
    y, report = host(clip, RATE, tmp_path, "--block", "480", "--set", "speaker=3", "--model-at", "48000",
                     str(other_model))
    assert report["log"] == []
    assert report["model"] == str(other_model)
    assert report["allocations_in_run"] == 0 and report["locks_in_run"] == 0
    np.testing.assert_array_equal(y[:48_000], base[:48_000])  # the old voice up to the switch
    assert not np.allclose(y[60_000:], base[60_000:], atol=1e-3)  # the new voice after it
    assert np.all(np.isfinite(y)) and _rms(y[60_000:]) > 0.01


def test_voices_replaced_while_the_worker_queue_is_full_are_all_freed(host, clip, reference, other_model, tmp_path):
    # Six voices arrive in one worker turn and the queue refuses every free
    # meanwhile: the replaced voices wait on the instance and go back to the
    # worker later (or at cleanup), none is lost. Each voice holds about
    # 24 MB, so a leaked one cannot hide in the 1 MB allowance.
    swaps = []
    for _ in range(6):
        swaps += ["--model-at", "24000", str(other_model)]
    y, report = host(clip[:96_000], RATE, tmp_path, "--block", "480", "--full-queue-on-swap", "6", *swaps)
    assert report["log"] == [] and report["model"] == str(other_model)
    assert report["allocations_in_run"] == 0 and report["locks_in_run"] == 0
    assert np.all(np.isfinite(y)) and _rms(y[48_000:]) > 0.01
    assert abs(report["kept_bytes"] - reference[1]["kept_bytes"]) < 1 << 20


def _bad_models(root, good):
    missing = root / "missing"
    short = root / "short"
    shutil.copytree(good, short)
    with open(short / "pitch.bin", "r+b") as f:
        f.truncate(1000)
    not_model = root / "not a model"
    not_model.mkdir()
    (not_model / "valtrea.toml").write_text("[table]\nform = 'keltor'\n")
    return {"missing": (missing, "cannot open"), "short": (short, "small"), "not_model": (not_model, "table")}


def test_a_model_that_fails_to_load_leaves_the_voice_playing(host, clip, reference, other_model, tmp_path):
    for name, (path, reason) in _bad_models(tmp_path, other_model).items():
        y, report = host(clip, RATE, tmp_path, "--block", "480", "--model-at", "24000", str(path))
        assert len(report["log"]) == 1 and reason in report["log"][0] and "keeps playing" in report["log"][0], name
        np.testing.assert_array_equal(y, reference[0])


def test_state_remembers_the_model(host, clip, other_model, tmp_path):
    state = tmp_path / "state.ttl"
    host(clip[:9600], RATE, tmp_path, "--model-at", "0", str(other_model), "--save", str(state))
    restored, report = host(clip, RATE, tmp_path, "--block", "480", "--restore", str(state))
    assert report["log"] == [] and report["model"] == str(other_model)
    chosen, _ = host(clip, RATE, tmp_path, "--block", "480", env={"VALTREA_LV2_MODEL": str(other_model)})
    np.testing.assert_array_equal(restored, chosen)


def test_restoring_a_deleted_model_keeps_the_current_voice(host, clip, reference, other_model, tmp_path):
    doomed = tmp_path / "doomed"
    shutil.copytree(other_model, doomed)
    state = tmp_path / "state.ttl"
    host(clip[:9600], RATE, tmp_path, "--model-at", "0", str(doomed), "--save", str(state))
    shutil.rmtree(doomed)
    y, report = host(clip, RATE, tmp_path, "--block", "480", "--restore", str(state))
    assert len(report["log"]) == 1 and "keeps playing" in report["log"][0]
    np.testing.assert_array_equal(y, reference[0])


def test_environment_model_that_fails_falls_back_to_the_built_in_voice(host, clip, reference, tmp_path):
    y, report = host(clip, RATE, tmp_path, "--block", "480", env={"VALTREA_LV2_MODEL": str(tmp_path / "nothing")})
    assert len(report["log"]) == 1 and "built-in voice" in report["log"][0]
    np.testing.assert_array_equal(y, reference[0])


# --- voices that speak late ---------------------------------------------------------


@pytest.fixture(scope="module")
def in_time_latency(host, bundle, tmp_path_factory):
    """The latency the plugin reports at 48 kHz for the built-in voice's files declaring no delay."""
    model = _late_voice(tmp_path_factory.mktemp("in-time"), bundle, None)
    _, report = host(np.zeros(4800, np.float32), RATE, model.parent, env={"VALTREA_LV2_MODEL": str(model)})
    assert report["log"] == []
    return int(report["latency"])


def _late_voice(root, bundle, value, name="late", key="delay_hops"):
    """The built-in voice's files under a manifest that declares `key = value` (None: no such line)."""
    d = root / name
    d.mkdir(parents=True, exist_ok=True)
    lines = ['form = "keltor"', 'name = "late"']
    lines += [f'{role} = "{bundle / "voice" / (role + ".bin")}"' for role in ("phone", "pitch", "waveform", "speakers")]
    if value is not None:
        lines.append(f"{key} = {value}")
    (d / "valtrea.toml").write_text("\n".join(lines) + "\n")
    return d


@pytest.mark.parametrize(
    "value, hops, error",
    [
        (None, 0, None),
        ("2", 2, None),
        ("50", 50, None),
        ("1_0  # ten hops", 10, None),
        ("-1", 0, "'delay_hops' must be a whole number of hops from 0 to 50"),
        ("51", 0, "'delay_hops' must be a whole number of hops from 0 to 50"),
        ("2.0", 0, "'delay_hops' must be a whole number of hops from 0 to 50"),
        ('"2"', 0, "'delay_hops' must be a whole number of hops from 0 to 50"),
    ],
)
def test_latency_counts_the_voices_declared_delay(host, bundle, reference, in_time_latency, tmp_path, value, hops, error):
    model = _late_voice(tmp_path, bundle, value)
    _, report = host(np.zeros(4800, np.float32), RATE, tmp_path, env={"VALTREA_LV2_MODEL": str(model)})
    if error is None:
        assert report["log"] == []
    else:
        # The manifest's line and the reason; the built-in voice plays instead.
        assert len(report["log"]) == 1 and error in report["log"][0] and "valtrea.toml: line 7:" in report["log"][0]
        assert "built-in voice" in report["log"][0]
    built_in = reference[1]["latency"]
    assert report["latency"] == (in_time_latency + hops * RATE // 100 if error is None else built_in)


def test_the_built_in_voice_is_the_trained_voice_with_its_three_hops(host, bundle, reference, in_time_latency):
    from valtrea.voices import TRAINED_DIR

    for name in ("phone.bin", "waveform.bin", "speakers.bin", "valtrea.toml"):
        assert (bundle / "voice" / name).read_bytes() == (TRAINED_DIR / name).read_bytes(), name
    assert reference[1]["latency"] == in_time_latency + 1440 == 2122  # at 48 kHz, as the README says


@pytest.mark.parametrize(
    "value, ceiling, error",
    [
        (None, None, None),
        ("0.9375", 0.9375, None),
        ("0.5  # half", 0.5, None),
        ("1.5", None, "'output_ceiling' must be a level above 0 and at most 1.0"),
        ("0", None, "'output_ceiling' must be a level above 0 and at most 1.0"),
        ('"0.9"', None, "'output_ceiling' must be a level above 0 and at most 1.0"),
    ],
)
def test_the_voices_output_ceiling_is_kept(host, bundle, tmp_path, value, ceiling, error):
    # At 24 kHz no resampler follows the engine: the output is the chain's.
    # Overdriven input takes the built-in voice's files far past full scale
    # without a ceiling; with one, up to it and never beyond.
    t = np.arange(24_000) / 24_000
    x = (10.0 * np.sin(2 * np.pi * 220.0 * t)).astype(np.float32)
    model = _late_voice(tmp_path, bundle, value, "ceiling", key="output_ceiling")
    y, report = host(x, 24_000, tmp_path, env={"VALTREA_LV2_MODEL": str(model)})
    assert report["allocations_in_run"] == 0
    if error is not None:
        # The reason, and the built-in voice (which declares 0.9375) plays instead.
        assert len(report["log"]) == 1 and error in report["log"][0] and "valtrea.toml: line 7:" in report["log"][0]
        ceiling = 0.9375
    else:
        assert report["log"] == []
    peak = float(np.max(np.abs(y)))
    if ceiling is None:
        assert peak > 1.0
    else:
        assert 0.875 * ceiling < peak <= ceiling


@pytest.mark.parametrize("rate, hops, samples", [(44_100, 2, 882), (16_000, 1, 160), (11_025, 3, 331)])
def test_declared_delay_is_whole_hops_at_the_host_rate(host, bundle, tmp_path, rate, hops, samples):
    # 11,025 Hz: three hops are 330.75 samples, the nearest whole one is 331.
    x = np.zeros(rate // 10, np.float32)
    _, plain = host(x, rate, tmp_path, env={"VALTREA_LV2_MODEL": str(_late_voice(tmp_path, bundle, None, "in time"))})
    _, late = host(x, rate, tmp_path, env={"VALTREA_LV2_MODEL": str(_late_voice(tmp_path, bundle, hops))})
    assert late["log"] == []
    assert late["latency"] - plain["latency"] == samples


def test_dry_signal_follows_a_late_voice(host, bundle, clip, reference, in_time_latency, tmp_path):
    # The built-in voice declaring five hops' delay instead of two: the wet
    # signal is the voice's own (the same whatever the declaration), the dry
    # one waits for it.
    env = {"VALTREA_LV2_MODEL": str(_late_voice(tmp_path, bundle, 5))}
    wet, report = host(clip, RATE, tmp_path, "--block", "480", env=env)
    latency = int(report["latency"])
    assert latency == in_time_latency + 5 * 480
    np.testing.assert_array_equal(wet, reference[0])
    dry = np.concatenate([np.zeros(latency, np.float32), clip[:-latency]])
    off, _ = host(clip, RATE, tmp_path, "--block", "333", "--set", "enabled=0", env=env)
    np.testing.assert_array_equal(off, dry)
    half, report = host(clip, RATE, tmp_path, "--random-blocks", "3", "--set", "mix=0.5", env=env)
    assert report["allocations_in_run"] == 0
    np.testing.assert_allclose(half, 0.5 * dry + 0.5 * wet, rtol=0, atol=1e-6)


def test_swapping_between_late_and_in_time_voices_moves_the_dry_signal_and_the_latency(
    host, bundle, clip, in_time_latency, tmp_path
):
    # The built-in voice (three hops late) plays first, then one in time, then
    # a late one again.
    in_time = _late_voice(tmp_path, bundle, None, name="in time")
    late = _late_voice(tmp_path, bundle, 3)
    y, report = host(clip, RATE, tmp_path, "--block", "480", "--set", "enabled=0",
                     "--model-at", "24000", str(in_time), "--model-at", "72000", str(late))
    assert report["log"] == []
    assert report["allocations_in_run"] == 0 and report["locks_in_run"] == 0
    base = in_time_latency
    assert report["latency"] == base + 1440 and report["final_latency"] == base + 1440

    def delayed(n):
        return np.concatenate([np.zeros(n, np.float32), clip[:-n]])

    # Each voice takes over after the run() whose block holds its request.
    np.testing.assert_array_equal(y[:24_480], delayed(base + 1440)[:24_480])
    np.testing.assert_array_equal(y[24_480:72_480], delayed(base)[24_480:72_480])
    np.testing.assert_array_equal(y[72_480:], delayed(base + 1440)[72_480:])
    _, report = host(clip[:48_000], RATE, tmp_path, "--block", "480", "--model-at", "24000", str(in_time))
    assert report["final_latency"] == base
