#!/usr/bin/env python3
"""The README's sample of scripts/demo.sh against a real run of the demo, so they cannot drift.

Usage: readme_demo_test.py README DEMO BUILD_DIR (BUILD_DIR relative to the demo's tree).

Every "$ command" of the README's sample that the demo runs must print what the README shows.
The demo's temporary directory differs between runs, and the capture's progress depends on
timing: for the capture wait and status only each line's name is compared.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys

SAMPLE_START = "What a newcomer sees in `scripts/demo.sh`"
DEMO_DIR = re.compile(r"/tmp/brisel-demo\.[A-Za-z0-9]+")
TIMING = ("brisel wait-capture", "brisel capture-status")


def steps(lines: list[str]) -> list[tuple[str, list[str]]]:
    """(command, output lines) for each "$ " line; its output runs to the next blank or "$ " line."""
    found: list[tuple[str, list[str]]] = []
    open_step = False
    for line in lines:
        if line.startswith("$ "):
            found.append((DEMO_DIR.sub("{demo}", line[2:].strip()), []))
            open_step = True
        elif not line.strip():
            open_step = False
        elif open_step:
            found[-1][1].append(DEMO_DIR.sub("{demo}", line))
    return found


def readme_sample(readme: str) -> list[str]:
    lines = readme.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(SAMPLE_START))
    sample: list[str] = []
    for line in lines[start + 1:]:
        if line.startswith("    ") or not line.strip():
            sample.append(line[4:])
        elif sample and any(s.strip() for s in sample):
            break
    return sample


def main() -> int:
    readme_path, demo, build_dir = sys.argv[1:4]
    with open(readme_path, encoding="utf-8") as f:
        sample = readme_sample(f.read())
    env = dict(os.environ, BUILD_DIR=build_dir)
    # Remarks go to standard error; a terminal shows them in the order written, as one stream.
    run = subprocess.run([demo, "--no-build"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                         timeout=300)
    if run.returncode != 0:
        print(f"the demo failed ({run.returncode}):\n{run.stdout}")
        return 1
    demo_steps = dict(steps(run.stdout.splitlines()))
    failures = []
    checked = 0
    for command, shown in steps(sample):
        if "#" in command:
            continue  # an illustration of another situation, not a step of the demo
        if command not in demo_steps:
            failures.append(f"the README shows '$ {command}', which the demo does not run")
            continue
        printed = demo_steps[command]
        if command.startswith(TIMING):
            shown = [line.split("\t")[0] for line in shown]
            printed = [line.split("\t")[0] for line in printed]
        if shown != printed:
            failures.append(f"'$ {command}': the README shows\n  " + "\n  ".join(shown) +
                            "\nthe demo printed\n  " + "\n  ".join(printed))
        checked += 1
    if checked == 0:
        failures.append("no step of the README's sample was found")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
