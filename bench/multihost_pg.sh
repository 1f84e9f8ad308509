#!/usr/bin/env bash
# Full POP3 sessions per second with the user database on PostgreSQL, one
# server and two servers at once (the load split over both ports), against
# the SQLite user.ini in the same run. Uses ../shared/pop3bench (its
# generator and peers/vornel.sh) and a release build.
#
#   bench/multihost_pg.sh [--bin build/release] [--bench DIR] [--users 300] [--reps 3] [--duration 10]
#   bench/multihost_pg.sh --scale [--hosts 4] [--scale-cpus HOSTS:DATABASE:LOAD:BALANCER] [--users 300] ...
#
# --scale: 1 to --hosts servers (default 4) of one processor each (the first
# processors of HOSTS, default 0-3), one PostgreSQL database on DATABASE
# (default 4,5), the load generator on LOAD (default 6-11): sessions per
# second at 64 clients split over the hosts, the processors the database
# and each host kept busy, the database's processor time per session, and
# the database's waits (pg_stat_activity
# sampled during the four-host run). Then per session through HAProxy
# (send-proxy-v2, on BALANCER, default 12) against direct, at 1 and 8
# clients, with and without the header: sessions/s and the median session.
# Ports 14121-14131.
#
# Everything runs on loopback, under /tmp/pop3bench/pg*; the PostgreSQL
# server is a fresh cluster of its own (default settings, Unix socket only),
# run as "postgres" when started as root. Each pop3load run is bounded by
# --duration. Prints one pop3load line per run and a summary.
#
# Hosts are processor sets of this machine (--cpus HOST_A:HOST_B:DATABASE:LOAD,
# each a taskset list; default 0,1:2,3:4,5:6,7 on 8 or more processors): each
# server runs on its own, as on a machine of its own, the database server and
# the load generator on theirs. The SQLite server runs on host A's set. Without
# the sets (--no-pin, or fewer processors) both servers share every processor
# and the two-host figure measures the machine, not the shared database.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$PWD/build/release; BENCH=/work/shared/pop3bench; USERS=300; REPS=3; DURATION=10
CPUS=""; [ "$(nproc)" -ge 8 ] && CPUS=0,1:2,3:4,5:6,7
SCALE=0; HOSTS=4; SCALE_CPUS=0-3:4,5:6-11:12
while [ $# -gt 0 ]; do
    case $1 in
        --cpus) CPUS=$2; shift 2;; --no-pin) CPUS=""; shift;;
        --bin) BIN=$(cd "$2" && pwd); shift 2;; --bench) BENCH=$2; shift 2;; --users) USERS=$2; shift 2;;
        --reps) REPS=$2; shift 2;; --duration) DURATION=$2; shift 2;;
        --scale) SCALE=1; shift;; --hosts) HOSTS=$2; shift 2;; --scale-cpus) SCALE_CPUS=$2; shift 2;;
        *) echo "unknown option $1" >&2; exit 2;;
    esac
done
LOAD=${POP3BENCH_BIN:-/tmp/pop3bench/bin}/pop3load
[ -x "$LOAD" ] || bash "$BENCH/build.sh" >/dev/null
ROOT=/tmp/pop3bench/pg  # short: ETC below it must fit 30 characters
PGDIR=$ROOT/cluster
PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
SQLITE_PORT=11120; PG_A=11121; PG_B=11122
RUN=()
[ "$(id -u)" -eq 0 ] && RUN=(runuser -u postgres --)
PIN_DB=(); PIN_LOAD=(); CPU_A=""; CPU_B=""
if [ -n "$CPUS" ]; then
    IFS=: read -r CPU_A CPU_B CPU_DB CPU_LOAD <<< "$CPUS"
    PIN_DB=(taskset -c "$CPU_DB"); PIN_LOAD=(taskset -c "$CPU_LOAD")
fi
pin() {  # CPU-LIST PID: every thread of the server, and those it starts later
    if [ -n "$CPUS" ]; then taskset -a -p -c "$1" "$2" > /dev/null; fi
}

# CPU time (clock ticks) of the processes of the database server whose
# cluster is in DIR (default PGDIR) so far.
db_ticks() {
    local postmaster total=0 p
    postmaster=$(head -1 "${1:-$PGDIR}/data/postmaster.pid")
    for p in "$postmaster" $(pgrep -P "$postmaster"); do
        [ -r "/proc/$p/stat" ] || continue
        total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | cut -d' ' -f12-13 | tr ' ' '+')))
    done
    echo "$total"
}

if [ "$SCALE" = 1 ]; then
    source bench/multihost_scale.sh
    exit 0
fi

