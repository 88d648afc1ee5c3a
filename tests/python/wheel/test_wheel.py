"""The wheel as a user meets it: built by pip without network access, installed into a fresh
venv, imported there with nothing set, and one query against analyser-sim."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import brisel

ROOT = Path(__file__).resolve().parents[3]
PYTHON = "/usr/bin/python3"
# Reused between runs, so only what changed is rebuilt.
WHEEL_BUILD = Path(os.environ.get("BRISEL_TEST_WHEEL_BUILD", ROOT / "build-wheel"))

IN_VENV = """
import importlib.metadata, json, brisel
with brisel.connect() as inst:
    page = inst.query_transactions(filters={"Address": "0x48"}, source="la")
    loaded = [line.split()[-1] for line in open("/proc/self/maps") if "libBrisel64" in line]
print(json.dumps({"version": brisel.__version__, "metadata": importlib.metadata.version("brisel"),
                  "file": brisel.__file__, "loaded": sorted(set(loaded)),
                  "rows": [list(row) for row in page.rows]}))
"""


def build_env(build_dir: Path, **extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "BRISEL_LIBRARY")}
    if shutil.which("ccache"):
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
        env.setdefault("CMAKE_C_COMPILER_LAUNCHER", "ccache")
    return dict(env, BRISEL_WHEEL_BUILD_DIR=str(build_dir), **extra)


def pip_wheel(out: Path, env: dict[str, str]) -> subprocess.CompletedProcess:
    return subprocess.run([PYTHON, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
                           "-w", str(out), str(ROOT)], env=env, capture_output=True, text=True, timeout=1800)


def test_wheel_installs_into_a_fresh_venv_and_queries(sim, tmp_path: Path) -> None:
    built = pip_wheel(tmp_path / "dist", build_env(WHEEL_BUILD))
    assert built.returncode == 0, built.stdout + built.stderr
    [wheel] = (tmp_path / "dist").glob("brisel-*.whl")

    venv = tmp_path / "venv"
    subprocess.run([PYTHON, "-m", "venv", str(venv)], check=True, timeout=300)
    subprocess.run([str(venv / "bin/python"), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
                   check=True, timeout=300)
    # Neither the build tree's package nor its client library may be what the venv finds.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "BRISEL_LIBRARY")}
    ran = subprocess.run([str(venv / "bin/python"), "-c", IN_VENV], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    seen = json.loads(ran.stdout)
    assert seen["file"].startswith(str(venv))
    # The client library came from the package itself.
    assert seen["loaded"] == [str(Path(seen["file"]).parent / "libBrisel64.so")]
    assert seen["version"] == seen["metadata"] == brisel.__version__

    with brisel.connect() as inst:
        expected = inst.query_transactions(filters={"Address": "0x48"}, source="la").rows
    assert [tuple(row) for row in seen["rows"]] == expected and expected


@pytest.mark.parametrize("missing, words", [
    ("cmake", "building brisel needs CMake 3.25 or later on PATH (Debian package cmake)"),
    ("pybind11", "BRISEL_BUILD_PYTHON is ON but pybind11-dev not found"),
])
def test_wheel_build_without_a_tool_refuses_clearly(tmp_path: Path, missing: str, words: str) -> None:
    if missing == "cmake":
        # A PATH holding everything but CMake.
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        for tool in ("python3", "ninja", "c++", "g++", "cc", "gcc", "ccache"):
            if found := shutil.which(tool):
                (bin_dir / tool).symlink_to(found)
        env = build_env(tmp_path / "build", PATH=str(bin_dir))
    else:
        env = build_env(tmp_path / "build", BRISEL_CMAKE_ARGS="-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON")
    built = pip_wheel(tmp_path / "dist", env)
    assert built.returncode != 0
    assert words in built.stdout + built.stderr
    assert not list((tmp_path / "dist").glob("*.whl"))
