"""End to end in a real browser: Debian's chromium driven by Playwright, a fake microphone.

The server is ``valtrea serve`` itself (the ``server`` fixture). The fake microphone plays the built-in phrase (a
voice with a known, gliding pitch) in a loop. Set VALTREA_SCREENSHOT=PATH to
keep the page's screenshot (the README's picture is made this way).
"""

from __future__ import annotations

import base64
import os
import re
import time
from pathlib import Path

import numpy as np
import pytest

pytestmark = pytest.mark.app

CHROMIUM = "/usr/bin/chromium"
if not Path(CHROMIUM).exists():
    pytest.skip("Debian's chromium is not installed (apt-get install chromium)", allow_module_level=True)
playwright = pytest.importorskip("playwright.sync_api", reason="Playwright is not installed (pip install playwright)")
parselmouth = pytest.importorskip("parselmouth", reason="Praat (praat-parselmouth) checks the returned pitch")


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    """The fake microphone's file: the built-in phrase at 48 kHz, 3 s."""
    import soundfile

    from valtrea.demo import demo_phrase

    path = tmp_path_factory.mktemp("mic") / "speech.wav"
    soundfile.write(path, demo_phrase(3.0, 48_000).samples, 48_000, subtype="PCM_16")
    return path


@pytest.fixture(scope="module")
def open_page(server, speech):
    """A new page of the server in one browser (Playwright's new_page options, such as device_scale_factor)."""
    args = [
        "--use-fake-ui-for-media-stream",
        "--use-fake-device-for-media-stream",
        f"--use-file-for-fake-audio-capture={speech}",
        "--autoplay-policy=no-user-gesture-required",
    ]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.append("--no-sandbox")  # chromium refuses to run its sandbox as root
    errors: list[str] = []
    with playwright.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=args)

        def open_page(**options):
            page = browser.new_page(viewport={"width": 1280, "height": 760}, **options)
            page.on("pageerror", lambda e: errors.append(str(e)))
            page.goto(server)
            page.wait_for_selector("body[data-ready='1']", timeout=20_000)
            return page

        try:
            yield open_page
        finally:
            browser.close()
    assert not errors, errors


@pytest.fixture(scope="module")
def page(open_page):
    return open_page()


def _upload(page, file) -> None:
    """Give the page a file (a path, or Playwright's {"name", "mimeType", "buffer"}) and wait for its end."""
    page.evaluate("delete document.body.dataset.job")
    page.set_input_files("#file-input", file)
    page.wait_for_selector("body[data-job='done'], body[data-job='failed']", timeout=60_000)


def _inked(page) -> int:
    """Pixels drawn on the pitch plot."""
    return page.evaluate(
        """() => { const c = document.getElementById('pitch-plot');
                   const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                   let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n; }"""
    )


def test_a_dropped_file_converts_plays_and_shows_its_pitch(page, speech):
    _upload(page, str(speech))
    assert "done" in page.inner_text("#job-status")
    page.evaluate("document.getElementById('audio-out').play()")
    page.wait_for_function(
        "() => { const a = document.getElementById('audio-out'); return a.currentTime > 0.3 || a.ended; }",
        timeout=15_000,
    )
    assert page.evaluate("document.getElementById('audio-out').duration") == pytest.approx(3.0, abs=0.01)
    assert page.get_attribute("#download", "href").endswith("output.wav?download=1")
    # The pitch plot has both contours drawn in their colours.
    colours = page.evaluate(
        """() => { const c = document.getElementById('pitch-plot');
                   const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                   let out = 0, inp = 0;
                   for (let i = 0; i < d.length; i += 4) {
                     if (d[i] > 200 && d[i + 1] < 120 && d[i + 2] < 80) out++;
                     if (d[i] === 138 && d[i + 1] === 148 && d[i + 2] === 166) inp++;
                   }
                   return [inp, out]; }"""
    )
    assert min(colours) > 200, colours


def test_a_failed_upload_clears_the_last_files_results(open_page, speech):
    page = open_page()
    _upload(page, str(speech))
    assert page.get_attribute("#audio-out", "src") and _inked(page) > 1000
    _upload(page, {"name": "notes.wav", "mimeType": "audio/wav", "buffer": b"RIFF....WAVEfmt " + bytes(200)})
    assert page.evaluate("document.body.dataset.job") == "failed"
    assert "notes.wav" in page.inner_text("#job-status")
    # Nothing of the last file is left beside the error.
    assert page.get_attribute("#audio-in", "src") is None and page.get_attribute("#audio-out", "src") is None
    assert page.is_hidden("#download") and _inked(page) == 0
    page.close()


def test_the_pitch_plot_is_drawn_at_the_screens_resolution(open_page, speech):
    page = open_page(device_scale_factor=2)
    _upload(page, str(speech))
    ratio, width, height, css_width, css_height = page.evaluate(
        """() => { const c = document.getElementById('pitch-plot');
                   return [devicePixelRatio, c.width, c.height, c.clientWidth, c.clientHeight]; }"""
    )
    assert ratio == 2 and (width, height) == (2 * css_width, 2 * css_height)
    # The frequency labels in the left margin: the height of their letters
    # and digits on the screen, in CSS pixels (a 12-pixel font's are about 9).
    rows = page.evaluate(
        """() => { const c = document.getElementById('pitch-plot');
                   const d = c.getContext('2d').getImageData(0, 0, 40 * devicePixelRatio, c.height).data;
                   const w = 40 * devicePixelRatio, rows = [];
                   for (let y = 0; y < c.height; y++) {
                     for (let x = 0; x < w; x++) if (d[4 * (y * w + x) + 3] > 128) { rows.push(y); break; } }
                   return rows; }"""
    )
    labels = np.split(np.array(rows), np.flatnonzero(np.diff(rows) > 1) + 1)
    heights = [(len(label) / ratio) for label in labels if len(label)]
    assert len(heights) >= 3 and min(heights) >= 7.5, heights
    page.close()


