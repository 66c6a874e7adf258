"""How many real-time live sessions one core of ``valtrea serve`` carries.

usage: PYTHONPATH=build/<name>/pkg python3 benchmarks/live_load.py [options]
  --server-cpu N    the core the server is pinned to (default: the last allowed)
  --client-cpus L   cores for the clients, like 0-3 (default: the other allowed ones)
  --seconds S       length of one trial (default 6 s; the first second is not judged)
  --counts LIST     session counts to try, in order (default 2,4,...); a mode stops
                    at its first count it does not carry
  --modes LIST      separate,batched (default both): one stream per session, or the
                    sessions' hops gathered into batched calls (Limits.batch_live)
  --json PATH       where to write the results (default: live-load-results.json here)

For each mode and session count, a fresh server (the built-in trained voice,
on a free loopback port, pinned to one core with taskset) is given that many
live sessions at once by client processes on the other cores: each session
streams speech at real time in 10 ms frames (16 kHz in, 24 kHz out, as the
page does), their frames spread evenly over the 10 ms (real users do not
send in step). A count is carried when no frame was dropped (every frame
answered, the server's counters show no drop) and the 99th percentile of the
round trip after the first second stays under 60 ms (a server that falls
behind shows it there long before its backlog of half a second overflows).
Printed per trial: drops, round trip median and p99, the server's processor
time per hop, and for batched servers the streams per batched call; then
the most sessions each mode carried, and their ratio. Everything runs on
loopback, every trial is bounded in time and stops the server and clients
it started.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import numpy as np

RTT_P99_LIMIT_MS = 60.0
# Session counts tried in turn, until one is not carried.
COUNTS = (2, 4, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 36, 40, 48)
HOP = 160


def _cpus(text: str) -> list[int]:
    out: list[int] = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += list(range(int(lo), int(hi or lo) + 1))
    return out


# --- the clients (run as their own processes) -----------------------------------------


async def _session(url: str, x: np.ndarray, seconds: float, phase: float, t0: float) -> dict:
    from websockets.asyncio.client import connect

    from valtrea.serve.protocol import IN_HEADER, OUT_HEADER

    async with connect(url, max_size=None) as ws:
        await ws.send(json.dumps({"type": "start", "rate": 16_000, "output_rate": 24_000}))
        ready = json.loads(await ws.recv())
        if ready.get("type") != "ready":
            return {"error": ready.get("error", "no ready")}
        frames = int(seconds * 100)
        sent_at = np.zeros(frames)
        rtt = np.full(frames, np.nan)

        async def receive() -> None:
            async for message in ws:
                if isinstance(message, bytes):
                    seq = OUT_HEADER.unpack_from(message)[0]
                    rtt[seq] = (time.perf_counter() - sent_at[seq]) * 1000.0

        receiver = asyncio.create_task(receive())
        start = t0 + phase
        for seq in range(frames):
            await asyncio.sleep(max(0.0, start + seq * 0.01 - time.perf_counter()))
            sent_at[seq] = time.perf_counter()
            i = (seq * HOP) % (len(x) - HOP)
            await ws.send(IN_HEADER.pack(seq, 0, 0.0) + x[i : i + HOP].astype("<f4").tobytes())
        await asyncio.sleep(0.3)  # the last replies
        receiver.cancel()
    return {"session": ready["session"], "rtt": [None if np.isnan(v) else float(v) for v in rtt]}


async def _clients(url: str, phases: list[float], seconds: float, start_at: float) -> list[dict]:
    from valtrea.demo import demo_phrase

    x = demo_phrase(3.0, 16_000).samples.astype(np.float32)
    # All processes start their sessions at one agreed moment (wall clock).
    await asyncio.sleep(max(0.0, start_at - time.time()))
    t0 = time.perf_counter()
    return list(await asyncio.gather(*[_session(url, x, seconds, p, t0) for p in phases]))


def client_main(url: str, phases: str, seconds: float, start_at: float) -> None:
    results = asyncio.run(_clients(url, [float(p) for p in phases.split(",")], seconds, start_at))
    json.dump(results, sys.stdout)


# --- the trials -------------------------------------------------------------------------


class _Server:
    def __init__(self, cpu: int, sessions: int, batched: bool):
        code = (
            "from valtrea.serve import Limits; from valtrea.serve.server import serve; "
            f"serve(port=0, limits=Limits(max_live_sessions={sessions}, batch_live={batched}), "
            "report=lambda t: print(t, flush=True))"
        )
        self.proc = subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, "-c", code],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:\d+/", line)
        if not match:
            self.stop()
            raise RuntimeError(f"the server did not start: {line!r}")
        self.url = match.group(0)

    def status(self) -> dict:
        with urllib.request.urlopen(self.url + "api/status", timeout=10) as r:
            return json.load(r)

    def cpu_seconds(self) -> float:
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def trial(server_cpu: int, client_cpus: list[int], sessions: int, batched: bool, seconds: float) -> dict:
    server = _Server(server_cpu, sessions, batched)
    procs = []
    try:
        per = [list(range(k, sessions, len(client_cpus))) for k in range(len(client_cpus))]
        start_at = time.time() + 1.5
        ws_url = server.url.replace("http://", "ws://") + "api/live"
        cpu0 = server.cpu_seconds()
        for cpu, mine in zip(client_cpus, per):
            if not mine:
                continue
            phases = ",".join(f"{0.01 * k / sessions:.6f}" for k in mine)
            procs.append(subprocess.Popen(
                ["taskset", "-c", str(cpu), sys.executable, __file__, "--client", ws_url, phases, str(seconds),
                 str(start_at)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        results: list[dict] = []
        for p in procs:
            out, err = p.communicate(timeout=seconds + 60)
            if p.returncode:
                raise RuntimeError(f"a client failed: {err.strip().splitlines()[-1] if err.strip() else p.returncode}")
            results += json.loads(out)
        cpu = server.cpu_seconds() - cpu0
        status = server.status()
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        server.stop()
    errors = [r["error"] for r in results if "error" in r]
    stats = {s["session"]: s for s in status["live"]}
    rtt = [v for r in results if "rtt" in r for v in r["rtt"][100:]]
    answered = [v for v in rtt if v is not None]
    unanswered = sum(v is None for r in results if "rtt" in r for v in r["rtt"])
    dropped = sum(stats[r["session"]]["dropped_frames"] for r in results if "session" in r)
    hops = sum(stats[r["session"]]["hops"] for r in results if "session" in r)
    row = {
        "sessions": sessions,
        "batched": batched,
        "refused": len(errors),
        "dropped": dropped,
        "unanswered": unanswered,
        "rtt_median_ms": float(np.median(answered)) if answered else None,
        "rtt_p99_ms": float(np.percentile(answered, 99)) if answered else None,
        "server_cpu_us_per_hop": 1e6 * cpu / hops if hops else None,
        "batching": status.get("batching"),
    }
    row["carried"] = (not errors and dropped == 0 and unanswered == 0 and row["rtt_p99_ms"] is not None
                      and row["rtt_p99_ms"] <= RTT_P99_LIMIT_MS)
    return row


def most_carried(server_cpu: int, client_cpus: list[int], counts: list[int], batched: bool, seconds: float,
                 report=None) -> tuple[int, list[dict]]:
    """The most sessions of counts (tried in order, stopping at the first not carried) one server core carried."""
    best, trials = 0, []
    for n in counts:
        row = trial(server_cpu, client_cpus, n, batched, seconds)
        trials.append(row)
        if report is not None:
            report(row)
        if not row["carried"]:
            break
        best = n
    return best, trials


def _print_trial(row: dict) -> None:
    b = row["batching"] or {}
    fmt = lambda v, p=1: "-" if v is None else f"{v:.{p}f}"  # noqa: E731
    mode = "batched" if row["batched"] else "separate"
    print(f"{mode:9} {row['sessions']:8} {row['dropped'] + row['unanswered']:8} {fmt(row['rtt_median_ms']):>8} "
          f"{fmt(row['rtt_p99_ms']):>8} {fmt(row['server_cpu_us_per_hop'], 0):>10} "
          f"{fmt(b.get('hops_per_call'), 2):>8}  {'yes' if row['carried'] else 'no'}", flush=True)


def main(argv=None) -> int:
    if argv is None and len(sys.argv) > 1 and sys.argv[1] == "--client":
        client_main(sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server-cpu", type=int, default=None)
    parser.add_argument("--client-cpus", type=_cpus, default=None)
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--counts", default=",".join(map(str, COUNTS)))
    parser.add_argument("--modes", default="separate,batched")
    parser.add_argument("--json", type=Path, default=Path("live-load-results.json"))
    args = parser.parse_args(argv)
    allowed = sorted(os.sched_getaffinity(0))
    server_cpu = args.server_cpu if args.server_cpu is not None else allowed[-1]
    client_cpus = args.client_cpus or [c for c in allowed if c != server_cpu]
    if server_cpu in client_cpus or not client_cpus:
        parser.error("the clients need cores other than the server's")
    counts = [int(c) for c in args.counts.split(",")]
    seconds = max(2.0, args.seconds)
    print(f"live load: server pinned to cpu {server_cpu}, clients on cpus {','.join(map(str, client_cpus))}, "
          f"{seconds:g} s per trial; carried: no drops and round trip p99 <= {RTT_P99_LIMIT_MS:g} ms")
    print(f"{'mode':9} {'sessions':>8} {'dropped':>8} {'rtt p50':>8} {'rtt p99':>8} {'cpu us/hop':>10} "
          f"{'per call':>8}  carried")
    results: dict = {"server_cpu": server_cpu, "client_cpus": client_cpus, "seconds": seconds, "trials": [],
                     "carried": {}}
    for mode in args.modes.split(","):
        best, trials = most_carried(server_cpu, client_cpus, counts, mode == "batched", seconds, _print_trial)
        results["trials"] += trials
        results["carried"][mode] = best
    carried = results["carried"]
    line = ", ".join(f"{m} {n}" for m, n in carried.items())
    if carried.get("separate") and "batched" in carried:
        line += f"; batched / separate: {carried['batched'] / carried['separate']:.2f}x"
    print(f"real-time live sessions one core carries: {line}")
    args.json.write_text(json.dumps(results, indent=2) + "\n")
    print(f"results written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
