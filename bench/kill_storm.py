#!/usr/bin/env python3
"""Kill storm: deliveries, sessions and kelvoran runs from 3 workers while a
killer sends kill -9 to the server, a delivery or a kelvoran run every
0.1-0.4 s; then a clean restart, kelvoran, and every user's maildrop
checked against the ledger. Loopback, bounded by SECONDS.

  bench/kill_storm.py BUILD_DIR ROOT PORT SECONDS SEED
"""
import os, random, signal, socket, subprocess, sys, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import limits_probe as lp
build, root, port, seconds, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
USERS = ["u0", "u1", "u2", "u3", "u4"]
env = lp.setup(root, build)
for u in USERS:
    subprocess.run([build + "/tools/mailuser/mailuser", "add", u], input=b"secret\n", env=env, check=True,
                   stdout=subprocess.DEVNULL)
env = dict(env, VORNEL_PORT=str(port), VORNEL_LISTEN_ADDRESS="127.0.0.1", VORNEL_MAX_SESSIONS_PER_ADDRESS="1000")
lock = threading.Lock()
acked, maybe, deleted, maybe_deleted = {}, {}, set(), set()  # token -> user
live = {"server": None, "deliver": set(), "kelvoran": set()}
kills = {"server": 0, "deliver": 0, "kelvoran": 0}
counts = {"deliveries": 0, "sessions": 0, "kelvoran": 0, "odd": []}
stop = threading.Event()

def start_server():
    p = subprocess.Popen([build + "/server/vornel"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close(); break
        except OSError:
            time.sleep(0.02)
    live["server"] = p

def deliver(r, n):
    user = r.choice(USERS); tok = f"T{seed}-{n}"
    body = f"Subject: {tok}\nX-Token: {tok}\n\n".encode() + b"z" * r.choice([10, 3000, 60000]) + b"\n"
    with lock: maybe[tok] = user
    p = subprocess.Popen([build + "/tools/maildeliver/maildeliver", user], stdin=subprocess.PIPE, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with lock: live["deliver"].add(p)
    try:
        p.stdin.write(body); p.stdin.close()
    except OSError:
        pass
    rc = p.wait()
    with lock:
        live["deliver"].discard(p)
        if rc == 0: acked[tok] = user; maybe.pop(tok, None)
    counts["deliveries"] += 1

def session(r, final=False):
    user = r.choice(USERS) if not final else final
    try:
        c = lp.Client(port, timeout=10); c.line(); c.cmd(f"USER {user}")
        if not c.cmd("PASS secret").startswith("+OK"): return None
        n = int(c.cmd("STAT").split()[1]); toks = []
        for i in range(1, n + 1):
            first = c.cmd(f"RETR {i}")
            if not first.startswith("+OK"):
                counts["odd"].append(f"{user} RETR {i}: {first}"); toks.append(None); continue
            text = c.multi(); t = [x[9:] for x in text if x.startswith("X-Token: ")]
            toks.append(t[0] if t else None)
        if final:
            c.cmd("QUIT"); return toks
        dels = [i for i in range(1, n + 1) if r.random() < 0.3 and toks[i - 1]]
        for i in dels: c.cmd(f"DELE {i}")
        with lock:
            for i in dels: maybe_deleted.add(toks[i - 1])
        q = c.cmd("QUIT")
        if q and q.startswith("+OK"):
            with lock:
                for i in dels: deleted.add(toks[i - 1])
        counts["sessions"] += 1
        return toks
    except (OSError, AttributeError, ValueError, IndexError):
        return None

def kelvoran(r):
    p = subprocess.Popen([build + "/mailtool/kelvoran"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with lock: live["kelvoran"].add(p)
    p.wait()
    with lock: live["kelvoran"].discard(p)
    counts["kelvoran"] += 1

def worker(w):
    r = random.Random(seed * 10 + w); n = 0
    while not stop.is_set():
        x = r.random(); n += 1
        if x < 0.5: deliver(r, f"{w}.{n}")
        elif x < 0.9: session(r)
        else: kelvoran(r)

def killer():
    r = random.Random(seed * 7)
    while not stop.is_set():
        time.sleep(r.uniform(0.1, 0.4))
        what = r.choice(["server", "deliver", "deliver", "kelvoran"])
        with lock:
            if what == "server":
                victims = [live["server"]]
            else:
                victims = list(live[what])
        if not victims or victims[0] is None: continue
        v = r.choice(victims)
        try:
            os.kill(v.pid, signal.SIGKILL); kills[what] += 1
        except ProcessLookupError:
            continue
        if what == "server":
            v.wait(); start_server()

start_server()
threads = [threading.Thread(target=worker, args=(w,)) for w in range(3)] + [threading.Thread(target=killer)]
for t in threads: t.start()
time.sleep(seconds); stop.set()
for t in threads: t.join(60)
live["server"].send_signal(signal.SIGTERM); live["server"].wait(20)
k = subprocess.run([build + "/mailtool/kelvoran"], env=env, capture_output=True)
start_server()
seen = {}
for u in USERS:
    toks = session(random.Random(0), final=u)
    if toks is None: counts["odd"].append(f"{u}: final login failed"); continue
    for t in toks:
        if t is None: counts["odd"].append(f"{u}: message without token")
        else: seen.setdefault(t, []).append(u)
lost = [t for t, u in acked.items() if t not in maybe_deleted and seen.get(t) != [u]]
dup = [t for t, us in seen.items() if len(us) > 1]
undone = [t for t in deleted if t in seen]
wrong = [t for t, us in seen.items() if (acked.get(t) or maybe.get(t)) not in us]
live["server"].send_signal(signal.SIGTERM); live["server"].wait(20)
left = os.listdir(env["TMP"])
print(f"seed {seed}, {seconds:.0f} s: deliveries {counts['deliveries']} ({len(acked)} acknowledged), sessions "
      f"{counts['sessions']}, kelvoran runs {counts['kelvoran']}; kill -9: {kills} = {sum(kills.values())}")
print(f"final kelvoran exit {k.returncode}; listed {len(seen)}; lost {len(lost)} {lost[:5]}; duplicated {len(dup)}; "
      f"deleted back {len(undone)}; wrong owner {len(wrong)}; unacknowledged present "
      f"{sum(1 for t in maybe if t in seen)} of {len(maybe)}; TMP leftovers {len(left)} {left[:5]}; odd {counts['odd'][:5]}")
