"""Key pairs of an emulator whose requests are signed: access key -> (secret key, security
token), whether unsigned requests are let in, the control requests that change them and the
command-line options that set them."""

from __future__ import annotations

import argparse

from aiohttp import web


class KeyPairs:
    """Mixin of an `EmulatorBase` subclass (it uses the emulator's lock). `credentials` maps an
    access key to (secret key, token or None); `allow_anonymous` lets unsigned requests in."""

    def _init_key_pairs(self, credentials, allow_anonymous: bool):
        self.credentials = {}  # ak -> (sk, token)
        for c in credentials or []:
            self.add_credentials(*c)
        self.allow_anonymous = allow_anonymous

    def add_credentials(self, ak: str, sk: str, token: str | None = None):
        with self._lock:
            self.credentials[ak] = (sk, token or None)

    def key_pair_routes(self) -> dict:
        """POST /__emulator__/credentials {"ak", "sk", "token"}: add a key pair."""

        def creds(request, doc):
            self.add_credentials(doc["ak"], doc["sk"], doc.get("token"))
            return web.json_response({})

        return {("POST", "credentials"): creds}

    def configure_key_pairs(self, doc: dict):
        """The "allow_anonymous" key of a POST /__emulator__/config body."""
        if "allow_anonymous" in doc:
            with self._lock:
                self.allow_anonymous = bool(doc["allow_anonymous"])


def add_key_pair_arguments(parser: argparse.ArgumentParser, *, tokens: bool = False):
    """--ak and --sk (repeated, in pairs), with `tokens` --token (the token of the pair at the
    same place), and --anonymous."""
    parser.add_argument("--ak", action="append", default=[], help="access key (with --sk)")
    parser.add_argument("--sk", action="append", default=[], help="secret key (with --ak)")
    if tokens:
        parser.add_argument(
            "--token", action="append", default=[], help="security token of the pair in order"
        )
    parser.add_argument("--anonymous", action="store_true", help="accept unsigned requests")


def key_pairs_of(parser: argparse.ArgumentParser, args) -> list[tuple]:
    """The (ak, sk, token or None) triples of the parsed options."""
    if len(args.ak) != len(args.sk):
        parser.error("--ak and --sk must be given in pairs")
    tokens = list(getattr(args, "token", []))
    tokens += [None] * (len(args.ak) - len(tokens))
    return list(zip(args.ak, args.sk, tokens))
