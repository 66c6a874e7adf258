"""Running a corpus job on this machine: a pool of worker processes.

Each process loads the model once. A process that dies (killed, out of
memory, a crash in native code) breaks the pool; the tasks it held are run
again in a fresh pool, and a task that was in flight when the pool broke
``MAX_ATTEMPTS`` times is reported as failed, so one file that brings its
worker down cannot stop the job.
"""

from __future__ import annotations

import multiprocessing
from collections import deque
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Optional, Sequence

from .sources import Task
from .worker import CorpusWorker, ModelRef, OutputRate

__all__ = ["run_local", "MAX_ATTEMPTS"]

MAX_ATTEMPTS = 3

Done = Callable[[Task, list], None]
Lost = Callable[[Task, str], None]

_worker: Optional[CorpusWorker] = None


def _start(model: ModelRef, output_rate: OutputRate) -> None:
    global _worker
    _worker = CorpusWorker(model, output_rate)


def _convert(task: Task) -> list:
    assert _worker is not None
    return _worker.convert(task)


def run_local(
    tasks: Sequence[Task], model: ModelRef, output_rate: OutputRate, workers: int, done: Done, lost: Lost,
    loaded: Any = None,
) -> None:
    """Convert tasks with workers processes (in this process for one worker, reusing ``loaded``)."""
    if workers <= 1:
        worker = CorpusWorker(loaded if loaded is not None else model, output_rate)
        for task in tasks:
            done(task, worker.convert(task))
        return
    pending = deque(tasks)
    attempts: dict[Task, int] = {}
    inflight: dict[Future, Task] = {}
    pool: Optional[ProcessPoolExecutor] = None
    # spawn, not fork: the parent may hold threads (Ray's, a server's) that
    # a forked child would inherit in an unknown state.
    context = multiprocessing.get_context("spawn")

    def retry(task: Task) -> None:
        attempts[task] = attempts.get(task, 0) + 1
        if attempts[task] >= MAX_ATTEMPTS:
            lost(task, f"the worker process died while converting it ({MAX_ATTEMPTS} times)")
        else:
            pending.appendleft(task)

    try:
        while pending or inflight:
            if pool is None:
                pool = ProcessPoolExecutor(workers, mp_context=context, initializer=_start, initargs=(model, output_rate))
            # Two tasks per process keep every process busy without queueing
            # the whole corpus in the pool.
            while pending and len(inflight) < 2 * workers:
                task = pending.popleft()
                inflight[pool.submit(_convert, task)] = task
            finished, _ = wait(inflight, return_when=FIRST_COMPLETED)
            broken = False
            for future in finished:
                task = inflight.pop(future)
                try:
                    results = future.result()
                except BrokenProcessPool:
                    broken = True
                    retry(task)
                else:
                    done(task, results)
            if broken:
                for task in inflight.values():
                    retry(task)
                inflight.clear()
                pool.shutdown(wait=True, cancel_futures=True)
                pool = None
    finally:
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)
