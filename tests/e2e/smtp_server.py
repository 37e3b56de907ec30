#!/usr/bin/python3
"""A real SMTP server on a loopback port, for the end-to-end tests and the demo.

Built on Debian's python3-aiosmtpd. It accepts every message and records each
one in --dir as N.eml (the data exactly as received, dot-stuffing undone) and
N.envelope (EHLO name, TLS version, login user, sender and recipients, one
"name: value" line each), N counting from 1.
Files appear complete (written, then renamed) before the server answers 250.

Once listening it prints one line, "<port> <pid>", on standard output. It stops
on SIGTERM or SIGINT, when the process that started it goes away, or after
--lifetime seconds, so a crashed test never leaves it behind.

Options:
  --auth-user U --auth-password P   AUTH required; only U/P is accepted
  --auth-mechanisms "M ..."         the mechanisms offered (LOGIN, PLAIN); LOGIN
  --tls-cert C --tls-key K          implicit TLS (TLS from the first byte)
  --starttls                        with the certificate: STARTTLS instead,
                                    required before MAIL and AUTH
  --data-delay S                    wait S seconds before answering the data
"""

import argparse
import asyncio
import logging
import os
import signal
import ssl
import sys
import warnings

# Taken before the slow imports, so a parent that dies early is still noticed.
STARTED_BY = os.getppid()

from aiosmtpd.smtp import SMTP, AuthResult


def write_atomically(path, data):
    temp = path + ".part"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)


class Recorder:
    def __init__(self, out_dir, data_delay):
        self.out_dir = out_dir
        self.data_delay = data_delay
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if self.data_delay:
            await asyncio.sleep(self.data_delay)
        self.count += 1
        base = os.path.join(self.out_dir, str(self.count))
        ssl_object = server.transport.get_extra_info("ssl_object")
        lines = [f"helo: {session.host_name}",
                 f"tls: {ssl_object.version() if ssl_object else 'none'}"]
        if session.authenticated and session.auth_data is not None:
            login = session.auth_data.login.decode("utf-8", "backslashreplace")
            lines.append(f"login: {login}")
        lines.append(f"mail from: <{envelope.mail_from}>")
        lines += [f"rcpt to: <{rcpt}>" for rcpt in envelope.rcpt_tos]
        write_atomically(base + ".eml", envelope.original_content)
        write_atomically(base + ".envelope",
                         "".join(line + "\n" for line in lines).encode(
                             "utf-8", "surrogateescape"))
        return "250 2.0.0 Message accepted"


def make_authenticator(user, password, mechanisms):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (mechanism in mechanisms and auth_data.login == user
              and auth_data.password == password)
        if ok:
            return AuthResult(success=True, auth_data=auth_data)
        # Not handled: the library answers 535 itself.
        return AuthResult(success=False, handled=False)
    return authenticate


async def serve(args):
    os.makedirs(args.dir, exist_ok=True)
    recorder = Recorder(args.dir, args.data_delay)
    smtp_options = {"hostname": "localhost", "data_size_limit": None}
    if args.auth_user is not None:
        offered = args.auth_mechanisms.split()
        smtp_options.update(
            authenticator=make_authenticator(
                args.auth_user.encode("utf-8"),
                (args.auth_password or "").encode("utf-8"), offered),
            auth_required=True,
            # Plain-text login is what the loopback tests exercise; with
            # implicit TLS the library cannot tell the channel is encrypted.
            # With STARTTLS, AUTH is offered only once TLS is on.
            auth_require_tls=args.starttls,
            auth_exclude_mechanism=[m for m in ("LOGIN", "PLAIN")
                                    if m not in offered])
    tls = None
    if args.tls_cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    if args.starttls:
        smtp_options.update(tls_context=tls, require_starttls=True)
        tls = None

    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(recorder, loop=loop, **smtp_options),
        host=args.host, port=args.port, ssl=tls)
    port = server.sockets[0].getsockname()[1]
    print(f"{port} {os.getpid()}", flush=True)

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
    await server.wait_closed()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--auth-user")
    parser.add_argument("--auth-password")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--auth-mechanisms", default="LOGIN")
    parser.add_argument("--starttls", action="store_true")
    parser.add_argument("--data-delay", type=float, default=0)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if args.starttls and not args.tls_cert:
        parser.error("--starttls needs --tls-cert and --tls-key")
    if not args.host.startswith("127.") and args.host != "::1":
        parser.error("loopback addresses only")
    # The library warns about login without TLS on every connection.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
