#!/usr/bin/env python3
"""Exchange latencies of one POP3 server, for a direct path against a balancer.

    round_trip.py --port P [--host 127.0.0.1] [--user U --password W]
                  [--noops 2000] [--greetings 300] [--label L]

noop: a kept, logged-in session sends NOOP after NOOP, one at a time; the
time from the write to the whole reply, for each.
greeting: connect, read the greeting, send QUIT and read its reply, for
each of --greetings connections; the time from connect to the greeting
(the connection's set-up: through a balancer its accept, its connection
to the host, the PROXY header and the host's accept).

Prints one line: the label, and for each the median and the 10th and 90th
percentiles in milliseconds. Loopback only; both loops are bounded by their counts.
"""
import argparse
import socket
import statistics
import sys
import time


def read_line(conn, pending):
    while b"\r\n" not in pending[0]:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        pending[0] += chunk
    line, _, rest = pending[0].partition(b"\r\n")
    pending[0] = rest
    return line


def exchange(conn, pending, command):
    conn.sendall(command + b"\r\n")
    line = read_line(conn, pending)
    if not line.startswith(b"+OK"):
        raise RuntimeError("%s: %r" % (command.decode(), line))
    return line


def open_session(host, port):
    conn = socket.create_connection((host, port), timeout=10)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def quantiles(name, times_ms):
    cuts = statistics.quantiles(times_ms, n=10)
    return "%s_p50_ms=%.4f %s_p10_ms=%.4f %s_p90_ms=%.4f" % (
        name, statistics.median(times_ms), name, cuts[0], name, cuts[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", default="benchuser0000")
    parser.add_argument("--password", default="benchpwd")
    parser.add_argument("--noops", type=int, default=2000)
    parser.add_argument("--greetings", type=int, default=300)
    parser.add_argument("--label", default="")
    args = parser.parse_args()
    if not args.host.startswith("127.") and args.host != "::1":
        sys.exit("loopback only")

    conn = open_session(args.host, args.port)
    pending = [b""]
    if not read_line(conn, pending).startswith(b"+OK"):
        sys.exit("no greeting")
    exchange(conn, pending, b"USER " + args.user.encode())
    exchange(conn, pending, b"PASS " + args.password.encode())
    for _ in range(50):  # warm-up
        exchange(conn, pending, b"NOOP")
    noops = []
    for _ in range(args.noops):
        start = time.perf_counter_ns()
        exchange(conn, pending, b"NOOP")
        noops.append((time.perf_counter_ns() - start) / 1e6)
    exchange(conn, pending, b"QUIT")
    conn.close()

    greetings = []
    for _ in range(args.greetings):
        start = time.perf_counter_ns()
        conn = open_session(args.host, args.port)
        pending = [b""]
        if not read_line(conn, pending).startswith(b"+OK"):
            sys.exit("no greeting")
        greetings.append((time.perf_counter_ns() - start) / 1e6)
        exchange(conn, pending, b"QUIT")
        conn.close()

    print("round_trip label=%s %s %s" % (args.label, quantiles("noop", noops), quantiles("greeting", greetings)))


if __name__ == "__main__":
    main()
