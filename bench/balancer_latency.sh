#!/usr/bin/env bash
# What a session pays for going through HAProxy: the README's HAProxy recipe
# (its pop3 frontend and backend, one host) in front of one server, against
# the same server directly, interleaved in one run.
#
#   bench/balancer_latency.sh [--bin build/release] [--bench DIR] [--reps 3] [--duration 5]
#       [--cpus SERVER:LOAD:BALANCER] [--variants "recipe busy-polling ..."]
#
# Per repetition and per variant of the balancer's settings (the recipe, or the
# recipe with the lines of VARIANT_GLOBAL, VARIANT_BACKEND or VARIANT_SERVER below):
#   - round_trip.py direct and through the balancer: the median NOOP
#     exchange of a kept session (one round trip) and the median time from
#     connect to the greeting;
#   - the `session` scenario of ../shared/pop3bench (greeting, USER, PASS,
#     STAT, LIST, RETR, QUIT) at 1 and 8 clients, direct and through it:
#     sessions/s, median and 99th percentile session.
# Each HAProxy runs alone (started for its turn, stopped after it), so a
# busy-polling one takes no processor from the others. The server (SQLite
# user database, 64 users) on SERVER (default 8-10), the clients on LOAD
# (default 11-13), HAProxy on BALANCER (default 14). Loopback only, ports
# 14141-14142; each run is bounded by --duration or its counts. Prints one
# line per run and the medians per way. Run it under `flock /tmp/bench.lock`.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BIN=$PWD/build/release; BENCH=/work/shared/pop3bench; REPS=3; DURATION=5; CPUS=8-10:11-13:14
VARIANTS="recipe"
while [ $# -gt 0 ]; do
    case $1 in
        --bin) BIN=$(cd "$2" && pwd); shift 2;; --bench) BENCH=$2; shift 2;;
        --reps) REPS=$2; shift 2;; --duration) DURATION=$2; shift 2;;
        --cpus) CPUS=$2; shift 2;; --variants) VARIANTS=$2; shift 2;;
        *) echo "unknown option $1" >&2; exit 2;;
    esac
done
IFS=: read -r CPU_SERVER CPU_LOAD CPU_BALANCER <<< "$CPUS"
LOAD=${POP3BENCH_BIN:-/tmp/pop3bench/bin}/pop3load
[ -x "$LOAD" ] || bash "$BENCH/build.sh" >/dev/null
ROOT=/tmp/pop3bench/lb; PORT=14141; BPORT=14142; USERS=64

# Global lines each variant adds to the recipe (the recipe itself: none).
declare -A VARIANT_GLOBAL=(
    [recipe]=""
    [busy-polling]="busy-polling"
    [low-latency]="tune.sched.low-latency on"
    [maxpollevents]="tune.maxpollevents 16"
)
# Lines each variant adds to the recipe's backend.
declare -A VARIANT_BACKEND=(
    [smart-connect]="option tcp-smart-connect"
    [no-check]=""
    [splice-auto]="option splice-auto"
)
# Words each variant adds to the host's server line.
declare -A VARIANT_SERVER=(
    [tfo]="tfo"
)

cleanup() {
    [ -f "$ROOT/haproxy.pid" ] && kill "$(cat "$ROOT/haproxy.pid")" 2>/dev/null || true
    "$BENCH/peers/vornel.sh" stop --dir "$ROOT/s" || true
}
trap cleanup EXIT
rm -rf "$ROOT"; mkdir -p "$ROOT"

# The balancer connects from 127.0.0.2, which the server trusts; the direct
# clients come from 127.0.0.1.
VORNEL_PROXY_TRUSTED=127.0.0.2 "$BENCH/peers/vornel.sh" start --bin "$BIN" --port $PORT --users $USERS \
    --dir "$ROOT/s" > /dev/null
PID=$("$BENCH/peers/vornel.sh" pid --dir "$ROOT/s")
taskset -a -p -c "$CPU_SERVER" "$PID" > /dev/null

