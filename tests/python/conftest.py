"""Fixtures: the built package, a private TMPDIR per test and analyser-sim as a real process."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

BIN_DIR = Path(os.environ.get("BRISEL_TEST_BIN_DIR", "build/bin"))
LIBRARY = Path(os.environ.get("BRISEL_TEST_LIBRARY", "build/lib/libBrisel64.so"))
SAMPLES = Path(os.environ.get("BRISEL_TEST_SAMPLES", "sim/samples"))
I2C_SAMPLE = SAMPLES / "i2c-sensor-bus.capture.json"
EXERCISER_SAMPLE = SAMPLES / "exerciser-link.capture.json"
READY_PREFIX = "analyser-sim ready: "


def _sanitized_import_failure() -> str:
    """Why the sanitized extension cannot load here, or "" when it can. Tried in a child: a
    sanitizer runtime that is not loaded first ends the process rather than raising."""
    probe = subprocess.run([sys.executable, "-c", "import brisel"], capture_output=True, text=True, timeout=120)
    if probe.returncode == 0:
        return ""
    lines = [line for line in probe.stderr.splitlines() if line.strip()]
    return lines[-1] if lines else f"exit status {probe.returncode}"


SKIP_REASON = ""
collect_ignore_glob: list[str] = []
if os.environ.get("BRISEL_TEST_SANITIZED"):
    _failure = _sanitized_import_failure()
    if _failure:
        SKIP_REASON = f"cannot load the sanitized extension into {sys.executable}: {_failure}"
        # The test modules import brisel, which would end this process: leave them uncollected.
        collect_ignore_glob = ["test_*.py"]
        print(f"brisel python tests skipped: {SKIP_REASON}", flush=True)

if not SKIP_REASON:
    import brisel


def pytest_report_header(config: pytest.Config) -> list[str]:
    return [f"brisel python tests skipped: {SKIP_REASON}"] if SKIP_REASON else []


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    if SKIP_REASON and exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.OK


class Sim:
    """A running analyser-sim whose standard error (one line per command) is kept in a file."""

    def __init__(self, tmpdir: Path, args: list[str]) -> None:
        self.tmpdir = tmpdir
        self.log_path = tmpdir / "analyser-sim.log"
        env = dict(os.environ, TMPDIR=str(tmpdir))
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([str(BIN_DIR / "analyser-sim"), *args], env=env,
                                            stdout=subprocess.PIPE, stderr=log, text=True)
        assert self.process.stdout is not None
        # The stand-in prints this line once it holds its presence segment and listens.
        line = self.process.stdout.readline()
        if not line.startswith(READY_PREFIX):
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"analyser-sim did not start: {line!r} {self.log_path.read_text()}")
        self.server_name = line[len(READY_PREFIX):].strip()

    def commands(self) -> list[str]:
        """The commands received so far, as the stand-in logged them."""
        prefix = "analyser-sim: > "
        return [line[len(prefix):] for line in self.log_path.read_text().splitlines() if line.startswith(prefix)]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()


@pytest.fixture
def private_tmpdir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """This test's TMPDIR, where Qt keeps the socket and the core its export files."""
    directory = tmp_path / "tmp"
    directory.mkdir()
    monkeypatch.setenv("TMPDIR", str(directory))
    monkeypatch.setenv("BRISEL_LIBRARY", str(LIBRARY))
    return directory


@pytest.fixture
def start_sim(private_tmpdir: Path) -> Iterator:
    """Starts analyser-sim with the given options in this test's TMPDIR."""
    started: list[Sim] = []

    def start(*args: str, quiet: bool = True) -> Sim:
        sim = Sim(private_tmpdir, ["--quiet", *args] if quiet else list(args))
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim) -> Sim:
    """analyser-sim with the I2C and exerciser samples open, logging every command."""
    return start_sim("--open", str(I2C_SAMPLE), "--open", str(EXERCISER_SAMPLE), quiet=False)


@pytest.fixture
def inst(sim: Sim) -> Iterator[brisel.Instrument]:
    with brisel.connect() as instrument:
        yield instrument


def run_brisel(*args: str) -> subprocess.CompletedProcess:
    """The command-line tool against the same stand-in (it inherits TMPDIR and BRISEL_LIBRARY)."""
    return subprocess.run([str(BIN_DIR / "brisel"), *args], capture_output=True, text=True, timeout=120)
