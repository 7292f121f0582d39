#!/usr/bin/env python3
"""Opens many keep-alive connections at once to a running http-echo-server on 127.0.0.1, sends
several GET /health requests on each, checks every answer byte for byte, closes them all, and
reports the server's resident memory before, with all connections open, and after they closed.

usage: load_check.py PORT SERVER_PID [--connections N] [--requests N] [--timeout SECONDS]
Only loopback is used; every wait is bounded by --timeout.
"""
import argparse
import asyncio
import sys
import time

OK = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
      b"Content-Length: 0\r\n\r\n")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


async def run(args):
    opened = []
    for _ in range(args.connections):
        opened.append(asyncio.open_connection("127.0.0.1", args.port))
    streams = await asyncio.wait_for(asyncio.gather(*opened), args.timeout)

    async def exchange(reader, writer):
        good = 0
        for _ in range(args.requests):
            writer.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            await writer.drain()
            answer = await reader.readexactly(len(OK))
            good += answer == OK
        return good

    started = time.monotonic()
    good = await asyncio.wait_for(
        asyncio.gather(*(exchange(r, w) for r, w in streams)), args.timeout)
    elapsed = time.monotonic() - started
    peak = rss_kib(args.pid)
    for _, writer in streams:
        writer.close()
    await asyncio.gather(*(w.wait_closed() for _, w in streams), return_exceptions=True)
    return sum(good), elapsed, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("port", type=int)
    parser.add_argument("pid", type=int)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--requests", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()

    idle = rss_kib(args.pid)
    good, elapsed, peak = asyncio.run(run(args))
    time.sleep(1.0)
    after = rss_kib(args.pid)
    expected = args.connections * args.requests
    print(f"answers {good}/{expected} in {elapsed:.2f}s; server RSS KiB: idle {idle}, "
          f"all open {peak}, after close {after}")
    return 0 if good == expected else 1


if __name__ == "__main__":
    sys.exit(main())
