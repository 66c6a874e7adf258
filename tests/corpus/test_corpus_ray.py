"""The corpus job on a real local Ray cluster: outputs, manifest, an actor killed mid-run, and a
cluster that listens on loopback only."""

from __future__ import annotations

import os
import signal
import socket
import threading
import time
from pathlib import Path

import pytest

from valtrea.corpus import convert_corpus

from .conftest import BROKEN, SHIFTS, SPEAKERS, VOICES, check_outputs, output_name

pytestmark = pytest.mark.app
ray = pytest.importorskip("ray", reason="Ray is not installed (pip install 'valtrea[ray]')")


@pytest.fixture(scope="module")
def cluster():
    """One two-CPU cluster on this machine for the module's tests (starting one takes seconds),
    started as the corpus job starts its own: on loopback only."""
    from valtrea.corpus.cluster import start_local_ray

    start_local_ray(num_cpus=2)
    yield
    ray.shutdown()


def _descendants_of(root: int) -> set[int]:
    tree = {root}
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                pass
    grown = True
    while grown:
        grown = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                grown = True
    return tree


def _descendants() -> set[int]:
    """This process and every process it started, and they started (a local cluster's all are)."""
    return _descendants_of(os.getpid())


def _listening(pids: set[int]) -> list[tuple[str, int, str]]:
    """(address, port, process) of every TCP socket listening, and every UDP socket bound, in pids."""
    owners = {}
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith("socket:["):
                    owners[int(target[8:-1])] = pid
        except OSError:
            pass
    found = []
    for table, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6), ("udp", socket.AF_INET), ("udp6", socket.AF_INET6)):
        with open(f"/proc/net/{table}") as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                inode, state = int(fields[9]), fields[3]
                if inode not in owners or (table.startswith("tcp") and state != "0A"):  # 0A: LISTEN
                    continue
                hexaddr, port = fields[1].split(":")
                raw = bytes.fromhex(hexaddr)
                raw = b"".join(raw[i : i + 4][::-1] for i in range(0, len(raw), 4))
                try:
                    with open(f"/proc/{owners[inode]}/cmdline", "rb") as c:
                        name = c.read().split(b"\0")[0].decode(errors="replace").rsplit("/", 1)[-1]
                except OSError:  # the process ended meanwhile; its socket still counts
                    name = ""
                found.append((socket.inet_ntop(family, raw), int(port, 16), name))
    return found


def _loopback(address: str) -> bool:
    return address.startswith("127.") or address in ("::1", "::ffff:127.0.0.1") or address.startswith("::ffff:127.")


