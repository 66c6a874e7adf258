"""The ``valtrea serve`` command: what it says when it starts, and when it cannot."""

from __future__ import annotations

import json
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import threading
import urllib.request

import pytest

from valtrea.cli import main

pytestmark = pytest.mark.app


@pytest.fixture
def no_run(monkeypatch, catalog):
    """serve() up to the point of running: the built-in catalog is the tests' one, uvicorn returns at once."""
    import uvicorn

    import valtrea.serve.catalog as catalog_module

    ran = {}

    def run(server, sockets=None):
        ran["app"] = server.config.app
        ran["address"] = sockets[0].getsockname()

    monkeypatch.setattr(catalog_module, "builtin_catalog", lambda: catalog)
    monkeypatch.setattr(uvicorn.Server, "run", run)
    return ran


def test_loopback_by_default_with_the_url_and_a_clean_stop(no_run, capsys):
    assert main(["serve", "--port", "0"]) == 0
    out, err = capsys.readouterr()
    host, port = no_run["address"]
    assert host == "127.0.0.1" and port > 0
    assert f"valtrea serve: http://127.0.0.1:{port}/" in out and "trained-keltor, demo-keltor, demo-mirran" in out
    assert out.rstrip().endswith("valtrea serve: stopped")
    assert "warning" not in err


def test_other_addresses_are_served_with_a_warning(no_run, capsys):
    assert main(["serve", "--host", "0.0.0.0", "--port", "0"]) == 0
    err = capsys.readouterr().err
    assert "warning: listening on 0.0.0.0, not only on this machine" in err


def test_a_taken_port_is_one_line(no_run, capsys):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        assert main(["serve", "--port", str(port)]) == 1
    err = capsys.readouterr().err.strip()
    assert err == f"valtrea: error: cannot listen on 127.0.0.1 port {port}: the port is in use (choose another with --port)"
    assert "app" not in no_run


@pytest.mark.parametrize(
    "args, words",
    [
        (["--host", "no.such.host.invalid"], "cannot listen on 'no.such.host.invalid'"),
        (["-m", "/no/such/model"], "/no/such/model"),
    ],
)
def test_bad_addresses_and_models_are_one_line(no_run, capsys, args, words):
    assert main(["serve", "--port", "0", *args]) == 1
    err = capsys.readouterr().err.strip()
    assert err.startswith("valtrea: error: ") and "\n" not in err and words in err


def test_without_the_web_packages_it_says_how_to_get_them(monkeypatch, capsys):
    monkeypatch.setitem(__import__("sys").modules, "uvicorn", None)
    assert main(["serve"]) == 1
    assert "pip install 'valtrea[serve]'" in capsys.readouterr().err


def test_the_command_line_loads_without_any_of_the_web_packages():
    # A fresh interpreter where none of them can be imported: every other
    # command works, and serve says what to install.
    import subprocess
    import sys

    blocked = "starlette uvicorn anyio h11 websockets multipart python_multipart"
    code = (
        "import sys\n"
        f"for name in {blocked.split()!r}: sys.modules[name] = None\n"
        "from valtrea.cli import main\n"
        "assert main(['--version']) == 0\n"
        "sys.exit(main(['serve']))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert "pip install 'valtrea[serve]'" in done.stderr and "Traceback" not in done.stderr


@pytest.mark.parametrize(
    "args", [["--port", "-1"], ["--port", "70000"], ["--max-sessions", "0"], ["--max-upload-mb", "nan"]]
)
def test_bad_limits_are_usage_errors(args, capsys):
    assert main(["serve", *args]) == 2


def test_models_are_offered_under_their_directory_names(no_run, model_dir, capsys):
    assert main(["serve", "--port", "0", "-m", str(model_dir("robot"))]) == 0
    assert "(models: robot; Ctrl+C stops)" in capsys.readouterr().out


def _wait_for_timers() -> None:
    """--open asks the browser a moment after the server starts, on a thread of its own."""
    for t in threading.enumerate():
        if isinstance(t, threading.Timer):
            t.join(10)


@pytest.mark.parametrize("exit_code, said", [(0, None), (1, "valtrea serve: the web browser did not start; open ")])
def test_open_starts_the_browser_on_the_page(no_run, tmp_path, monkeypatch, capsys, exit_code, said):
    import webbrowser

    seen = tmp_path / "seen"
    browser = tmp_path / "browser"
    browser.write_text(f'#!/bin/sh\necho "$1" > {seen}\nexit {exit_code}\n')
    browser.chmod(0o755)
    monkeypatch.setattr(webbrowser, "get", lambda using=None: webbrowser.GenericBrowser([str(browser), "%s"]))
    assert main(["serve", "--port", "0", "--open"]) == 0
    _wait_for_timers()
    port = no_run["address"][1]
    assert seen.read_text().strip() == f"http://127.0.0.1:{port}/"
    err = capsys.readouterr().err
    assert (said in err and "\n" not in err.strip()) if said else err == ""


def _line(stream, timeout: float = 30.0) -> str:
    """The next line from a child's output, or "" when none comes in time."""
    with selectors.DefaultSelector() as waiting:
        waiting.register(stream, selectors.EVENT_READ)
        return stream.readline() if waiting.select(timeout) else ""


def test_open_without_a_browser_says_so_in_one_line_and_serves(model_dir, tmp_path):
    # No display, no BROWSER and no browser program on the PATH: Python's
    # webbrowser finds nothing to run.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "BROWSER")}
    env["PATH"] = str(tmp_path)
    proc = subprocess.Popen(
        [sys.executable, "-m", "valtrea", "serve", "--open", "--port", "0", "-m", str(model_dir("robot"))],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        url = re.search(r"http://127\.0\.0\.1:\d+/", _line(proc.stdout)).group(0)
        assert _line(proc.stderr) == f"valtrea serve: no web browser found to open the page; open {url} in one\n"
        with urllib.request.urlopen(url + "api/models", timeout=10) as r:
            assert json.load(r)["models"][0]["id"] == "robot"
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=15)
    assert proc.returncode == 0 and "stopped" in out and err == "", err
