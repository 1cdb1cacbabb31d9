"""The module's Python surface: names, docs, text signatures, constructors, finality, the error
and model classes, pickling, and the logging and profiling functions."""

import importlib
import pickle
import subprocess
import sys
import textwrap

import pytest

import qelnativeclient as q

NAMES = [
    "QelClient",
    "QelAsyncClient",
    "ListStream",
    "AsyncListStream",
    "WalkStream",
    "AsyncWalkStream",
    "IteratorStream",
    "AsyncIteratorStream",
    "ListObjectsResult",
    "QelObject",
    "QelBucket",
    "QelInode",
    "WriteStream",
    "AsyncWriteStream",
    "ReadStream",
    "AsyncReadStream",
    "QelError",
    "QelException",
    "async_write_profile",
    "init_tracing_log",
    "init_tracing_logs",
]
NO_CONSTRUCTOR = [
    "ListStream",
    "AsyncListStream",
    "WalkStream",
    "AsyncWalkStream",
    "IteratorStream",
    "AsyncIteratorStream",
    "ListObjectsResult",
    "WriteStream",
    "AsyncWriteStream",
    "ReadStream",
    "AsyncReadStream",
]
CLASSES = [n for n in NAMES[:17]]

CLIENT_SIG = (
    "(region=..., endpoint=..., ak=..., sk=..., part_size=8388608, max_retry_count=3, max_prefetch_tasks=3, "
    "shared_prefetch_tasks=32, enable_crc=True, max_upload_part_tasks=3, shared_upload_part_tasks=32, "
    "dns_cache_async_refresh=False, use_global_runtime=False, max_upload_part_copy_tasks=3, "
    "shared_upload_part_copy_tasks=32, connection_timeout=10000, request_timeout=120000, user_agent_conf=None, "
    "security_token=None, cloud_type=None, service_name=None, idc=None, cluster=None, addr_family=None)"
)


def test_names_in_registration_order_and_nothing_started():
    public = [n for n in vars(q) if not n.startswith("__")]
    assert public == NAMES
    assert q.__doc__ == ""
    # A fresh interpreter: importing starts no thread.
    code = "import threading, qelnativeclient; print(threading.active_count(), len(__import__('os').listdir('/proc/self/task')))"
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    ).stdout.split()
    assert out == ["1", "1"]


def test_reimport_gives_the_same_module():
    classes = q.QelClient
    del sys.modules["qelnativeclient"]
    again = importlib.import_module("qelnativeclient")
    assert again is q
    assert again.QelClient is classes


