"""The control API (never signed, never journaled), on the emulator's own
port under /__emulator__/, any Host:

    GET    /__emulator__/journal        -> JSON list of journal entries
    DELETE /__emulator__/journal        clear the journal
    POST   /__emulator__/wait           {"op", "count" (default 1), "answered" (default true),
                                        "timeout" (seconds, default 30)}: wait until "count"
                                        requests of "op" have arrived (and been answered)
                                        -> {"seen": bool}
    GET    /__emulator__/faults         -> JSON list of pending faults
    POST   /__emulator__/faults         add a fault (JSON object, see faults.py) -> {"id": n}
    DELETE /__emulator__/faults         remove every fault
    POST   /__emulator__/reset          drop the stored state, journal and faults
    GET    /__emulator__/listeners      -> [{"host", "port", "running"}] extra listeners
    POST   /__emulator__/listeners      {"host", "port" (0: ephemeral)} listen there too (the
                                        same service state); restarts a stopped one -> {"port": n}
    DELETE /__emulator__/listeners      {"host", "port"} stop listening there: new connections
                                        are refused, requests on its open ones dropped

plus the requests a service adds through `control_routes()`.
"""

from __future__ import annotations

import asyncio
import inspect
import json

from aiohttp import web

CONTROL_PREFIX = "/__emulator__/"


def _common_routes(emu) -> dict:
    def add_fault(request, doc):
        try:
            fid = emu.add_fault(**doc)
        except (TypeError, ValueError) as e:
            return web.json_response({"error": str(e)}, status=400)
        return web.json_response({"id": fid})

    def done(action):
        def handler(request, doc):
            action()
            return web.json_response({})

        return handler

    async def add_listener(request, doc):
        port = await emu.add_listener_async(doc["host"], int(doc.get("port", 0)))
        return web.json_response({"host": doc["host"], "port": port})

    async def stop_listener(request, doc):
        stopped = await emu.stop_listener_async(doc["host"], int(doc["port"]))
        return web.json_response({"stopped": stopped}, status=200 if stopped else 404)

    async def wait_journal(request, doc):
        seen = await asyncio.to_thread(
            emu.wait_journal,
            str(doc["op"]),
            int(doc.get("count", 1)),
            bool(doc.get("answered", True)),
            float(doc.get("timeout", 30)),
        )
        return web.json_response({"seen": seen})

    return {
        ("POST", "wait"): wait_journal,
        ("GET", "listeners"): lambda request, doc: web.json_response(emu.listeners()),
        ("POST", "listeners"): add_listener,
        ("DELETE", "listeners"): stop_listener,
        ("GET", "journal"): lambda request, doc: web.json_response(emu.journal()),
        ("DELETE", "journal"): done(emu.clear_journal),
        ("GET", "faults"): lambda request, doc: web.json_response(emu.faults()),
        ("POST", "faults"): add_fault,
        ("DELETE", "faults"): done(emu.clear_faults),
        ("POST", "reset"): done(emu.reset),
    }


async def dispatch(emu, request: web.Request) -> web.StreamResponse:
    what = request.path[len(CONTROL_PREFIX) :].strip("/")
    body = await request.read()
    try:
        doc = json.loads(body) if body else {}
    except ValueError:
        return web.json_response({"error": "the control body is not JSON"}, status=400)
    routes = _common_routes(emu)
    routes.update(emu.control_routes())
    handler = routes.get((request.method, what))
    if handler is None:
        return web.json_response({"error": "unknown control request"}, status=404)
    try:
        out = handler(request, doc)
        if inspect.isawaitable(out):
            out = await out
    except (KeyError, TypeError) as e:
        return web.json_response({"error": f"bad control request: {e}"}, status=400)
    return out
