"""What every local service emulator shares: lifecycle, request pipeline,
request journal, scripted faults and the control API.

A service emulator is a subclass of `EmulatorBase` (see `qel_service` for a
complete one). It gets, without writing them:

- the lifecycle: `start()` runs the server on a background thread on
  127.0.0.1 with an ephemeral port (port 0) and returns the port, `stop()`
  ends it and removes its temporary data folder; `start_async()` /
  `stop_async()` do the same inside a running event loop; and for a child
  process, `add_server_arguments(parser)` (--host, --port, --root,
  --stdin-watch) with `serve(emu, stdin_watch)`, which prints one line
  ``PORT <n>`` once it listens and serves until SIGTERM/SIGINT or stdin
  closes. A service module's `main()` parses its own options, builds the
  emulator and calls `serve()`; a `__main__.py` makes it
  ``python -m emulators.<service>``.
- the journal (`journal.py`): every request that is not a control request
  is recorded on arrival with its method, host, path, query, headers, the
  operation name, the body bytes read and the answered status.
- the faults (`faults.py`): scripted per operation/key/bucket/method, with
  delays, error answers, dropped or cut connections, wrong CRC-64 headers
  and early answers; the pipeline applies them, the service does nothing.
- the control API (`control.py`) under ``/__emulator__/`` on the same port:
  journal, faults, reset and extra listeners, plus the service's own requests.
- extra listeners: `add_listener(host, port=0)` / `stop_listener(host, port)`
  (and their `_async` forms) serve the same state on further addresses (e.g.
  127.0.0.2 and 127.0.0.3, or ::1), each of which can be stopped and started
  again on its port, so one service can stand for several instances.
- key pairs (`keys.py`), for a service whose requests are signed: the
  `KeyPairs` mixin (`credentials`, `allow_anonymous`, `add_credentials`, the
  "credentials" control request and the config key "allow_anonymous") and the
  --ak/--sk/--anonymous options (`add_key_pair_arguments`, `key_pairs_of`).
- body helpers for operations: `_drain`, `_read_body`, `_receive` (body to a
  file under the data folder with MD5 and CRC-64, refusing short bodies),
  `_crc_file`, `_new_path`; answers are `Reply` objects (bytes or a file
  range, optional CRC) or `json_reply(doc)`.

Hooks a service overrides (all optional):

    route(request, ctx)        set ctx.op (operation name), ctx.bucket, ctx.key
                               (ctx.key starts as the decoded path without "/")
    authenticate(request, ctx) -> ServiceError | None
    base_headers(ctx)          headers of every answer (request ids, Date, ...)
    error_reply(ctx, e)        the service's error document for a ServiceError
    fault_reply(ctx, f, status) the answer of a "status"/"early_answer" fault
    reset_state()              drop stored data (under the emulator's lock)
    control_routes()           {("POST", "buckets"): handler(request, doc), ...}
    crc_header                 class attribute: header that carries Reply.crc
    name, server_name          thread/temp-folder name, Server header

and implements each operation as ``async def _op_<OpName>(self, request,
ctx) -> Reply``, raising `ServiceError` (or `err(status, code, message)`)
for error answers; an operation without a method answers 405. Operations
that copy or rewrite large files do so off the event loop
(`asyncio.to_thread`) so one big object does not stall other requests.
"""

from .control import CONTROL_PREFIX
from .faults import ACTIONS, Fault, FaultBook
from .journal import Journal
from .keys import KeyPairs, add_key_pair_arguments, key_pairs_of
from .server import (
    CHUNK,
    Ctx,
    EmulatorBase,
    Reply,
    ServiceError,
    add_server_arguments,
    err,
    http_date,
    json_reply,
    now_ns,
    serve,
)

__all__ = [
    "ACTIONS",
    "CHUNK",
    "CONTROL_PREFIX",
    "Ctx",
    "EmulatorBase",
    "Fault",
    "FaultBook",
    "Journal",
    "KeyPairs",
    "Reply",
    "ServiceError",
    "add_key_pair_arguments",
    "add_server_arguments",
    "err",
    "http_date",
    "json_reply",
    "key_pairs_of",
    "now_ns",
    "serve",
]
