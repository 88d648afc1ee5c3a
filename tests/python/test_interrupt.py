"""Ctrl-C during a capture wait and during a command wait: KeyboardInterrupt, and the instrument
still answers afterwards. Each run is a child interpreter that receives a real SIGINT."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import I2C_SAMPLE

CHILD = textwrap.dedent("""
    import sys, time, brisel
    operation = sys.argv[1]
    with brisel.connect(timeout=300) as inst:
        def on_progress(polls, waited):
            if polls == 1:
                print("waiting", flush=True)
        started = time.monotonic()
        try:
            if operation == "wait":
                inst.start_capture()
                inst.wait_for_capture(timeout=300, on_progress=on_progress)
            else:
                print("waiting", flush=True)
                inst.command("*STB?")
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print(f"interrupted after {time.monotonic() - started:.1f}s", flush=True)
        print("identity", inst.identify(), flush=True)
""")


@pytest.mark.parametrize("operation, sim_options", [
    ("wait", ["--trigger-ms", "0", "--capture-ms", "600000"]),
    ("command", ["--fault-never-answer", "*STB?"]),
])
def test_ctrl_c_interrupts_and_leaves_the_instrument_usable(start_sim, operation: str, sim_options: list[str]) -> None:
    sim = start_sim("--open", str(I2C_SAMPLE), *sim_options)
    child = subprocess.Popen([sys.executable, "-c", CHILD, operation], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "waiting\n"
        if operation == "command":
            # Interrupt only once the command is pending inside the call.
            deadline = time.monotonic() + 60
            while "unanswered" not in sim.log_path.read_text() and time.monotonic() < deadline:
                time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("interrupted after "), out
    # The wait was cut short, long before its 300 s.
    assert float(lines[0].removeprefix("interrupted after ").rstrip("s")) < 100
    assert lines[1].startswith("identity Corva,"), out
