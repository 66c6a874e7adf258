"""Running the web app: listening socket, uvicorn, and what the user is told."""

from __future__ import annotations

import errno
import socket
import sys
import threading
import webbrowser
from typing import Callable, Optional, Sequence

from ..errors import ValtreaError
from .guard import is_loopback
from .limits import Limits

__all__ = ["serve", "listen"]


def listen(host: str, port: int) -> socket.socket:
    """A listening TCP socket, or a one-line error saying why there is none."""
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as e:
        raise ValtreaError(f"cannot listen on '{host}': {e.strerror}") from None
    family, kind, proto, _, address = infos[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind(address)
        sock.listen(128)
    except OSError as e:
        sock.close()
        why = "the port is in use (choose another with --port)" if e.errno == errno.EADDRINUSE else e.strerror
        raise ValtreaError(f"cannot listen on {host} port {port}: {why}") from None
    sock.set_inheritable(True)
    return sock


def _url(host: str, port: int) -> str:
    shown = "127.0.0.1" if host in ("0.0.0.0", "::", "") else host
    if ":" in shown:
        shown = f"[{shown}]"
    return f"http://{shown}:{port}/"


def serve(
    model_dirs: Sequence[str] = (),
    *,
    host: str = "127.0.0.1",
    port: int = 8710,
    open_browser: bool = False,
    limits: Limits = Limits(),
    report: Callable[[str], None] = print,
    warn: Optional[Callable[[str], None]] = None,
) -> None:
    """Serve the web app until interrupted; port 0 picks a free port (the URL says which)."""
    try:
        import uvicorn

        from .app import create_app
    except ImportError as e:
        raise ValtreaError(
            f"the web app needs the optional packages starlette and uvicorn ({e}); "
            "install them with: pip install 'valtrea[serve]'"
        ) from None
    from .catalog import load_catalog

    warn = warn or (lambda text: print(text, file=sys.stderr, flush=True))
    # The port first: a taken port is told at once, not after the models load.
    sock = listen(host, port)
    try:
        catalog = load_catalog(model_dirs)
    except BaseException:
        sock.close()
        raise
    port = sock.getsockname()[1]
    local = is_loopback(host)
    if not local:
        warn(
            f"warning: listening on {host}, not only on this machine: anyone who can reach it can use "
            "the server and its processor; use --host 127.0.0.1 unless you mean that"
        )
    from .connections import limited_protocol

    app = create_app(catalog, limits, allowed_hosts=_hosts(host) if local else None)
    config = uvicorn.Config(
        app,
        http=limited_protocol(limits),
        log_level="warning",
        ws_max_size=limits.max_frame_samples * 4 + 1024,
        # Audio frames hardly compress, and deflating every frame both ways
        # cost a live server about a sixth of its processor time.
        ws_per_message_deflate=False,
        ws_ping_interval=20.0,
        ws_ping_timeout=20.0,
        timeout_graceful_shutdown=2,
    )
    server = uvicorn.Server(config)
    url = _url(host, port)
    names = ", ".join(f"{e.id}" for e in catalog.entries.values())
    report(f"valtrea serve: {url}  (models: {names}; Ctrl+C stops)")
    if open_browser:
        _open_browser(url, warn)
    try:
        server.run(sockets=[sock])
    except KeyboardInterrupt:
        pass  # Ctrl+C is how the server is meant to stop
    finally:
        sock.close()
    report("valtrea serve: stopped")


def _open_browser(url: str, warn: Callable[[str], None]) -> None:
    """Open the page in the user's browser, or say in one line that there is none (the server runs either way)."""
    try:
        browser = webbrowser.get()
    except webbrowser.Error:
        warn(f"valtrea serve: no web browser found to open the page; open {url} in one")
        return

    def run() -> None:
        if not browser.open(url):
            warn(f"valtrea serve: the web browser did not start; open {url} in one")

    # On a thread, and a little later: a browser that runs in this terminal
    # must not hold up the server, and the page is asked for once it serves.
    threading.Timer(0.5, run).start()


def _hosts(host: str) -> set[str]:
    from .guard import LOOPBACK_NAMES

    return set(LOOPBACK_NAMES) | {host}
