"""Running a corpus job on this machine: a pool of worker processes.

Each process loads the model once and converts one group of sources at a
time. A process that dies (killed, out of memory, a crash in native code)
breaks the pool; the groups it held are run again in a fresh pool, and a
group that was in flight when the pool broke ``MAX_ATTEMPTS`` times is
split into its files, each tried as often again: a file that brings its
worker down every time is reported as failed and cannot stop the job.
"""

from __future__ import annotations

import multiprocessing
from collections import deque
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Optional, Sequence

from .sources import Group, Task, group_tasks
from .worker import CorpusWorker, ModelRef, OutputRate, Results

__all__ = ["run_local", "MAX_ATTEMPTS"]

MAX_ATTEMPTS = 3

Done = Callable[[Group, list[Results]], None]
Lost = Callable[[Group, str], None]

_worker: Optional[CorpusWorker] = None


def _start(model: ModelRef, output_rate: OutputRate) -> None:
    global _worker
    _worker = CorpusWorker(model, output_rate)


def _convert(group: Group) -> list[Results]:
    assert _worker is not None
    return _worker.convert(group)


def run_local(
    tasks: Sequence[Task], model: ModelRef, output_rate: OutputRate, workers: int, done: Done, lost: Lost,
    loaded: Any = None,
) -> None:
    """Convert tasks with workers processes (in this process for one worker, reusing ``loaded``)."""
    groups = group_tasks(tasks, workers)
    if workers <= 1:
        worker = CorpusWorker(loaded if loaded is not None else model, output_rate)
        for group in groups:
            done(group, worker.convert(group))
        return
    pending = deque(groups)
    attempts: dict[Group, int] = {}
    inflight: dict[Future, Group] = {}
    pool: Optional[ProcessPoolExecutor] = None
    # spawn, not fork: the parent may hold threads (Ray's, a server's) that
    # a forked child would inherit in an unknown state.
    context = multiprocessing.get_context("spawn")

    def retry(group: Group) -> None:
        attempts[group] = attempts.get(group, 0) + 1
        if attempts[group] < MAX_ATTEMPTS:
            pending.appendleft(group)
        elif len(group) > 1:  # find the file at fault: each on its own
            pending.extendleft((task,) for task in group)
        else:
            lost(group, f"the worker process died while converting it ({MAX_ATTEMPTS} times)")

    try:
        while pending or inflight:
            if pool is None:
                pool = ProcessPoolExecutor(workers, mp_context=context, initializer=_start, initargs=(model, output_rate))
            # Two groups per process keep every process busy without queueing
            # the whole corpus in the pool.
            while pending and len(inflight) < 2 * workers:
                group = pending.popleft()
                inflight[pool.submit(_convert, group)] = group
            finished, _ = wait(inflight, return_when=FIRST_COMPLETED)
            broken = False
            for future in finished:
                group = inflight.pop(future)
                try:
                    results = future.result()
                except BrokenProcessPool:
                    broken = True
                    retry(group)
                else:
                    done(group, results)
            if broken:
                for group in inflight.values():
                    retry(group)
                inflight.clear()
                pool.shutdown(wait=True, cancel_futures=True)
                pool = None
    finally:
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)
