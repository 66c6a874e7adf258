"""Speak one sentence through libespeak-ng and report where each phoneme starts.

    echo "Hello there." | python espeak.py en-us+m1 out.pcm rate=160 pitch=40

writes the audio to out.pcm (16-bit mono in native byte order at the library's
rate) and prints {"rate": ..., "phonemes": [[start_ms, name], ...]} with
espeak-ng's own phoneme mnemonics. Run once per sentence: the library keeps
synthesis state between sentences (and cannot be re-initialised in the
same process), so a fresh process is what makes a sentence's samples
depend on that sentence alone, exactly as the espeak-ng program does.
Only ctypes and the standard library, so that starting it stays cheap.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import sys

__all__ = ["PARAMETERS", "speak"]

# espeak_SetParameter's parameters, by the names the voice table uses.
PARAMETERS = {"rate": 1, "volume": 2, "pitch": 3, "range": 4}

_AUDIO_OUTPUT_SYNCHRONOUS = 2
_INITIALIZE_PHONEME_EVENTS = 0x0001
_EVENT_LIST_TERMINATED, _EVENT_PHONEME = 0, 7
# The espeak-ng program's default text flags: phoneme codes inside [[ ]]
# and a sentence pause at the end. With them (and the same parameters) the
# library gives the program's samples exactly.
_SYNTH_FLAGS = 0x100 | 0x1000  # espeakPHONEMES | espeakENDPAUSE


class _Event(ctypes.Structure):
    # espeak_EVENT (speak_lib.h, API revision 12); the union's widest member
    # is a pointer, so char[8] stands for all of it.
    _fields_ = [
        ("type", ctypes.c_int),
        ("unique_identifier", ctypes.c_uint),
        ("text_position", ctypes.c_int),
        ("length", ctypes.c_int),
        ("audio_position", ctypes.c_int),  # milliseconds into this sentence's audio
        ("sample", ctypes.c_int),
        ("user_data", ctypes.c_void_p),
        ("id", ctypes.c_char * 8),  # a phoneme event's mnemonic
    ]


_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int, ctypes.POINTER(_Event))


def speak(voice: str, text: str, settings: dict[str, int]) -> tuple[int, bytes, list[tuple[int, str]]]:
    """(sample rate, 16-bit PCM, [(start in ms, phoneme mnemonic)]) of text; once per process."""
    unknown = sorted(set(settings) - set(PARAMETERS))
    if unknown:
        raise ValueError(f"unknown espeak-ng setting {unknown[0]!r} (known: {', '.join(PARAMETERS)})")
    try:
        lib = ctypes.CDLL(ctypes.util.find_library("espeak-ng") or "libespeak-ng.so.1")
    except OSError as e:
        raise RuntimeError(f"libespeak-ng is not installed (Debian package espeak-ng): {e}") from None
    lib.espeak_Initialize.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    lib.espeak_SetVoiceByName.argtypes = [ctypes.c_char_p]
    lib.espeak_SetParameter.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
    lib.espeak_Synth.argtypes = [
        ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p, ctypes.c_void_p]
    rate = lib.espeak_Initialize(_AUDIO_OUTPUT_SYNCHRONOUS, 0, None, _INITIALIZE_PHONEME_EVENTS)
    if rate <= 0:
        raise RuntimeError("libespeak-ng failed to initialise (is espeak-ng-data installed?)")
    chunks: list[bytes] = []
    phonemes: list[tuple[int, str]] = []

    def receive(wav, count, events) -> int:
        if wav and count > 0:
            chunks.append(ctypes.string_at(wav, 2 * count))
        i = 0
        while events[i].type != _EVENT_LIST_TERMINATED:
            if events[i].type == _EVENT_PHONEME:
                phonemes.append((events[i].audio_position, events[i].id.decode("utf-8", "replace")))
            i += 1
        return 0

    callback = _CALLBACK(receive)  # referenced until synthesis has finished
    lib.espeak_SetSynthCallback(callback)
    if lib.espeak_SetVoiceByName(voice.encode()) != 0:
        raise ValueError(f"espeak-ng has no voice {voice!r}")
    for key, value in settings.items():
        lib.espeak_SetParameter(PARAMETERS[key], int(value), 0)
    data = text.encode("utf-8")
    if lib.espeak_Synth(data, len(data) + 1, 0, 0, 0, _SYNTH_FLAGS, None, None) != 0:
        raise RuntimeError(f"espeak-ng failed to speak {text!r}")
    return rate, b"".join(chunks), phonemes


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print("usage: espeak.py VOICE OUT.pcm [NAME=VALUE ...] < text", file=sys.stderr)
        return 2
    try:
        settings = {}
        for item in argv[2:]:
            key, sep, value = item.partition("=")
            if not sep or not value.lstrip("-").isdigit():
                raise ValueError(f"setting {item!r} is not NAME=INTEGER")
            settings[key] = int(value)
        rate, pcm, phonemes = speak(argv[0], sys.stdin.buffer.read().decode("utf-8"), settings)
    except (ValueError, RuntimeError) as e:
        print(e, file=sys.stderr)
        return 1
    with open(argv[1], "wb") as f:
        f.write(pcm)
    json.dump({"rate": rate, "phonemes": phonemes}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
