#!/usr/bin/env python3
"""Opens N keep-alive connections to a loopback HTTP server, makes one request
on each, reads the answer, and then holds them all idle until stdin closes
(or at most --hold seconds). Prints "ready N" once every connection is idle."""

import argparse
import select
import socket
import sys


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--path", default="/assets/bench.css")
    parser.add_argument("--hold", type=float, default=120.0)
    args = parser.parse_args()

    request = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    conns = []
    for _ in range(args.count):
        s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        s.sendall(request)
        read_response(s)
        conns.append(s)
    print(f"ready {len(conns)}", flush=True)
    select.select([sys.stdin], [], [], args.hold)
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
