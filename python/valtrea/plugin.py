"""The LV2 plugin as a user meets it: ``valtrea plugin install`` and ``valtrea virtual-mic``.

The package ships the ``valtrea.lv2`` bundle (the plugin, its description and
the built-in voice, the trained voices) as package data. ``plugin install`` copies
it where LV2 hosts look (``~/.lv2``). ``virtual-mic`` writes a PipeWire
filter-chain configuration that feeds the default microphone through the
plugin into a new source, "valtrea microphone", which any voice-chat,
streaming or recording program can pick as its microphone; with ``--start``
(the default) it runs that configuration as a PipeWire client until Ctrl+C.

PipeWire 0.3 neither restores LV2 state nor sends the plugin messages, so a
model directory reaches the plugin through the environment variable
``VALTREA_LV2_MODEL``, read when the plugin is instantiated.
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path
from typing import Any, Callable, Optional

from .errors import ValtreaError

__all__ = [
    "PLUGIN_URI",
    "BUNDLE_NAME",
    "MODEL_ENV",
    "MICROPHONE_NAME",
    "MICROPHONE_NODE",
    "bundle_path",
    "install_bundle",
    "virtual_mic_config",
    "add_commands",
    "register",
]

PLUGIN_URI = "urn:valtrea:voice"
BUNDLE_NAME = "valtrea.lv2"
MODEL_ENV = "VALTREA_LV2_MODEL"
MICROPHONE_NAME = "valtrea microphone"
MICROPHONE_NODE = "valtrea_microphone"
# Where lilv looks when LV2_PATH is unset (the user's folder first).
DEFAULT_LV2_PATH = ("~/.lv2", "/usr/local/lib/lv2", "/usr/lib/lv2")
# The shared libraries the plugin needs besides the C and C++ runtimes, with
# the Debian/Ubuntu package that provides each.
RUNTIME_LIBRARIES = {"libspeexdsp.so.1": "libspeexdsp1"}


def bundle_path() -> Path:
    """The bundle shipped with this installation of valtrea."""
    bundle = Path(__file__).parent / "lv2" / BUNDLE_NAME
    if not (bundle / "manifest.ttl").is_file():
        raise ValtreaError(
            "this installation of valtrea has no LV2 plugin: it is built only where the LV2 headers and "
            "libspeexdsp are present (Debian/Ubuntu: apt install lv2-dev libspeexdsp-dev, then reinstall valtrea)"
        )
    return bundle


def _binary(bundle: Path) -> Path:
    found = sorted(bundle.glob("*.so"))
    if not found:
        raise ValtreaError(f"the bundle {bundle} has no plugin binary")
    return found[0]


def missing_libraries(bundle: Path) -> list[str]:
    """Debian packages of run-time libraries the plugin binary cannot find on this system."""
    import ctypes

    try:
        ctypes.CDLL(str(_binary(bundle)), mode=os.RTLD_LOCAL | os.RTLD_LAZY)
        return []
    except OSError as e:
        text = str(e)
        missing = [pkg for lib, pkg in RUNTIME_LIBRARIES.items() if lib in text]
        return missing or [text]


def install_bundle(directory: Optional[os.PathLike[str] | str] = None) -> Path:
    """Copy the bundle into directory (default ``~/.lv2``); returns the installed bundle.

    The copy is made beside the target and renamed into place, so a failed or
    interrupted install leaves any earlier installation as it was.
    """
    source = bundle_path()
    dest_dir = Path(os.path.expanduser(os.fspath(directory))) if directory is not None else Path.home() / ".lv2"
    target = dest_dir / BUNDLE_NAME
    try:
        dest_dir.mkdir(parents=True, exist_ok=True)
        staging = Path(tempfile.mkdtemp(prefix=f".{BUNDLE_NAME}.", dir=dest_dir))
        staging.chmod(0o755)  # mkdtemp makes it private; a bundle is read by every host
    except OSError as e:
        raise ValtreaError(f"cannot install into '{dest_dir}': {e.strerror or e}") from e
    old = None
    try:
        shutil.copytree(source, staging, dirs_exist_ok=True)
        if target.exists() or target.is_symlink():
            old = Path(tempfile.mkdtemp(prefix=f".{BUNDLE_NAME}.old.", dir=dest_dir))
            os.replace(target, old / BUNDLE_NAME)
        os.replace(staging, target)
    except OSError as e:
        shutil.rmtree(staging, ignore_errors=True)
        if old is not None and not target.exists():
            os.replace(old / BUNDLE_NAME, target)
        raise ValtreaError(f"cannot install into '{dest_dir}': {e.strerror or e}") from e
    finally:
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)
    return target


def _plugin_speaker(spec: Any, text: str) -> int:
    """The plugin's speaker control: a row index, or a name looked up in the manifest."""
    from .speaker import parse_speaker

    choice = parse_speaker(text)
    if isinstance(choice, dict):
        raise ValtreaError(f"the plugin plays one speaker (an index or a name), not a blend like '{text}'")
    if isinstance(choice, str):
        names = spec.speaker_names or ()
        if choice not in names:
            raise ValtreaError(f"no speaker named '{choice}' in the model")
        return names.index(choice)
    if not 0 <= choice < spec.speaker_count:
        raise ValtreaError(
            f"speaker index {choice} is out of range: this model has {spec.speaker_count} speakers "
            f"(0 to {spec.speaker_count - 1})"
        )
    return int(choice)


