"""What the web app allows: upload sizes, durations, sessions and live frame sizes."""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["Limits", "DEFAULT_PORT", "DEFAULT_HOST"]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8710


@dataclass(frozen=True)
class Limits:
    """Per-server limits; every one of them is reported by ``GET /api/models``."""

    max_upload_bytes: int = 100_000_000
    max_upload_seconds: float = 600.0
    # File conversions run one after the other on one worker; a few more may wait.
    conversion_workers: int = 1
    max_queued_conversions: int = 4
    # Finished conversions are kept (for listening and downloading) this long,
    # and at most this many of them; the oldest go first.
    keep_seconds: float = 3600.0
    keep_jobs: int = 16
    max_live_sessions: int = 4
    # Live sessions' hops are gathered into batched calls (one read of a
    # model's weights per hop for all its sessions), for at most one hop more
    # of latency; False gives every session a stream of its own.
    batch_live: bool = True
    # Live frames: 16-byte header plus at most this many float32 samples
    # (about 170 ms at 48 kHz; the page sends 10 ms).
    max_frame_samples: int = 8192
    min_client_rate: int = 8_000
    max_client_rate: int = 192_000
    # Audio waiting to be converted in one live session; older frames are
    # dropped beyond it, so a slow moment never turns into lasting delay.
    max_backlog_seconds: float = 0.5
    # A client may send audio at most this much faster than the wall clock
    # (audio devices' clocks differ from the server's; headless chromium's
    # runs several per cent fast), plus a burst of this many seconds (network
    # hiccups); frames beyond that are dropped, so a flooding client costs
    # about as much as one live voice.
    max_speed: float = 1.25
    burst_seconds: float = 0.5
    # A session that sends this many malformed frames is closed.
    max_bad_frames: int = 50
    # Seconds a new live connection may take to send its start message, and
    # a started one may stay silent before it is closed (a forgotten tab or a
    # stalled client must not hold one of the sessions for good).
    start_timeout: float = 10.0
    idle_timeout: float = 60.0
    # Connections: a request's headers must arrive within header_timeout
    # seconds, and at most max_connections may be open at once (the page
    # needs a few, each live session one); beyond, a client is refused.
    header_timeout: float = 10.0
    max_connections: int = 64
    # A request body must keep coming at min_upload_rate bytes a second on
    # average, after a grace of upload_grace seconds (a stalled or trickling
    # upload must not hold a connection and a temporary file for good; a real
    # one, even over a slow network, is far faster).
    upload_grace: float = 30.0
    min_upload_rate: float = 65_536.0
