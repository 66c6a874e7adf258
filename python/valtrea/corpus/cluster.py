"""Running a corpus job on a Ray cluster: one stateful actor per worker.

Each actor loads the model once and converts the tasks it is handed, two at a
time in its queue so that it never waits for the driver. An actor whose
process dies is restarted by Ray (``max_restarts=-1``) and the task it held is
run again (``max_task_retries``); the worker's atomic writes and its check of
finished outputs make that rerun give exactly what an undisturbed run gives.
A task that kills its actor more than ``MAX_TASK_RETRIES`` times is reported
as failed and the job goes on.

The sources, the model directory and the output folder must be visible at
the same paths on every node (a shared file system), and every node must
have valtrea installed.
"""

from __future__ import annotations

import logging
from collections import deque
from typing import Any, Callable, Optional, Sequence

from ..errors import ValtreaError
from .sources import Task
from .worker import CorpusWorker, ModelRef, OutputRate

__all__ = ["RAY_INSTALL", "ACTOR_CPUS", "MAX_TASK_RETRIES", "import_ray", "run_ray"]

RAY_INSTALL = "Ray mode needs Ray, which is not installed; install it with: pip install 'valtrea[ray]'"
# A worker runs one stream at a time on one core, but asks Ray for half a
# CPU: whole CPUs for every actor would leave none for anything else the
# cluster must schedule (a data pipeline's read tasks, the driver's own work),
# and such pipelines stall. The number of actors is set explicitly instead.
ACTOR_CPUS = 0.5
MAX_TASK_RETRIES = 3
# Tasks queued per actor: one running, one ready to start.
QUEUE_PER_ACTOR = 2

Done = Callable[[Task, list], None]
Lost = Callable[[Task, str], None]


def import_ray() -> Any:
    try:
        import ray
    except ImportError:
        raise ValtreaError(RAY_INSTALL) from None
    return ray


def _reason(e: BaseException) -> str:
    """One line of a Ray error: its most specific line."""
    cause = getattr(e, "cause", None)
    if isinstance(cause, BaseException) and str(cause).strip():
        e = cause
    lines = [line.strip() for line in str(e).splitlines() if line.strip()]
    return lines[-1] if lines else type(e).__name__


def run_ray(
    tasks: Sequence[Task],
    model: ModelRef,
    output_rate: OutputRate,
    workers: Optional[int],
    address: Optional[str],
    done: Done,
    lost: Lost,
) -> int:
    """Convert tasks on Ray actors; returns the number of actors used.

    Uses the Ray connection of the calling program if there is one (and
    leaves it open); otherwise connects to ``address`` or, without one,
    starts a local cluster, and shuts down what it started.
    """
    ray = import_ray()
    started = False
    if not ray.is_initialized():
        try:
            ray.init(address=address, logging_level=logging.WARNING, include_dashboard=False)
        except Exception as e:  # Ray reports a bad address or an unreachable cluster in several ways
            where = f"the Ray cluster at '{address}'" if address else "a Ray cluster"
            raise ValtreaError(f"cannot start or reach {where}: {_reason(e)}") from e
        started = True
    actors: list[Any] = []
    try:
        count = workers if workers is not None else max(1, int(ray.cluster_resources().get("CPU", 1)))
        count = max(1, min(count, len(tasks)))  # an idle actor would only load the model
        actor_class = ray.remote(CorpusWorker).options(
            num_cpus=ACTOR_CPUS,
            max_restarts=-1,
            max_task_retries=MAX_TASK_RETRIES,
            scheduling_strategy="SPREAD",
        )
        actors = [actor_class.remote(model, output_rate) for _ in range(count)]
        try:
            ray.get([actor.ready.remote() for actor in actors])
        except ray.exceptions.RayError as e:
            raise ValtreaError(f"a Ray worker cannot start: {_reason(e)}") from e
        queue = deque(tasks)
        inflight: dict[Any, tuple[Task, Any]] = {}
        queued = {id(actor): 0 for actor in actors}

        def feed(actor: Any) -> None:
            while queue and queued[id(actor)] < QUEUE_PER_ACTOR:
                task = queue.popleft()
                inflight[actor.convert.remote(task)] = (task, actor)
                queued[id(actor)] += 1

        for actor in actors:
            feed(actor)
        while inflight:
            ready, _ = ray.wait(list(inflight), num_returns=1)
            for ref in ready:
                task, actor = inflight.pop(ref)
                queued[id(actor)] -= 1
                try:
                    results = ray.get(ref)
                except ray.exceptions.RayActorError as e:
                    lost(task, f"the Ray worker died while converting it ({_reason(e)})")
                except ray.exceptions.RayError as e:
                    lost(task, f"the Ray worker failed: {_reason(e)}")
                else:
                    done(task, results)
                feed(actor)
        return count
    finally:
        for actor in actors:
            ray.kill(actor)
        if started:
            ray.shutdown()
