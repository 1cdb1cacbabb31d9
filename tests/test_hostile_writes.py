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
    OBJECTS,
    bounded,
    data_of,
    make_world,
    requests_of,
)

BY_NAME = {b.name: b for b in BACKENDS}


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


# ----------------------------------------------------------------------------- internal copies

MORV = BY_NAME["morv"]
# The internal service's explanation of a failed request, sent with a success status.
MORV_FAILED = {
    "Success": 0,
    "error": {"code": 500, "message": "copy went wrong", "ec": "0001-00000777", "request_id": "x"},
}


def copy_one(w):
    w.client.copy(w.backend.bucket, "dst/a", "src/f0")


def rename_one(w):
    w.client.rename(w.backend.bucket, "dst/b", "src/f1")


def copy_folder(w):
    w.client.copy(w.backend.bucket, "dst", "src", recursive=True)


def rename_folder(w):
    w.client.rename(w.backend.bucket, "mv", "src", recursive=True)


@pytest.mark.parametrize("call", [copy_one, rename_one, copy_folder, rename_folder])
def test_internal_copy_answered_with_a_failure_document_fails_and_keeps_the_source(world_of, call):
    w = world_of(MORV)
    b = MORV.bucket
    w.emu.add_fault("status", op="CopyObject", status=200, body=MORV_FAILED, times=None)
    info = failure_of(call, w)
    assert info.status_code == 200 and "copy went wrong" in info.message, str(info)
    assert info.ec == "0001-00000777", str(info)
    # Nothing was copied, so nothing of the source may be gone.
    assert w.keys(b, "dst/") == [] and w.keys(b, "mv/") == []
    for key, data in OBJECTS.items():
        assert w.stored(b, key) == data, key


@pytest.mark.parametrize("body", ['{"Success":1}', '{"Success":1,"error":{}}', " "])
def test_internal_copy_answered_with_a_success_document_succeeds(world_of, body):
    w = world_of(MORV)
    b = MORV.bucket
    w.emu.add_fault("rewrite", op="CopyObject", sub=[["^$", body]])
    w.client.rename(b, "dst/b", "src/f1")
    assert w.stored(b, "dst/b") == OBJECTS["src/f1"] and w.stored(b, "src/f1") is None


# ----------------------------------------------------------------------------- part copies

QEL = BY_NAME["qel"]
BIG = data_of(3 * MiB, 11)


@pytest.mark.parametrize(
    "body, cause",
    [
        ({}, "ETag"),
        (
            {"Code": "InternalError", "Message": "We encountered an internal error."},
            "We encountered an internal error.",
        ),
    ],
    ids=["no ETag", "error document"],
)
def test_failed_part_copy_names_its_own_cause(world_of, body, cause):
    """Part 2's copy fails; part 1's answer is held back until the client has aborted the upload,
    so that it fails too, with the 404 of the upload the client itself removed."""
    w = world_of(QEL, part_size=MiB)
    b = QEL.bucket
    w.emu.put_object(b, "src/big", BIG)
    w.emu.add_fault("status", op="UploadPartCopy", status=200, body=body, query={"partNumber": "2"})
    w.emu.add_fault("delay", op="UploadPartCopy", delay=0.8, query={"partNumber": "1"})
    info = failure_of(w.client.copy, b, "dst/big", "src/big")
    assert info.status_code == 200 and cause in info.message, str(info)
    assert w.stored(b, "dst/big") is None
    assert not QEL.open_upload(w.emu, "dst/big")
