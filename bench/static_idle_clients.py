#!/usr/bin/env python3
"""Opens N keep-alive connections to a loopback HTTP server, makes one request
on each, reads the answer, and then holds them all idle until stdin closes
(or at most --hold seconds). Prints "ready N" once every connection is idle.
With --watch it also notes when the server closes a held connection and, at
the end, prints "closed C of N, first after F s, last after L s" (counted from
"ready")."""

import argparse
import selectors
import socket
import sys
import time


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk


def hold(conns, seconds, watch):
    """Waits until stdin closes or `seconds` pass; returns the times (from now)
    at which the server closed held connections, when watching."""
    start = time.monotonic()
    sel = selectors.DefaultSelector()
    sel.register(sys.stdin, selectors.EVENT_READ, None)
    if watch:
        for s in conns:
            sel.register(s, selectors.EVENT_READ, s)
    closed = []
    while True:
        left = seconds - (time.monotonic() - start)
        if left <= 0:
            break
        events = sel.select(left)
        if any(key.data is None for key, _ in events):
            break
        for key, _ in events:
            try:
                gone = key.data.recv(65536) == b""
            except ConnectionError:
                gone = True
            if gone:
                closed.append(time.monotonic() - start)
                sel.unregister(key.data)
    return closed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--path", default="/assets/bench.css")
    parser.add_argument("--hold", type=float, default=120.0)
    parser.add_argument("--watch", action="store_true")
    args = parser.parse_args()

    request = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    conns = []
    for _ in range(args.count):
        s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        s.sendall(request)
        read_response(s)
        conns.append(s)
    print(f"ready {len(conns)}", flush=True)
    closed = hold(conns, args.hold, args.watch)
    if args.watch:
        if closed:
            print(f"closed {len(closed)} of {len(conns)}, first after {closed[0]:.1f} s, "
                  f"last after {closed[-1]:.1f} s", flush=True)
        else:
            print(f"closed 0 of {len(conns)}", flush=True)
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
