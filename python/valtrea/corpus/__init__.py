"""Corpus conversion: many recordings into many voices, on this machine or a Ray cluster.

``convert_corpus(INPUT, OUTPUT, speakers=..., pitch_shifts=...)`` converts
every audio file of a folder tree or manifest once per speaker and pitch
shift into a mirrored tree under OUTPUT and writes ``OUTPUT/manifest.jsonl``
(``read_manifest`` reads it back). It runs on a local process pool, or with
``ray=True`` / ``ray="ADDRESS"`` on stateful Ray actors (``pip install
'valtrea[ray]'``). Outputs are written atomically and complete ones are never
redone, so an interrupted job resumes where it stopped.
"""

from .job import CorpusResult, convert_corpus
from .manifest import read_manifest
from .worker import CorpusWorker

__all__ = ["convert_corpus", "CorpusResult", "read_manifest", "CorpusWorker"]
