"""Fixtures of the Python client tests: an emulator whose region has no default control host (so
that the client's endpoint serves every operation) and clients built against it."""

import pytest

import qelnativeclient as q
from emulators.fixtures import TEST_AK, TEST_SK
from emulators.qel_service import QelEmulator

REGION = "local-1"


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