# The README's recipe, its POP3 part only, with one host on loopback.
recipe() {
    awk '/^```haproxy$/ {on = 1; next} on && /^```/ {exit} on' "$SRC/README.md" |
        awk '/^(frontend|backend) pop3s/ {skip = 1} /^$/ {skip = 0} /^#/ {next} !skip' |
        sed -e "s/bind :110/bind 127.0.0.1:$BPORT/" \
            -e "s/server mail1 10.0.0.11:110/server mail1 127.0.0.1:$PORT source 127.0.0.2/" \
            -e '/server mail2/d'
}
config() {  # variant
    local global=${VARIANT_GLOBAL[$1]:-} backend=${VARIANT_BACKEND[$1]:-} server=${VARIANT_SERVER[$1]:-}
    recipe | awk -v global="$global" -v backend="$backend" -v server="$server" \
        -v nocheck="$([ "$1" = no-check ] && echo 1)" '
        NR == 1 && $1 != "global" {print "global"; if (global != "") print "    " global; printed = 1}
        {line = $0}
        nocheck && line ~ /^ *(option tcp-check|tcp-check)/ {next}
        nocheck && line ~ /default-server/ {gsub(/ check-send-proxy| check( inter [0-9a-z]+)?( fall [0-9]+)?( rise [0-9]+)?/, "", line)}
        $1 == "server" && server != "" {line = line " " server}
        {print line}
        $1 == "global" && !printed && global != "" {print "    " global}
        $1 == "backend" && backend != "" {print "    " backend}'
}
start_balancer() {  # variant
    config "$1" > "$ROOT/haproxy-$1.cfg"
    haproxy -c -q -f "$ROOT/haproxy-$1.cfg"
    taskset -c "$CPU_BALANCER" haproxy -db -f "$ROOT/haproxy-$1.cfg" > "$ROOT/haproxy-$1.out" 2>&1 &
    echo $! > "$ROOT/haproxy.pid"
    for _ in $(seq 50); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $BPORT), 1).recv(1)" 2>/dev/null && return
        sleep 0.1
    done
    echo "HAProxy ($1) did not start" >&2; cat "$ROOT/haproxy-$1.out" >&2; exit 1
}
stop_balancer() {
    kill "$(cat "$ROOT/haproxy.pid")"; wait "$(cat "$ROOT/haproxy.pid")" 2>/dev/null || true; rm -f "$ROOT/haproxy.pid"
}

probe() {  # label port
    taskset -c "$CPU_LOAD" python3 "$SRC/bench/round_trip.py" --port "$2" --label "$1"
}
sessions() {  # label port clients
    taskset -c "$CPU_LOAD" "$LOAD" --scenario session --port "$2" --pid "$PID" --server "$1" --concurrency "$3" \
        --users $USERS --user-pattern benchuser%04d --pass benchpwd --duration "$DURATION"
}
field() { sed -n "s/.* $1=\\([0-9.]*\\).*/\\1/p"; }
ticks() {  # pid: its processor time so far, in clock ticks
    [ -r "/proc/$1/stat" ] || { echo 0; return; }
    sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f12-13 | tr ' ' '+' | bc
}

OUT=$ROOT/results.txt; : > "$OUT"
for rep in $(seq "$REPS"); do
    for variant in $VARIANTS; do
        start_balancer "$variant"
        for way in direct "$variant"; do
            port=$PORT; [ "$way" = direct ] || port=$BPORT
            line=$(probe "$way" $port)
            echo "rep=$rep way=$way $(cut -d' ' -f3- <<< "$line")" | tee -a "$OUT"
            for c in 1 8; do
                h0=$(ticks "$(cat "$ROOT/haproxy.pid")")
                line=$(sessions "$way" $port $c)
                h1=$(ticks "$(cat "$ROOT/haproxy.pid")")
                # HAProxy's processor time per session (no warm-up: the probe warmed both).
                balancer_ms=$(python3 -c "import os; print('%.3f' % (($h1 - $h0) * 1000 / os.sysconf('SC_CLK_TCK') / max(1, $(field sessions <<< "$line"))))")
                # A direct run passes no balancer (a busy-polling one spins beside it).
                balancer=" balancer_cpu_ms=$balancer_ms"; [ "$way" = direct ] && balancer=""
                echo "rep=$rep way=$way clients=$c sessions_per_s=$(field sessions_per_s <<< "$line") p50_ms=$(field p50_ms <<< "$line") p99_ms=$(field p99_ms <<< "$line") server_cpu_ms=$(field server_cpu_ms_per_session <<< "$line")$balancer errors=$(field errors <<< "$line") loadavg=$(cut -d' ' -f1 /proc/loadavg)" |
                    tee -a "$OUT"
            done
        done
        stop_balancer
    done
done

# The medians over the repetitions, per way: the extra per session against
# the round trip through the balancer.
python3 - "$OUT" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(lambda: collections.defaultdict(list))
for line in open(sys.argv[1]):
    f = dict(kv.split('=', 1) for kv in line.split())
    key = f['way'] + (' clients=' + f['clients'] if 'clients' in f else '')
    for name, value in f.items():
        if name not in ('rep', 'way', 'clients'):
            runs[key][name].append(float(value))
med = {k: {n: statistics.median(v) for n, v in d.items()} for k, d in runs.items()}
direct_noop = med['direct']['noop_p50_ms']
for way in sorted({k.split()[0] for k in med} - {'direct'}):
    noop = med[way]['noop_p50_ms']
    greet = med[way]['greeting_p50_ms'] - med['direct']['greeting_p50_ms']
    print('way=%s round_trip_ms=%.4f (direct %.4f, +%.4f) greeting_extra_ms=%.4f'
          % (way, noop, direct_noop, noop - direct_noop, greet))
    for c in ('1', '8'):
        d, b = med['direct clients=' + c], med[way + ' clients=' + c]
        extra = b['p50_ms'] - d['p50_ms']
        print('  clients=%s sessions_per_s direct=%.0f through=%.0f session_p50_ms direct=%.3f through=%.3f '
              'extra=%.3f = %.2f round trips through it; balancer_cpu_ms=%.3f per session'
              % (c, d['sessions_per_s'], b['sessions_per_s'], d['p50_ms'], b['p50_ms'], extra, extra / noop,
                 b['balancer_cpu_ms']))
PY
