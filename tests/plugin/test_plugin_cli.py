"""``valtrea plugin install`` and ``valtrea virtual-mic --write-config``."""

from __future__ import annotations

import shutil
import sys

import numpy as np
import pytest

from valtrea.cli import main
from valtrea.demo import write_demo_model

if sys.version_info >= (3, 11):
    import tomllib
else:  # Python 3.10
    import tomli as tomllib

pytestmark = pytest.mark.app


def test_install_puts_a_working_bundle_on_the_lv2_path(bundle, host, tmp_path, capsys, monkeypatch):
    target = tmp_path / "lv2"
    assert main(["plugin", "install", "--dir", str(target)]) == 0
    assert main(["plugin", "install", "--dir", str(target)]) == 0  # again, over the first copy
    said = capsys.readouterr().out
    assert f"to {target / 'valtrea.lv2'}" in said
    assert sorted(p.name for p in target.iterdir()) == ["valtrea.lv2"]  # nothing left beside it
    installed = target / "valtrea.lv2"
    assert {p.name for p in installed.iterdir()} == {p.name for p in bundle.iterdir()}
    y, report = host(np.zeros(4800, np.float32), 48_000, tmp_path, env={"LV2_PATH": str(target)})
    assert report["instantiated"] and report["model"] == str(installed / "voice")


@pytest.mark.parametrize(
    "lv2_path, into, warning",
    [
        (None, None, None),  # ~/.lv2, where hosts look by default
        (None, "home/.lv2", None),
        (None, "elsewhere", "LV2 hosts do not look in {t}/elsewhere (only in ~/.lv2, /usr/local/lib/lv2, "
                            "/usr/lib/lv2); to have them find the plugin: "
                            "export LV2_PATH={t}/elsewhere:~/.lv2:/usr/local/lib/lv2:/usr/lib/lv2"),
        ("{t}/a:{t}/b", "b", None),
        ("{t}/a", "b", "LV2_PATH does not include {t}/b, so LV2 hosts will not find the plugin; add it to LV2_PATH"),
    ],
)
def test_install_warns_where_hosts_will_not_look(bundle, tmp_path, capsys, monkeypatch, lv2_path, into, warning):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    if lv2_path is None:
        monkeypatch.delenv("LV2_PATH", raising=False)
    else:
        monkeypatch.setenv("LV2_PATH", lv2_path.format(t=tmp_path))
    for folder in ("a", "b"):
        (tmp_path / folder).mkdir()
    assert main(["plugin", "install", *(["--dir", str(tmp_path / into)] if into else [])]) == 0
    err = capsys.readouterr().err.splitlines()
    assert err == ([f"valtrea: warning: {warning.format(t=tmp_path)}"] if warning else [])


def test_install_into_something_that_is_not_a_folder_fails_cleanly(bundle, tmp_path, capsys):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    assert main(["plugin", "install", "--dir", str(blocker)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("valtrea: error: cannot install into") and err.count("\n") == 1


def test_write_config_names_the_plugin_and_the_controls(bundle, tmp_path, capsys):
    model = write_demo_model(tmp_path / "model", "keltor", speakers=3)
    conf = tmp_path / "mic.conf"
    assert main(["virtual-mic", "-m", str(model), "-s", "demo2", "-p", "-3.5", "--write-config", str(conf)]) == 0
    text = conf.read_text()
    assert 'plugin  = "urn:valtrea:voice"' in text
    assert "speaker = 2 pitch_shift = -3.5" in text
    assert "media.class      = Audio/Source" in text and 'node.description = "valtrea microphone"' in text
    said = capsys.readouterr().out
    assert f"VALTREA_LV2_MODEL={model.resolve()}" in said and f"pipewire -c {conf.resolve()}" in said


def test_without_a_model_the_speakers_are_the_bundled_voices(bundle, tmp_path):
    names = tomllib.loads((bundle / "voice" / "valtrea.toml").read_text())["speaker_names"]
    for row, name in enumerate(names):
        conf = tmp_path / f"{name}.conf"
        assert main(["virtual-mic", "-s", name, "--write-config", str(conf)]) == 0
        assert f"speaker = {row} pitch_shift = 0" in conf.read_text()


@pytest.mark.parametrize(
    "args, message",
    [
        (["-s", "0:0.5,1:0.5"], "not a blend"),
        (["-s", "4"], "out of range"),
        (["-s", "alto"], "no speaker named 'alto'"),
        (["-p", "25"], "-24 to 24 semitones"),
        (["-m", "/nonexistent/model"], "/nonexistent/model"),
    ],
)
def test_virtual_mic_refuses_what_the_plugin_cannot_do(bundle, tmp_path, capsys, args, message):
    assert main(["virtual-mic", *args, "--write-config", str(tmp_path / "c.conf")]) == 1
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1
    assert not (tmp_path / "c.conf").exists()


def test_start_without_a_pipewire_server_says_so(bundle, tmp_path, capsys, monkeypatch):
    if shutil.which("pipewire") is None:
        pytest.skip("needs PipeWire")
    empty = tmp_path / "run"
    empty.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(empty))  # no server socket there
    monkeypatch.delenv("PIPEWIRE_REMOTE", raising=False)
    assert main(["virtual-mic", "--start"]) == 1
    err = capsys.readouterr().err
    assert "PipeWire stopped at once" in err and err.count("\n") == 1
