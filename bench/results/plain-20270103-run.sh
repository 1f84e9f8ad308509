#!/bin/bash
# One interleaved run of plain sessions, builds side by side, each server on a
# copy of one prepared directory (300 users made by the base build's tools):
# bench2.sh OUT VARIANT...   (base | after | a copy under /tmp/plain/<name>)
set -u
OUT=$1; shift
P=/tmp/tlsre/bin/pop3load
REPS=${REPS:-3}; DUR=${DUR:-6}
declare -A BIN PORT LIB PID
n=0
for v in "$@"; do
  case $v in
    base) BIN[$v]=/tmp/probe_base/build/release; LIB[$v]="";;
    after) BIN[$v]=/work/wt/plain/build/release; LIB[$v]="";;
    *) BIN[$v]=/tmp/plain/$v; LIB[$v]=/tmp/plain/$v/shared;;
  esac
  PORT[$v]=$((19313 + 100*n)); n=$((n+1))
done
{ echo "# $(date -Is) variants: $*"; for v in "$@"; do echo "# $v: ${BIN[$v]} port ${PORT[$v]}"; done; echo "# start uptime: $(uptime)"; } >> $OUT
for v in "$@"; do
  D=/tmp/plain/srv-$v; rm -rf $D; cp -a /tmp/plain/tmpl $D
  ( export ETC=$D/e TMP=$D/t MAILDIR=$D/m HOSTNAME=bench.example BRELLIS_LOCK_NAMESPACE=pop3bench VORNEL_PORT=${PORT[$v]} VORNEL_LISTEN_ADDRESS=127.0.0.1
    unset VORNEL_TLS_CERT VORNEL_TLS_KEY VORNEL_POP3S_PORT
    LD_LIBRARY_PATH=${LIB[$v]} taskset -c 8-10 nohup ${BIN[$v]}/server/vornel > $D/server.out 2>&1 &
    echo $! > $D/server.pid )
  PID[$v]=$(cat $D/server.pid)
done
. /work/shared/pop3bench/peers/common.sh
for v in "$@"; do wait_port ${PORT[$v]} 20 || exit 1; done
sleep 1
for rep in $(seq 1 $REPS); do
  order="$*"; [ $((rep % 2)) = 0 ] && order=$(echo "$@" | tr ' ' '\n' | tac | tr '\n' ' ')
  for c in 8 64; do
    for v in $order; do
      echo "# load: $(cat /proc/loadavg)" >> $OUT
      echo "# cmd: taskset -c 11-13 pop3load --scenario session --port ${PORT[$v]} --server $v --pid ${PID[$v]} --users 300 --user-pattern benchuser%04d --pass benchpwd --concurrency $c --duration $DUR --warmup 1" >> $OUT
      taskset -c 11-13 $P --scenario session --port ${PORT[$v]} --server $v --pid ${PID[$v]} --users 300 --user-pattern benchuser%04d --pass benchpwd --concurrency $c --duration $DUR --warmup 1 >> $OUT 2>&1
    done
  done
done
echo "# end uptime: $(uptime)" >> $OUT
for v in "$@"; do kill ${PID[$v]}; done
