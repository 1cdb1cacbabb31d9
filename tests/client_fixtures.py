"""Fixtures of the Python client tests: an emulator whose region has no default control host (so
that the client's endpoint serves every operation) and clients built against it."""

import os
from importlib.metadata import version

import pytest

import qelnativeclient as q
from emulators.fixtures import TEST_AK, TEST_SK
from emulators.qel_service import QelEmulator

REGION = "local-1"
# The clients' default user agent: the product token and the project's version, which the
# distribution's metadata carries too (both come from the CMake project).
DEFAULT_USER_AGENT = ("qeltorchconnector", version("qelnativeclient"))
# The module built with AddressSanitizer, whose runtime `make test-python-asan` preloads: its set
# of read results keeps none (every result is freed once its holders drop it).
ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def qel_emulator():
    emu = QelEmulator(credentials=[(TEST_AK, TEST_SK)], region=REGION)
    emu.start()
    emu.create_bucket("flat-bkt", "fns")
    emu.create_bucket("tree-bkt", "hns")
    try:
        yield emu
    finally:
        emu.stop()


def client_args(emu, **kw):
    return dict(region=REGION, endpoint=emu.endpoint, ak=TEST_AK, sk=TEST_SK, **kw)


@pytest.fixture
def client(qel_emulator):
    c = q.QelClient(**client_args(qel_emulator))
    yield c
    c.close()


@pytest.fixture
def aclient(qel_emulator):
    return q.QelAsyncClient(**client_args(qel_emulator))
