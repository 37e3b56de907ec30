#!/usr/bin/python3
"""An OAuth 2.0 provider on loopback ports, for the end-to-end tests.

Two servers in one process, sharing what they know of tokens:
- an HTTPS token endpoint (http.server with ssl, the test PKI) at /token that
  answers grant_type=refresh_token; it issues access tokens, lets them
  expire, rotates refresh tokens (the used one then stops working) and
  refuses them, as --dir/control.json says at the moment of each request;
- an SMTP server (aiosmtpd) that offers AUTH XOAUTH2 and accepts only a
  mailbox with an access token the endpoint issued and that has not expired.
  A refused token gets the provider's 334 JSON challenge ("challenge", as
  Google does) or a direct 535 ("direct", as Microsoft does).

Files in --dir:
  control.json   read at every token request (missing: defaults below)
  requests.log   one JSON line per token request: path, headers, form
  state.json     after every change: valid refresh tokens, issued tokens
  N.eml, N.envelope  accepted messages (N from 1) and their login user

control.json keys (all optional):
  mode        "ok" | "oauth_error" | "raw" | "close" | "hang"
  expires_in  lifetime of issued access tokens (3600); null: not sent
  expires_as_string  send expires_in as a JSON string
  rotate      issue a new refresh token and revoke the used one (false)
  chunked     send the answer with chunked transfer coding (false)
  delay       seconds to wait before answering (0)
  status, error, error_description   for "oauth_error" (400)
  raw_status, raw_body, raw_content_type   for "raw"
  smtp_refusal  "challenge" (default) or "direct"

Once listening it prints "<https_port> <smtp_port> <pid>". It stops on
SIGTERM, when its parent goes away, or after --lifetime seconds.
"""

import argparse
import asyncio
import base64
import http.server
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import time
import urllib.parse
import warnings
import logging

STARTED_BY = os.getppid()

from aiosmtpd.smtp import SMTP, AuthResult


