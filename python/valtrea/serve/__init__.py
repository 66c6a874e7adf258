"""``valtrea serve``: a local web app around the engine.

One page (plain HTML, JavaScript and CSS shipped in ``static/``, nothing
fetched from elsewhere) converts uploaded files and the browser's live
microphone. The server is a Starlette application run by uvicorn; it uses
the host's public interface only (``load_model``, ``Model.convert_file``,
``Model.stream``, ``Model.pitch_track``, speaker blends).

``create_app(catalog, limits)`` builds the ASGI application;
``serve(model_dirs, host=..., port=...)`` runs it, as the command does.
"""

from .catalog import Catalog, builtin_catalog, load_catalog
from .limits import DEFAULT_HOST, DEFAULT_PORT, Limits
from .server import serve

__all__ = ["Catalog", "Limits", "builtin_catalog", "load_catalog", "serve", "create_app", "DEFAULT_HOST", "DEFAULT_PORT"]


def create_app(*args, **kwargs):  # type: ignore[no-untyped-def]
    """The ASGI application; see ``valtrea.serve.app.create_app`` (imported here on first use)."""
    from .app import create_app as make

    return make(*args, **kwargs)
