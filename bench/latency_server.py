#!/usr/bin/env python3
"""A small submission server for the latency benchmark.

    latency_server.py --cert PEM --key PEM [--implicit-tls] --port-file FILE
                      --count-file FILE

Listens on 127.0.0.1 at a port the kernel picks (written to the port file).
It speaks what a submission service of today offers: EHLO with PIPELINING,
8BITMIME, STARTTLS (clear-text port) and, once under TLS, AUTH PLAIN LOGIN;
AUTH PLAIN with an initial response and AUTH LOGIN with its two challenges,
checking the user "bench" with the password "bench-pass"; MAIL, RCPT, DATA,
RSET, QUIT. With --implicit-tls the connection is TLS from the first byte.
Each accepted message adds one to the number in the count file. Replies go
out as soon as each command is read (TCP_NODELAY), so pipelined commands are
answered in order as they arrive. Messages are read and dropped.

A benchmark tool, never part of the tests.
"""
import argparse
import asyncio
import base64
import os
import socket
import ssl

USER = "bench"
PASSWORD = "bench-pass"


class Session:
    def __init__(self, reader, writer, context, implicit, counter):
        self.reader, self.writer = reader, writer
        self.context, self.tls = context, implicit
        self.counter = counter
        self.authenticated = False

    def reply(self, text):
        self.writer.write(text.encode() + b"\r\n")

    async def line(self):
        data = await self.reader.readline()
        if not data:
            raise ConnectionError("closed")
        return data.rstrip(b"\r\n").decode("latin-1")

    def ehlo(self):
        keywords = ["PIPELINING", "SIZE 104857600", "8BITMIME"]
        if self.tls:
            keywords.append("AUTH PLAIN LOGIN")
        else:
            keywords.append("STARTTLS")
        lines = ["bench.example.test"] + keywords
        for i, text in enumerate(lines):
            self.reply(("250 " if i == len(lines) - 1 else "250-") + text)

    def check(self, user, password):
        if user == USER and password == PASSWORD:
            self.authenticated = True
            self.reply("235 2.7.0 Authentication successful")
        else:
            self.reply("535 5.7.8 Authentication failed")

    async def auth(self, args):
        words = args.split()
        mechanism = words[0].upper() if words else ""
        if mechanism == "PLAIN":
            response = words[1] if len(words) > 1 else None
            if response is None:
                self.reply("334 ")
                await self.writer.drain()
                response = await self.line()
            parts = base64.b64decode(response).split(b"\0")
            if len(parts) != 3:
                self.reply("501 5.5.2 Bad response")
                return
            self.check(parts[1].decode(), parts[2].decode())
        elif mechanism == "LOGIN":
            self.reply("334 VXNlcm5hbWU6")
            await self.writer.drain()
            user = base64.b64decode(await self.line()).decode()
            self.reply("334 UGFzc3dvcmQ6")
            await self.writer.drain()
            password = base64.b64decode(await self.line()).decode()
            self.check(user, password)
        else:
            self.reply("504 5.5.4 Unrecognized authentication type")

    async def data(self):
        self.reply("354 End data with <CR><LF>.<CR><LF>")
        await self.writer.drain()
        while await self.line() != ".":
            pass
        self.counter()
        self.reply("250 2.0.0 Ok: queued")

    async def run(self):
        self.reply("220 bench.example.test ESMTP")
        recipients = 0
        while True:
            await self.writer.drain()
            line = await self.line()
            verb, _, args = line.partition(" ")
            verb = verb.upper()
            if verb == "EHLO":
                self.ehlo()
            elif verb == "HELO":
                self.reply("250 bench.example.test")
            elif verb == "STARTTLS" and not self.tls:
                self.reply("220 2.0.0 Ready to start TLS")
                await self.writer.drain()
                await self.writer.start_tls(self.context)
                self.tls = True
            elif verb == "AUTH" and self.tls and not self.authenticated:
                await self.auth(args)
            elif verb == "MAIL":
                recipients = 0
                self.reply("250 2.1.0 Ok")
            elif verb == "RCPT":
                recipients += 1
                self.reply("250 2.1.5 Ok")
            elif verb == "DATA":
                if recipients:
                    await self.data()
                else:
                    self.reply("554 5.5.1 Error: no valid recipients")
            elif verb == "RSET":
                recipients = 0
                self.reply("250 2.0.0 Ok")
            elif verb == "NOOP":
                self.reply("250 2.0.0 Ok")
            elif verb == "QUIT":
                self.reply("221 2.0.0 Bye")
                await self.writer.drain()
                return
            else:
                self.reply("502 5.5.2 Error: command not recognized")


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--count-file", required=True)
    args = parser.parse_args()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    count = 0

    def counter():
        nonlocal count
        count += 1
        with open(args.count_file + ".tmp", "w") as f:
            f.write(f"{count}\n")
        os.replace(args.count_file + ".tmp", args.count_file)

    async def handle(reader, writer):
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            await Session(reader, writer, context, args.implicit_tls, counter).run()
        except (ConnectionError, OSError, ValueError, ssl.SSLError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(
        handle, "127.0.0.1", 0, ssl=context if args.implicit_tls else None)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(f"{server.sockets[0].getsockname()[1]}\n")
    os.replace(args.port_file + ".tmp", args.port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
