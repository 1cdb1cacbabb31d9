"""What a careless caller gets back: a negative read length, text that cannot be encoded as
UTF-8 and a client made without a region or endpoint, against the public-cloud emulator."""

import asyncio

import pytest

import qelnativeclient as q
from client_fixtures import DEFAULT_USER_AGENT, aclient, client, client_args, qel_emulator  # noqa: F401

# ---------------------------------------------------------------- negative read length


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.read(0, -1),
        lambda s: s.read(length=-5, read_once=False),
        lambda s: s.read(3, -(2**63)),
    ],
)
def test_negative_read_length_is_refused(client, qel_emulator, call):
    qel_emulator.put_object("flat-bkt", "neg/obj", b"0123456789")
    s = client.get_object("flat-bkt", "neg/obj")
    with pytest.raises(ValueError, match="argument 'length'"):
        call(s)
    # The stream is left as it was: a read from the start still serves the whole object.
    assert s.read(0, 100, read_once=False) == b"0123456789"


async def test_negative_read_length_is_refused_async(aclient, qel_emulator):
    qel_emulator.put_object("flat-bkt", "neg/obj", b"0123456789")
    s = await aclient.get_object("flat-bkt", "neg/obj")
    with pytest.raises(ValueError, match="argument 'length'"):
        s.read(0, -1)
    assert await s.read(0, 100, read_once=False) == b"0123456789"


# ---------------------------------------------------------------- text that is not UTF-8

LONE = "k\udcff"


@pytest.mark.parametrize(
    "argument, call",
    [
        ("key", lambda c: c.head_object("flat-bkt", LONE)),
        ("bucket", lambda c: c.head_object(LONE, "k")),
        ("key", lambda c: c.put_object_directly("flat-bkt", LONE, data=b"x")),
        ("key", lambda c: c.get_object("flat-bkt", LONE)),
        ("prefix", lambda c: c.list_objects("flat-bkt", prefix=LONE)),
        ("local_files", lambda c: c.list_objects_from_local_files([LONE])),
        ("objects", lambda c: c.batch_get_objects([("flat-bkt", LONE, None, None, None)])),
    ],
)
def test_text_that_is_not_utf8_raises_unicode_error(client, argument, call):
    with pytest.raises(UnicodeEncodeError) as e:
        call(client)
    assert e.value.object == LONE and e.value.reason == "surrogates not allowed"
    assert f"argument '{argument}'" in getattr(e.value, "__notes__", [])


@pytest.mark.parametrize("argument", ["region", "endpoint", "ak", "sk", "security_token"])
def test_client_text_that_is_not_utf8_raises_unicode_error(qel_emulator, argument):
    kw = client_args(qel_emulator)
    kw[argument] = LONE
    with pytest.raises(UnicodeEncodeError) as e:
        q.QelClient(**kw)
    assert f"argument '{argument}'" in e.value.__notes__


def test_other_conversion_errors_still_name_the_argument(client):
    with pytest.raises(OverflowError, match="argument 'size'"):
        client.get_object("flat-bkt", "k", size=2**64)
    with pytest.raises(TypeError, match="argument 'prefetch_concurrency'"):
        client.batch_get_objects([], prefetch_concurrency="1")


# ---------------------------------------------------------------- client without an address


@pytest.mark.parametrize(
    "kw, message",
    [
        ({}, "no region specified"),
        ({"endpoint": "http://127.0.0.1:1"}, "no region specified"),
        ({"region": "nowhere-1"}, "no endpoint specified"),
    ],
)
def test_client_without_address_fails_its_first_operation(kw, message):
    c = q.QelClient(**kw)
    assert c.user_agent_conf == DEFAULT_USER_AGENT
    assert (c.region, c.endpoint, c.ak, c.sk) == (
        kw.get("region", ""),
        kw.get("endpoint", ""),
        "",
        "",
    )
    assert c.cloud_type is None and c.part_size == 8388608
    for op in (lambda: c.head_bucket("b"), lambda: c.get_object("b", "k"), c.list_buckets):
        with pytest.raises(q.QelException) as e:
            op()
        err = e.value.args[0]
        assert (err.message, err.status_code) == (message, None)
    # Arguments are still checked first, and close has nothing to do.
    with pytest.raises(TypeError, match="bucket"):
        c.head_bucket(5)
    assert c.close() is None
    restored = q.QelClient(*c.__getnewargs__())
    with pytest.raises(q.QelException, match=message):
        restored.head_bucket("b")


async def test_async_client_without_address_fails_its_first_operation():
    c = q.QelAsyncClient()
    assert c.user_agent_conf == DEFAULT_USER_AGENT
    with pytest.raises(q.QelException, match="no region specified"):
        await c.head_bucket("b")
    assert await c.close() is None
    assert await asyncio.wait_for(c.close(), 5) is None


def test_a_wrong_endpoint_is_still_refused_at_once():
    with pytest.raises(q.QelException, match="rather than S3 endpoint"):
        q.QelClient(region="cn-beijing", endpoint="qel-s3-cn-beijing.orbinel.com")
