"""Listing answers that name what the listing asked for cannot hold, on the three back ends (the
public cloud, the file service, the internal service): a key outside the listed prefix, or a
common prefix that is not a folder below it (the prefix itself, the empty text, one elsewhere).

The emulators' "rewrite" fault edits the answers to the listing of one prefix. Such an answer is an
error naming the stray entry and the prefix: a folder delete, rename or copy stops and touches
nothing outside its folders, and a walk ends instead of listing one prefix again and again.
"""

from __future__ import annotations

from dataclasses import dataclass

import pytest

import qelnativeclient as q
from fault_matrix_support import BACKENDS, OBJECTS, Backend, bounded, make_world

STRAY = "zzz/other"
STRAY_DATA = OBJECTS["src/f1"]  # the same bytes as the key it stands for in a rewritten answer
STEPS = 50  # far more than the walks below take when they end


@pytest.fixture(scope="module", params=BACKENDS, ids=lambda b: b.name)
def world(request):
    b: Backend = request.param
    emu = b.start()
    w = make_world(b, emu)
    yield w
    w.client.close()
    emu.stop()


@pytest.fixture
def fresh(world):
    """The starting objects in every bucket of the back end, and STRAY beside them."""
    world.restore()
    for bucket in {world.backend.bucket, world.backend.flat, world.backend.tree} - {None}:
        w = world.client.put_object(bucket, STRAY)
        w.write(STRAY_DATA)
        w.close()
    yield world
    world.emu.clear_faults()


def rewrite_listing(w, prefix: str, old: str, new: str):
    """Every answer to a listing of `prefix` names `new` where it named `old` (a key or a common
    prefix, quoted as JSON text in all three services' answers)."""
    w.emu.add_fault(
        "rewrite",
        op=w.backend.op("ListObjectsType2"),
        query={"prefix": prefix},
        sub=[[f'"{old}"', f'"{new}"']],
        times=None,
    )


def check_stray(err: BaseException | None, stray: str, prefix: str):
    assert isinstance(err, q.QelException), repr(err)
    message = err.args[0].message
    assert f'"{stray}"' in message and f'prefix "{prefix}"' in message, message


# ----------------------------------------------------------------------------- folder operations


@dataclass(frozen=True)
class FolderCase:
    name: str
    role: str  # the Backend attribute naming the bucket
    run: object  # (client, bucket) -> None
    # the listing under the folder uses the delimiter "/" on this back end (so it can carry a
    # stray common prefix)
    delimited: object  # (backend) -> bool


def morv(b: Backend) -> bool:
    return b.cloud_type == "morv_qel"


FOLDER_OPS = [
    FolderCase("delete", "flat", lambda c, b: c.delete_folder(b, "src", recursive=True), morv),
    FolderCase("rename", "flat", lambda c, b: c.rename(b, "mv", "src", recursive=True), morv),
    FolderCase(
        "copy",
        "bucket",
        lambda c, b: c.copy(b, "dst", "src", recursive=True),
        lambda b: morv(b) or b.bucket == b.tree,
    ),
    FolderCase(
        "copy by walk",
        "bucket",
        lambda c, b: c.copy(b, "dst", "src", recursive=True, max_depth=5),
        lambda b: True,
    ),
]

# A stray entry in the answer to the listing of "src/": a key, or a common prefix outside it.
STRAYS = [("key", "src/f1", STRAY), ("common prefix", "src/sub/", "zzz/")]


@pytest.mark.parametrize("case", FOLDER_OPS, ids=lambda c: c.name.replace(" ", "_"))
@pytest.mark.parametrize("kind, old, new", STRAYS, ids=[s[0].replace(" ", "_") for s in STRAYS])
def test_folder_operation_touches_nothing_outside_its_folders(fresh, case, kind, old, new):
    w, b = fresh, fresh.backend
    bucket = getattr(b, case.role)
    if bucket is None:
        pytest.skip(f"no {case.role} bucket on {b.name}")
    if kind == "common prefix" and not case.delimited(b):
        pytest.skip("this listing carries no common prefixes")
    rewrite_listing(w, "src/", old, new)

    out = bounded(case.run, w.client, bucket)

    check_stray(out.error, new, "src/")
    assert w.stored(bucket, STRAY) == STRAY_DATA
    # nothing of the folder is gone, nothing was written elsewhere
    assert w.keys(bucket, "src/") == sorted(OBJECTS)
    assert w.keys(bucket, "mv/") == w.keys(bucket, "dst/") == []
    assert w.keys(bucket) == sorted([*OBJECTS, STRAY])


def test_listing_names_the_stray_key(fresh):
    w = fresh
    rewrite_listing(w, "src/", "src/f1", STRAY)
    out = bounded(
        lambda: [
            o.key
            for page, _ in w.client.list_objects(w.backend.bucket, prefix="src/")
            for o in page.contents
        ]
    )
    check_stray(out.error, STRAY, "src/")


# ----------------------------------------------------------------------------- walks

# (walk from, prefix whose listing is rewritten, its common prefix, named instead)
WALKS = [
    ("src/", "src/", "src/sub/", "src/"),  # the prefix itself
    ("", "", "src/", ""),  # the root names itself
    ("src/", "src/", "src/sub/", ""),  # the root, from below it
    ("src/", "src/", "src/sub/", "zzz/"),  # a folder elsewhere
    ("src/", "src/", "src/sub/", "src/sub/x/"),  # two levels down
]


@pytest.mark.parametrize(
    "start, listed, old, new", WALKS, ids=["itself", "root_itself", "root", "elsewhere", "deeper"]
)
def test_walk_ends_at_a_stray_common_prefix(fresh, start, listed, old, new):
    w = fresh
    rewrite_listing(w, listed, old, new)

    def walk():
        steps = []
        for prefix, _ in w.client.walk(w.backend.bucket, start):
            steps.append(prefix)
            if len(steps) == STEPS:
                raise AssertionError(f"the walk did not end: {steps[:6]}...")
        return steps

    out = bounded(walk)
    check_stray(out.error, new, listed)
    journal = w.emu.journal(w.backend.op("ListObjectsType2"))
    assert len(journal) == 1, [e["query"] for e in journal]


def test_walk_lists_each_prefix_once(fresh):
    """A common prefix named twice by the listing of one prefix is listed once: the root's answer
    names "src/" again in place of "zzz/"."""
    w = fresh
    rewrite_listing(w, "", "zzz/", "src/")
    out = bounded(
        lambda: sorted(
            o.key for _, page in w.client.walk(w.backend.bucket, "") for o in page.contents
        )
    )
    assert out.error is None, out.error
    assert out.value == sorted(OBJECTS)
    # the first page of a prefix is the one asked for without a continuation token or marker
    first_pages = [
        query.get("prefix", "")
        for query in (dict(e["query"]) for e in w.emu.journal(w.backend.op("ListObjectsType2")))
        if not query.get("continuation-token") and not query.get("marker")
    ]
    assert sorted(first_pages) == ["", "src/", "src/sub/"]
