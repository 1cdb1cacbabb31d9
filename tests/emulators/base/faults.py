"""Scripted faults: what they match, how often they fire, what they do.

A fault matches requests by "op", "key", "bucket", "method" and "query" (a
dict of query parameters and their values, an absent parameter counting as
empty; a listing's "prefix", say), each optional; it lets "skip" matching
requests pass first and then fires "times" times (default 1; null for
always). Its "action" is one of:

    "status"            answer "status" with "headers" and "body" (text or a
                        JSON value; default: the service's own error document)
    "delay"             wait "delay" seconds before the response head, then
                        serve normally ("delay" also works with any action)
    "drop_before_head"  close the connection without answering
    "drop_during_body"  send the head and "cut" body bytes, then reset the connection
    "drop_during_upload" read "cut" bytes of the request body, then reset the
                        connection without answering
    "short_body"        send the head and "cut" body bytes, then close cleanly
    "stall_during_body" send the head and "cut" body bytes, hold the connection
                        for "stall" seconds (default 30), then send the rest
    "wrong_crc"         serve normally but with a wrong CRC-64 header
                        ("crc": the value to send, default the right one xor 1)
    "early_answer"      answer "status" (default 400) before reading the
                        request body (no "100 Continue" is sent)
    "ignore_range"      serve the request as if it carried no Range header (a
                        ranged GET is answered 200 with the whole object, as
                        by a server that does not do ranges)
    "ignore_if_match"   serve the request as if it carried no If-Match condition
                        (neither "If-Match" nor "x-qel-if-match": a GET of an
                        object that changed is answered with its new version,
                        as by a server or cache that ignores the precondition)
    "rewrite"           serve normally, then rewrite the answer's body: each
                        [pattern, replacement] pair of "sub" is applied in turn
                        as a regular-expression substitution (Python `re.sub`)
                        of the body's text, then with "gzip" true the body is
                        gzip-compressed; Content-Length follows the new body

"cut" defaults to half of the body. With the actions that serve a normal
answer (delay, wrong_crc, short_body, drop_during_body, stall_during_body), "headers" changes
that answer's headers: each name is set to its value, or removed when the
value is null. "code", "message" and "ec" fill the default error document of
a "status" or "early_answer" fault; "pad" appends that many blanks to its body
(a JSON document stays valid). With "chunked" true the answer is sent in
chunked transfer encoding, without Content-Length (a body of unknown length).
"""

from __future__ import annotations

import threading
from dataclasses import dataclass

ACTIONS = frozenset(
    {
        "status",
        "delay",
        "drop_before_head",
        "drop_during_body",
        "short_body",
        "wrong_crc",
        "early_answer",
        "drop_during_upload",
        "stall_during_body",
        "ignore_range",
        "ignore_if_match",
        "rewrite",
    }
)


@dataclass
class Fault:
    id: int
    action: str
    op: str | None = None
    key: str | None = None
    bucket: str | None = None
    method: str | None = None
    times: int | None = 1
    skip: int = 0
    status: int | None = None
    headers: dict | None = None
    body: object = None
    delay: float = 0.0
    stall: float = 30.0
    cut: int | None = None
    crc: int | str | None = None
    code: str | None = None
    message: str | None = None
    ec: str | None = None
    pad: int = 0
    chunked: bool = False
    sub: list | None = None
    gzip: bool = False
    query: dict | None = None

    def matches(self, ctx) -> bool:
        return (
            (self.op is None or self.op == ctx.op)
            and (self.key is None or self.key == ctx.key)
            and (self.bucket is None or self.bucket == ctx.bucket)
            and (self.method is None or self.method.upper() == ctx.method)
            and all(ctx.q.get(name, "") == value for name, value in (self.query or {}).items())
        )

    def to_json(self):
        return {k: getattr(self, k) for k in self.__dataclass_fields__}


class FaultBook:
    """The pending faults of one emulator (thread-safe)."""

    def __init__(self, lock: threading.RLock | None = None):
        self._lock = lock or threading.RLock()
        self._faults: list[Fault] = []
        self._seq = 0

    def add(self, action: str, **kw) -> int:
        if action not in ACTIONS:
            raise ValueError(f"unknown fault action {action!r}")
        with self._lock:
            self._seq += 1
            self._faults.append(Fault(id=self._seq, action=action, **kw))
            return self._seq

    def pick(self, ctx) -> Fault | None:
        """The fault that fires for this request, if any (consumes one use)."""
        with self._lock:
            for f in self._faults:
                if not f.matches(ctx):
                    continue
                if f.skip > 0:
                    f.skip -= 1
                    continue
                if f.times is not None:
                    f.times -= 1
                    if f.times <= 0:
                        self._faults.remove(f)
                return f
        return None

    def clear(self):
        with self._lock:
            self._faults.clear()

    def to_json(self) -> list[dict]:
        with self._lock:
            return [f.to_json() for f in self._faults]
