"""Request guards: which hosts and origins may talk to the server, and how much and how slowly they may send.

A server on the loopback interface is still reachable from web pages the
user visits elsewhere: their scripts may post forms or open WebSockets to
127.0.0.1, and DNS rebinding can even make such a page same-origin with a
foreign host name. So unless the server listens on a public address on
purpose, requests must name a loopback host, and a request that carries an
``Origin`` (every cross-site form post and WebSocket does) must come from
the server's own origin.
"""

from __future__ import annotations

import json
import time
from typing import Any, Awaitable, Callable, Iterable, Optional
from urllib.parse import urlsplit

__all__ = ["Guard", "BodyTooLarge", "BodyTooSlow", "LOOPBACK_NAMES", "is_loopback"]

Scope = dict[str, Any]
Receive = Callable[[], Awaitable[dict[str, Any]]]
Send = Callable[[dict[str, Any]], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

LOOPBACK_NAMES = frozenset({"127.0.0.1", "localhost", "::1", "[::1]"})


def is_loopback(host: str) -> bool:
    h = host.strip("[]").lower()
    return h in LOOPBACK_NAMES or h.startswith("127.") or h == "localhost."


class BodyTooLarge(Exception):
    """A request body went past the server's upload limit."""


class BodyTooSlow(Exception):
    """A request body stalled, or came slower than the server's minimum rate."""


def _header(scope: Scope, name: bytes) -> Optional[str]:
    for key, value in scope.get("headers", ()):
        if key == name:
            return value.decode("latin-1")
    return None


def _hostname(hostport: str) -> str:
    return (urlsplit("//" + hostport).hostname or "").lower()


class Guard:
    """ASGI middleware: host and origin checks, and limits on request bodies.

    ``allowed_hosts`` None accepts any host name (a server deliberately on a
    public address); otherwise the Host header's name must be one of them.
    A body may hold at most ``max_body`` bytes, and must arrive at
    ``min_rate`` bytes a second on average after a grace of ``grace``
    seconds: by then + bytes so far / min_rate from its start, the next part
    must have come.
    """

    def __init__(
        self,
        app: ASGIApp,
        allowed_hosts: Optional[Iterable[str]],
        max_body: int,
        grace: float = 30.0,
        min_rate: float = 65_536.0,
    ):
        self.app = app
        self.allowed = None if allowed_hosts is None else {h.strip("[]").lower() for h in allowed_hosts}
        self.max_body = max_body
        self.grace = grace
        self.min_rate = min_rate

    def _refusal(self, scope: Scope) -> Optional[str]:
        host = _header(scope, b"host") or ""
        if self.allowed is not None and _hostname(host).strip("[]") not in self.allowed:
            return f"host '{host[:80]}' is not served here (use http://127.0.0.1 or http://localhost)"
        origin = _header(scope, b"origin")
        # Browsers send an Origin with every cross-site post and WebSocket;
        # same-origin reads may omit it.
        unsafe = scope["type"] == "websocket" or scope.get("method") not in ("GET", "HEAD", "OPTIONS")
        if unsafe and origin is not None:
            parts = urlsplit(origin)
            if parts.scheme not in ("http", "https") or parts.netloc.lower() != host.lower():
                return f"requests from other sites are refused (origin {origin[:80]})"
        return None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        refusal = self._refusal(scope)
        if refusal is not None:
            if scope["type"] == "websocket":
                # Closing before accepting makes the server answer the handshake with 403.
                await send({"type": "websocket.close", "code": 1008, "reason": refusal[:120]})
                return
            body = json.dumps({"error": refusal}).encode()
            await send(
                {
                    "type": "http.response.start",
                    "status": 403,
                    "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())],
                }
            )
            await send({"type": "http.response.body", "body": body})
            return
        if scope["type"] == "http":
            receive = self._limited(receive)
        await self.app(scope, receive, send)

    def _limited(self, receive: Receive) -> Receive:
        import anyio  # the web packages' own; this module is imported without them too

        seen = 0
        complete = False
        limit = self.max_body
        start = time.monotonic()

        async def limited() -> dict[str, Any]:
            nonlocal seen, complete
            if complete:
                # Past the body, receive only waits for the client to leave
                # (a long response listens for that): no deadline.
                return await receive()
            left = start + self.grace + seen / self.min_rate - time.monotonic()
            if left <= 0:
                raise BodyTooSlow()
            try:
                with anyio.fail_after(left):
                    message = await receive()
            except TimeoutError:
                raise BodyTooSlow() from None
            if message["type"] == "http.request":
                seen += len(message.get("body", b""))
                if seen > limit:
                    raise BodyTooLarge()
                complete = not message.get("more_body", False)
            return message

        return limited
