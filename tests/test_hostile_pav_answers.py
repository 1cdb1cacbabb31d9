"""The file service's answers that must not pass for success, through the Python module:

- an answer of a status outside 2xx (a redirect from a front end, a "not modified") to any
  operation is an error naming its status, never its page taken for the object, its metadata or
  its outcome; the redirect is not followed;
- a size header ("x-pav-file-size", or "content-length" in its absence) or another numeric header
  that is not a number of its kind (a size: a non-negative integer in range) is an error, never a
  size 0 or a negative one; so is a negative size in an answer's document.
"""

from __future__ import annotations

import random

import pytest

import qelnativeclient as q
from fault_matrix_support import CLIENT_SETTINGS, MiB, PavBackend, bounded, make_world

PAV = PavBackend()
B = PAV.bucket
KEY = "hostile/obj"
DATA = random.Random(29).randbytes(3 * MiB)
PAGE = "<html>moved permanently</html>"  # what a front end answers with its redirect
ELSEWHERE = "https://files.example.invalid/elsewhere"


@pytest.fixture
def world(emulators):
    w = make_world(PAV, emulators(PAV))
    w.client.put_object_directly(B, KEY, data=DATA)
    unchecked = q.QelClient(**dict(PAV.client_args(w.emu), **CLIENT_SETTINGS, enable_crc=False))
    w.unchecked = unchecked
    yield w
    w.emu.clear_faults()
    unchecked.close()
    w.client.close()


def read_whole(client) -> bytes:
    s = client.get_object(B, KEY)
    try:
        out, offset = [], 0
        while (chunk := s.read(offset)) is not None:
            out.append(chunk)
            offset += len(chunk)
        return b"".join(out)
    finally:
        s.close()


def write_parts(w):
    s = w.client.put_object(B, "hostile/parts", write_part_size=MiB)
    s.write(DATA[: 2 * MiB + 5])
    s.close()


# (name, the emulator's operation a fault answers, the call, what stays true of the stored state
# when the call failed)
OPERATIONS = [
    ("read", "GetFile", lambda w: read_whole(w.client), None),
    ("read without CRC", "GetFile", lambda w: read_whole(w.unchecked), None),
    ("head", "HeadFile", lambda w: w.client.head_object(B, KEY), None),
    ("delete", "DeleteFile", lambda w: w.client.delete_object(B, KEY), lambda w: w.stored(B, KEY)),
    ("list", "ListFiles", lambda w: [p for p in w.client.list_objects(B, prefix="hostile/")], None),
    ("put", "PutFile", lambda w: w.client.put_object_directly(B, "hostile/new", data=b"x"), None),
    ("touch", "PutFile", lambda w: w.client.touch(B, "hostile/touched"), None),
    ("write start", "InitiateMultipartUpload", write_parts, None),
    ("write part", "UploadPart", write_parts, None),
    ("write completion", "CompleteMultipartUpload", write_parts, None),
    ("copy", "CopyFile", lambda w: w.client.copy(B, "hostile/copy", KEY), None),
    ("rename", "RenameFile", lambda w: w.client.rename(B, "hostile/moved", KEY), None),
    (
        "folder rename",
        "RenameFolder",
        lambda w: w.client.rename(B, "mv", "src", recursive=True),
        lambda w: w.keys(B, "src/"),
    ),
    (
        "folder delete",
        "DeleteFolder",
        lambda w: w.client.delete_folder(B, "src", recursive=True),
        lambda w: w.keys(B, "src/"),
    ),
]

REDIRECTS = [301, 302, 303, 304, 307, 308]


@pytest.mark.parametrize("status", REDIRECTS)
@pytest.mark.parametrize("name, op, call, kept", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_status_outside_2xx_is_an_error(world, name, op, call, kept, status):
    before = kept(world) if kept else None
    body = "" if status == 304 else PAGE
    world.emu.add_fault(
        "status", op=op, status=status, headers={"Location": ELSEWHERE}, body=body, times=None
    )
    out = bounded(call, world)
    assert isinstance(out.error, q.QelException), f"{name} answered {status}: {out.value!r:.80}"
    err = out.error.args[0]
    assert f"unexpected status code: {status}" in err.message, err.message
    assert err.status_code == status
    if kept:
        assert kept(world) == before
    # Once the service answers itself again, the call goes through.
    world.emu.clear_faults()
    again = bounded(call, world)
    assert again.error is None, repr(again.error)


# Values of a numeric header that are not a size: not a decimal integer, out of the signed 64-bit
# range, or negative.
BAD_SIZES = [
    "abc",
    "",
    "1e6",
    "0x300000",
    "3145728x",
    "+",
    str(2**63),
    str(2**64 + 5),
    "-1",
    "-3145728",
]


@pytest.mark.parametrize("value", BAD_SIZES)
@pytest.mark.parametrize("how", ["head", "read without CRC"])
def test_size_header_that_is_no_size_is_an_error(world, how, value):
    op = "HeadFile" if how == "head" else "GetFile"
    world.emu.add_fault("delay", op=op, headers={"x-pav-file-size": value}, times=None)
    if how == "head":
        out = bounded(lambda: world.client.head_object(B, KEY))
    else:
        out = bounded(read_whole, world.unchecked)
    got = out.value if how == "head" else f"{len(out.value or b'')} bytes"
    assert isinstance(out.error, q.QelException), f"{value!r}: {got!r:.80}"
    message = out.error.args[0].message
    assert f"parse value error with input {value}" in message, message


@pytest.mark.parametrize(
    "header, value",
    [
        ("x-pav-file-hash-crc64-ecma", "-1"),
        ("x-pav-file-hash-crc64-ecma", str(2**64)),
        ("x-pav-file-hash-crc64-ecma", "12ab"),
        ("x-pav-file-updated-at", "yesterday"),
        ("x-pav-file-created-at", "1.5"),
    ],
)
def test_other_numeric_header_that_is_no_number_is_an_error(world, header, value):
    world.emu.add_fault("delay", op="HeadFile", headers={header: value}, times=None)
    out = bounded(lambda: world.client.head_object(B, KEY))
    assert isinstance(out.error, q.QelException), repr(out.value)
    message = out.error.args[0].message
    assert f"parse value error with input {value}" in message, message


def test_sound_size_headers_still_read(world):
    # A leading "+" is a number; without "x-pav-file-size" the answer's own length is the size.
    world.emu.add_fault("delay", op="HeadFile", headers={"x-pav-file-size": f"+{len(DATA)}"})
    assert bounded(lambda: world.client.head_object(B, KEY)).value.size == len(DATA)
    world.emu.add_fault("delay", op="GetFile", headers={"x-pav-file-size": None}, times=None)
    out = bounded(read_whole, world.unchecked)
    assert out.error is None and out.value == DATA, repr(out.error)


@pytest.mark.parametrize(
    "op, call",
    [
        ("ListFiles", lambda w: [p for p in w.client.list_objects(B, prefix="hostile/")]),
        ("PutFile", lambda w: w.client.put_object_directly(B, "hostile/new", data=b"x")),
    ],
    ids=["list", "put"],
)
def test_negative_size_in_an_answer_document_is_an_error(world, op, call):
    world.emu.add_fault("rewrite", op=op, sub=[[r'"Size":(\d+)', r'"Size":-1\1']], times=None)
    out = bounded(call, world)
    assert isinstance(out.error, q.QelException), repr(out.value)
    message = out.error.args[0].message
    assert "expected a non-negative size" in message, message
