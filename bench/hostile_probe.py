#!/usr/bin/env python3
"""Hostile-client probes of vornel builds side by side, loopback only.

Starts one server per build (each with its own ETC/TMP/MAILDIR under --root),
then runs, interleaved between the builds:

  junk     server CPU for --junk-mb of bytes without a line end, per MB
           (repeated --junk-reps times on fresh connections);
  trickle  server CPU while --clients connections send one byte a second
           for --seconds (as a share of one core);
  stall    a client that logs in, sends RETR of a large enciphered message
           and then reads nothing: for --hold seconds, whether the
           session's thread, the plaintext temporary in TMP and the
           maildrop lock (a second login of the owner) are still held.
           All builds stall at once; a build may be given twice with other
           settings (see --build).

Server CPU is utime+stime of /proc/PID/stat (threads that ended included),
so the figures hold on a loaded machine. Every loop is bounded.

  bench/hostile_probe.py --root /tmp/measure14 \
      --build before=/tmp/measure14-before/build/release:11161 \
      --build after=build/release:11162:VORNEL_SEND_TIMEOUT_MS=10000 \
      --build after-60s=build/release:11163 \
      [--only junk,trickle,stall] [--cpu-builds before,after]
"""
import argparse
import os
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

USER = "owner"
PASSWORD = "secret"  # the server lower-cases command lines
TICK = os.sysconf("SC_CLK_TCK")
PORTS = range(11161, 11170)


def log(text):
    print(text, flush=True)


class Server:
    def __init__(self, label, build, port, env_extra, root):
        self.label, self.build, self.port = label, os.path.abspath(build), port
        self.dir = os.path.join(root, label)
        self.env = dict(os.environ, ETC=self.dir + "/e", TMP=self.dir + "/t", MAILDIR=self.dir + "/m",
                        HOSTNAME="probe.example", BRELLIS_LOCK_NAMESPACE="measure14")
        self.env.update(env_extra)
        self.proc = None

    def tool(self, name, *args, stdin):
        path = os.path.join(self.build, "tools", name, name)
        subprocess.run([path, *args], input=stdin, env=self.env, check=True,
                       stdout=subprocess.DEVNULL, timeout=600)

    def prepare(self, message):
        shutil.rmtree(self.dir, ignore_errors=True)
        for sub in ("e", "t", "m"):
            os.makedirs(os.path.join(self.dir, sub))
        self.tool("mailuser", "add", USER, stdin=(PASSWORD + "\n").encode())
        self.tool("maildeliver", "--encipher", USER, stdin=message)

    def start(self):
        out = open(os.path.join(self.dir, "server.out"), "wb")
        env = dict(self.env, VORNEL_PORT=str(self.port), VORNEL_LISTEN_ADDRESS="127.0.0.1")
        self.proc = subprocess.Popen([os.path.join(self.build, "server", "vornel")], env=env,
                                     stdout=out, stderr=subprocess.STDOUT)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                time.sleep(0.5)  # that probe connection's session ends on its own
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.1)
        raise RuntimeError(f"{self.label}: server did not start on {self.port}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime

    def threads(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))

    def temporaries(self):
        return len(os.listdir(self.env["TMP"]))


def read_line(sock, limit_s):
    deadline = time.monotonic() + limit_s
    data = b""
    while not data.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        byte = sock.recv(1)
        if not byte:
            break
        data += byte
    return data.decode("latin-1").rstrip("\r\n")


