"""Connection limits below the web app: how long a client may take to send a
request's headers, and how many connections may be open at once.

uvicorn closes idle keep-alive connections, but a connection that sends its
headers a byte at a time, or one that is opened and left silent, is kept for
as long as the client likes; a few hundred of them tie up the server. So
the HTTP protocol is uvicorn's own (h11) with two additions: a request's
headers must be complete within ``Limits.header_timeout`` seconds of the
connection opening (or of the previous response on a kept-alive one),
else the connection is closed; and a connection beyond
``Limits.max_connections`` is answered 503 and closed at once. Request
bodies have their own timeout (``guard.Guard``); a WebSocket, once upgraded,
is the live session's business (its start and idle timeouts).
"""

from __future__ import annotations

import asyncio
from typing import Any, Optional

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

from .limits import Limits

__all__ = ["limited_protocol"]

_BUSY = (
    b"HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\nconnection: close\r\n"
    b"content-length: 61\r\n\r\n"
    b'{"error": "the server has too many open connections; retry"}\n'
)


def limited_protocol(limits: Limits) -> type:
    """uvicorn's h11 protocol with the header timeout and the connection cap of limits."""

    class LimitedProtocol(H11Protocol):
        _header_timer: Optional[asyncio.TimerHandle] = None

        def connection_made(self, transport: Any) -> None:  # type: ignore[override]
            super().connection_made(transport)
            if len(self.connections) > limits.max_connections:
                transport.write(_BUSY)
                transport.close()
                return
            self._arm_header_timer()

        def connection_lost(self, exc: Optional[Exception]) -> None:
            self._disarm_header_timer()
            super().connection_lost(exc)

        def on_response_complete(self) -> None:
            super().on_response_complete()
            self._arm_header_timer()  # the next request on this connection gets as long

        def _arm_header_timer(self) -> None:
            self._disarm_header_timer()
            self._header_timer = self.loop.call_later(limits.header_timeout, self._headers_overdue)

        def _disarm_header_timer(self) -> None:
            if self._header_timer is not None:
                self._header_timer.cancel()
                self._header_timer = None

        def _headers_overdue(self) -> None:
            self._header_timer = None
            # Still waiting for a request line and headers: nothing to answer.
            if self.conn.their_state is h11.IDLE and not self.transport.is_closing():
                self.transport.close()

    return LimitedProtocol
