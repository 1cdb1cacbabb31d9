"""The demo of `make demo` runs to its end against the emulator and finds every object intact."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_demo_runs():
    r = subprocess.run(
        [sys.executable, os.path.join(ROOT, "scripts", "demo.py")],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert r.returncode == 0, r.stdout + r.stderr
    assert "demo finished: all objects match" in r.stdout
    assert "multipart" in r.stdout and "OK" in r.stdout
