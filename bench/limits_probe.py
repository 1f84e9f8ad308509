#!/usr/bin/env python3
"""Probes a vornel binary at its limits, on loopback, in bounded loops.

  limits_probe.py VORNEL BUILD_DIR ROOT PORT fdlimit   RETR of a plain and an enciphered
                                                       message with idle clients at RLIMIT_NOFILE 256
  limits_probe.py VORNEL BUILD_DIR ROOT PORT idle N    threads and memory with N idle clients
  limits_probe.py VORNEL BUILD_DIR ROOT PORT errfile N bytes added to Vornel.err by N
                                                       connections closed without QUIT
  limits_probe.py VORNEL BUILD_DIR ROOT PORT guess S   wrong passwords per second from one
                                                       client over S seconds, and the lines logged

BUILD_DIR gives mailuser and maildeliver; ROOT (short: ETC must fit 30
characters) is emptied and gets etc/, tmp/ and mail/.
"""
import os
import resource
import shutil
import socket
import subprocess
import sys
import time


def setup(root, build):
    shutil.rmtree(root, ignore_errors=True)
    env = dict(os.environ)
    for d in ("etc", "tmp", "mail"):
        os.makedirs(os.path.join(root, d))
    env.update(ETC=root + "/etc", TMP=root + "/tmp", MAILDIR=root + "/mail", HOSTNAME="probe",
               BRELLIS_LOCK_NAMESPACE="limits14probe")
    subprocess.run([build + "/tools/mailuser/mailuser", "add", "bob"], input=b"secret\n", env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return env


def deliver(env, build, text):
    subprocess.run([build + "/tools/maildeliver/maildeliver", "bob"], input=text, env=env, check=True,
                   stdout=subprocess.DEVNULL)


def start(procs, vornel, env, port, nofile=None):
    env = dict(env, VORNEL_PORT=str(port), VORNEL_LISTEN_ADDRESS="127.0.0.1")

    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    proc = subprocess.Popen([vornel], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=limit)
    procs.append(proc)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server did not start")


class Client:
    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        text, self.buf = self.buf.split(b"\r\n", 1)
        return text.decode("latin-1")

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def multi(self):
        lines = []
        while True:
            text = self.line()
            if text is None:
                return lines + ["(closed)"]
            if text == ".":
                return lines
            lines.append(text)


def status(pid):
    fields = {}
    for row in open(f"/proc/{pid}/status"):
        key, _, value = row.partition(":")
        fields[key] = value.strip()
    return fields["Threads"], fields["VmRSS"]


def idle_clients(port, count):
    clients, greeted, refused = [], 0, {}
    for _ in range(count):
        try:
            c = Client(port, timeout=5)
            first = c.line()
        except OSError as error:
            refused[str(error)] = refused.get(str(error), 0) + 1
            continue
        if first and first.startswith("+OK"):
            greeted += 1
            clients.append(c)
        else:
            refused[first] = refused.get(first, 0) + 1
            c.sock.close()
    return clients, greeted, refused


def main():
    procs = []
    try:
        probe(procs)
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait()


def probe(procs):
    vornel, build, root, port, what = sys.argv[1:6]
    port = int(port)
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    env = setup(root, build)
    if what == "fdlimit":
        subprocess.run([build + "/tools/mailuser/mailuser", "encrypt-max-size", "1"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        deliver(env, build, b"Subject: plain\n\nsmall\n")
        deliver(env, build, b"Subject: big\n\n" + b"x" * 2000 + b"\n")
        # Only the descriptor limit is to bind, not the per-address one.
        proc = start(procs, vornel, dict(env, VORNEL_MAX_SESSIONS_PER_ADDRESS="1000"), port, nofile=256)
        bob = Client(port)
        bob.line()
        bob.cmd("USER bob")
        print("PASS:", bob.cmd("PASS secret"))
        clients, greeted, refused = idle_clients(port, 300)
        print(f"idle clients: {greeted} greeted, refused: {refused}")
        for n in (1, 2):
            try:
                first = bob.cmd(f"RETR {n}")
            except OSError as error:
                first = f"({error})"
            body = bob.multi() if first and first.startswith("+OK") else []
            print(f"RETR {n}: {first!r}, {len(body)} lines, {sum(len(x) for x in body)} bytes of text")
        print("server alive:", proc.poll() is None)
        for c in clients:
            c.sock.close()
    elif what == "idle":
        proc = start(procs, vornel, env, port)
        count = int(sys.argv[6])
        clients, greeted, refused = idle_clients(port, count)
        time.sleep(1)
        threads, rss = status(proc.pid)
        err = env["ETC"] + "/Vornel.err"
        logged = os.path.getsize(err) if os.path.exists(err) else 0
        print(f"{count} idle clients: {greeted} greeted, refused {refused}; server threads {threads}, RSS {rss}; "
              f"Vornel.err {logged} bytes")
        for c in clients:
            c.sock.close()
    elif what == "errfile":
        proc = start(procs, vornel, env, port)
        count = int(sys.argv[6])
        err = env["ETC"] + "/Vornel.err"
        before = os.path.getsize(err) if os.path.exists(err) else 0
        for _ in range(count):
            c = Client(port)
            c.line()
            c.sock.close()
        time.sleep(1)
        after = os.path.getsize(err) if os.path.exists(err) else 0
        print(f"{count} connections closed without QUIT: {after - before} bytes added to Vornel.err")
    elif what == "guess":
        proc = start(procs, vornel, env, port)
        seconds = float(sys.argv[6])
        guesses, end = 0, time.monotonic() + seconds
        while time.monotonic() < end:
            c = Client(port)
            c.line()
            c.cmd("USER bob")
            if c.cmd(f"PASS guess{guesses}").startswith("-ERR"):
                guesses += 1
            c.sock.close()
        time.sleep(0.5)
        lines = [x for x in open(env["ETC"] + "/Vornel.err", errors="replace") if "login refused" in x]
        print(f"{guesses} wrong passwords in {seconds:.0f} s: {guesses / seconds:.1f}/s; "
              f"{len(lines)} refusal lines, e.g. {lines[0].strip() if lines else None!r}")


if __name__ == "__main__":
    main()
