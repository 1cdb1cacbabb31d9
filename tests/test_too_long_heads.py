"""Request and response heads longer than the HTTP engine takes: the failure says which head was
too long and the limit it passed, not "Out of memory"."""

from __future__ import annotations

import socket
import threading

import pytest

import qelnativeclient as q
from client_fixtures import REGION, client, qel_emulator  # noqa: F401


def message_of(call, *args) -> str:
    with pytest.raises(q.QelException) as e:
        call(*args)
    return e.value.args[0].message


@pytest.fixture
def endless_header_server():
    """Answers every request with a status line and a header line that never ends (300 KiB of
    it, then nothing until the client hangs up); yields its port."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    srv.settimeout(10)

    def answer(c):
        with c:
            try:
                c.recv(65536)
                c.sendall(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * (300 * 1024))
                c.recv(1)  # until the client closes
            except OSError:
                pass

    def serve():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=answer, args=(c,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    try:
        yield srv.getsockname()[1]
    finally:
        srv.close()


def test_a_response_header_line_that_never_ends_names_the_line_and_its_limit(
    endless_header_server,
):
    c = q.QelClient(
        region=REGION,
        endpoint=f"http://localhost:{endless_header_server}",
        ak="ak",
        sk="sk",
        max_retry_count=0,
        request_timeout=10000,
    )
    try:
        text = message_of(c.head_object, "bkt", "k")
    finally:
        c.close()
    assert "response header line too long" in text and "102400 bytes" in text, text
    assert "Out of memory" not in text


def test_a_key_list_line_too_long_for_a_request_names_the_head_and_its_limit(client, tmp_path):
    listing = tmp_path / "keys.txt"
    listing.write_text("qel://flat-bkt/" + "k" * (1 << 20) + "\n")
    stream = client.list_objects_from_local_files([str(listing)], 10)
    text = message_of(lambda: list(stream))
    assert "request head too long" in text and "1048576 bytes" in text, text
    assert "Out of memory" not in text