cleanup() {
    "$BENCH/peers/vornel.sh" stop --dir "$ROOT/s" || true
    "$BENCH/peers/vornel.sh" stop --dir "$ROOT/a" || true
    [ -f "$ROOT/b.pid" ] && kill "$(cat "$ROOT/b.pid")" 2>/dev/null || true
    [ -d "$PGDIR/data" ] && "${RUN[@]}" "$PGBIN/pg_ctl" -D "$PGDIR/data" -m fast -w stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

rm -rf "$ROOT"; mkdir -p "$PGDIR"; chmod 755 "$ROOT"
[ ${#RUN[@]} -gt 0 ] && chown postgres "$PGDIR"
"${RUN[@]}" "$PGBIN/initdb" -D "$PGDIR/data" -U brellis --auth=trust -E UTF8 --locale=C >/dev/null
"${PIN_DB[@]}" "${RUN[@]}" "$PGBIN/pg_ctl" -D "$PGDIR/data" -w -l "$PGDIR/log" \
    -o "-k $PGDIR -c listen_addresses= -p 5432 -c max_connections=300" start >/dev/null
URL="postgresql://brellis@/postgres?host=$PGDIR&port=5432"

# SQLite, as today; then host A on PostgreSQL (loaded through the tools),
# and host B beside it: its own ETC and TMP, A's mail directory.
"$BENCH/peers/vornel.sh" start --bin "$BIN" --port $SQLITE_PORT --users "$USERS" --dir "$ROOT/s"
BRELLIS_PROFILE_URL=$URL "$BENCH/peers/vornel.sh" start --bin "$BIN" --port $PG_A --users "$USERS" --dir "$ROOT/a"
mkdir -p "$ROOT/b/e" "$ROOT/b/t"
ETC=$ROOT/b/e TMP=$ROOT/b/t MAILDIR=$ROOT/a/m HOSTNAME=bench.example BRELLIS_LOCK_NAMESPACE=pop3bench \
    BRELLIS_PROFILE_URL=$URL VORNEL_PORT=$PG_B VORNEL_LISTEN_ADDRESS=127.0.0.1 \
    nohup "$BIN/server/vornel" > "$ROOT/b/server.out" 2>&1 &
echo $! > "$ROOT/b.pid"
sleep 1
PID_SQLITE=$("$BENCH/peers/vornel.sh" pid --dir "$ROOT/s")
PID_A=$("$BENCH/peers/vornel.sh" pid --dir "$ROOT/a")
PID_B=$(cat "$ROOT/b.pid")
pin "$CPU_A" "$PID_SQLITE"; pin "$CPU_A" "$PID_A"; pin "$CPU_B" "$PID_B"

load() {  # label port pid concurrency users offset
    "${PIN_LOAD[@]}" "$LOAD" --scenario session --port "$2" --pid "$3" --server "$1" --concurrency "$4" --users "$5" \
        --user-offset "$6" --user-pattern benchuser%04d --pass benchpwd --duration "$DURATION" --warmup 2
}
rate() { sed -n 's/.*sessions_per_s=\([0-9.]*\).*/\1/p'; }
# Processors of the database server busy between two db_ticks and two dates.
db_busy() { python3 -c "import os, sys; t0, t1, s0, s1 = map(float, sys.argv[1:])
print('%.2f' % ((t1 - t0) / os.sysconf('SC_CLK_TCK') / (s1 - s0)))" "$@"; }

# Processors busy in each set (host A, host B, database, load) between two
# copies of /proc/stat: which of them limits the two-host figure.
sets_busy() {
    [ -n "$CPUS" ] || { echo shared; return; }
    python3 - "$1" "$2" "$CPUS" <<'PY'
import sys
def read(path):
    cpus = {}
    for line in open(path):
        f = line.split()
        if f[0].startswith('cpu') and f[0] != 'cpu':
            v = list(map(int, f[1:]))
            cpus[int(f[0][3:])] = (sum(v) - v[3] - v[4], sum(v))
    return cpus
def processors(cpu_list):  # "0,2-3" as taskset takes it
    out = []
    for part in cpu_list.split(','):
        lo, _, hi = part.partition('-')
        out += range(int(lo), int(hi or lo) + 1)
    return out
a, b = read(sys.argv[1]), read(sys.argv[2])
shown = []
for label, cpu_list in zip(('A', 'B', 'DB', 'LOAD'), sys.argv[3].split(':')):
    members = processors(cpu_list)
    busy = sum(b[c][0] - a[c][0] for c in members)
    total = sum(b[c][1] - a[c][1] for c in members)
    shown.append('%s:%.2f' % (label, len(members) * busy / total if total else 0))
print(','.join(shown))
PY
}

OUT=$ROOT/results.txt; : > "$OUT"
for rep in $(seq "$REPS"); do
    for c in 8 64; do
        half=$((c / 2)); users_half=$((USERS / 2))
        s=$(load sqlite $SQLITE_PORT "$PID_SQLITE" $c "$USERS" 0 | tee -a "$OUT" | rate)
        t0=$(db_ticks); d0=$(date +%s.%N)
        one=$(load pg-one $PG_A "$PID_A" $c "$USERS" 0 | tee -a "$OUT" | rate)
        busy_one=$(db_busy "$t0" "$(db_ticks)" "$d0" "$(date +%s.%N)")
        t0=$(db_ticks); d0=$(date +%s.%N); cp /proc/stat "$ROOT/stat0"
        load pg-two-a $PG_A "$PID_A" $half $users_half 0 > "$ROOT/two_a" &
        load_a=$!
        load pg-two-b $PG_B "$PID_B" $half $users_half $users_half > "$ROOT/two_b"
        wait "$load_a"  # only the load: host B's server is a child of this shell too
        busy_two=$(db_busy "$t0" "$(db_ticks)" "$d0" "$(date +%s.%N)"); cp /proc/stat "$ROOT/stat1"
        cat "$ROOT/two_a" "$ROOT/two_b" >> "$OUT"
        two=$(python3 -c "print(round($(rate < "$ROOT/two_a") + $(rate < "$ROOT/two_b"), 1))")
        ratios=$(python3 -c 'import sys; s, o, t = (float(x or 0) for x in sys.argv[1:])
print("pg_one/sqlite=%.2f pg_two/pg_one=%.2f" % (o / s if s else 0, t / o if o else 0))' "$s" "$one" "$two")
        echo "rep=$rep cpus=${CPUS:-shared} concurrency=$c sqlite=$s pg_one_host=$one pg_two_hosts=$two $ratios db_cpus_busy=$busy_one/$busy_two two_hosts_sets_busy=$(sets_busy "$ROOT/stat0" "$ROOT/stat1") load=$(cut -d' ' -f1-3 /proc/loadavg)" \
            | tee -a "$OUT.summary"
    done
done
cat "$OUT"
