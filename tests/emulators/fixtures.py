"""pytest fixtures that run the service emulators in-process.

Import them into a test module (``from emulators.fixtures import qel_emulator``)
or into a conftest.
"""

from __future__ import annotations

import pytest

from .qel_service import QelEmulator

TEST_AK = "AKTESTEMULATOR"
TEST_SK = "SKtestemulatorsecret"
TEST_REGION = "cn-beijing"


@pytest.fixture
def qel_emulator():
    """A running emulator with the credentials (TEST_AK, TEST_SK), anonymous
    access refused, and the buckets "flat-bkt" (fns) and "tree-bkt" (hns)."""
    emu = QelEmulator(credentials=[(TEST_AK, TEST_SK)], region=TEST_REGION)
    emu.start()
    emu.create_bucket("flat-bkt", "fns")
    emu.create_bucket("tree-bkt", "hns")
    try:
        yield emu
    finally:
        emu.stop()


PAV_AK = "AKPAVEMULATOR"
PAV_SK = "SKpavemulatorsecret"


@pytest.fixture
def pav_emulator():
    """A running file-service emulator with the key pair (PAV_AK, PAV_SK),
    anonymous access refused, and the spaces "inst-1/sp-1" and "inst-1/sp-2"."""
    from .pav_service import PavEmulator

    emu = PavEmulator(credentials=[(PAV_AK, PAV_SK)])
    emu.start()
    emu.create_space("inst-1", "sp-1")
    emu.create_space("inst-1", "sp-2")
    try:
        yield emu
    finally:
        emu.stop()