def test_the_voice_settings_offer_what_the_models_allow(open_page):
    page = open_page()
    models = page.evaluate("fetch('/api/models').then((r) => r.json())")
    # The pitch slider spans the range the server takes.
    limit = models["limits"]["pitch_shift_range"]
    assert [float(page.get_attribute("#pitch-shift", a)) for a in ("min", "max")] == [-limit, limit]
    page.evaluate("() => { const s = document.getElementById('pitch-shift'); s.value = s.max; "
                  "s.dispatchEvent(new Event('input')); }")
    assert page.inner_text("#pitch-value") == f"+{limit:g} semitones"
    # The trained voices come in one form: no choice. The designed voice in
    # two, offered in words rather than the forms' names.
    assert page.is_hidden("#form-choice")
    page.select_option("#model", models["models"][1]["group"])
    assert page.is_visible("#form-choice")
    assert page.locator("#form-choice label").all_inner_texts() == ["with output filter", "without output filter"]
    page.check("#form-choice input[value='mirran']")
    assert page.evaluate("currentModel().id") == "demo-mirran"
    page.close()


def _f0(x: np.ndarray, rate: int) -> np.ndarray:
    """Praat's pitch every 10 ms (NaN where unvoiced)."""
    pitch = parselmouth.Sound(x.astype(np.float64), rate).to_pitch(time_step=0.01, pitch_floor=70, pitch_ceiling=700)
    f = pitch.selected_array["frequency"]
    return np.where(f > 0, f, np.nan)


def _cents_followed(f_in: np.ndarray, f_out: np.ndarray, shift_cents: float) -> float:
    """Share of frames voiced in both where the output is the input shifted, within 50 cents (best small lag)."""
    best = 0.0
    for lag in range(0, 6):  # the output may trail the input by a few hops
        a, b = f_in[: len(f_in) - lag], f_out[lag : lag + len(f_in) - lag]
        n = min(len(a), len(b))
        a, b = a[:n], b[:n]
        both = np.isfinite(a) & np.isfinite(b)
        if both.sum() < 50:
            continue
        err = 1200 * np.log2(b[both] / a[both]) - shift_cents
        best = max(best, float(np.mean(np.abs(err) < 50)))
    return best


def _capture(page) -> tuple[np.ndarray, int, np.ndarray, int]:
    c = page.evaluate("window.valtreaCapture()")
    x = np.frombuffer(base64.b64decode(c["input"]), dtype="<f4")
    y = np.frombuffer(base64.b64decode(c["output"]), dtype="<f4")
    return x, int(c["rate"]), y, int(c["output_rate"])


def _number(page, selector: str) -> float:
    text = page.inner_text(selector)
    assert re.fullmatch(r"\d+(\.\d+)?", text), f"{selector} shows {text!r}"
    return float(text)


def test_live_microphone_comes_back_converted_and_follows_the_pitch(page):
    page.click("#live-toggle")
    page.wait_for_function("() => /^\\d+(\\.\\d+)?$/.test(document.getElementById('rtt').textContent)", timeout=20_000)
    time.sleep(3.5)
    # An octave up while talking.
    page.evaluate(
        "() => { const s = document.getElementById('pitch-shift'); s.value = '12'; "
        "s.dispatchEvent(new Event('input')); }"
    )
    split = page.evaluate("live.captured.outputLength")
    time.sleep(3.5)
    rtt = _number(page, "#rtt")
    hop = _number(page, "#hop-ms")
    assert 0 < rtt < 1000 and 0 < hop < 100
    # The estimate from mouth to ear counts the voice's own delay (the
    # trained voices, the default, speak three hops late), and is its parts' sum.
    total, parts = page.evaluate(
        "[document.getElementById('total-ms').textContent, document.getElementById('latency-parts').textContent]"
    )
    delay_hops = page.evaluate("fetch('/api/models').then((r) => r.json()).then((b) => "
                               "b.models.find((m) => m.id === b.default).delay_hops)")
    assert delay_hops == 3 and f"{10 * delay_hops:.1f} ms the voice's delay" in parts
    assert sum(float(v) for v in re.findall(r"(\d+(?:\.\d+)?) ms", parts)) == pytest.approx(float(total), abs=0.3)
    dropped = int(page.inner_text("#dropped").split("/")[0])
    x, rate, y, out_rate = _capture(page)
    screenshot = os.environ.get("VALTREA_SCREENSHOT")
    if screenshot:
        page.screenshot(path=screenshot)
    page.click("#live-toggle")
    assert page.inner_text("#live-status").startswith("Stopped")

    # The page keeps the frames the server answered, and what came back for
    # them: on a busy machine the server drops frames rather than fall
    # behind, and the rest still line up.
    assert dropped <= 0.25 * len(x) / rate * 100
    assert len(x) / rate > 4 and abs(len(y) / out_rate - len(x) / rate) < 0.05
    assert np.all(np.isfinite(y)) and np.max(np.abs(y)) > 0.05
    f_in, f_out = _f0(x, rate), _f0(y, out_rate)
    hops = int(split / out_rate * 100)
    margin = 10  # the change and the pitch tracker's own memory
    before = _cents_followed(f_in[: hops - margin], f_out[: hops - margin], 0.0)
    after = _cents_followed(f_in[hops + margin :], f_out[hops + margin :], 1200.0)
    print(f"live in the browser: round trip {rtt} ms, {hop} ms per hop, {dropped} frames dropped; "
          f"pitch followed in {before:.0%} of hops, an octave up in {after:.0%}")
    assert before > 0.8 and after > 0.8, (before, after)
