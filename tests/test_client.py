"""QelClient against the public-cloud emulator: construction, attributes and pickling, the
blocking object and bucket operations, error mapping and the release of the interpreter lock."""

import pickle
import re
import threading
from pathlib import Path

import pytest

import qelnativeclient as q
from client_fixtures import DEFAULT_USER_AGENT, REGION, aclient, client, client_args, qel_emulator  # noqa: F401
from emulators.fixtures import TEST_AK, TEST_SK
from emulators.qel_crypto import crc64


def make_client(emu, **kw):
    return q.QelClient(**client_args(emu, **kw))


# ---------------------------------------------------------------- construction


def test_defaults_and_attributes(qel_emulator):
    c = make_client(qel_emulator)
    assert (c.region, c.endpoint, c.ak, c.sk) == (REGION, qel_emulator.endpoint, TEST_AK, TEST_SK)
    assert (c.part_size, c.max_retry_count, c.max_prefetch_tasks, c.shared_prefetch_tasks) == (
        8388608,
        3,
        3,
        32,
    )
    assert (c.enable_crc, c.dns_cache_async_refresh, c.use_global_runtime) == (True, False, False)
    assert (c.connection_timeout, c.request_timeout) == (10000, 120000)
    assert c.user_agent_conf == DEFAULT_USER_AGENT
    assert (c.security_token, c.cloud_type, c.service_name, c.idc, c.cluster, c.addr_family) == (
        None,
    ) * 6
    with pytest.raises(AttributeError):
        c.region = "x"
    c.close()


def test_version_is_the_cmake_projects():
    # One place: the distribution's version and the default user agent's are CMake's.
    cmake = (Path(__file__).resolve().parents[1] / "CMakeLists.txt").read_text()
    (want,) = re.findall(r"project\(qelnativeclient VERSION ([0-9.]+)", cmake)
    assert DEFAULT_USER_AGENT[1] == want
    assert q.QelClient().user_agent_conf == DEFAULT_USER_AGENT


def test_both_endpoint_and_service_name_refused():
    with pytest.raises(q.QelException) as e:
        q.QelClient(endpoint="http://localhost:1", service_name="")
    err = e.value.args[0]
    assert isinstance(err, q.QelError) and len(e.value.args) == 1
    assert (err.message, err.status_code, err.ec, err.request_id) == (
        "both endpoint and service_name are set",
        None,
        "",
        "",
    )
    assert str(e.value) == "message: both endpoint and service_name are set"


@pytest.mark.parametrize(
    "kw",
    [
        {"enable_crc": 1},
        {"part_size": 1.0},
        {"region": None},
        {"ak": 5},
        {"user_agent_conf": ["a", "b"]},
        {"user_agent_conf": ("a",)},
        {"cloud_type": 3},
    ],
)
def test_argument_types_refused(kw):
    with pytest.raises(TypeError) as e:
        q.QelClient(**kw)
    assert next(iter(kw)) in str(e.value)


def test_out_of_range_integer():
    with pytest.raises(OverflowError):
        q.QelClient(part_size=2**63)


def test_pickle_round_trip_and_secrets_kept_out_of_repr(qel_emulator):
    c = make_client(
        qel_emulator,
        connection_timeout=0,
        request_timeout=-5,
        security_token="TOKEN-SECRET",
        user_agent_conf=("prod", "2.0"),
        use_global_runtime=True,
    )
    args = c.__getnewargs__()
    assert len(args) == 24
    assert args[15:18] == (0, -5, ("prod", "2.0"))
    assert args[18] == "TOKEN-SECRET"
    for cls in (q.QelClient, q.QelAsyncClient):
        back = pickle.loads(pickle.dumps(cls(*args), protocol=2))
        assert type(back) is cls
        assert back.__getnewargs__() == args
        back.close() if cls is q.QelClient else None
    for text in (repr(c), str(c)):
        assert TEST_SK not in text and "TOKEN-SECRET" not in text
    c.close()


