"""Running a corpus job on a Ray cluster: one stateful actor per worker.

Each actor loads the model once and converts the groups of sources it is
handed, two in its queue so that it never waits for the driver. An actor
whose process dies is restarted by Ray (``max_restarts=-1``) and the call it
was running is made again (``max_task_retries``); the worker's atomic writes
and its check of finished outputs make that rerun give exactly what an
undisturbed run gives. A group that kills its actor more than
``MAX_TASK_RETRIES`` times is split into its files, each tried as often
again; a file that still kills its actor is reported as failed and the job
goes on.

The sources, the model directory and the output folder must be visible at
the same paths on every node (a shared file system), and every node must
have valtrea installed.

A cluster the job starts for itself (no address given, none running) is a
cluster of this machine alone, and listens on 127.0.0.1 only
(``start_local_ray``): by default Ray would take the machine's network
address as the node's and open its servers on every interface.
"""

from __future__ import annotations

import logging
import os
from collections import deque
from typing import Any, Callable, Optional, Sequence

from ..errors import ValtreaError
from .sources import Group, Task, group_tasks
from .worker import CorpusWorker, ModelRef, OutputRate, Results

__all__ = ["RAY_INSTALL", "ACTOR_CPUS", "MAX_TASK_RETRIES", "import_ray", "run_ray", "start_local_ray"]

RAY_INSTALL = "Ray mode needs Ray, which is not installed; install it with: pip install 'valtrea[ray]'"
# A worker runs one stream at a time on one core, but asks Ray for half a
# CPU: whole CPUs for every actor would leave none for anything else the
# cluster must schedule (a data pipeline's read tasks, the driver's own work),
# and such pipelines stall. The number of actors is set explicitly instead.
ACTOR_CPUS = 0.5
MAX_TASK_RETRIES = 3
# Groups queued per actor: one running, one ready to start.
QUEUE_PER_ACTOR = 2

Done = Callable[[Group, list[Results]], None]
Lost = Callable[[Group, str], None]


def import_ray() -> Any:
    try:
        import ray
    except ImportError:
        raise ValtreaError(RAY_INSTALL) from None
    return ray


# Ray takes the loopback address as a node's own, and then opens every one
# of its servers (GCS, raylet, object manager, workers, agents) on it alone,
# where it is told that the cluster is of one machine: the switch it has for
# desktops, read by the driver and inherited by every process it starts.
_ONE_MACHINE = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"


def start_local_ray(**options: Any) -> None:
    """Start a new Ray cluster of this machine alone, listening on 127.0.0.1 only.

    ``options`` go to ``ray.init`` (``num_cpus``, ...); the dashboard stays off.
    """
    ray = import_ray()
    from ray._private import ray_constants

    saved = os.environ.get(_ONE_MACHINE)
    os.environ[_ONE_MACHINE] = "0"
    # The driver read the variable when it imported Ray, perhaps before this.
    flag = getattr(ray_constants, "ENABLE_RAY_CLUSTER", None)
    ray_constants.ENABLE_RAY_CLUSTER = False
    try:
        options.setdefault("logging_level", logging.WARNING)
        ray.init(address="local", include_dashboard=False, **options)
    finally:
        if saved is None:
            os.environ.pop(_ONE_MACHINE, None)
        else:
            os.environ[_ONE_MACHINE] = saved
        if flag is not None:
            ray_constants.ENABLE_RAY_CLUSTER = flag


def _init_ray(ray: Any, address: Optional[str]) -> None:
    """Connect to the cluster at address; without one, to the cluster RAY_ADDRESS names or
    that runs on this machine, else start a local one (on loopback)."""
    if address is not None or os.environ.get("RAY_ADDRESS"):
        ray.init(address=address, logging_level=logging.WARNING, include_dashboard=False)
        return
    try:
        ray.init(address="auto", logging_level=logging.WARNING, include_dashboard=False)
    except ConnectionError:  # none running here
        start_local_ray()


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
            _init_ray(ray, address)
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
        queue = deque(group_tasks(tasks, count))
        inflight: dict[Any, tuple[Group, Any]] = {}
        queued = {id(actor): 0 for actor in actors}

        def feed(actor: Any) -> None:
            while queue and queued[id(actor)] < QUEUE_PER_ACTOR:
                group = queue.popleft()
                inflight[actor.convert.remote(group)] = (group, actor)
                queued[id(actor)] += 1

        for actor in actors:
            feed(actor)
        while inflight:
            ready, _ = ray.wait(list(inflight), num_returns=1)
            for ref in ready:
                group, actor = inflight.pop(ref)
                queued[id(actor)] -= 1
                try:
                    results = ray.get(ref)
                except ray.exceptions.RayActorError as e:
                    if len(group) > 1:  # find the file at fault: each on its own
                        queue.extendleft((task,) for task in group)
                    else:
                        lost(group, f"the Ray worker died while converting it ({_reason(e)})")
                except ray.exceptions.RayError as e:
                    lost(group, f"the Ray worker failed: {_reason(e)}")
                else:
                    done(group, results)
                feed(actor)
        return count
    finally:
        for actor in actors:
            ray.kill(actor)
        if started:
            ray.shutdown()