def _pw_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def virtual_mic_config(*, speaker: int = 0, pitch_shift: float = 0.0, rate: Optional[int] = None) -> str:
    """The PipeWire configuration (for ``pipewire -c FILE``) of the virtual microphone."""
    rate_line = f"            audio.rate = {int(rate)}\n" if rate else ""
    return f"""# The valtrea virtual microphone: the default microphone through the valtrea
# voice plugin into a new source, "{MICROPHONE_NAME}". Run it as a PipeWire
# client with:  pipewire -c THIS_FILE   (a model other than the built-in voice
# is named by the environment variable {MODEL_ENV}=DIR); stop it with Ctrl+C.
context.properties = {{
    log.level = 0
}}
context.spa-libs = {{
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}}
context.modules = [
    {{ name = libpipewire-module-rt
        args = {{ nice.level = -11 }}
        flags = [ ifexists nofail ]
    }}
    {{ name = libpipewire-module-protocol-native }}
    {{ name = libpipewire-module-client-node }}
    {{ name = libpipewire-module-adapter }}
    {{ name = libpipewire-module-filter-chain
        args = {{
            node.description = {_pw_string(MICROPHONE_NAME)}
            media.name       = {_pw_string(MICROPHONE_NAME)}
            filter.graph = {{
                nodes = [
                    {{
                        type    = lv2
                        name    = valtrea
                        plugin  = {_pw_string(PLUGIN_URI)}
                        control = {{ speaker = {int(speaker)} pitch_shift = {float(pitch_shift):g} mix = 1.0 enabled = 1 }}
                    }}
                ]
            }}
{rate_line}            audio.channels = 1
            audio.position = [ MONO ]
            capture.props = {{
                node.name        = "{MICROPHONE_NODE}.input"
                node.description = {_pw_string(MICROPHONE_NAME + " input")}
                node.passive     = true
            }}
            playback.props = {{
                node.name        = "{MICROPHONE_NODE}"
                node.description = {_pw_string(MICROPHONE_NAME)}
                media.class      = Audio/Source
            }}
        }}
    }}
]
"""


def pipewire_environment(model: Optional[Path], bundle: Path) -> dict[str, str]:
    """The environment of the PipeWire client that runs the configuration."""
    env = dict(os.environ)
    # This installation's bundle first, so that the plugin needs no install step.
    others = env.get("LV2_PATH") or ":".join(os.path.expanduser(p) for p in DEFAULT_LV2_PATH[1:])
    env["LV2_PATH"] = os.pathsep.join([str(bundle.parent), others])
    if model is not None:
        env[MODEL_ENV] = str(model)
    else:
        env.pop(MODEL_ENV, None)
    return env


PICK_IT = (
    f"pick \"{MICROPHONE_NAME}\" as the microphone (input device) in your voice-chat, streaming or recording "
    "program's audio settings"
)


def lv2_search_path() -> list[Path]:
    """The folders LV2 hosts look in for bundles: LV2_PATH's, else lilv's defaults."""
    lv2_path = os.environ.get("LV2_PATH")
    folders = lv2_path.split(os.pathsep) if lv2_path else DEFAULT_LV2_PATH
    return [Path(os.path.expanduser(f)) for f in folders if f]


def _on_search_path(folder: Path) -> bool:
    def same(a: Path, b: Path) -> bool:
        try:
            return a.exists() and b.exists() and os.path.samefile(a, b)
        except OSError:
            return False

    return any(same(folder, f) for f in lv2_search_path())


def _cmd_install(args: argparse.Namespace, say: Callable[[str], None]) -> int:
    from .cli.common import warn

    target = install_bundle(args.dir)
    say(f"installed the valtrea LV2 plugin ({PLUGIN_URI}) to {target}")
    folder = target.parent
    if not _on_search_path(folder):
        if os.environ.get("LV2_PATH"):
            warn(f"LV2_PATH does not include {folder}, so LV2 hosts will not find the plugin; add it to LV2_PATH")
        else:
            # Setting LV2_PATH replaces the default folders: keep them in it.
            defaults = ":".join(DEFAULT_LV2_PATH)
            warn(f"LV2 hosts do not look in {folder} (only in {defaults.replace(':', ', ')}); "
                 f"to have them find the plugin: export LV2_PATH={_shell(str(folder))}:{defaults}")
    missing = missing_libraries(target)
    if missing:
        say(f"note: the plugin cannot load on this system yet; install: {' '.join(missing)}")
    return 0


