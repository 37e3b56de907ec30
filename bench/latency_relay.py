#!/usr/bin/env python3
"""A TCP relay on loopback that delays each direction by a fixed time.

    latency_relay.py DELAY_MS BACKEND_PORT [--port-file FILE]

Listens on 127.0.0.1 at a port the kernel picks (written to FILE, or printed)
and relays every connection to 127.0.0.1:BACKEND_PORT. Every piece of data,
and the end of each stream, reaches the other side DELAY_MS after it arrived,
in order: a round trip through the relay takes twice DELAY_MS longer. The TCP
connect itself is not delayed (the kernel accepts at once), as the kernel's
netem would not delay it either when only data packets are shaped.

Both sides run with TCP_NODELAY, so the relay adds no Nagle stall of its own.
A benchmark tool, never part of the tests.
"""
import argparse
import asyncio
import os
import socket
import sys


async def pump(reader, writer, delay, loop):
    queue = asyncio.Queue()

    async def forward():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.ensure_future(forward())
    try:
        while True:
            data = await reader.read(1 << 16)
            queue.put_nowait((loop.time() + delay, data or None))
            if not data:
                break
        await sender
    except (ConnectionError, OSError):
        sender.cancel()


async def handle(client_reader, client_writer, backend_port, delay):
    loop = asyncio.get_running_loop()
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", backend_port)
    except OSError:
        client_writer.close()
        return
    for writer in (client_writer, server_writer):
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    await asyncio.gather(pump(client_reader, server_writer, delay, loop),
                         pump(server_reader, client_writer, delay, loop),
                         return_exceptions=True)
    for writer in (client_writer, server_writer):
        writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("delay_ms", type=float)
    parser.add_argument("backend_port", type=int)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0
    server = await asyncio.start_server(
        lambda r, w: handle(r, w, args.backend_port, delay), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        os.replace(args.port_file + ".tmp", args.port_file)
    else:
        print(port, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(130)