def connect(port, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.connect(("127.0.0.1", port))
    return sock


def login(port, limit_s=15):
    """A full login of the owner: '+OK' when the maildrop is free."""
    with connect(port) as sock:
        read_line(sock, limit_s)
        sock.sendall(f"USER {USER}\r\n".encode())
        read_line(sock, limit_s)
        sock.sendall(f"PASS {PASSWORD}\r\n".encode())
        reply = read_line(sock, limit_s)
        if reply.startswith("+OK"):
            sock.sendall(b"QUIT\r\n")
            read_line(sock, limit_s)
        return reply


def send_and_drain(sock, data, limit_s):
    """Sends data while reading every reply, until the server closes."""
    sock.setblocking(False)
    deadline = time.monotonic() + limit_s
    view = memoryview(data)
    while time.monotonic() < deadline:
        ready_r, ready_w, _ = select.select([sock], [sock] if view else [], [], 1)
        if ready_r:
            try:
                if not sock.recv(65536):
                    return True
            except ConnectionError:
                return True
        if ready_w and view:
            try:
                view = view[sock.send(view):]
            except ConnectionError:
                return True
    return False


def junk(server, megabytes, reps):
    # The junk, its line end and QUIT; the session's CPU counts until it ends.
    payload = b"A" * (megabytes * 1024 * 1024) + b"\r\nQUIT\r\n"
    total = 0.0
    for _ in range(reps):
        with connect(server.port) as sock:
            read_line(sock, 10)
            before = server.cpu_seconds()
            if not send_and_drain(sock, payload, 120):
                raise RuntimeError(f"{server.label}: session did not end after the junk")
        time.sleep(0.2)
        total += server.cpu_seconds() - before
    return total / reps / megabytes


def trickle(server, clients, seconds):
    socks = []
    try:
        for _ in range(clients):
            sock = connect(server.port)
            sock.setblocking(False)
            socks.append(sock)
        # Every session started and greeted before the window opens.
        deadline = time.monotonic() + 60
        while server.threads() < clients + 1 and time.monotonic() < deadline:
            time.sleep(0.5)
        time.sleep(1)
        for sock in socks:
            try:
                sock.recv(4096)
            except BlockingIOError:
                pass
        before, start = server.cpu_seconds(), time.monotonic()
        threads = server.threads()
        for second in range(seconds):
            # Spread each second's bytes over ten slices of the second.
            for part in range(10):
                for sock in socks[part::10]:
                    try:
                        sock.send(b"x")
                    except OSError:
                        pass
                slice_end = start + second + (part + 1) / 10
                time.sleep(max(0.0, slice_end - time.monotonic()))
        used, wall = server.cpu_seconds() - before, time.monotonic() - start
        return used, wall, threads
    finally:
        for sock in socks:
            sock.close()
        time.sleep(2)


def connection_state(sock):
    """(closed, queued) of a client connection, read from /proc/net/tcp
    without touching the socket. The server's end of a connection whose
    client reads nothing cannot deliver its FIN, so a close shows there: the
    end leaves ESTABLISHED or no longer belongs to a process (inode 0).
    queued: the bytes in both ends' queues, which change while the server
    sends."""
    mine = "0100007F:%04X" % sock.getsockname()[1]
    closed, queued = True, []
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if fields[1] == mine:
                queued.append(fields[4])
            elif fields[2] == mine:
                closed = fields[3] != "01" or fields[9] == "0"
                queued.append(fields[4])
    return closed, tuple(queued)


def stall(servers, hold, size_mb):
    """All servers at once: each gets a client that stops reading mid-RETR."""
    state = {}
    for s in servers:
        sock = connect(s.port, rcvbuf=4096)
        read_line(sock, 10)
        sock.sendall(f"USER {USER}\r\n".encode())
        read_line(sock, 10)
        sock.sendall(f"PASS {PASSWORD}\r\n".encode())
        assert read_line(sock, 30).startswith("+OK"), s.label
        sock.sendall(b"RETR 1\r\n")
        state[s.label] = {"sock": sock, "start": time.monotonic(), "temp_gone": None, "login_ok": None,
                          "threads_start": None, "closed": None,
                          "queued": None, "last_progress": None}
    log(f"stall: RETR of a {size_mb} MB enciphered message sent to every server; the clients read nothing now")
    end = time.monotonic() + hold

    def try_logins(s, st):
        # A login every 5 s until one succeeds, beside the polling below.
        while st["login_ok"] is None and time.monotonic() < end:
            t0 = time.monotonic()
            reply = login(s.port)
            log(f"  t={t0 - st['start']:6.1f}s {s.label:10s} login of the owner: {reply[:60]}")
            if reply.startswith("+OK"):
                st["login_ok"] = t0 - st["start"]
            else:
                time.sleep(max(0.0, min(t0 + 5, end) - time.monotonic()))

    workers = [threading.Thread(target=try_logins, args=(s, state[s.label])) for s in servers]
    for w in workers:
        w.start()
    while time.monotonic() < end:
        now = time.monotonic()
        for s in servers:
            st = state[s.label]
            if st["threads_start"] is None and now - st["start"] >= 5:
                st["temp_at_5s"], st["threads_start"] = s.temporaries(), s.threads()
            if st["temp_gone"] is None and st["threads_start"] is not None and s.temporaries() == 0:
                st["temp_gone"] = now - st["start"]
            if st["closed"] is None:
                closed, queued = connection_state(st["sock"])
                if closed:
                    st["closed"] = now - st["start"]
                elif queued != st["queued"]:
                    st["queued"], st["last_progress"] = queued, now - st["start"]
        time.sleep(0.2)
    for w in workers:
        w.join()
    rows = []
    for s in servers:
        st = state[s.label]
        rows.append((s.label, st["temp_at_5s"], st["threads_start"], s.threads(), s.temporaries(),
                     st["temp_gone"], st["last_progress"], st["closed"], st["login_ok"]))
        st["sock"].close()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default="/tmp/measure14")
    parser.add_argument("--build", action="append", required=True,
                        help="LABEL=BUILD_DIR:PORT[:NAME=VALUE...]")
    parser.add_argument("--only", default="junk,trickle,stall")
    parser.add_argument("--cpu-builds", default="", help="labels for junk and trickle (default: all)")
    parser.add_argument("--junk-mb", type=int, default=1)
    parser.add_argument("--junk-reps", type=int, default=10)
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=2, help="interleaved rounds of junk and trickle")
    parser.add_argument("--hold", type=int, default=120)
    parser.add_argument("--message-mb", type=int, default=32)
    args = parser.parse_args()
    if not args.root.startswith("/tmp/"):
        sys.exit("--root must be under /tmp")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the servers inherit it too

    servers = []
    for build in args.build:
        label, rest = build.split("=", 1)
        parts = rest.split(":")
        port = int(parts[1])
        if port not in PORTS:
            sys.exit(f"port {port} outside 11161-11169")
        servers.append(Server(label, parts[0], port, dict(p.split("=", 1) for p in parts[2:]), args.root))
    line = b"Probe message body line of seventy-odd characters, repeated to size. 0123\r\n"
    message = (b"From: probe@example.org\r\nTo: owner@probe.example\r\nSubject: large\r\n\r\n" +
               line * (args.message_mb * 1024 * 1024 // len(line)))
    steps = set(args.only.split(","))
    cpu_labels = set(args.cpu_builds.split(",")) if args.cpu_builds else {s.label for s in servers}
    cpu_servers = [s for s in servers if s.label in cpu_labels]
    try:
        for s in servers:
            s.prepare(message)
            s.start()
            log(f"{s.label}: pid {s.proc.pid} port {s.port} build {s.build} {s.env.get('VORNEL_SEND_TIMEOUT_MS', '')}")
        log(f"load average at start: {os.getloadavg()}")
        for r in range(args.rounds):
            if "junk" in steps:
                for s in cpu_servers:
                    per_mb = junk(s, args.junk_mb, args.junk_reps)
                    log(f"junk    round {r + 1} {s.label:10s} server CPU {per_mb * 1000:8.1f} ms per MB "
                        f"without a line end ({args.junk_reps} x {args.junk_mb} MB)  load {os.getloadavg()[0]:.2f}")
            if "trickle" in steps:
                for s in cpu_servers:
                    used, wall, threads = trickle(s, args.clients, args.seconds)
                    log(f"trickle round {r + 1} {s.label:10s} server CPU {used:7.2f} s in {wall:5.1f} s = "
                        f"{100 * used / wall:5.1f}% of a core, {args.clients} clients at 1 byte/s, "
                        f"{threads} threads  load {os.getloadavg()[0]:.2f}")
        if "stall" in steps:
            rows = stall(servers, args.hold, args.message_mb)
            log(f"stall after {args.hold} s (load {os.getloadavg()[0]:.2f}):")
            log("  (times from RETR; last_send: the last change of the connection's queues)")
            log("  build      tmp@5s threads@5s threads@end tmp@end tmp_gone_at last_send closed_at login_ok_at")
            for label, t5, th5, th_end, t_end, gone, progress, closed, ok in rows:
                fmt = lambda v: "never" if v is None else f"{v:.1f}s"
                log(f"  {label:10s} {t5:6d} {th5:10d} {th_end:11d} {t_end:7d} {fmt(gone):>11s} "
                    f"{fmt(progress):>9s} {fmt(closed):>9s} {fmt(ok):>11s}")
        log(f"load average at end: {os.getloadavg()}")
    finally:
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()