def _cmd_virtual_mic(args: argparse.Namespace, say: Callable[[str], None]) -> int:
    from .manifest import resolve_model_spec

    model = None
    if args.model is not None:
        spec = resolve_model_spec(args.model)
        model = Path(args.model).resolve()
    else:
        # The voice the bundle carries, whose speakers the plugin plays without a model.
        spec = resolve_model_spec(bundle_path() / "voice")
    speaker = _plugin_speaker(spec, args.speaker)
    from .limits import pitch_shift_max_semitones

    limit = pitch_shift_max_semitones()
    if not -limit <= args.pitch_shift <= limit:
        raise ValtreaError(f"the plugin shifts the pitch by {-limit:g} to {limit:g} semitones, not {args.pitch_shift:g}")
    config = virtual_mic_config(speaker=speaker, pitch_shift=args.pitch_shift)
    bundle = bundle_path()
    if args.write_config is not None:
        path = Path(args.write_config)
        try:
            path.write_text(config, encoding="utf-8")
        except OSError as e:
            raise ValtreaError(f"cannot write '{path}': {e.strerror or e}") from e
        run = f"{MODEL_ENV}={_shell(str(model))} " if model is not None else ""
        say(f"wrote the virtual microphone configuration to {path}")
        say(f"start it with: {run}pipewire -c {_shell(str(path.resolve()))}   (after: valtrea plugin install)")
        return 0
    return run_virtual_mic(config, model, bundle, say, duration=args.duration)


def _shell(text: str) -> str:
    import shlex

    return shlex.quote(text)


def run_virtual_mic(
    config: str, model: Optional[Path], bundle: Path, say: Callable[[str], None], duration: Optional[float] = None
) -> int:
    """Run the configuration as a PipeWire client until Ctrl+C (or for duration seconds)."""
    pipewire = shutil.which("pipewire")
    if pipewire is None:
        raise ValtreaError("the virtual microphone needs PipeWire (Debian/Ubuntu: apt install pipewire)")
    missing = missing_libraries(bundle)
    if missing:
        raise ValtreaError(f"the plugin cannot load on this system; install: {' '.join(missing)}")
    with tempfile.TemporaryDirectory(prefix="valtrea-mic-") as tmp:
        conf = Path(tmp) / "valtrea-microphone.conf"
        conf.write_text(config, encoding="utf-8")
        child = subprocess.Popen([pipewire, "-c", str(conf)], env=pipewire_environment(model, bundle))
        try:
            try:
                code = child.wait(timeout=1.0)  # a configuration PipeWire refuses fails at once
            except subprocess.TimeoutExpired:
                code = None
            if code is not None:
                raise ValtreaError(f"PipeWire stopped at once (exit code {code}); is the PipeWire service running?")
            say(f"{MICROPHONE_NAME} is on: {PICK_IT}; press Ctrl+C to stop it")
            try:
                child.wait(timeout=duration)
            except subprocess.TimeoutExpired:
                pass
            except KeyboardInterrupt:
                pass
        finally:
            if child.poll() is None:
                child.send_signal(signal.SIGINT)
                try:
                    child.wait(timeout=5.0)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
    say(f"{MICROPHONE_NAME} is off")
    return 0


def _semitones(text: str) -> float:
    from .cli.common import semitones

    return semitones(text)


def register(sub: Any, parents: list[argparse.ArgumentParser]) -> None:
    """Add ``plugin`` and ``virtual-mic`` to the valtrea command (see valtrea.cli.COMMANDS)."""
    from .cli.common import say

    add_commands(sub, parents[0], say)


def add_commands(sub: Any, common: argparse.ArgumentParser, say: Callable[[str], None]) -> None:
    """Register ``plugin install`` and ``virtual-mic`` on the command line's subparsers."""
    p = sub.add_parser("plugin", parents=[common], help="the LV2 plugin: install it for LV2 hosts")
    actions = p.add_subparsers(dest="plugin_command", metavar="ACTION")
    actions.required = True
    q = actions.add_parser("install", parents=[common], help="install valtrea.lv2 for the current user (~/.lv2)")
    q.add_argument("--dir", metavar="DIR", help="install into DIR instead of ~/.lv2 (a folder on LV2_PATH)")
    q.set_defaults(run=lambda args: _cmd_install(args, say))

    p = sub.add_parser(
        "virtual-mic",
        parents=[common],
        help=f'a system-wide virtual microphone "{MICROPHONE_NAME}" through PipeWire (Linux)',
    )
    p.add_argument("-m", "--model", metavar="DIR", help="model directory; default: the built-in trained voices")
    p.add_argument("-s", "--speaker", default="0", metavar="SPEAKER", help="speaker index or name (default 0)")
    p.add_argument(
        "-p", "--pitch-shift", type=_semitones, default=0.0, metavar="SEMITONES", help="pitch shift, -24 to 24 (0)"
    )
    how = p.add_mutually_exclusive_group()
    how.add_argument("--write-config", metavar="PATH", help="write the PipeWire configuration to PATH and exit")
    how.add_argument("--start", action="store_true", help="run the virtual microphone until Ctrl+C (the default)")
    p.add_argument("--duration", type=float, default=None, help=argparse.SUPPRESS)  # for tests: stop after S seconds
    p.set_defaults(run=lambda args: _cmd_virtual_mic(args, say))
