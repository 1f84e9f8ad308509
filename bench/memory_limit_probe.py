#!/usr/bin/env python3
"""vornel under an address-space limit with N connections, then whether a
login and RETR still work and how the server ended. Loopback; the
connecting stops after 90 s.

  bench/memory_limit_probe.py BUILD_DIR ROOT PORT CONNECTIONS LIMIT_MIB
"""
import os, resource, socket, subprocess, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import limits_probe as lp
build, root, port, count, limit_mb = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
env = lp.setup(root, build)
lp.deliver(env, build, b"Subject: probe\n\n" + b"y" * 5000 + b"\n")
env = dict(env, VORNEL_PORT=str(port), VORNEL_LISTEN_ADDRESS="127.0.0.1", VORNEL_MAX_SESSIONS_PER_ADDRESS="1000")
def lim():
    resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
proc = subprocess.Popen([build + "/server/vornel"], env=env, preexec_fn=lim, stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE)
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close(); break
    except OSError:
        time.sleep(0.05)
t0 = time.monotonic()
socks, greeted, other = [], 0, {}
for i in range(count):
    if time.monotonic() - t0 > 90: other["stopped at 90 s"] = i; break
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=0.3)
        s.settimeout(0.3)
        first = s.recv(512)
    except OSError as e:
        other[type(e).__name__] = other.get(type(e).__name__, 0) + 1; continue
    if first.startswith(b"+OK"):
        greeted += 1; socks.append(s)
    else:
        key = first[:60].decode("latin-1"); other[key] = other.get(key, 0) + 1; s.close()
threads, rss = lp.status(proc.pid)
print(f"{count} connections under RLIMIT_AS {limit_mb} MiB in {time.monotonic()-t0:.1f} s: {greeted} greeted, "
      f"others {other}; threads {threads}, RSS {rss}; alive {proc.poll() is None}", flush=True)
for s in socks: s.close()
time.sleep(2)
c = lp.Client(port); c.line(); c.cmd("USER bob"); p = c.cmd("PASS secret"); r = c.cmd("RETR 1")
body = c.multi() if r and r.startswith("+OK") else []
q = c.cmd("QUIT")
print(f"after: PASS {p!r}; RETR {r!r} {sum(len(x) for x in body)} bytes; QUIT {q!r}; alive {proc.poll() is None}")
proc.terminate()
try:
    rc = proc.wait(20)
except subprocess.TimeoutExpired:
    proc.kill(); rc = f"killed after 20 s ({proc.wait()})"
err = proc.stderr.read().decode("latin-1")
print(f"exit {rc}; stderr {err[-300:]!r}")
