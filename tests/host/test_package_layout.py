"""The host package's structure: no import cycles, and one home for the engine's numbers."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

import valtrea
from valtrea import constants

PACKAGE = Path(valtrea.__file__).resolve().parent


def _module_name(path: Path) -> str:
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def _imports(path: Path, name: str) -> set[str]:
    """Every valtrea module that path imports anywhere: at the top, inside functions or for type checking."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name.startswith("valtrea"))
        elif isinstance(node, ast.ImportFrom):
            base = package
            for _ in range(max(node.level - 1, 0)):
                base = base.rpartition(".")[0]
            module = (f"{base}.{node.module}" if node.module else base) if node.level else (node.module or "")
            if not module.startswith("valtrea"):
                continue
            # "from . import x" names a module x; "from .demo import model" may.
            if node.module:
                found.add(module)
            found.update(f"{module}.{a.name}" for a in node.names)
    return found


def _graph() -> dict[str, set[str]]:
    files = {_module_name(p): p for p in PACKAGE.rglob("*.py")}
    graph = {}
    for name, path in files.items():
        graph[name] = {m for m in _imports(path, name) if m in files and m != name}
    return graph


def _cycle(graph: dict[str, set[str]]) -> list[str]:
    state: dict[str, int] = {}
    path: list[str] = []

    def visit(node: str) -> list[str]:
        state[node] = 1
        path.append(node)
        for nxt in sorted(graph[node]):
            if state.get(nxt) == 1:
                return path[path.index(nxt) :] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return []

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return []


def test_no_import_cycles():
    graph = _graph()
    # The package's __init__ re-exports the public API: it is the top, so an
    # import of it from below counts as a cycle too.
    assert "valtrea.model" in graph and graph["valtrea.model"], "the graph was not read"
    assert _cycle(graph) == [], " -> ".join(_cycle(graph))


def test_cycle_finder_sees_a_planted_cycle():
    graph = _graph()
    graph["valtrea.constants"] = graph["valtrea.constants"] | {"valtrea.model"}
    assert _cycle(graph)


@pytest.mark.parametrize("form", constants.FORMS)
def test_engine_constants_come_from_each_engine_module(form):
    module = constants.engine_module(form)
    for name, value in constants.ENGINE_CONSTANTS.items():
        assert getattr(module, name) == value
    assert (constants.IN_HOP, constants.OUT_HOP) == (module.IN_HOP_LENGTH, module.OUT_HOP_LENGTH)
    assert (constants.IN_RATE, constants.OUT_RATE) == (module.IN_SAMPLE_RATE, module.OUT_SAMPLE_RATE)
    assert (constants.PITCH_BINS, constants.BINS_PER_OCTAVE) == (module.PITCH_BINS, module.PITCH_BINS_PER_OCTAVE)


def test_numbers_are_not_restated_elsewhere_in_the_package():
    # One home: the engine's numbers are named only in constants.py.
    offenders = []
    for path in PACKAGE.rglob("*.py"):
        if path.name == "constants.py":
            continue
        text = path.read_text(encoding="utf-8")
        for literal in ("10_847_360", "3_434_112", "9_528_320", "8_870_400", "IN_SAMPLE_RATE", "PITCH_BINS_PER_OCTAVE"):
            if literal in text:
                offenders.append(f"{path.relative_to(PACKAGE)}: {literal}")
    assert offenders == []


def test_the_two_engine_stubs_stay_identical_and_match_the_modules():
    # The engine modules differ only in the waveform generator they bind;
    # their stubs differ only in the form named on the first line.
    stubs = {form: (PACKAGE / f"{form}.pyi").read_text(encoding="utf-8").splitlines() for form in constants.FORMS}
    keltor, mirran = stubs["keltor"], stubs["mirran"]
    assert keltor[1:] == mirran[1:]
    assert keltor[0].replace("keltor", "mirran") == mirran[0]
    tree = ast.parse("\n".join(keltor))
    declared = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    declared |= {t.id for n in tree.body if isinstance(n, ast.AnnAssign) for t in [n.target] if isinstance(t, ast.Name)}
    declared |= {t.id for n in tree.body if isinstance(n, ast.Assign) for t in n.targets if isinstance(t, ast.Name)}
    for form in constants.FORMS:
        public = {name for name in dir(constants.engine_module(form)) if not name.startswith("_")}
        assert public <= declared, f"{form} exports what its stub does not declare: {sorted(public - declared)}"