class Provider:
    """Token state shared by both servers."""

    def __init__(self, directory, client_id, client_secret, refresh_token):
        self.directory = directory
        self.client_id = client_id
        self.client_secret = client_secret
        self.lock = threading.Lock()
        self.refresh_tokens = {refresh_token}
        self.access_tokens = {}  # token -> expiry (time.time())
        self.counter = 0
        self.save()

    def control(self):
        try:
            with open(os.path.join(self.directory, "control.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def save(self):
        state = {"refresh_tokens": sorted(self.refresh_tokens),
                 "access_tokens": sorted(self.access_tokens)}
        path = os.path.join(self.directory, "state.json")
        with open(path + ".part", "w") as f:
            json.dump(state, f)
        os.replace(path + ".part", path)

    def log_request(self, entry):
        with self.lock:
            with open(os.path.join(self.directory, "requests.log"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def refresh(self, form, control):
        """(status, answer) for a token request."""
        if form.get("grant_type") != ["refresh_token"]:
            return 400, {"error": "unsupported_grant_type"}
        if form.get("client_id") != [self.client_id]:
            return 401, {"error": "invalid_client",
                         "error_description": "unknown client"}
        expected_secret = [self.client_secret] if self.client_secret else None
        if form.get("client_secret") != expected_secret:
            return 401, {"error": "invalid_client",
                         "error_description": "client authentication failed"}
        with self.lock:
            used = (form.get("refresh_token") or [""])[0]
            if used not in self.refresh_tokens:
                return 400, {"error": "invalid_grant",
                             "error_description": "refresh token revoked"}
            self.counter += 1
            access = f"at-{self.counter}-{secrets.token_urlsafe(24)}"
            expires_in = control.get("expires_in", 3600)
            self.access_tokens[access] = time.time() + (expires_in or 3600)
            answer = {"access_token": access, "token_type": "Bearer"}
            if expires_in is not None:
                answer["expires_in"] = (str(expires_in)
                                        if control.get("expires_as_string")
                                        else expires_in)
            if control.get("rotate"):
                self.refresh_tokens.discard(used)
                fresh = f"rt-{self.counter}-{secrets.token_urlsafe(24)}"
                self.refresh_tokens.add(fresh)
                answer["refresh_token"] = fresh
            self.save()
        return 200, answer

    def accepts(self, token):
        with self.lock:
            expiry = self.access_tokens.get(token)
        return expiry is not None and expiry > time.time()


def make_token_handler(provider):
    class TokenHandler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            control = provider.control()
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8")
            form = urllib.parse.parse_qs(body, keep_blank_values=True)
            provider.log_request({"path": self.path,
                                  "headers": dict(self.headers.items()),
                                  "body": body})
            time.sleep(control.get("delay", 0))
            mode = control.get("mode", "ok")
            if mode == "hang":
                time.sleep(30)
                return
            if mode == "close":
                self.close_connection = True
                return
            if mode == "raw":
                self.answer(control.get("raw_status", 200),
                            control.get("raw_body", "").encode("utf-8"),
                            control.get("raw_content_type", "text/plain"),
                            control)
                return
            if mode == "oauth_error":
                status = control.get("status", 400)
                answer = {"error": control.get("error", "invalid_grant"),
                          "error_description": control.get(
                              "error_description", "")}
            else:
                status, answer = provider.refresh(form, control)
            self.answer(status, json.dumps(answer).encode("utf-8"),
                        "application/json", control)

        def answer(self, status, body, content_type, control):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Cache-Control", "no-store")
            self.send_header("Connection", "close")
            if control.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(body), 7):
                    piece = body[i:i + 7]
                    self.wfile.write(b"%x;ext=1\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\nX-Trailer: 1\r\n\r\n")
            else:
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            self.close_connection = True

    return TokenHandler


class XOAuth2Handler:
    def __init__(self, provider, directory, mailbox):
        self.provider = provider
        self.directory = directory
        self.mailbox = mailbox
        self.count = 0
        self.lock = threading.Lock()

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            response = await server.challenge_auth("")
            if response is None or not isinstance(response, bytes):
                return AuthResult(success=False, handled=True)
        else:
            try:
                response = base64.b64decode(args[1], validate=True)
            except ValueError:
                return AuthResult(success=False, handled=False,
                                  message="501 5.5.2 Cannot decode")
        parts = response.split(b"\x01")
        fields = dict(p.split(b"=", 1) for p in parts if b"=" in p)
        user = fields.get(b"user", b"").decode("utf-8", "replace")
        auth = fields.get(b"auth", b"").decode("ascii", "replace")
        well_formed = (len(parts) == 4 and parts[2:] == [b"", b""]
                       and auth.startswith("Bearer "))
        token = auth[len("Bearer "):]
        if well_formed and user == self.mailbox and self.provider.accepts(token):
            return AuthResult(success=True, auth_data=user)
        if self.provider.control().get("smtp_refusal", "challenge") == "direct":
            return AuthResult(success=False, handled=False,
                              message="535 5.7.3 Authentication unsuccessful")
        challenge = json.dumps({"status": "401", "schemes": "bearer",
                                "scope": "https://mail.example/"})
        reply = await server.challenge_auth(challenge)
        # The client answers the challenge with an empty line.
        if reply != b"":
            return AuthResult(success=False, handled=False,
                              message="501 5.5.2 Expected an empty line")
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 Username and Password not accepted")

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            base = os.path.join(self.directory, str(self.count))
        for suffix, data in (
                (".eml", envelope.original_content),
                (".envelope", f"login: {session.auth_data}\n".encode())):
            with open(base + suffix + ".part", "wb") as f:
                f.write(data)
            os.replace(base + suffix + ".part", base + suffix)
        return "250 2.0.0 Message accepted"


class LongAuthSMTP(SMTP):
    """AUTH lines carry whole tokens: RFC 4954 allows 12288 octets."""
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.command_size_limits["AUTH"] = 12288


def start_token_server(provider, host, cert, key):
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert, key)
    httpd = http.server.ThreadingHTTPServer((host, 0),
                                            make_token_handler(provider))
    httpd.daemon_threads = True
    # The handshake runs in the request's thread, not in the accept loop.
    httpd.socket = tls.wrap_socket(httpd.socket, server_side=True,
                                   do_handshake_on_connect=False)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


async def serve(args):
    provider = Provider(args.dir, args.client_id, args.client_secret,
                        args.refresh_token)
    httpd = start_token_server(provider, args.host, args.cert, args.key)
    handler = XOAuth2Handler(provider, args.dir, args.mailbox)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: LongAuthSMTP(handler, hostname="localhost",
                             data_size_limit=None, auth_required=True,
                             auth_require_tls=False,
                             auth_exclude_mechanism=["LOGIN", "PLAIN"]),
        host=args.host, port=0)
    smtp_port = server.sockets[0].getsockname()[1]
    print(f"{httpd.server_address[1]} {smtp_port} {os.getpid()}", flush=True)

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    async def watch_parent():
        while os.getppid() == STARTED_BY:
            await asyncio.sleep(0.5)
        stop.set()

    watcher = loop.create_task(watch_parent())
    try:
        await asyncio.wait_for(stop.wait(), timeout=args.lifetime)
    except asyncio.TimeoutError:
        pass
    watcher.cancel()
    server.close()
    httpd.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-id", required=True)
    parser.add_argument("--client-secret", default="")
    parser.add_argument("--refresh-token", required=True)
    parser.add_argument("--mailbox", required=True)
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()
    if not args.host.startswith("127.") and args.host != "::1":
        parser.error("loopback addresses only")
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    os.makedirs(args.dir, exist_ok=True)
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