def test_a_job_starts_its_own_cluster_on_loopback_only_and_stops_it(corpus, corpus_model, tmp_path):
    # `valtrea corpus --ray` with no cluster to join: every socket its cluster
    # opens, watched while it runs, is on loopback, and nothing of it is left.
    import subprocess
    import sys
    import tempfile

    ray_dir = tempfile.mkdtemp(prefix="vtray-", dir="/tmp")  # short: Ray's sockets live below it
    env = {k: v for k, v in os.environ.items() if k != "RAY_ADDRESS"}
    env["RAY_TMPDIR"] = ray_dir  # no cluster of another test or user to find and join
    job = subprocess.Popen(
        [sys.executable, "-m", "valtrea", "corpus", str(corpus[0]), str(tmp_path / "out"), "-m", str(corpus_model),
         "--ray", "--workers", "1", "-q"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    seen = set()
    deadline = time.monotonic() + 240
    try:
        while job.poll() is None and time.monotonic() < deadline:
            seen.update(_listening(_descendants_of(job.pid)))
            time.sleep(0.1)
    finally:
        if job.poll() is None:
            job.kill()
        _, err = job.communicate(timeout=60)
    import shutil

    shutil.rmtree(ray_dir, ignore_errors=True)  # the cluster's session logs
    assert job.returncode == 1, err  # the corpus's two broken files
    names = {name for _, _, name in seen}
    assert {"gcs_server", "raylet"} <= names, seen
    elsewhere = [s for s in seen if not _loopback(s[0])]
    assert not elsewhere, elsewhere
    time.sleep(1.0)
    left = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if ray_dir.encode() in f.read():
                        left.append(int(entry))
            except OSError:
                pass
    assert not left, f"processes of the job's cluster still running: {left}"


def test_the_local_cluster_listens_on_loopback_only(cluster):
    # Every server of the cluster: GCS, raylet, object manager, agents, the
    # workers' and the driver's own.
    node = ray.nodes()[0]
    assert node["NodeManagerAddress"] == "127.0.0.1"
    ray.get(ray.remote(lambda: 0).remote())  # a worker up too
    sockets = _listening(_descendants())
    names = {name for _, _, name in sockets}
    assert {"gcs_server", "raylet"} <= names, sockets
    elsewhere = [s for s in sockets if not _loopback(s[0])]
    assert not elsewhere, elsewhere


def _actor_pids() -> set[int]:
    """Processes of the job's actors (Ray titles them after the actor class)."""
    pids = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if f.read().startswith(b"ray::CorpusWorker"):
                        pids.add(int(entry))
            except OSError:
                pass
    return pids


def test_ray_actors_give_what_convert_gives_alone(cluster, corpus, corpus_model, expected, tmp_path):
    out = tmp_path / "out"
    result = convert_corpus(corpus[0], out, model=corpus_model, speakers=SPEAKERS, pitch_shifts=SHIFTS, ray=True, workers=2)
    check_outputs(result, out, corpus, expected)
    assert result.mode == "ray" and result.workers == 2 and result.converted == len(expected)
    assert ray.is_initialized()  # the caller's cluster is left running


def test_killing_an_actor_mid_run_loses_and_duplicates_nothing(cluster, corpus, corpus_model, expected, tmp_path):
    out = tmp_path / "out"
    outcome: dict = {}

    def job() -> None:
        try:
            outcome["result"] = convert_corpus(
                corpus[0], out, model=corpus_model, speakers=SPEAKERS, pitch_shifts=SHIFTS, ray=True, workers=2
            )
        except BaseException as e:  # handed to the test's thread
            outcome["error"] = e

    thread = threading.Thread(target=job)
    thread.start()
    victim = None
    deadline = time.monotonic() + 120
    while thread.is_alive() and time.monotonic() < deadline:
        pids = _actor_pids()
        # Mid-run: both actors up and the first outputs written.
        if len(pids) >= 2 and len(list(out.rglob("*.wav"))) >= 4:
            victim = min(pids)
            done_at_kill = len(list(out.rglob("*.wav")))
            os.kill(victim, signal.SIGKILL)
            break
        time.sleep(0.005)
    thread.join(timeout=300)
    assert not thread.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    assert victim is not None and done_at_kill < len(expected), "no actor was killed mid-run"
    assert victim not in _actor_pids()
    result = outcome["result"]
    check_outputs(result, out, corpus, expected)  # complete, identical, no temporary files left
    # Outputs the killed actor finished before it died are kept by the retry, not made twice.
    assert result.converted + result.complete == len(expected)


def test_ray_data_stage_makes_the_same_outputs(cluster, corpus, corpus_model, expected, tmp_path):
    data = pytest.importorskip("ray.data", reason="Ray Data is not installed")
    from valtrea.corpus.ray_data import ConvertBatch

    data.DataContext.get_current().enable_progress_bars = False
    root, names = corpus
    chosen = [*names[:6], *BROKEN]
    out = tmp_path / "out"
    rows = (
        data.from_items([{"path": n} for n in chosen])
        .map_batches(
            ConvertBatch,
            fn_constructor_kwargs={
                "output": str(out),
                "root": str(root),
                "model": str(corpus_model),
                "speakers": SPEAKERS,
                "pitch_shifts": list(SHIFTS),
            },
            batch_size=3,
            compute=data.ActorPoolStrategy(size=2),
            num_cpus=0.5,
        )
        .take_all()
    )
    assert len(rows) == len(chosen) * len(VOICES)
    labels = {speaker: label for label, speaker, _ in VOICES}
    for r in rows:
        rel = Path(r["source"]).relative_to(root).as_posix()
        if rel in BROKEN:
            assert r["status"] == "failed" and r["output"] is None and r["error"]
            continue
        assert r["status"] == "ok" and r["error"] is None
        # A source that is not a .wav keeps its extension in the output's name.
        name = rel if rel.endswith(".wav") else rel + ".wav"
        assert r["output"] == f"{labels[r['speaker']]}/shift{r['shift']:+g}/{name}"
        key = f"{labels[r['speaker']]}/shift{r['shift']:+g}/{output_name(rel)}"
        assert (out / r["output"]).read_bytes() == expected[key]
