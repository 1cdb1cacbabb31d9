import os
import sys

import pytest

# Let tests import the emulators as `emulators.*`.
sys.path.insert(0, os.path.dirname(__file__))

# Shared fixtures of the local service emulators.
from emulators.fixtures import pav_emulator, qel_emulator  # noqa: E402,F401


@pytest.fixture(scope="module")
def emulators():
    """One running emulator per back end of the fault suites (a `Backend` of
    fault_matrix_support), started when its first test runs, stopped with the module."""
    running: dict[str, object] = {}

    def get(b):
        if b.name not in running:
            running[b.name] = b.start()
        return running[b.name]

    yield get
    for e in running.values():
        e.stop()
