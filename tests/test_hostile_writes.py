"""Writes, copies and renames against answers a sound server never gives: a success status whose
body lacks what the operation stands on (an upload id, an ETag) or reports a failure. Whatever the
answer, the client never reports success for data it did not store, never deletes a source it did
not copy, and names the server's own cause when it fails."""

from __future__ import annotations

import pytest

import qelnativeclient as q
from fault_matrix_support import (
    BACKENDS,
    CLIENT_SETTINGS,
    MiB,
    bounded,
    data_of,
    make_world,
    requests_of,
)

BY_NAME = {b.name: b for b in BACKENDS}


@pytest.fixture(scope="module")
def emulators():
    """One running emulator per back end, started when its first test runs."""
    running: dict[str, object] = {}

    def get(b):
        if b.name not in running:
            running[b.name] = b.start()
        return running[b.name]

    yield get
    for e in running.values():
        e.stop()


@pytest.fixture
def world_of(emulators):
    made = []

    def make(b, **settings):
        w = make_world(b, emulators(b))
        if settings:
            w.client.close()
            w.client = q.QelClient(**dict(b.client_args(w.emu), **CLIENT_SETTINGS, **settings))
        made.append(w)
        return w

    yield make
    for w in made:
        w.emu.clear_faults()
        w.client.close()


def failure_of(fn, *args) -> q.QelError:
    """The QelError the call fails with (within the watchdog's bound)."""
    out = bounded(fn, *args)
    assert isinstance(out.error, q.QelException), f"expected a failure, got {out.value!r}"
    (info,) = out.error.args
    return info


# ----------------------------------------------------------------------------- upload ids

# An initiate answered with success but without an upload id: no document at all (nothing was
# created on the server), or the id blanked out of a normal answer (an upload was created whose id
# the client never learns).
INITIATE_ANSWERS = {
    "empty document": dict(action="status", status=200, body={}),
    "empty upload id": dict(
        action="rewrite", sub=[[r'("(?:UploadId|uploadID)"\s*:\s*)"[^"]*"', r'\1""']]
    ),
}


@pytest.mark.parametrize("answer", INITIATE_ANSWERS)
@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.name)
def test_initiate_answer_without_upload_id_fails_the_write(world_of, backend, answer):
    w = world_of(backend)
    b, key = backend.bucket, "w/noid"
    data = data_of(3 * MiB + 7, 9)
    w.emu.add_fault(op=backend.op("CreateMultipartUpload"), **INITIATE_ANSWERS[answer])

    def write():
        s = w.client.put_object(b, key, write_part_size=MiB)
        try:
            for i in range(0, len(data), 512 * 1024):
                s.write(data[i : i + 512 * 1024])
        finally:
            s.close()

    info = failure_of(write)
    assert info.message.startswith(
        f"[write_stream] init multipart upload in bucket {b} with key {key} failed, "
    ), str(info)
    assert w.stored(b, key) is None
    # Nothing was sent on: no part, no completion, no single put standing in for the upload.
    for op in ("UploadPart", "CompleteMultipartUpload", "PutObject"):
        assert requests_of(w.emu, backend.op(op), key) == [], op
