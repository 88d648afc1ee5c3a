"""Builds the brisel wheel: CMake builds only the _brisel extension and the client library, and
both go into the package, where the extension finds the library by its bare name.

    pip wheel --no-build-isolation --no-deps .

BRISEL_CMAKE_ARGS adds arguments to the CMake configure step (split like a shell would);
BRISEL_WHEEL_BUILD_DIR moves the build from build-wheel/ elsewhere, where a later build reuses it.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
BUILD_DIR = os.environ.get("BRISEL_WHEEL_BUILD_DIR") or "build-wheel"
MINIMUM_CMAKE = (3, 25)


def project_version() -> str:
    """The version of the project() call, the one the library and the programs carry."""
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*Brisel\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not found:
        raise SystemExit("setup.py: no project(Brisel VERSION x.y.z) in CMakeLists.txt")
    return found.group(1)


def refuse(message: str) -> None:
    raise SystemExit(f"error: {message}")


def cmake_program() -> str:
    cmake = shutil.which("cmake")
    if not cmake:
        refuse("building brisel needs CMake {}.{} or later on PATH (Debian package cmake)".format(*MINIMUM_CMAKE))
    found = re.search(r"version ([0-9]+)\.([0-9]+)", subprocess.run([cmake, "--version"], capture_output=True,
                                                                      text=True).stdout)
    if not found or (int(found.group(1)), int(found.group(2))) < MINIMUM_CMAKE:
        refuse("building brisel needs CMake {}.{} or later (Debian package cmake)".format(*MINIMUM_CMAKE))
    return cmake


class CMakeBuild(build_ext):
    """Configures a private tree with the tests, benchmarks and man pages off and builds only
    the two targets the wheel carries."""

    def build_extension(self, ext: Extension) -> None:
        cmake = cmake_program()
        tree = Path(self.build_temp).resolve() / "cmake"
        configure = [cmake, "-S", str(ROOT), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                     "-DBRISEL_BUILD_PYTHON=ON", "-DBRISEL_BUILD_TESTS=OFF", "-DBRISEL_BUILD_BENCH=OFF",
                     "-DBRISEL_MAN_PAGES=OFF", "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON",
                     f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja") and not (tree / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("BRISEL_CMAKE_ARGS", ""))
        result = subprocess.run(configure, capture_output=True, text=True)
        if result.returncode != 0:
            # CMake's own error (such as pybind11-dev missing) is the clear message.
            errors = result.stderr.strip() or result.stdout.strip()
            refuse(f"configuring brisel with CMake failed:\n{errors}")
        subprocess.run([cmake, "--build", str(tree), "--target", "_brisel", "Brisel64", "--parallel",
                        str(os.cpu_count() or 1)], check=True)

        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        built = next((tree / "python" / "brisel").glob("_brisel*.so"))
        shutil.copyfile(built, target)
        # The versioned file under the bare name the loader asks for (a wheel holds no links).
        shutil.copyfile((tree / "lib" / "libBrisel64.so").resolve(), target.parent / "libBrisel64.so")


Path(BUILD_DIR).mkdir(parents=True, exist_ok=True)  # egg_info wants it to exist
setup(
    version=project_version(),
    packages=["brisel"],
    package_dir={"": "python"},
    package_data={"brisel": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("brisel._brisel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    options={"build": {"build_base": BUILD_DIR}, "egg_info": {"egg_base": BUILD_DIR}},
)