def test_each_argument_has_its_own_attribute_and_place(qel_emulator):
    # Distinct values, so that two arguments swapped anywhere would show.
    values = dict(
        client_args(qel_emulator),
        part_size=11,
        max_retry_count=12,
        max_prefetch_tasks=13,
        shared_prefetch_tasks=14,
        enable_crc=False,
        max_upload_part_tasks=15,
        shared_upload_part_tasks=16,
        dns_cache_async_refresh=False,
        use_global_runtime=True,
        max_upload_part_copy_tasks=17,
        shared_upload_part_copy_tasks=18,
        connection_timeout=19,
        request_timeout=20,
        user_agent_conf=("prod", "2.0"),
        security_token="tok",
        cloud_type="qel",
        service_name=None,
        idc="idc",
        cluster="cluster",
        addr_family="v6",
    )
    names = q.QelClient.__text_signature__[1:-1].split(", ")
    assert [n.split("=")[0] for n in names] == list(values)
    for cls in (q.QelClient, q.QelAsyncClient):
        by_name, by_place = cls(**values), cls(*values.values())
        for c in (by_name, by_place):
            assert {n: getattr(c, n) for n in values} == values
            assert c.__getnewargs__() == tuple(values.values())
        if cls is q.QelClient:
            by_name.close()
            by_place.close()


def test_async_client_constructs_synchronously(qel_emulator):
    a = q.QelAsyncClient(**client_args(qel_emulator))
    assert isinstance(a, q.QelAsyncClient)
    assert a.__getnewargs__() == make_client(qel_emulator).__getnewargs__()


# ---------------------------------------------------------------- objects


def test_put_directly_head_and_delete(client, qel_emulator):
    assert client.put_object_directly("flat-bkt", "a/b.bin", data=b"hello world") is None
    assert qel_emulator.get_object_bytes("flat-bkt", "a/b.bin") == b"hello world"
    o = client.head_object("flat-bkt", "a/b.bin")
    assert isinstance(o, q.QelObject)
    assert (o.bucket, o.key, o.size) == ("flat-bkt", "a/b.bin", 11)
    assert o.etag and o.crc64 == crc64(b"hello world")
    assert o.last_modified.endswith(" GMT")
    assert client.delete_object("flat-bkt", "a/b.bin") is None
    assert qel_emulator.get_object_bytes("flat-bkt", "a/b.bin") is None


def test_put_directly_without_data_writes_empty_object(client, qel_emulator):
    client.put_object_directly("flat-bkt", "empty", content_type="text/plain")
    assert qel_emulator.get_object_bytes("flat-bkt", "empty") == b""
    assert client.head_object("flat-bkt", "empty").size == 0


@pytest.mark.parametrize("data", [bytearray(b"x"), memoryview(b"x"), "x"])
def test_put_directly_refuses_non_bytes(client, data):
    with pytest.raises(TypeError, match="data"):
        client.put_object_directly("flat-bkt", "k", data=data)


def test_batch_get_objects_argument_forms(client):
    assert client.batch_get_objects([]) == []
    with pytest.raises(TypeError, match="objects"):
        client.batch_get_objects([("flat-bkt", "k")])
    with pytest.raises(TypeError, match="objects"):
        client.batch_get_objects("flat-bkt")
    with pytest.raises(OverflowError):
        client.append_object("flat-bkt", "k", "etag", 0, -1)
    with pytest.raises(TypeError):
        client.append_object("flat-bkt", "k")


# ---------------------------------------------------------------- error mapping


def test_head_of_missing_object_is_a_server_error(client):
    with pytest.raises(q.QelException) as e:
        client.head_object("flat-bkt", "missing")
    err = e.value.args[0]
    assert err.status_code == 404
    assert err.request_id
    assert (
        str(err)
        == f"status_code: 404, request_id: {err.request_id}, ec: {err.ec}, message: {err.message}"
    )


def test_json_error_carries_ec_and_request_id(client, qel_emulator):
    qel_emulator.add_fault(
        "status",
        op="DeleteObject",
        status=403,
        body={"Code": "AccessDenied", "Message": "no way", "EC": "0003-00000001"},
    )
    with pytest.raises(q.QelException) as e:
        client.delete_object("flat-bkt", "k")
    err = e.value.args[0]
    assert err.status_code == 403 and err.ec == "0003-00000001" and err.message == "no way"
    assert "AccessDenied" not in str(err)


def test_client_side_error_has_no_status(qel_emulator):
    port = qel_emulator.port
    qel_emulator.stop()
    c = q.QelClient(
        region=REGION,
        endpoint=f"http://localhost:{port}",
        ak=TEST_AK,
        sk=TEST_SK,
        max_retry_count=0,
        connection_timeout=2000,
        request_timeout=5000,
    )
    with pytest.raises(q.QelException) as e:
        c.head_object("flat-bkt", "k")
    err = e.value.args[0]
    assert err.status_code is None and err.request_id == ""
    assert str(err) == "message: " + err.message
    c.close()


