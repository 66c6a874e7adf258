"""What the Piper voices and the recorded prompts give training, and what they keep for evaluation.

No voice is run and no package is needed: the job lists and the prompt
lists are checked on small stand-ins, since a held-out voice or prompt that
leaked into training would make every held-out figure a training figure.
"""

from __future__ import annotations

import gzip

import numpy as np
import pytest

from valtrea_train import piper_voices, prompts

pytestmark = pytest.mark.app


def test_held_out_piper_voices_say_only_held_out_sentences(monkeypatch, tmp_path):
    monkeypatch.setenv("VALTREA_TRAIN_CACHE", str(tmp_path))
    texts = [f"sentence {i}." for i in range(1000)]
    monkeypatch.setattr(piper_voices, "sentences", lambda seed=0: list(texts))
    jobs = piper_voices.jobs(per_voice=30, heldout=5)
    held = {s.name for s in piper_voices.PIPER_VOICES if s.role == "heldout"}
    assert held == {"piper-kristin", "piper-norman"}
    assert {s.sex for s in piper_voices.PIPER_VOICES if s.role == "heldout"} == {"f", "m"}
    eval_texts = set(texts[-200:][:5])
    for spec, index, text, length_scale, noise_scale, path in jobs:
        if index >= 10_000:
            assert text in eval_texts and (length_scale, noise_scale) == (1.0, 0.667)
        else:
            assert spec.name not in held and text not in set(texts[-200:])  # training never reads the held-out stretch
            assert 0.85 <= length_scale <= 1.2 and 0.4 <= noise_scale <= 0.9
        assert path.endswith(f"{spec.name}/{index:05d}.npz")
    per_voice = {name: sum(1 for j in jobs if j[0].name == name) for name in {j[0].name for j in jobs}}
    assert all(per_voice[n] == (5 if n in held else 35) for n in per_voice)
    assert piper_voices.jobs(per_voice=30, heldout=5) == jobs  # the same draws every time


def test_prompt_lists_keep_speech_and_a_fixed_held_out_share(monkeypatch, tmp_path):
    docs, sounds = tmp_path / "doc", tmp_path / "sounds"
    (docs / "asterisk-core-sounds-fr").mkdir(parents=True)
    (sounds / "fr" / "digits").mkdir(parents=True)
    lines = ["; Core Asterisk Sounds in French", "", "hello: Bonjour.", "beep: [a beep]", "ahooga: (ahooga)",
             "digits/7: sept", "missing: Pas de fichier.", "conf-x: conf-x: Texte doublé.", "hello: Encore."]
    with gzip.open(docs / "asterisk-core-sounds-fr" / "core-sounds-fr.txt.gz", "wt", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    for key in ("hello", "beep", "ahooga", "digits/7", "conf-x"):
        (sounds / "fr" / f"{key}.g722").write_bytes(b"")
    monkeypatch.setattr(prompts, "DOCS", docs)
    monkeypatch.setattr(prompts, "SOUNDS", sounds)
    got = [(p.key, p.text) for p in prompts.prompts("fr")]
    assert got == [("hello", "Bonjour."), ("digits/7", "sept"), ("conf-x", "Texte doublé.")]
    assert prompts.prompts("xx") == []
    # About 15 % held out, by name alone: the same prompt is always on the same side.
    keys = [f"p{i}" for i in range(4000)]
    share = np.mean([prompts.held_out("fr", k) for k in keys])
    assert 0.13 < share < 0.17
    assert [prompts.held_out("fr", k) for k in keys[:50]] == [prompts.held_out("fr", k) for k in keys[:50]]
    assert "en" not in prompts.LANGUAGES  # the English prompts are kept aside
