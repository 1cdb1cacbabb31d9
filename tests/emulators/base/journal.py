"""The request journal: one entry per request, in arrival order.

An entry: {"seq", "time" (epoch seconds of arrival), "method", "host",
"bucket", "key" (decoded path), "path" (raw), "query" (decoded [name, value]
pairs), "headers" ([name, value] pairs as received), "body_length" (bytes
read), "op" (operation name), "status", "peer" (the client's address and port:
requests of one connection share it)} ("status" is null until answered, 0
when the connection was dropped).
"""

from __future__ import annotations

import threading
import time


class Journal:
    """Thread-safe list of journal entries."""

    def __init__(self, lock: threading.RLock | None = None):
        self._lock = lock or threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._entries: list[dict] = []
        self._seq = 0

    def record(
        self, *, method: str, host: str, bucket: str, key: str, path: str, query, headers, op: str
    ) -> dict:
        """Append the entry of a request that just arrived and return it; the
        caller updates its "body_length" and, through finish(), its "status"."""
        with self._lock:
            self._seq += 1
            entry = {
                "seq": self._seq,
                "time": time.time(),
                "method": method,
                "host": host,
                "bucket": bucket,
                "key": key,
                "path": path,
                "query": [list(p) for p in query],
                "headers": [[k, v] for k, v in headers.items()],
                "body_length": 0,
                "op": op,
                "status": None,
            }
            self._entries.append(entry)
            self._changed.notify_all()
            return entry

    def finish(self, entry: dict, status: int):
        with self._lock:
            entry["status"] = status
            self._changed.notify_all()

    def wait(self, op: str, count: int = 1, answered: bool = True, timeout: float = 30) -> bool:
        """Waits until `count` requests of `op` have arrived (and, with `answered`, have been
        answered or dropped); false on timeout."""

        def seen():
            return (
                sum(
                    1
                    for e in self._entries
                    if e["op"] == op and (not answered or e["status"] is not None)
                )
                >= count
            )

        with self._changed:
            return self._changed.wait_for(seen, timeout)

    def entries(self, op: str | None = None) -> list[dict]:
        with self._lock:
            return [dict(e) for e in self._entries if op is None or e["op"] == op]

    def clear(self):
        with self._lock:
            self._entries.clear()