# ---------------------------------------------------------------- buckets


def test_bucket_operations(client):
    assert client.create_bucket("made-bkt") is None
    assert client.get_bucket_type("made-bkt") == "fns"
    client.create_bucket("made-hns", "hns")
    assert client.get_bucket_type("made-hns") == "hns"
    b = client.head_bucket("made-bkt")
    assert isinstance(b, q.QelBucket) and b.name == "made-bkt" and b.bucket_type
    names = {x.name: x for x in client.list_buckets()}
    assert {"flat-bkt", "tree-bkt", "made-bkt", "made-hns"} <= set(names)
    assert all(x.az_redundancy == "" for x in names.values())
    client.delete_bucket("made-bkt")
    with pytest.raises(q.QelException):
        client.head_bucket("made-bkt")


# ---------------------------------------------------------------- interpreter lock, close


def test_blocking_call_releases_the_interpreter_lock(client, qel_emulator):
    qel_emulator.add_fault("delay", op="HeadObject", delay=1.0)
    client.put_object_directly("flat-bkt", "slow", data=b"x")
    progressed = threading.Event()
    done = threading.Event()

    def other():
        while not done.is_set():
            progressed.set()
            done.wait(0.01)

    t = threading.Thread(target=other)
    t.start()
    try:
        progressed.clear()
        client.head_object("flat-bkt", "slow")
        assert progressed.is_set()
    finally:
        done.set()
        t.join()


def test_close_twice(client):
    assert client.close() is None
    assert client.close() is None


def test_interpreter_exit_with_daemon_threads_in_blocking_calls(qel_emulator):
    # Daemon threads still waiting in a blocking call when the interpreter finalizes are ended by
    # it as they take the lock back; that unwinding must pass through the module's frames.
    import subprocess
    import sys
    import textwrap

    threads = 16
    qel_emulator.add_fault("delay", op="HeadObject", delay=3.0, times=None)
    code = textwrap.dedent(f"""
        import sys, threading, qelnativeclient as q
        c = q.QelClient(region={REGION!r}, endpoint={qel_emulator.endpoint!r}, ak={TEST_AK!r}, sk={TEST_SK!r})
        def call():
            try:
                c.head_object("flat-bkt", "k")
            except q.QelException:
                pass
        for _ in range({threads}):
            threading.Thread(target=call, daemon=True).start()
        sys.stdin.readline()  # every call has reached the service
    """)
    for _ in range(4):
        qel_emulator.clear_journal()
        p = subprocess.Popen(
            [sys.executable, "-c", code],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        assert qel_emulator.wait_journal("HeadObject", count=threads, answered=False)
        out, err = p.communicate("go\n", timeout=60)
        assert p.returncode == 0, err
        assert "Fatal" not in err, err


def test_calls_write_audit_lines_when_the_audit_log_is_at_debug(qel_emulator, tmp_path):
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent(f"""
        import qelnativeclient as q
        q.init_tracing_logs({str(tmp_path)!r}, "common", "info", "aud", "debug")
        c = q.QelClient(region={REGION!r}, endpoint={qel_emulator.endpoint!r}, ak={TEST_AK!r}, sk={TEST_SK!r})
        c.put_object_directly("flat-bkt", "audited", data=b"x")
        c.head_object("flat-bkt", "audited")
        c.close()
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    text = "".join(p.read_text() for p in tmp_path.rglob("aud*") if p.is_file())
    assert "put_object for bucket flat-bkt with key audited" in text, text
    assert "head_object for bucket flat-bkt with key audited" in text, text


def test_nothing_is_logged_to_stdout_without_a_logging_set_up(qel_emulator):
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent(f"""
        import qelnativeclient as q
        c = q.QelClient(region={REGION!r}, endpoint={qel_emulator.endpoint!r}, ak={TEST_AK!r}, sk={TEST_SK!r})
        c.put_object_directly("flat-bkt", "quiet", data=b"x")
        try:
            c.head_object("flat-bkt", "missing")
        except q.QelException:
            pass
        c.close()
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "" and r.stderr == ""