def test_sub_interpreter_import_is_refused():
    code = textwrap.dedent("""
        import qelnativeclient
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:  # CPython 3.13 renamed it, and returns the failure
            import _interpreters as interpreters
        interp = interpreters.create()
        try:
            failure = interpreters.run_string(interp, "import qelnativeclient")
        except interpreters.RunFailedError as e:
            failure = e
        if failure is not None:
            print("refused", failure)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout
    assert "refused" in out and "ImportError" in out


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_without_dict(name):
    cls = getattr(q, name)
    assert cls.__module__ == "qelnativeclient" and cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert not hasattr(cls, "__dict__") or "__dict__" not in cls.__dict__
    assert "__weakref__" not in dir(cls)


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_no_constructor(name):
    with pytest.raises(TypeError) as e:
        getattr(q, name)()
    assert str(e.value) == "No constructor defined for " + name


def test_docs_and_text_signatures():
    assert q.QelClient.__text_signature__ == CLIENT_SIG
    assert q.QelAsyncClient.__text_signature__ == CLIENT_SIG
    assert q.QelAsyncClient.__doc__ == "Python async-facing QEL client."
    assert q.ReadStream.__doc__ is None
    assert q.AsyncReadStream.__doc__ == "Python async wrapper around a QEL read stream."
    assert q.AsyncListStream.__doc__ == "Python async wrapper around a QEL list stream."
    assert q.AsyncWalkStream.__doc__ == "Python async wrapper around a recursive walk stream."
    assert (
        q.AsyncIteratorStream.__doc__ == "Python async wrapper around a local-file iterator stream."
    )
    assert q.AsyncWriteStream.__doc__ == "Python async wrapper around a QEL write stream."
    assert q.QelObject.__text_signature__ == (
        "(bucket, key, size, etag, crc64, last_modified=None, object_type=..., storage_class=None)"
    )
    assert q.QelBucket.__text_signature__ == "(name, bucket_type, az_redundancy, project_name)"
    assert (
        q.QelInode.__text_signature__
        == "(bucket, key, size, etag, crc64, is_file, last_modified=None)"
    )
    assert q.QelError.__text_signature__ == "(message, status_code=None, ec=..., request_id=...)"
    assert q.init_tracing_log.__text_signature__ == "(directives, directory, file_name_prefix)"
    assert q.init_tracing_logs.__text_signature__ == (
        "(directory, common_log, common_level, audit_log, audit_level)"
    )
    assert q.async_write_profile.__text_signature__ == "(seconds, file_path, image_width=1200)"
    assert q.QelClient.get_object.__text_signature__ == (
        "($self, bucket, key, etag=None, size=None, crc64=None, preload=False, fixed_part_size=False, "
        "with_sliding_window=False, read_part_size=None)"
    )
    assert q.QelClient.list_objects.__text_signature__ == (
        "($self, bucket, prefix=..., max_keys=1000, delimiter=..., continuation_token=..., start_after=..., "
        "list_background_buffer_count=1, prefetch_concurrency=0, distributed_info=None, fixed_part_size=False, "
        "delimiter_recursive=False)"
    )
    assert q.ReadStream.read.__text_signature__ == "($self, offset=0, length=..., read_once=True)"
    assert q.AsyncReadStream.read.__doc__ == "Return an awaitable that reads bytes from the stream."
    assert (
        q.AsyncListStream.next.__doc__
        == "Return an awaitable for the next page, or None at end of stream."
    )
    assert q.WriteStream.flush.__text_signature__ == "($self, flush_to_remote)"


def test_method_order_of_streams():
    def methods(cls):
        return [n for n, v in vars(cls).items() if callable(v) and not n.startswith("__")]

    assert methods(q.ReadStream) == [
        "read",
        "close",
        "is_closed",
        "etag",
        "size",
        "crc64",
        "fetch_etag_size_err",
    ]
    assert methods(q.WriteStream) == ["write", "close", "is_closed", "flush", "abort"]
    assert methods(q.AsyncListStream) == [
        "next",
        "close",
        "current_prefix",
        "current_continuation_token",
    ]


# ---------------------------------------------------------------- QelError and QelException


def test_qel_error_constructor_text_and_pickle():
    e = q.QelError("M")
    assert (e.message, e.status_code, e.ec, e.request_id) == ("M", None, "", "")
    assert str(e) == "message: M"
    e = q.QelError("M", 500, "E", "R")
    assert e.__getnewargs__() == ("M", 500, "E", "R")
    assert str(e) == "status_code: 500, request_id: R, ec: E, message: M"
    for proto in (2, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(e, protocol=proto))
        assert (back.message, back.status_code, back.ec, back.request_id) == ("M", 500, "E", "R")
    assert str(q.QelError("M", 404)) == "status_code: 404, request_id: , ec: , message: M"
    with pytest.raises(TypeError):
        q.QelError("M", ec=None)
    with pytest.raises(TypeError):
        q.QelError(None)
    with pytest.raises(OverflowError):
        q.QelError("M", 2**63)
    with pytest.raises(AttributeError):
        e.message = "x"
    with pytest.raises(AttributeError):
        e.other = 1


def test_qel_exception_type():
    assert q.QelException.__module__ == "qelnativeclient"
    assert q.QelException.__name__ == "QelException"
    assert issubclass(q.QelException, Exception)
    assert q.QelException.__doc__ is None


# ---------------------------------------------------------------- models


def test_qel_object_defaults_and_pickle():
    o = q.QelObject("b", "k", 5, "e", 7)
    assert (o.last_modified, o.object_type, o.storage_class) == (None, "", None)
    assert o.__getnewargs__() == ("b", "k", 5, "e", 7, None, "", None)
    o = q.QelObject("b", "k", 5, "e", 2**64 - 1, "not a date", "Appendable", "NO_SUCH_CLASS")
    back = pickle.loads(pickle.dumps(o))
    assert back.__getnewargs__() == (
        "b",
        "k",
        5,
        "e",
        2**64 - 1,
        "not a date",
        "Appendable",
        "NO_SUCH_CLASS",
    )
    with pytest.raises(OverflowError):
        q.QelObject("b", "k", 5, "e", -1)
    with pytest.raises(TypeError):
        q.QelObject("b", "k", 5, "e", 1, object_type=None)
    with pytest.raises(TypeError):
        q.QelObject("b", "k", 5.0, "e", 1)
    with pytest.raises(AttributeError):
        o.bucket = "x"
    with pytest.raises(AttributeError):
        o.anything = 1


def test_qel_inode_and_bucket():
    i = q.QelInode("b", "dir/", 0, "", 0, False)
    assert (i.is_file, i.last_modified) == (False, None)
    assert pickle.loads(pickle.dumps(i)).__getnewargs__() == ("b", "dir/", 0, "", 0, False, None)
    with pytest.raises(TypeError):
        q.QelInode("b", "k", 0, "", 0, 1)
    b = q.QelBucket("n", "fns", "single-az", "p")
    back = pickle.loads(pickle.dumps(b))
    assert (back.name, back.bucket_type, back.az_redundancy, back.project_name) == (
        "n",
        "fns",
        "single-az",
        "p",
    )
    with pytest.raises(TypeError):
        q.QelBucket("n", "fns", "az")


def test_keyword_arguments_and_errors_name_the_argument():
    o = q.QelObject(bucket="b", key="k", size=1, etag="e", crc64=2, storage_class="IA")
    assert o.storage_class == "IA"
    with pytest.raises(TypeError, match="key"):
        q.QelObject("b", 1, 1, "e", 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        q.QelObject("b", "k", 1, "e", 2, nope=1)
    with pytest.raises(TypeError, match="multiple values for argument 'bucket'"):
        q.QelObject("b", "k", 1, "e", 2, bucket="x")
    with pytest.raises(TypeError, match="crc64"):
        q.QelObject("b", "k", 1, "e")


# ---------------------------------------------------------------- logging and profiling


def test_tracing_functions(tmp_path):
    assert q.init_tracing_log("info", "", "x") is None
    assert list(tmp_path.iterdir()) == []
    for bad in [(None, "d", "p"), ("info", None, "p")]:
        with pytest.raises(TypeError):
            q.init_tracing_log(*bad)
    with pytest.raises(TypeError):
        q.init_tracing_logs(str(tmp_path), "common", "info", None, "info")


def test_tracing_log_first_set_up_wins(tmp_path):
    code = textwrap.dedent(f"""
        import qelnativeclient as q, os
        q.init_tracing_log("info", "", "skipped")
        q.init_tracing_logs({str(tmp_path / "a")!r}, "common", "info", "audit", "debug")
        q.init_tracing_log("info", {str(tmp_path / "b")!r}, "second")
        print(os.path.isdir({str(tmp_path / "b")!r}) and os.listdir({str(tmp_path / "b")!r}))
    """)
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    ).stdout
    assert out.strip() in ("False", "[]")


def test_async_write_profile(tmp_path):
    assert q.async_write_profile(0, str(tmp_path / "none")) is None
    with pytest.raises(OverflowError):
        q.async_write_profile(1, str(tmp_path / "x"), image_width=-1)
    with pytest.raises(TypeError):
        q.async_write_profile(1.0, str(tmp_path / "x"))
    # A one-second profile in a child process: the call returns at once, the file follows.
    target = tmp_path / "prof"
    code = textwrap.dedent(f"""
        import os, time, qelnativeclient as q
        start = time.monotonic()
        q.async_write_profile(1, {str(target)!r})
        assert time.monotonic() - start < 0.5
        deadline = time.monotonic() + 30
        while not os.path.exists({str(target) + ".html"!r}) and time.monotonic() < deadline:
            sum(i * i for i in range(10000))
        print(os.path.exists({str(target) + ".html"!r}))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "True", out.stderr


CLIENT_METHODS = [
    "list_objects",
    "list_objects_from_local_files",
    "lookup",
    "touch",
    "mkdir",
    "delete",
    "copy",
    "rename",
    "walk",
    "head_bucket",
    "create_bucket",
    "delete_bucket",
    "get_bucket_type",
    "list_buckets",
    "head_object",
    "batch_get_objects",
    "get_object",
    "put_object",
    "append_object",
    "put_object_directly",
    "delete_object",
    "delete_folder",
    "close",
    "__getnewargs__",
]


def test_client_method_tables():
    for cls in (q.QelClient, q.QelAsyncClient):
        names = [n for n, v in vars(cls).items() if callable(v) and n in CLIENT_METHODS]
        assert names == CLIENT_METHODS
    for name in CLIENT_METHODS[:-1]:
        sync, coro = getattr(q.QelClient, name), getattr(q.QelAsyncClient, name)
        assert sync.__text_signature__ == coro.__text_signature__
        assert sync.__doc__ is None
        assert coro.__doc__.startswith("Return an awaitable that")
    assert (
        q.QelAsyncClient.get_object.__doc__
        == "Return an awaitable that creates an async read stream for an object."
    )
    assert q.QelAsyncClient.close.__doc__ == "Return an awaitable that closes the client."
    assert (
        q.QelAsyncClient.walk.__doc__
        == "Return an awaitable that creates an async recursive listing stream."
    )
