#!/bin/bash
# One interleaved run: Dovecot (reused processes) and three builds of this suite
# (final main, main before this session's restructuring, the build before the wave),
# plain / STLS / POP3S at 8 and 64 clients, RETR 10 MiB over POP3S and in plain,
# INET --tls-resume. OPENSSL_CONF with X25519 first for every side.
# FINAL, EARLIER (and its label EARLIER_NAME) and TAG choose the builds and the
# results' name: the end of the wave ran with the defaults, the stop's end with
# FINAL=/tmp/lead/fin2/build EARLIER=/tmp/lead/m459/build EARLIER_NAME=start TAG=end.
set -u
R=/tmp/tlsre; L=/tmp/lead; PB=$R/pop3bench; P=$R/bin/pop3load; CA=$R/cert/ca.pem
DUR=${DUR:-6}; WARM=${WARM:-1}
OUT=$L/results/${TAG:-final}-$(date +%Y%m%d-%H%M%S).txt; ERR=${OUT%.txt}.err; mkdir -p $L/results
SRV="taskset -c 8-10"; GEN="taskset -c 11-13"
export OPENSSL_CONF=$R/ssl/settings-x25519.cnf
E=${EARLIER_NAME:-b27}
declare -A BIN=([final]=${FINAL:-$L/final/build} [$E]=${EARLIER:-$L/b27/build} [base]=/tmp/probe_base/build/release)
declare -A PORT=([final]=17113 [$E]=17213 [base]=17313)
{ echo "# final OPENSSL_CONF=$OPENSSL_CONF $(date -Is) nproc=$(nproc)"; echo "# start uptime: $(uptime)"
  for v in final $E base; do echo "# $v: ${BIN[$v]} ($(git -C ${BIN[$v]}/.. rev-parse --short HEAD 2>/dev/null || echo 9ebd749))"; done; } >> $OUT
$SRV bash $PB/peers/dovecot.sh start --port 17110 --pop3s-port 17111 --users 1000 --dir $L/dovecot \
   --pop3-min-avail 16 --pop3-service-count 0 --login-procs 3 --tls $R/cert/server.pem $R/cert/server.key >> $OUT 2>>$ERR || exit 1
declare -A PID
for v in final $E base; do
  $SRV bash $PB/peers/vornel.sh start --bin ${BIN[$v]} --port ${PORT[$v]} --pop3s-port $((PORT[$v]+1)) --users 300 --dir $L/srv-$v \
     --tls $R/cert/server.pem $R/cert/server.key >> $OUT 2>>$ERR || exit 1
  PID[$v]=$(cat $L/srv-$v/server.pid)
done
XENV="ETC=$L/srv-final/e TMP=$L/srv-final/t MAILDIR=$L/srv-final/m HOSTNAME=bench.example BRELLIS_LOCK_NAMESPACE=pop3bench VORNEL_INET_TLS=1 VORNEL_TLS_CERT=$R/cert/server.pem VORNEL_TLS_KEY=$R/cert/server.key OPENSSL_CONF=$OPENSSL_CONF"
mkdir -p $L/xinetd
cat > $L/xinetd/xinetd.conf <<CONF
defaults
{
    instances = UNLIMITED
    per_source = UNLIMITED
    cps = 100000 1
    log_type = FILE $L/xinetd/xinetd.log
}
service final-vornel-pop3s
{
    type        = UNLISTED
    socket_type = stream
    protocol    = tcp
    wait        = no
    port        = 17116
    bind        = 127.0.0.1
    user        = root
    server      = ${BIN[final]}/server/vornel
    env         = $XENV
}
CONF
$SRV setsid xinetd -dontfork -f $L/xinetd/xinetd.conf -filelog $L/xinetd/xinetd.log >> $L/xinetd/out.txt 2>&1 < /dev/null &
XI=$!
. $PB/peers/common.sh; wait_port 17116 20 || exit 1
DOV=$(cat $L/dovecot/master.pid)
echo "# pids dovecot=$DOV final=${PID[final]} $E=${PID[$E]} base=${PID[base]} xinetd=$XI" >> $OUT
sleep 2
run() { echo "# load: $(cat /proc/loadavg)" >> $OUT; echo "# cmd: pop3load $*" >> $OUT
        $GEN $P --user-pattern benchuser%04d --pass benchpwd "$@" >> $OUT 2>>$ERR || echo "# failed rc=$?" >> $OUT; }
for rep in 1 2; do
  order="final dovecot $E base"; [ $rep = 2 ] && order="base $E dovecot final"
  for mode in none stls implicit; do
    for c in 8 64; do
      for s in $order; do
        [ $s = base ] && [ $mode != none ] && continue
        if [ $s = dovecot ]; then port=17110; sp=17111; pid=$DOV; u=1000; else port=${PORT[$s]}; sp=$((PORT[$s]+1)); pid=${PID[$s]}; u=300; fi
        [ $mode = implicit ] && port=$sp
        t=(); [ $mode != none ] && t=(--tls $mode --cafile $CA)
        run --scenario session --port $port --server $s --pid $pid --users $u --concurrency $c --duration $DUR --warmup $WARM "${t[@]}"
      done
    done
  done
  for s in $order; do
    [ $s = base ] && continue
    if [ $s = dovecot ]; then port=17110; sp=17111; pid=$DOV; else port=${PORT[$s]}; sp=$((PORT[$s]+1)); pid=${PID[$s]}; fi
    run --scenario retr --port $sp --server $s --pid $pid --users 1 --user-offset 9000 --msg 1 --duration $DUR --warmup $WARM --tls implicit --cafile $CA
    run --scenario retr --port $port --server $s-plain --pid $pid --users 1 --user-offset 9000 --msg 1 --duration $DUR --warmup $WARM
  done
  run --scenario session --port 17116 --server final-inet --pid $XI --users 300 --concurrency 8 --duration $DUR --warmup $WARM --tls implicit --cafile $CA --tls-resume
done
echo "# dovecot.log errors: $(grep -c Error $L/dovecot/dovecot.log)" >> $OUT
echo "# end uptime: $(uptime) $(date -Is)" >> $OUT
kill -TERM $XI; sleep 0.5; kill -0 $XI 2>/dev/null && kill -KILL $XI
for v in final $E base; do bash $PB/peers/vornel.sh stop --dir $L/srv-$v; done
bash $PB/peers/dovecot.sh stop --dir $L/dovecot >> $OUT
echo "finished $OUT"
