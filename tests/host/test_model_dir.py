"""Model directories: the manifest, the up-front checks and their one error."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import pytest

import valtrea
from valtrea.manifest import MANIFEST_NAME, resolve_model_spec, write_manifest

SIZES = {"phone": 10_847_360, "pitch": 3_434_112, "keltor": 9_528_320, "mirran": 8_870_400}


def _sparse(path: Path, size: int) -> Path:
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def _manifest(directory: Path, text: str) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / MANIFEST_NAME).write_text(text, encoding="utf-8")
    return directory


def _good_entries(demo: Path, **changes) -> str:
    entries = {
        "form": '"keltor"',
        "name": '"test voice"',
        "phone": f'"{demo / "phone.bin"}"',
        "pitch": f'"{demo / "pitch.bin"}"',
        "waveform": f'"{demo / "waveform.bin"}"',
        "speakers": f'"{demo / "speakers.bin"}"',
    }
    entries.update(changes)
    return "\n".join(f"{k} = {v}" for k, v in entries.items() if v is not None) + "\n"


def _problems(path, **kw) -> list[str]:
    with pytest.raises(valtrea.ModelError) as e:
        valtrea.load_model(path, **kw)
    text = str(e.value)
    assert "\n" not in text
    for p in e.value.problems:
        assert p in text
    return e.value.problems


def test_demo_directory_loads_with_its_manifest(demo_dirs):
    for form, directory in demo_dirs.items():
        model = valtrea.load_model(directory)
        assert model.form == form
        assert model.delay_hops == 0  # the designed voice speaks in time
        assert model.name.startswith(f"demo {form} model")
        assert model.num_speakers == 4
        assert model.speaker_names == ("demo0", "demo1", "demo2", "demo3")
        assert model.embeddings.shape == (4, 256) and model.embeddings.dtype == np.float32
        assert not model.embeddings.flags.writeable
        # The manifest file itself names the model too.
        assert valtrea.load_model(directory / MANIFEST_NAME).form == form


def test_manifest_names_are_relative_to_the_manifest(keltor_dir, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = valtrea.load_model(os.path.relpath(keltor_dir))
    assert model.spec.phone == Path(os.path.relpath(keltor_dir)) / "phone.bin"


def test_explicit_files_need_no_manifest(demo_dirs):
    k, m = demo_dirs["keltor"], demo_dirs["mirran"]
    model = valtrea.load_model(
        form="mirran", phone=k / "phone.bin", pitch=k / "pitch.bin", waveform=m / "waveform.bin", speakers=k / "speakers.bin"
    )
    assert model.form == "mirran" and model.name == "unnamed model" and model.speaker_names is None


def test_explicit_arguments_override_the_manifest(demo_dirs):
    model = valtrea.load_model(demo_dirs["keltor"], form="mirran", waveform=demo_dirs["mirran"] / "waveform.bin")
    assert model.form == "mirran"
    assert model.name.startswith("demo keltor")


def test_every_problem_is_reported_at_once(keltor_dir, tmp_path):
    _sparse(tmp_path / "short.bin", SIZES["phone"] - 1)
    _sparse(tmp_path / "rows.bin", 1000)
    d = _manifest(
        tmp_path / "m",
        _good_entries(
            keltor_dir,
            form='"kelter"',
            phnoe='"x"',
            phone=f'"{tmp_path / "short.bin"}"',
            pitch='"missing.bin"',
            speakers=f'"{tmp_path / "rows.bin"}"',
        ),
    )
    problems = _problems(d)
    assert problems == [
        "unknown key 'phnoe' in valtrea.toml (did you mean 'phone'?)",
        "form 'kelter' is not \"keltor\" or \"mirran\" (did you mean 'keltor'?)",
        f"pitch file '{d / 'missing.bin'}' not found",
        f"phone file '{tmp_path / 'short.bin'}' is 10,847,359 bytes; a phone file is 10,847,360 bytes",
        f"speaker file '{tmp_path / 'rows.bin'}' is 1,000 bytes, not a whole number of 512-byte speakers",
    ]


@pytest.mark.parametrize(
    "changes, expected",
    [
        ({"phone": None}, "valtrea.toml has no 'phone' entry"),
        ({"name": None}, "valtrea.toml has no 'name' entry"),
        ({"form": "3"}, "'form' must be a string"),
        ({"speakers": "[1]"}, "'speakers' in valtrea.toml must be a file name"),
        ({"speaker_names": '["a", "b"]'}, "speaker_names lists 2 names but the speaker file holds 4 speakers"),
        ({"speaker_names": '["a", "b", "a", "c"]'}, "speaker name 'a' appears twice"),
        ({"speaker_names": '["a", "2", "b", "c"]'}, "speaker name '2' is a number"),
        ({"speaker_names": '"abcd"'}, "'speaker_names' must be a list of strings"),
        ({"speakres": '"s.bin"'}, "unknown key 'speakres' in valtrea.toml (did you mean 'speakers'?)"),
    ],
)
def test_manifest_mistakes(keltor_dir, tmp_path, changes, expected):
    problems = _problems(_manifest(tmp_path, _good_entries(keltor_dir, **changes)))
    assert any(expected in p for p in problems), problems


@pytest.mark.parametrize(
    "value, hops",
    [(None, 0), ("0", 0), ("2", 2), ("50", 50), ("1_0  # ten hops", 10), ("0x2", 2), ("+3", 3)],
)
def test_delay_hops_in_the_manifest(keltor_dir, tmp_path, value, hops):
    spec = resolve_model_spec(_manifest(tmp_path, _good_entries(keltor_dir, delay_hops=value)))
    assert spec.delay_hops == hops


@pytest.mark.parametrize("value", ["-1", "51", "100000000000000000000", "2.0", "2e0", '"2"', "true", "[2]", "inf"])
def test_delay_hops_out_of_range_or_not_an_integer(keltor_dir, tmp_path, value):
    problems = _problems(_manifest(tmp_path, _good_entries(keltor_dir, delay_hops=value)))
    assert len(problems) == 1, problems
    assert problems[0].startswith("'delay_hops' must be a whole number of hops from 0 to 50, not ")


def test_delay_hops_as_an_argument_and_written_back(keltor_dir, tmp_path):
    # An explicit value wins over the manifest's, and is checked the same way.
    d = _manifest(tmp_path / "m", _good_entries(keltor_dir, delay_hops="2"))
    assert valtrea.load_model(d, delay_hops=3).delay_hops == 3
    for bad in (-1, 51, True, 2.0):
        assert "'delay_hops' must be" in _problems(d, delay_hops=bad)[0]
    entries = {"form": "keltor", "name": "n", "delay_hops": 7}
    entries.update({k: str(keltor_dir / f"{k}.bin") for k in ("phone", "pitch", "waveform", "speakers")})
    (tmp_path / "w").mkdir()
    write_manifest(tmp_path / "w", entries)
    assert resolve_model_spec(tmp_path / "w").delay_hops == 7


@pytest.mark.parametrize("value, ceiling", [(None, None), ("0.9375", 0.9375), ("1", 1.0), ("0.5  # half", 0.5)])
def test_output_ceiling_in_the_manifest(keltor_dir, tmp_path, value, ceiling):
    spec = resolve_model_spec(_manifest(tmp_path, _good_entries(keltor_dir, output_ceiling=value)))
    assert spec.output_ceiling == ceiling
    assert valtrea.load_model(spec.manifest).output_ceiling == ceiling


@pytest.mark.parametrize("value", ["0", "-0.5", "1.5", "nan", "inf", '"0.9"', "true", "[0.9]"])
def test_output_ceiling_out_of_range_or_not_a_number(keltor_dir, tmp_path, value):
    problems = _problems(_manifest(tmp_path, _good_entries(keltor_dir, output_ceiling=value)))
    assert len(problems) == 1, problems
    assert problems[0].startswith("'output_ceiling' must be a level above 0 and at most 1.0 (full scale), not ")


def test_output_ceiling_as_an_argument_and_written_back(keltor_dir, tmp_path):
    d = _manifest(tmp_path / "m", _good_entries(keltor_dir, output_ceiling="0.5"))
    assert valtrea.load_model(d, output_ceiling=0.75).output_ceiling == 0.75
    entries = {"form": "keltor", "name": "n", "output_ceiling": 0.9375}
    entries.update({k: str(keltor_dir / f"{k}.bin") for k in ("phone", "pitch", "waveform", "speakers")})
    (tmp_path / "w").mkdir()
    write_manifest(tmp_path / "w", entries)
    assert resolve_model_spec(tmp_path / "w").output_ceiling == 0.9375


def test_invalid_toml_is_one_problem(tmp_path):
    problems = _problems(_manifest(tmp_path, 'form = "keltor\nname = 3\n'))
    assert len(problems) == 1 and problems[0].startswith("valtrea.toml is not valid TOML")


@pytest.mark.parametrize(
    "form, waveform_size, expected",
    [
        ("keltor", SIZES["keltor"] + 1, "is 9,528,321 bytes; a keltor waveform file is 9,528,320 bytes"),
        (
            "keltor",
            SIZES["mirran"],
            'a keltor waveform file is 9,528,320 bytes (its size is that of a mirran waveform file: set form = "mirran")',
        ),
        (
            "mirran",
            SIZES["keltor"],
            'a mirran waveform file is 8,870,400 bytes (its size is that of a keltor waveform file: set form = "keltor")',
        ),
    ],
)
def test_waveform_file_size_follows_the_form(keltor_dir, tmp_path, form, waveform_size, expected):
    w = _sparse(tmp_path / "w.bin", waveform_size)
    problems = _problems(_manifest(tmp_path, _good_entries(keltor_dir, form=f'"{form}"', waveform=f'"{w}"')))
    assert len(problems) == 1 and expected in problems[0]


@pytest.mark.parametrize(
    "role, size, expected",
    [
        ("pitch", SIZES["pitch"] + 2, "is 3,434,114 bytes; a pitch file is 3,434,112 bytes"),
        ("pitch", 0, "is 0 bytes; a pitch file is 3,434,112 bytes"),
        ("speakers", 0, "holds no speakers"),
        ("speakers", 513, "is 513 bytes, not a whole number of 512-byte speakers"),
    ],
)
def test_file_sizes(keltor_dir, tmp_path, role, size, expected):
    f = _sparse(tmp_path / "f.bin", size)
    problems = _problems(_manifest(tmp_path, _good_entries(keltor_dir, **{role: f'"{f}"'})))
    assert len(problems) == 1 and expected in problems[0]


def test_a_directory_in_place_of_a_file(keltor_dir, tmp_path):
    (tmp_path / "sub").mkdir()
    problems = _problems(_manifest(tmp_path, _good_entries(keltor_dir, pitch='"sub"')))
    assert problems == [f"pitch file '{tmp_path / 'sub'}' is not a regular file"]


def test_directory_without_manifest(tmp_path):
    assert "no valtrea.toml" in _problems(tmp_path)[0]


def test_missing_directory(tmp_path):
    assert _problems(tmp_path / "nowhere") == ["no such directory"]


def test_no_directory_and_too_few_files(keltor_dir):
    assert _problems(None, phone=keltor_dir / "phone.bin") == [
        "without a model directory, give form, pitch, waveform, speakers"
    ]


def test_write_manifest_round_trips_awkward_names(keltor_dir, tmp_path):
    for name in ("phone", "pitch", "waveform", "speakers"):
        os.symlink(keltor_dir / f"{name}.bin", tmp_path / f"{name} \"q\".bin")
    write_manifest(
        tmp_path,
        {
            "form": "keltor",
            "name": 'Quote " and \\ backslash',
            **{k: f'{k} "q".bin' for k in ("phone", "pitch", "waveform", "speakers")},
            "speaker_names": ["ä", "b\tc", "d", "e"],
        },
    )
    model = valtrea.load_model(tmp_path)
    assert model.name == 'Quote " and \\ backslash'
    assert model.speaker_names == ("ä", "b\tc", "d", "e")


def _readme_manifest() -> list[str]:
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    return readme.split("\n## Model directory\n", 1)[1].split("```toml\n", 1)[1].split("```", 1)[0].splitlines()


def test_the_readme_manifest_loads_and_marks_what_is_required(keltor_dir, tmp_path):
    # Its files, laid out as the example names them: two speaker rows for its two names.
    for name in ("phone.bin", "pitch.bin", "waveform.bin"):
        os.symlink(keltor_dir / name, tmp_path / name)
    (tmp_path / "speakers.bin").write_bytes((keltor_dir / "speakers.bin").read_bytes()[:1024])
    lines = _readme_manifest()
    assert len(lines) == 9
    _manifest(tmp_path, "\n".join(lines) + "\n")
    model = valtrea.load_model(tmp_path)
    assert (model.name, model.speaker_names, model.delay_hops) == ("Studio voices", ("alto", "bass"), 2)
    assert model.output_ceiling == 0.9375
    assert lines[1].startswith("name =") and "(required)" in lines[1]
    for k, line in enumerate(lines):
        key, required = line.split("=", 1)[0].strip(), "optional" not in line.split("#", 1)[1]
        assert required == (k < 6), line  # "whose first six entries are required"
        _manifest(tmp_path, "\n".join(lines[:k] + lines[k + 1 :]) + "\n")
        if not required:
            valtrea.load_model(tmp_path)
        else:
            with pytest.raises(valtrea.ModelError, match=f"'{key}'"):
                valtrea.load_model(tmp_path)


def test_a_nul_in_a_file_name_is_refused_not_a_crash(keltor_dir, tmp_path):
    # Python's file calls raise ValueError on such names.
    d = _manifest(tmp_path / "m", _good_entries(keltor_dir, phone='"phone.bin\\u0000.txt"'))
    assert _problems(d) == ["'phone' in valtrea.toml must be a file name; it holds a NUL character"]
    explicit = {k: keltor_dir / f"{k}.bin" for k in ("phone", "pitch", "waveform", "speakers")}
    explicit["pitch"] = str(keltor_dir) + "/pitch.bin\0"
    assert _problems(None, form="keltor", **explicit) == [f"pitch file name {explicit['pitch']!r} holds a NUL character"]
