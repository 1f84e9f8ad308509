#!/usr/bin/env bash
# Round trips to PostgreSQL per POP3 session: the server's sends and
# receives on its Unix-socket connections to the database (strace), over a
# fixed count of sessions of one client, after a warm-up that makes the
# connections. A fresh cluster of its own under ROOT, loopback only.
#
#   bench/pg_round_trips.sh [BIN (build/release)] [ROOT (/tmp/pop3bench/rt)] [SESSIONS (300)]
#
# PORT (default 11171) is the server's port.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(cd "${1:-build/release}" && pwd); ROOT=${2:-/tmp/pop3bench/rt}; N=${3:-300}; BENCH=/work/shared/pop3bench
PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
LOAD=${POP3BENCH_BIN:-/tmp/pop3bench/bin}/pop3load
[ -x "$LOAD" ] || bash "$BENCH/build.sh" >/dev/null
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 2; }
PORT=${PORT:-11171}
RUN=(); [ "$(id -u)" -eq 0 ] && RUN=(runuser -u postgres --)
PGDIR=$ROOT/cluster
cleanup() {
  [ -n "${ST:-}" ] && kill "$ST" 2>/dev/null || true
  "$BENCH/peers/vornel.sh" stop --dir "$ROOT/a" >/dev/null 2>&1 || true
  "${RUN[@]}" "$PGBIN/pg_ctl" -D "$PGDIR/data" -m fast -w stop >/dev/null 2>&1 || true
}
trap cleanup EXIT
rm -rf "$ROOT"; mkdir -p "$PGDIR"; chmod 755 "$ROOT"
[ ${#RUN[@]} -gt 0 ] && chown postgres "$PGDIR"
"${RUN[@]}" "$PGBIN/initdb" -D "$PGDIR/data" -U brellis --auth=trust -E UTF8 --locale=C >/dev/null
"${RUN[@]}" "$PGBIN/pg_ctl" -D "$PGDIR/data" -w -l "$PGDIR/log" -o "-k $PGDIR -c listen_addresses= -p 5432" start >/dev/null
URL="postgresql://brellis@/postgres?host=$PGDIR&port=5432"
BRELLIS_PROFILE_URL=$URL "$BENCH/peers/vornel.sh" start --bin "$BIN" --port $PORT --users 20 --dir "$ROOT/a" >/dev/null
sleep 1
PID=$("$BENCH/peers/vornel.sh" pid --dir "$ROOT/a")
# The connections are made first, then the sessions are traced.
"$LOAD" --scenario session --port $PORT --concurrency 1 --users 20 --user-pattern benchuser%04d --pass benchpwd --sessions 20 --duration 10 >/dev/null
strace -f -qq -yy -e trace=sendto,recvfrom -o "$ROOT/trace" -p "$PID" & ST=$!
sleep 1
"$LOAD" --scenario session --port $PORT --concurrency 1 --users 20 --user-pattern benchuser%04d --pass benchpwd --sessions "$N" --duration 60 | tee "$ROOT/load"
sleep 1; kill "$ST"; wait "$ST" 2>/dev/null || true; ST=
S=$(sed -n 's/.* sessions=\([0-9]*\).*/\1/p' "$ROOT/load")
P=$(grep -c 'sendto([0-9]*<UNIX' "$ROOT/trace" || true)
R=$(grep -c 'recvfrom([0-9]*<UNIX' "$ROOT/trace" || true)
T=$(grep -c 'TCP' "$ROOT/trace" || true)
echo "sessions=$S pg_sends=$P pg_receives=$R per_session=$(python3 -c "print(round($P/$S,3), round($R/$S,3))") tcp_calls=$T"
