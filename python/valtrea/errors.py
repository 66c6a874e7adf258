"""Errors the host layer reports to its users.

Everything a user can get wrong (a missing or damaged model file, a typo in a
manifest, a speaker that does not exist, an audio file that cannot be read)
raises a ``ValtreaError`` whose message is one line that names the thing at
fault. The ``valtrea`` command prints that line and exits non-zero instead of
showing a traceback.
"""

from __future__ import annotations

__all__ = ["ValtreaError", "ModelError", "AudioError", "SpeakerError", "ValtreaWarning"]


class ValtreaError(Exception):
    """A problem with the user's input, reported in one line."""


class ModelError(ValtreaError):
    """A model directory or model file is missing, malformed or the wrong size.

    ``problems`` lists every problem found, each a short sentence; the message
    joins them so that one error reports all of them at once.
    """

    def __init__(self, where: str, problems: list[str]):
        self.where = where
        self.problems = list(problems)
        if len(self.problems) == 1:
            text = f"{where}: {self.problems[0]}"
        else:
            text = f"{where}: {len(self.problems)} problems: " + "; ".join(self.problems)
        super().__init__(text)


class AudioError(ValtreaError, ValueError):
    """An audio file cannot be read or written, or an array is not audio.

    It is also a ``ValueError``: audio arrays that are not audio (NaN
    samples, wrong shapes) are bad argument values.
    """


class SpeakerError(ValtreaError, ValueError):
    """A speaker index, name or blend does not fit the model's speakers."""


class ValtreaWarning(UserWarning):
    """Something in the user's input was accepted but is probably not what they meant.

    The conversion goes on (a clamped pitch shift, a truncated file, channels
    that cancel when mixed to mono); the ``valtrea`` command prints each as
    one line on standard error.
    """
