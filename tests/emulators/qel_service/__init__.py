"""Local emulator of the public-cloud object-storage service (test tooling).

A real HTTP/1.1 server (aiohttp) on 127.0.0.1 that speaks the service's wire
protocol: virtual-host buckets (the bucket is the first label of Host, e.g.
``bkt.localhost:PORT``), QEL4-HMAC-SHA256 signatures in the Authorization
header or in a pre-signed query, JSON bodies, ``x-qel-`` headers, ranged
reads, append/modify, multipart uploads, tagging, listings and buckets of the
flat ("fns") and hierarchical ("hns") kinds. Object data lives in files under
a temporary folder.

Run by hand or from another test process::

    python -m emulators.qel_service --port 0 [--ak AK --sk SK] [--anonymous]
        [--bucket NAME[:fns|hns]]... [--region cn-beijing] [--root DIR]

(with ``tests/`` as the working directory or on PYTHONPATH). The server
prints one line ``PORT <n>`` on stdout once it listens, then serves until it
gets SIGTERM/SIGINT or its stdin closes (when started with --stdin-watch).

Signatures: header-signed requests are checked with the empty-body SHA-256 as
the payload line of the canonical request; pre-signed requests with the
signed "x-qel-content-sha256" value, else "UNSIGNED-PAYLOAD". Pre-signed
URLs past "X-Qel-Expires" are refused; the request time of header-signed
requests is not compared with the clock. Credentials may carry a security
token, which requests must then present. Upload callbacks ("x-qel-callback")
are accepted and not called.

In-process use (pytest): ``QelEmulator(...).start()`` runs the server on a
background thread and returns the port; see ``emulators.fixtures``.

The package: ``protocol`` (error codes, operation names, signature checks),
``store`` (buckets, objects, uploads), ``operations`` (one ``_op_<Name>``
method per operation), ``service`` (the emulator and its command line). The
lifecycle, request journal, scripted faults and the control API are the
ones every emulator shares (``emulators.base``; its docstring tells how
another emulator plugs in). CRC-64 answers carry "x-qel-hash-crc64ecma",
which the "wrong_crc" fault corrupts.

Control API (never signed, never journaled), on the same port, any Host:

    GET    /__emulator__/journal        -> JSON list of journal entries
    DELETE /__emulator__/journal        clear the journal
    GET    /__emulator__/faults         -> JSON list of pending faults
    POST   /__emulator__/faults         add a fault (JSON object, see Fault) -> {"id": n}
    DELETE /__emulator__/faults         remove every fault
    POST   /__emulator__/reset          drop buckets, uploads, journal and faults
  and this emulator's own:
    POST   /__emulator__/buckets        {"name": ..., "type": "fns"|"hns"} create a bucket
    POST   /__emulator__/credentials    {"ak": ..., "sk": ..., "token": ...} add credentials
    POST   /__emulator__/config         {"allow_anonymous": bool, "region": str|null}
    GET    /__emulator__/object?bucket=B&key=K  raw object bytes (404 when absent)

Journal entries and faults are described in ``emulators.base.journal`` and
``emulators.base.faults``; a fault matches requests by "op" (the operation
names of ``protocol.classify``, such as "PutObject"), "key", "bucket" and
"method".
"""

from .service import QelEmulator, main
from .protocol import EC, bucket_from_host, classify
from .store import Bucket, Obj, Part, Upload
from ..base import Fault, Reply, ServiceError

__all__ = [
    "EC",
    "Bucket",
    "Fault",
    "Obj",
    "Part",
    "QelEmulator",
    "Reply",
    "ServiceError",
    "Upload",
    "bucket_from_host",
    "classify",
    "main",
]
