"""pytest fixtures that run the object-storage emulator in-process.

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
