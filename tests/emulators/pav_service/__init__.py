"""Local emulator of the pav file and space service (test tooling).

A real HTTP/1.1 server (aiohttp) on 127.0.0.1 built on the shared emulator
base (`emulators.base`: lifecycle, journal, faults, control API). It keeps
spaces of instances, each a hierarchical tree of files on disk: writing
"a/b/c" makes the folders "a/" and "a/b/"; multipart uploads, part copies,
renames, copies, metadata, listings and ranged reads work as the service
does. Requests are authenticated with the HMAC-SHA256 signature of the
configured key pairs, with a bearer token issued by the emulator's OAuth
token endpoint, or (when configured) not at all.

Run by hand or from another test process::

    python -m emulators.pav_service --port 0 [--ak AK --sk SK]... [--anonymous]
        [--space INSTANCE/SPACE]... [--refresh-token R] [--stdin-watch]

The server prints ``PORT <n>`` once it listens (see `emulators.base.serve`).

Paths. The raw request path is read: "/v1/instances/{i}/spaces/{s}/files/{p}"
where an unescaped ":" in the last segment starts the operation suffix
(":rename", ":copy", ":meta", ":initiateMultipart", ":uploadPart",
":uploadPartCopy", ":completeMultipart", ":abortMultipart"); every path
component is percent-decoded once. Folders: "/v1/instances/{i}/spaces/{s}/folders/{p}".
A file put of a path ending in "/" makes that folder; a file delete of such a
path removes the folder when nothing lies below it (else 409 FolderNotEmpty).

Signature check. The canonical request is built from the decoded path
(re-encoded, "/" kept, so ":rename" signs as "%3Arename"), the query decoded
with "+" as a space, and the headers "host", "x-date", "x-security-token" and
"x-pav-*" of the request, which must be exactly the SignedHeaders; the payload
hash is that of "UNSIGNED-PAYLOAD". A key pair with a token requires
"x-security-token". A bad signature answers 403, an unknown bearer token 401.

Every answer carries "x-pav-request-id"; an error answer's body is
{"Error": {"Code", "Message", "RequestId"}}. Faults (see `emulators.base`) may
give other bodies: a "status" fault's "body" is sent as given (text, JSON or
"" for none); with "cut" and no body, the answer body is "cut" bytes sent
without a declared length; a "status" fault whose "headers" name a
"Content-Length" declares that length and sends the shorter body, then
closes. "wrong_crc" changes the CRC-64 of JSON answers ("HashCrc64Ecma") and
of read headers ("x-pav-file-hash-crc64-ecma").

Control API, besides the shared one:

    POST /__emulator__/spaces       {"instance", "space", other SpaceInfo keys} create a space
    POST /__emulator__/credentials  {"ak", "sk", "token"} add a key pair
    POST /__emulator__/config       {"allow_anonymous": bool}
    POST /__emulator__/oauth        {"refresh_token", "rotate", "expires_in", "token_type"}
                                    set the token endpoint's state (missing keys unchanged;
                                    "expires_in": null sends none)
    GET  /__emulator__/oauth        {"refresh_token", "issued", "live"}
    GET  /__emulator__/file?instance=I&space=S&path=P   raw file bytes (404 when absent)

Journal entries also hold "target" (the raw request target, query included),
"body" (the text of a JSON request body) and, for data uploads, "body_start" and "body_end" (epoch seconds of the
first and last request-body byte).

The package: ``protocol`` (operation names of request paths, signatures),
``store`` (spaces, files, uploads), ``operations`` (one ``_op_<Name>`` method
per operation), ``service`` (the emulator and its command line).
"""

from .protocol import authorization, canonical_request, parse_form_query, signature, uri_encode
from .service import PavEmulator, main
from .store import PartData, PavFile, Space, Upload

__all__ = [
    "PartData",
    "PavEmulator",
    "PavFile",
    "Space",
    "Upload",
    "authorization",
    "canonical_request",
    "main",
    "parse_form_query",
    "signature",
    "uri_encode",
]
