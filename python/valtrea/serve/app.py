"""The web app: the page, its JSON API and the live WebSocket, as one ASGI application."""

from __future__ import annotations

import itertools
from pathlib import Path
from typing import Any, Iterable, Optional

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse, Response
from starlette.routing import Mount, Route, WebSocketRoute
from starlette.staticfiles import StaticFiles

from . import api
from .catalog import Catalog, RequestError
from .guard import LOOPBACK_NAMES, Guard
from .gather import Gatherer
from .jobs import JobStore
from ..limits import pitch_shift_max_semitones
from .limits import Limits
from .live import SessionStats, live
from .voices import VoiceMaker

__all__ = ["create_app", "STATIC"]

STATIC = Path(__file__).with_name("static")
# The page loads nothing from anywhere else: no CDN, no fonts, no frames.
_HEADERS = {
    "Content-Security-Policy": (
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"
    ),
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}


class ServerState:
    """What the request handlers share: models, limits, conversions and live sessions."""

    def __init__(self, catalog: Catalog, limits: Limits, work_dir: Optional[Path]):
        self.catalog = catalog
        self.limits = limits
        self.pitch_shift_range = pitch_shift_max_semitones()
        self.jobs = JobStore(limits, work_dir)
        self.voices = VoiceMaker(catalog)
        self.live_sessions = 0
        self.gatherer = Gatherer() if limits.batch_live else None
        self._live: list[SessionStats] = []
        self._ids = itertools.count(1)

    def new_live_stats(self) -> SessionStats:
        stats = SessionStats(next(self._ids))
        # Keep the figures of the last sessions (open or not) for /api/status.
        self._live = [s for s in self._live if s.open][-64:] + [s for s in self._live if not s.open][-16:]
        self._live.append(stats)
        return stats

    def live_stats(self) -> list[dict[str, Any]]:
        return [s.describe() for s in self._live]


def _error(status: int, text: str) -> Response:
    return JSONResponse({"error": text}, status_code=status)


async def _request_error(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, RequestError)
    response = _error(exc.status, str(exc))
    if exc.status in (408, 413):
        # The rest of the body is not wanted: end the connection rather than
        # wait for it (a trickling client would hold it for good).
        response.headers["connection"] = "close"
    return response


async def _http_error(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, HTTPException)
    if exc.status_code == 404:
        return _error(404, f"no such page or endpoint: {request.url.path[:100]}")
    if exc.status_code == 405:
        return _error(405, f"{request.method} is not allowed on {request.url.path[:100]}")
    return _error(exc.status_code, str(exc.detail).splitlines()[0] if exc.detail else "request refused")


async def _internal_error(request: Request, exc: Exception) -> Response:
    return _error(500, f"internal error: {type(exc).__name__}")


async def _index(request: Request) -> Response:
    return FileResponse(STATIC / "index.html", media_type="text/html")


class _Headers:
    """Adds the security headers to every HTTP response."""

    def __init__(self, app: Any):
        self.app = app

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def with_headers(message: Any) -> None:
            if message["type"] == "http.response.start":
                headers = list(message.get("headers", []))
                present = {k.lower() for k, _ in headers}
                for k, v in _HEADERS.items():
                    if k.lower().encode() not in present:
                        headers.append((k.lower().encode(), v.encode()))
                if scope["path"].startswith("/api/"):
                    headers.append((b"cache-control", b"no-store"))
                message = {**message, "headers": headers}
            await send(message)

        await self.app(scope, receive, with_headers)


def create_app(
    catalog: Catalog,
    limits: Limits = Limits(),
    *,
    allowed_hosts: Optional[Iterable[str]] = LOOPBACK_NAMES,
    work_dir: Optional[Path] = None,
) -> Starlette:
    """The ASGI application serving catalog's models.

    ``allowed_hosts``: host names the requests may name (loopback names by
    default; None for any, for a server on a public address). ``work_dir``:
    where uploads and results are kept (a private temporary directory by
    default, removed when the app shuts down).
    """
    state = ServerState(catalog, limits, work_dir)

    from contextlib import asynccontextmanager

    @asynccontextmanager
    async def lifespan(app: Starlette) -> Any:
        try:
            yield
        finally:
            state.voices.close()
            state.jobs.close()

    routes = [
        Route("/", _index),
        Route("/api/models", api.models),
        Route("/api/status", api.status),
        Route("/api/convert", api.convert, methods=["POST"]),
        Route("/api/jobs/{id}", api.job),
        Route("/api/jobs/{id}", api.delete_job, methods=["DELETE"]),
        Route("/api/jobs/{id}/{which:str}.wav", api.job_audio),
        Route("/api/jobs/{id}/pitch", api.job_pitch),
        Route("/api/voices", api.make_voice, methods=["POST"]),
        Route("/api/voices/job", api.voice_job),
        Route("/api/voices/job", api.cancel_voice, methods=["DELETE"]),
        WebSocketRoute("/api/live", live),
        Mount("/static", StaticFiles(directory=STATIC), name="static"),
    ]
    app = Starlette(
        routes=routes,
        middleware=[
            Middleware(_Headers),
            Middleware(
                Guard,
                allowed_hosts=allowed_hosts,
                max_body=limits.max_upload_bytes,
                grace=limits.upload_grace,
                min_rate=limits.min_upload_rate,
            ),
        ],
        exception_handlers={RequestError: _request_error, HTTPException: _http_error, Exception: _internal_error},
        lifespan=lifespan,
    )
    app.state.valtrea = state
    return app
