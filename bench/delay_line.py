#!/usr/bin/env python3
"""A delay line for the benchmark suite (bench/suite.py): a TCP proxy on
127.0.0.1 that adds a fixed one-way delay to each direction and, with
--rate, a bottleneck of that many MB/s per direction with a bounded queue,
so that a long round trip can be had on loopback where the kernel lacks
netem (asyncio and the standard library alone: nothing to build).

    delay_line.py --to PORT [--port N] [--delay-ms MS] [--rate MB/s]
                  [--queue BYTES] [--watch-window]

Prints "listening PORT". Each byte read from one side leaves the
bottleneck (in order, at --rate) and reaches the other side --delay-ms
later; while more than --queue bytes wait for the bottleneck the side is
not read, so TCP holds its sender back as a full router queue would. With
--watch-window it prints "window W" for each new largest "window":W that
it sees in the bytes coming back from the far side (the dev server's
"credit" messages: a server's WebSocket frames are not masked, and the dev
server does not compress them).
"""
import argparse
import asyncio
import collections
import re
import signal
import sys

WINDOW = re.compile(rb'"window":(\d+)')
READ = 256 * 1024


class Direction:
    """One way through the line: a reader that stamps what it reads with
    the time it is due at the other side, and a writer that waits for it."""

    def __init__(self, reader, writer, args, watch):
        self.reader, self.writer, self.args, self.watch = reader, writer, args, watch
        self.delay = args.delay_ms / 1000.0
        self.rate = args.rate * 1e6 if args.rate else 0.0
        self.queue = collections.deque()  # (due time, bytes or None for the end)
        self.ready = asyncio.Event()
        self.bottleneck_free = 0.0  # when the bottleneck has sent all it was given
        self.seen = b""
        self.largest = 0

    async def feed(self):
        loop = asyncio.get_running_loop()
        queue_time = self.args.queue / self.rate if self.rate else 0.0
        try:
            while True:
                now = loop.time()
                if self.rate and self.bottleneck_free - now > queue_time:
                    await asyncio.sleep(self.bottleneck_free - now - queue_time)  # the queue is full
                data = await self.reader.read(READ)
                now = loop.time()
                if not data:
                    break
                if self.watch:
                    self.look(data)
                if self.rate:
                    self.bottleneck_free = max(self.bottleneck_free, now) + len(data) / self.rate
                    due = self.bottleneck_free + self.delay
                else:
                    due = now + self.delay
                self.queue.append((due, data))
                self.ready.set()
        except (ConnectionError, OSError):
            pass
        self.queue.append((max(loop.time(), self.bottleneck_free) + self.delay, None))
        self.ready.set()

    async def drain(self):
        loop = asyncio.get_running_loop()
        try:
            while True:
                while not self.queue:
                    self.ready.clear()
                    await self.ready.wait()
                due, data = self.queue[0]
                if due > loop.time():
                    await asyncio.sleep(due - loop.time())
                # Everything due by now goes in one write.
                pieces = []
                while self.queue and self.queue[0][0] <= loop.time() and self.queue[0][1] is not None:
                    pieces.append(self.queue.popleft()[1])
                if pieces:
                    self.writer.write(b"".join(pieces))
                    await self.writer.drain()
                elif self.queue and self.queue[0][1] is None:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
        except (ConnectionError, OSError):
            pass

    def look(self, data):
        text = self.seen + data
        for m in WINDOW.finditer(text):
            w = int(m.group(1))
            if w > self.largest:
                self.largest = w
                print(f"window {w}", flush=True)
        self.seen = text[-24:]  # a member cut by the read comes whole next time


async def connection(args, client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.to)
    except OSError:
        client_writer.close()
        return
    up = Direction(client_reader, server_writer, args, False)
    down = Direction(server_reader, client_writer, args, args.watch_window)
    try:
        await asyncio.gather(up.feed(), up.drain(), down.feed(), down.drain(), return_exceptions=True)
    except asyncio.CancelledError:  # stopped while the connection was open
        pass
    for w in (server_writer, client_writer):
        w.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--to", type=int, required=True, help="port on 127.0.0.1 to forward to")
    ap.add_argument("--port", type=int, default=0, help="port to listen on (default: any free one)")
    ap.add_argument("--delay-ms", type=float, default=25.0, help="one-way delay (default 25)")
    ap.add_argument("--rate", type=float, default=0.0, help="MB/s each way (default: no bottleneck)")
    ap.add_argument("--queue", type=int, default=1 << 20, help="bytes that may wait for the bottleneck")
    ap.add_argument("--watch-window", action="store_true")
    args = ap.parse_args()
    server = await asyncio.start_server(lambda r, w: connection(args, r, w), "127.0.0.1", args.port,
                                        limit=4 * READ)
    print(f"listening {server.sockets[0].getsockname()[1]}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
