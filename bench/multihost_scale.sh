# Sourced by multihost_pg.sh --scale (its options and LOAD, PGBIN, RUN set):
# 1 to HOSTS servers of one processor each on one PostgreSQL database, and
# a session through HAProxy against a direct one.
SROOT=/tmp/pop3bench/pgs  # short: ETC below it must fit 30 characters
SPGDIR=$SROOT/cluster
FIRST_PORT=14121; BALANCER_PORT=14130
IFS=: read -r CPU_HOSTS CPU_SDB CPU_SLOAD CPU_BALANCER <<< "$SCALE_CPUS"
processors() {  # "0-3,6" -> "0 1 2 3 6"
    local part out=()
    IFS=, read -ra parts <<< "$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
    done
    echo "${out[@]}"
}
read -ra HOST_CPUS <<< "$(processors "$CPU_HOSTS")"
[ "${#HOST_CPUS[@]}" -ge "$HOSTS" ] || { echo "--scale-cpus names fewer than $HOSTS host processors" >&2; exit 2; }

scale_cleanup() {
    [ -f "$SROOT/haproxy.pid" ] && kill "$(cat "$SROOT/haproxy.pid")" 2>/dev/null || true
    "$BENCH/peers/vornel.sh" stop --dir "$SROOT/h1" || true
    for pidfile in "$SROOT"/h*.pid; do [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true; done
    [ -d "$SPGDIR/data" ] && "${RUN[@]}" "$PGBIN/pg_ctl" -D "$SPGDIR/data" -m fast -w stop >/dev/null 2>&1 || true
}
trap scale_cleanup EXIT

rm -rf "$SROOT"; mkdir -p "$SPGDIR"; chmod 755 "$SROOT"
[ ${#RUN[@]} -gt 0 ] && chown postgres "$SPGDIR"
"${RUN[@]}" "$PGBIN/initdb" -D "$SPGDIR/data" -U brellis --auth=trust -E UTF8 --locale=C >/dev/null
taskset -c "$CPU_SDB" "${RUN[@]}" "$PGBIN/pg_ctl" -D "$SPGDIR/data" -w -l "$SPGDIR/log" \
    -o "-k $SPGDIR -c listen_addresses= -p 5433 -c max_connections=300" start >/dev/null
SURL="postgresql://brellis@/postgres?host=$SPGDIR&port=5433"
PSQL=("${RUN[@]}" "$PGBIN/psql" -h "$SPGDIR" -p 5433 -U brellis -d postgres -Atq)

# Host 1 loads the users; hosts 2.. beside it with their own ETC and TMP and
# host 1's mail directory. The balancer connects from 127.0.0.2, the only
# address the hosts trust; the load generator's direct sessions come from
# 127.0.0.1.
export VORNEL_PROXY_TRUSTED=127.0.0.2
BRELLIS_PROFILE_URL=$SURL "$BENCH/peers/vornel.sh" start --bin "$BIN" --port $FIRST_PORT --users "$USERS" \
    --dir "$SROOT/h1" > /dev/null
"$BENCH/peers/vornel.sh" pid --dir "$SROOT/h1" > "$SROOT/h1.pid"
for h in $(seq 2 "$HOSTS"); do
    mkdir -p "$SROOT/h$h/e" "$SROOT/h$h/t"
    ETC=$SROOT/h$h/e TMP=$SROOT/h$h/t MAILDIR=$SROOT/h1/m HOSTNAME=bench.example BRELLIS_LOCK_NAMESPACE=pop3bench \
        BRELLIS_PROFILE_URL=$SURL VORNEL_PORT=$((FIRST_PORT + h - 1)) VORNEL_LISTEN_ADDRESS=127.0.0.1 \
        nohup "$BIN/server/vornel" > "$SROOT/h$h/server.out" 2>&1 &
    echo $! > "$SROOT/h$h.pid"
done
sleep 1
for h in $(seq 1 "$HOSTS"); do
    taskset -a -p -c "${HOST_CPUS[$((h - 1))]}" "$(cat "$SROOT/h$h.pid")" > /dev/null
done

sload() {  # label port pid concurrency users offset [host]
    taskset -c "$CPU_SLOAD" "$LOAD" --scenario session --host "${7:-127.0.0.1}" --port "$2" --pid "$3" --server "$1" \
        --concurrency "$4" --users "$5" --user-offset "$6" --user-pattern benchuser%04d --pass benchpwd \
        --duration "$DURATION" --warmup 2
}
field() { sed -n "s/.*$1=\\([0-9.]*\\).*/\\1/p"; }
# Processors busy in each listed processor between two copies of /proc/stat.
busy_of() {  # stat0 stat1 cpu...
    python3 - "$@" <<'PY'
import sys
def read(path):
    cpus = {}
    for line in open(path):
        f = line.split()
        if f[0].startswith('cpu') and f[0] != 'cpu':
            v = list(map(int, f[1:]))
            cpus[int(f[0][3:])] = (sum(v) - v[3] - v[4], sum(v))
    return cpus
a, b = read(sys.argv[1]), read(sys.argv[2])
print(','.join('%.2f' % ((b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1])) for c in map(int, sys.argv[3:])))
PY
}
# The database's backends by what they wait for, sampled every 0.2 s while
# the load runs: "Lock:advisory" is a named lock, "LWLock:..." the server's
# own buffer and log locks, "Client:ClientRead" a round trip's wait.
sample_waits() {  # seconds
    local end=$((SECONDS + $1))
    while [ $SECONDS -lt $end ]; do
        "${PSQL[@]}" -c "select coalesce(wait_event_type || ':' || wait_event, 'CPU') from pg_stat_activity
                          where backend_type = 'client backend' and pid <> pg_backend_pid() and state = 'active'
                          union all select 'idle' from pg_stat_activity where backend_type = 'client backend'
                          and state = 'idle'" 2>/dev/null
        sleep 0.2
    done | sort | uniq -c | sort -rn | head -8 | awk '{printf "%s%s=%s", (NR > 1 ? "," : ""), $2, $1}'
}

OUT=$SROOT/results.txt; : > "$OUT"
declare -A BEST
for rep in $(seq "$REPS"); do
    for n in $(seq 1 "$HOSTS"); do
        clients=$((64 / n)); users_each=$((USERS / n))
        t0=$(db_ticks "$SPGDIR"); d0=$(date +%s.%N); cp /proc/stat "$SROOT/stat0"
        pids=()
        for h in $(seq 1 "$n"); do
            sload "host$h-of-$n" $((FIRST_PORT + h - 1)) "$(cat "$SROOT/h$h.pid")" $clients $users_each \
                $(((h - 1) * users_each)) > "$SROOT/run_$h" &
            pids+=($!)
        done
        waits=""
        [ "$n" = "$HOSTS" ] && waits=$(sample_waits "$((DURATION + 1))")
        wait "${pids[@]}"
        cp /proc/stat "$SROOT/stat1"; t1=$(db_ticks "$SPGDIR"); d1=$(date +%s.%N)
        total=0; errors=0
        for h in $(seq 1 "$n"); do
            cat "$SROOT/run_$h" >> "$OUT"
            total=$(python3 -c "print(round($total + $(field sessions_per_s < "$SROOT/run_$h"), 1))")
            errors=$((errors + $(sed -n 's/.* errors=\([0-9]*\).*/\1/p' "$SROOT/run_$h" | head -1)))
        done
        db=$(python3 -c "import os; print('%.2f' % (($t1 - $t0) / os.sysconf('SC_CLK_TCK') / ($d1 - $d0)))")
        # The database's processor time per session: the bound once its
        # processors are busy.
        db_ms=$(python3 -c "print('%.3f' % (1000 * $db / $total if $total else 0))")
        hosts_busy=$(busy_of "$SROOT/stat0" "$SROOT/stat1" "${HOST_CPUS[@]:0:$n}")
        load_busy=$(busy_of "$SROOT/stat0" "$SROOT/stat1" $(processors "$CPU_SLOAD") | tr , '\n' |
            awk '{s += $1} END {printf "%.2f", s}')
        echo "rep=$rep hosts=$n clients=64 sessions_per_s=$total errors=$errors db_cpus_busy=$db db_ms_per_session=$db_ms hosts_busy=$hosts_busy load_cpus_busy=$load_busy${waits:+ db_waits=$waits} loadavg=$(cut -d' ' -f1-3 /proc/loadavg)" |
            tee -a "$OUT.summary"
    done
done

# Through the balancer: HAProxy (send-proxy-v2) in front of host 1 alone,
# against host 1 directly, interleaved; and HAProxy without the header (from
# 127.0.0.3, which the host does not trust), for the header's own share.
# One HAProxy thread per processor of BALANCER (its default): at 8 clients
# one processor of HAProxy bounds the sessions through it
# (bench/balancer_latency.sh measures that and each exchange).
cat > "$SROOT/haproxy.cfg" <<CFG
defaults
    mode tcp
    timeout connect 5s
    timeout client 15m
    timeout server 15m
frontend pop3
    bind 127.0.0.1:$BALANCER_PORT
    default_backend hosts
backend hosts
    server h1 127.0.0.1:$FIRST_PORT send-proxy-v2 source 127.0.0.2
frontend pop3_no_header
    bind 127.0.0.1:$((BALANCER_PORT + 1))
    default_backend hosts_no_header
backend hosts_no_header
    server h1 127.0.0.1:$FIRST_PORT source 127.0.0.3
CFG
taskset -c "$CPU_BALANCER" haproxy -db -f "$SROOT/haproxy.cfg" > "$SROOT/haproxy.out" 2>&1 &
echo $! > "$SROOT/haproxy.pid"
sleep 1
PID_H1=$(cat "$SROOT/h1.pid")
for rep in $(seq "$REPS"); do
    for c in 1 8; do
        for way in direct balancer balancer_no_header; do
            port=$FIRST_PORT; [ $way = balancer ] && port=$BALANCER_PORT
            [ $way = balancer_no_header ] && port=$((BALANCER_PORT + 1))
            line=$(sload "$way" $port "$PID_H1" $c "$USERS" 0 | tee -a "$OUT")
            echo "rep=$rep way=$way clients=$c sessions_per_s=$(field sessions_per_s <<< "$line") p50_ms=$(field p50_ms <<< "$line") p99_ms=$(field p99_ms <<< "$line") server_cpu_ms=$(field server_cpu_ms_per_session <<< "$line") errors=$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' <<< "$line" | head -1)" |
                tee -a "$OUT.summary"
        done
    done
done
grep -c 'PROXY header' "$SROOT"/h1/e/Vornel.err 2>/dev/null | sed 's/^/PROXY header lines in host 1 error file: /' || true
