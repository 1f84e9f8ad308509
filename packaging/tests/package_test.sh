#!/usr/bin/env bash
# The Debian package on the real system: build it (a tree of its own with
# the prefix /usr), install it with dpkg -i, serve POP3, STLS and POP3S
# sessions through the installed programs with the installed settings
# (standalone and under xinetd), load both REXX packages with the installed
# interpreter and no environment, run the README's recipes as written
# (Postfix by LMTP and pipe, xinetd, fail2ban, logrotate, the maildeliver
# units), upgrade it with a server running, remove it and purge it with a
# server running, leaving no file, account or lock object behind.
#   package_test.sh SOURCE_DIR WORK_DIR CXX_COMPILER
# Needs root; exits 77 (skipped) otherwise.
set -euo pipefail
source_dir=$1 work=$2 cxx=$3
package=mailsuite account=vornel
env_file=/etc/default/vornel wrapper=/usr/libexec/mailsuite/with-environment
etc=/var/lib/vornel maildir=/var/spool/vornel

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: skipped, dpkg -i into the system needs root"
  exit 77
fi
for tool in dpkg cpack curl regina setpriv python3 flock openssl unshare logrotate fail2ban-client postfix; do
  command -v "$tool" >/dev/null || { echo "package test: $tool is missing"; exit 1; }
done

fail() { echo "package test: FAILED: $*"; exit 1; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# One run at a time on this machine, whichever build tree starts it.
exec 9>/run/lock/mailsuite-package-test.lock
flock 9
server_pid_file=/run/lock/mailsuite-package-test.server

# A server left running by an earlier run that was killed, by its recorded id.
stop_server() {
  local pid
  pid=$(cat "$server_pid_file" 2>/dev/null) || return 0
  # The installed server, or one whose file an upgrade or removal replaced.
  case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in /usr/sbin/vornel | "/usr/sbin/vornel (deleted)")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
    ;;
  esac
  rm -f "$server_pid_file"
}
purge() {
  stop_server
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed\|config-files\|half'; then
    dpkg --purge "$package" >/dev/null
  fi
}
scratch="" xinetd="" postfix_conf=""
cleanup() {
  [ -z "$xinetd" ] || kill "$xinetd" 2>/dev/null || true
  [ -z "$postfix_conf" ] || postfix -c "$postfix_conf" stop >/dev/null 2>&1 || true
  purge || true
  [ -z "$scratch" ] || rm -rf "$scratch"
}
trap cleanup EXIT
purge  # an installation left by an earlier, failed run

# --- build ------------------------------------------------------------------
# The tree is kept between runs: a later run builds only what changed. The
# package step must not build the tests ("all"), only the installed targets.
mkdir -p "$work"
rm -f "$work"/build/*.deb
echo "package test: building the package in $work/build"
export CCACHE_NOHASHDIR=1  # a compiler cache may serve objects of the other build trees
cmake -S "$source_dir" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" -j4 --target vornel kelvoran mailuser maildeliver profilecopy tozik sorbeck \
  >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "build"; }
(cd "$work/build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/build/${package}_*.deb)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for file in /usr/sbin/vornel /usr/sbin/kelvoran /usr/sbin/mailuser /usr/sbin/maildeliver /usr/sbin/profilecopy \
            "/usr/lib/$multiarch/mailsuite/libbrellis.so" "/usr/lib/$multiarch/libtozik.so" \
            "/usr/lib/$multiarch/libsorbeck.so" "$wrapper" "$env_file" /etc/xinetd.d/vornel \
            /lib/systemd/system/vornel.socket /lib/systemd/system/vornel@.service \
            /lib/systemd/system/vornel.service /lib/systemd/system/vornel-pop3s.socket \
            /lib/systemd/system/vornel-pop3s@.service /etc/logrotate.d/vornel \
            /usr/share/doc/mailsuite/fail2ban/vornel.conf /usr/share/man/man8/vornel.8 \
            /usr/share/man/man8/kelvoran.8 /usr/share/man/man8/mailuser.8 \
            /usr/share/man/man8/maildeliver.8 /usr/share/man/man8/profilecopy.8 /usr/share/man/man3/tozik.3 /usr/share/man/man3/sorbeck.3; do
  grep -qx -- "$file" <<<"$contents" || fail "the package lacks $file"
done
echo "ok: the package holds the programs, libraries, units, settings and man pages"
for file in "$env_file" /etc/xinetd.d/vornel /etc/logrotate.d/vornel; do
  check "$file is a conffile" bash -c "dpkg-deb -I '$deb' conffiles | grep -qx '$file'"
done

# The README's blocks marked "<!-- tested: NAME -->", as written.
recipe() {
  local text
  text=$(awk -v marker="<!-- tested: $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$source_dir/README.md")
  [ -n "$text" ] || fail "the README has no block \"$1\""
  printf '%s\n' "$text"
}

# --- install ----------------------------------------------------------------
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
check "the owner account exists" bash -c "getent passwd $account >/dev/null"
modes() { stat -c '%U:%G %a' "$1"; }
check "ETC belongs to the account, 750" test "$(modes "$etc")" = "$account:$account 750"
check "TMP belongs to the account, 700" test "$(modes "$etc/tmp")" = "$account:$account 700"
check "MAILDIR belongs to the account, 700" test "$(modes "$maildir")" = "$account:$account 700"
check "the programs find libbrellis through their run path" \
  bash -c "env -u LD_LIBRARY_PATH ldd /usr/sbin/vornel | grep -q '/lib/$multiarch/mailsuite/libbrellis.so'"
check "the REXX packages find libbrellis through their run path" \
  bash -c "env -u LD_LIBRARY_PATH ldd /usr/lib/$multiarch/libtozik.so | grep -q 'mailsuite/libbrellis.so'"
units=""
for unit in vornel.socket vornel@.service vornel.service vornel-pop3s.socket vornel-pop3s@.service; do
  units="$units /lib/systemd/system/$unit"
done
scratch=$(mktemp -d)
chmod 755 "$scratch"
if systemd-analyze --version >/dev/null 2>&1; then
  check "systemd accepts the units" \
    bash -c "systemd-analyze verify $units >'$work/verify.log' 2>&1 || { cat '$work/verify.log'; false; }"
  # A service unit's exposure, as systemd rates it (0 to 10).
  exposure() {
    systemd-analyze security --offline=yes "$1" 2>/dev/null |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
  }
  for unit in vornel.service vornel@.service vornel-pop3s@.service; do
    level=$(exposure "/lib/systemd/system/$unit")
    check "$unit is sandboxed: exposure $level, at most 4.0" \
      python3 -c "import sys; sys.exit(not ('$level' and float('$level') <= 4.0))"
  done
  check "the POP3S socket accepts on 995 and its sessions speak TLS at once" \
    bash -c "grep -qx 'ListenStream=995' /lib/systemd/system/vornel-pop3s.socket &&
             grep -qx 'Accept=yes' /lib/systemd/system/vornel-pop3s.socket &&
             grep -qx 'Environment=VORNEL_INET_TLS=1' /lib/systemd/system/vornel-pop3s@.service"
  check "the per-connection units take the TLS key as a credential" \
    bash -c "grep -qx 'LoadCredential=vornel-tls.key' /lib/systemd/system/vornel@.service &&
             grep -qx 'LoadCredential=vornel-tls.key' /lib/systemd/system/vornel-pop3s@.service"
  # The README's units for delivery by other transfer agents.
  mkdir -p "$scratch/units"
  recipe maildeliver.socket >"$scratch/units/maildeliver.socket"
  recipe maildeliver@.service >"$scratch/units/maildeliver@.service"
  check "systemd accepts the README's maildeliver units" \
    bash -c "systemd-analyze verify '$scratch/units/maildeliver.socket' >'$work/verify.log' 2>&1 ||
             { cat '$work/verify.log'; false; }"
  level=$(exposure "$scratch/units/maildeliver@.service")
  check "the README's maildeliver@.service is sandboxed: exposure $level" \
    python3 -c "import sys; sys.exit(not ('$level' and float('$level') <= 4.0))"
fi

# The installed settings and nothing else of this process's environment.
as_root() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$wrapper" "$@"; }
as_other() { setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$wrapper" "$@"; }
as_owner() { setpriv --reuid="$account" --regid="$account" --clear-groups env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$wrapper" "$@"; }

# --- accounts and delivery as root: done as the owner ------------------------
printf 'secret\n' | as_root mailuser add anna --real-name "Anna Example" >/dev/null
check "user.ini made by root belongs to the owner" test "$(stat -c %U "$etc/user.ini")" = "$account"
set +e
refusal=$(as_other mailuser list 2>&1)
status=$?
set -e
check "another account is refused, naming the owner (status $status: $refusal)" \
  test "$status" -eq 2 -a -n "$(grep -F "belongs to $account" <<<"$refusal")"

printf 'From: postmaster@localhost\nTo: anna@localhost\nSubject: installed\n\nDelivered by the installed maildeliver.\n.a dot line\n' \
  >"$scratch/message"
sed 's/$/\r/' "$scratch/message" >"$scratch/expected"
as_root maildeliver anna <"$scratch/message"
check "the message file made by root belongs to the owner" \
  test -n "$(find "$maildir/anna" -name '*.msg' -user "$account")"
as_root kelvoran >"$work/kelvoran.log" 2>&1 || { cat "$work/kelvoran.log"; fail "kelvoran"; }

# --- TLS, set in the installed settings as an administrator does -------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$scratch/key.pem" -out "$scratch/cert.pem" >/dev/null 2>&1 ||
  fail "openssl could not make a certificate"
chown "$account:$account" "$scratch/key.pem"
chmod 600 "$scratch/key.pem"
printf 'VORNEL_TLS_CERT=%s\nVORNEL_TLS_KEY=%s\n' "$scratch/cert.pem" "$scratch/key.pem" >>"$env_file"
expected_list=$(printf '1 %s\r' "$(wc -c <"$scratch/expected")")
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
fetch() {  # fetch URL [curl option...], the server's certificate verified
  local url=$1
  shift
  curl -sS --max-time 20 --cacert "$scratch/cert.pem" -u anna:secret "$@" "$url"
}
wait_listening() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# --- the standalone unit checks the settings before it starts the server -----
# Its ExecStartPre= command, run as the unit runs it: as root, with the
# environment file's settings and nothing else. The per-connection units
# have none (it would run for every connection).
pre=$(sed -n 's/^ExecStartPre=//p' /lib/systemd/system/vornel.service)
check "vornel.service checks the settings first ($pre)" test "$pre" = "/usr/sbin/vornel --check-config"
check "the per-connection units check nothing first" \
  bash -c "! grep -q '^ExecStartPre=' /lib/systemd/system/vornel@.service /lib/systemd/system/vornel-pop3s@.service"
run_as_unit() {  # run_as_unit ENVIRONMENT_FILE
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c 'set -a; . "$1"; set +a; shift; exec "$@"' sh "$1" $pre
}
check "the installed settings pass the check" bash -c "$(declare -f run_as_unit); pre='$pre'
  run_as_unit $env_file >'$work/check-config.out' 2>&1 || { cat '$work/check-config.out'; false; }"
sed 's|^MAILDIR=.*|MAILDIR=/var/spool/vornle|' "$env_file" >"$scratch/mistyped"
grep -qx 'MAILDIR=/var/spool/vornle' "$scratch/mistyped" || fail "the environment file sets no MAILDIR"
set +e
run_as_unit "$scratch/mistyped" >"$work/check-config.out" 2>&1
status=$?
set -e
check "a mistyped MAILDIR fails the unit's check with status 1 (status $status)" \
  bash -c "test $status -eq 1 && grep -q '^problem: .*MAILDIR=/var/spool/vornle' '$work/check-config.out' ||
           { cat '$work/check-config.out'; false; }"

# --- the standalone server: POP3, STLS and POP3S ------------------------------
port=$(free_port) pop3s_port=$(free_port)
start_server() {
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin VORNEL_PORT="$port" VORNEL_POP3S_PORT="$pop3s_port" \
    VORNEL_LISTEN_ADDRESS=127.0.0.1 "$wrapper" /usr/sbin/vornel >"$work/vornel.out" 2>&1 &
  server=$!
  echo "$server" >"$server_pid_file"
  wait_listening "$pop3s_port" || { cat "$work/vornel.out"; fail "the installed server did not start"; }
}
start_server
check "the server started by root runs as the owner" \
  test "$(awk '/^Uid:/ {print $2}' "/proc/$server/status")" = "$(id -u "$account")"
check "the list shows the delivered message" test "$(fetch "pop3://127.0.0.1:$port/")" = "$expected_list"
fetch "pop3://127.0.0.1:$port/1" >"$scratch/fetched"
check "the message arrives byte for byte" cmp "$scratch/fetched" "$scratch/expected"
check "STLS serves the list" test "$(fetch "pop3://127.0.0.1:$port/" --ssl-reqd)" = "$expected_list"
check "the POP3S port of the settings serves the list" \
  test "$(fetch "pop3s://127.0.0.1:$pop3s_port/")" = "$expected_list"
# A refused login: the line fail2ban reads.
curl -sS --max-time 20 -u anna:wrong "pop3://127.0.0.1:$port/" >/dev/null 2>&1 || true
check "a refused login is in Vornel.err" \
  grep -q 'login refused: user=anna address=127.0.0.1 reason=wrong password' "$etc/Vornel.err"

# --- the README's fail2ban jail, with the installed filter --------------------
f2b=$scratch/fail2ban
cp -a /etc/fail2ban "$f2b"
rm -f "$f2b"/jail.d/*  # the distribution's jails read the journal
cp /usr/share/doc/mailsuite/fail2ban/vornel.conf "$f2b/filter.d/vornel.conf"
recipe fail2ban >"$f2b/jail.d/vornel.local"
check "fail2ban loads the README's jail (its logpath exists)" \
  bash -c "fail2ban-client -c '$f2b' -t >'$work/fail2ban.log' 2>&1 || { cat '$work/fail2ban.log'; false; }"
logpath=$(sed -n 's/^logpath *= *//p' "$f2b/jail.d/vornel.local")
check "the jail's filter finds the refused login in $logpath" \
  bash -c "fail2ban-regex '$logpath' '$f2b/filter.d/vornel.conf' | grep -q '^Failregex: 1 total'"

# --- the installed logrotate file, which the README shows ---------------------
recipe logrotate >"$scratch/logrotate.readme"
check "the README shows the installed logrotate file" cmp "$scratch/logrotate.readme" /etc/logrotate.d/vornel
before=$(cat "$etc/Vornel.err")
logrotate -f -s "$scratch/logrotate.state" /etc/logrotate.d/vornel >"$work/logrotate.log" 2>&1 ||
  { cat "$work/logrotate.log"; fail "logrotate"; }
check "logrotate moved Vornel.err away" test "$(cat "$etc/Vornel.err.1")" = "$before"
check "and made a new one for the owner" test "$(modes "$etc/Vornel.err")" = "$account:$account 640"
curl -sS --max-time 20 -u anna:wrong "pop3://127.0.0.1:$port/" >/dev/null 2>&1 || true
check "the running server writes to the new file" grep -q 'login refused' "$etc/Vornel.err"

# --- the README's Postfix recipes, in a Postfix of the test's own -------------
# Everything but the delivery lines is the test's (a private queue, a
# loopback port); the delivery lines are the README's, byte for byte.
postfix_delivers() {  # postfix_delivers MAIN_BLOCK MASTER_BLOCK
  local root=$scratch/postfix-$1 smtp_port count delivered=""
  smtp_port=$(free_port)
  mkdir -p "$root/conf" "$root/queue" "$root/data"
  chown postfix "$root/data"
  printf '%s\n' "compatibility_level = 3.6" "queue_directory = $root/queue" "data_directory = $root/data" \
    "maillog_file = $root/maillog" "maillog_file_prefixes = $root" "inet_interfaces = loopback-only" \
    "inet_protocols = ipv4" "myhostname = mail.test.invalid" "mydestination = localhost" \
    "mynetworks = 127.0.0.0/8" "alias_maps =" "alias_database =" "smtp_dns_support_level = disabled" \
    "biff = no" >"$root/conf/main.cf"
  recipe "$1" >>"$root/conf/main.cf"
  printf '%s\n' "127.0.0.1:$smtp_port inet n - n - - smtpd" "pickup unix n - n 60 1 pickup" \
    "cleanup unix n - n - 0 cleanup" "qmgr unix n - n 300 1 qmgr" "rewrite unix - - n - - trivial-rewrite" \
    "bounce unix - - n - 0 bounce" "defer unix - - n - 0 bounce" "trace unix - - n - 0 bounce" \
    "verify unix - - n - 1 verify" "flush unix n - n 1000? 0 flush" "proxymap unix - - n - - proxymap" \
    "showq unix n - n - - showq" "error unix - - n - - error" "retry unix - - n - - error" \
    "discard unix - - n - - discard" "lmtp unix - - n - - lmtp" "anvil unix - - n - 1 anvil" \
    "scache unix - - n - 1 scache" "postlog unix-dgram n - n - 1 postlogd" >"$root/conf/master.cf"
  recipe "$2" >>"$root/conf/master.cf"
  postfix_conf=$root/conf
  postfix -c "$postfix_conf" start >"$work/postfix.log" 2>&1 || { cat "$work/postfix.log"; fail "postfix start ($1)"; }
  wait_listening "$smtp_port" || fail "smtpd does not listen ($1)"
  count=$(find "$maildir/anna" -name '*.msg' | wc -l)
  # A line of 1500 characters: Postfix's LMTP client folds it unless told not to.
  python3 -c '
import smtplib, sys
text = "From: postmaster@localhost\r\nTo: anna@localhost\r\nSubject: by Postfix\r\n\r\n" + "x" * 1500 + "\r\nend\r\n"
with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=30) as smtp:
    smtp.sendmail("postmaster@localhost", ["anna@localhost"], text)
' "$smtp_port" || fail "SMTP to the test's Postfix ($1)"
  for _ in $(seq 600); do
    delivered=$(find "$maildir/anna" -name '*.msg' -newer "$root/conf/master.cf" | head -1)
    [ -n "$delivered" ] && break
    sleep 0.1
  done
  postfix -c "$postfix_conf" stop >/dev/null 2>&1 || true
  postfix_conf=""
  [ -n "$delivered" ] || { tail -20 "$root/maillog"; fail "Postfix did not deliver through the README's $2"; }
  check "Postfix delivered once through the README's $2" \
    test "$(find "$maildir/anna" -name '*.msg' | wc -l)" -eq $((count + 1))
  check "the line of 1500 characters arrived whole" grep -q 'x\{1500\}' "$delivered"
}
postfix_delivers postfix-lmtp-main.cf postfix-lmtp-master.cf
postfix_delivers postfix-pipe-main.cf postfix-pipe-master.cf
check "the server lists the mail delivered by Postfix" test "$(fetch "pop3://127.0.0.1:$port/" | wc -l)" -eq 3
stop_server

# --- the installed xinetd services, enabled by the README's command ----------
if [ -x /usr/sbin/xinetd ]; then
  recipe xinetd >"$scratch/enable-xinetd.sh"
  sh "$scratch/enable-xinetd.sh"
  check "the README's command enables both xinetd entries" \
    test "$(grep -c '^ *disable *= *no' /etc/xinetd.d/vornel)" -eq 2
  xport=$(free_port) xport_tls=$(free_port)
  # Each service moved to a free loopback port.
  awk -v plain="$xport" -v tls="$xport_tls" '
    /^service pop3s$/ { print "service vornel_test_pop3s"; port = tls; next }
    /^service pop3$/ { print "service vornel_test_pop3"; port = plain; next }
    /^{/ { print; print "    type = UNLISTED"; print "    port = " port; print "    bind = 127.0.0.1"; next }
    { print }' /etc/xinetd.d/vornel >"$scratch/xinetd.conf"
  /usr/sbin/xinetd -dontfork -f "$scratch/xinetd.conf" -pidfile "$scratch/xinetd.pid" >"$work/xinetd.out" 2>&1 &
  xinetd=$!
  wait_listening "$xport_tls" || true
  set +e
  xinetd_list=$(fetch "pop3://127.0.0.1:$xport/" | head -1)
  xinetd_tls_list=$(fetch "pop3s://127.0.0.1:$xport_tls/" | head -1)
  set -e
  kill "$xinetd"
  wait "$xinetd" 2>/dev/null || true
  xinetd=""
  first=$(head -1 <<<"$expected_list")
  check "the xinetd pop3 service serves the session with the installed settings" test "$xinetd_list" = "$first"
  check "the xinetd pop3s service serves it over TLS" test "$xinetd_tls_list" = "$first"
fi

# --- the REXX packages, found by library name with no environment ------------
cat >"$scratch/check.rexx" <<'REXX'
call RxFuncAdd 'TozikLoadFuncs', 'TOZIK', 'TozikLoadFuncs'
call TozikLoadFuncs
call RxFuncAdd 'SorbeckLoadFuncs', 'SORBECK', 'SorbeckLoadFuncs'
call SorbeckLoadFuncs
say TozikCheckPassword('anna', 'secret') TozikCheckPassword('anna', 'wrong') TozikGetRealName('anna')
REXX
rexx_out=$(as_owner regina "$scratch/check.rexx" 2>&1) || fail "regina as the owner: $rexx_out"
check "the installed packages answer the owner's script ($rexx_out)" test "$rexx_out" = "1 0 Anna Example"
set +e
rexx_out=$(as_root regina "$scratch/check.rexx" 2>&1)
status=$?
set -e
check "the packages refuse root, which does not own ETC (status $status)" \
  test "$status" -ne 0 -a -n "$(grep -F "belongs to $account" <<<"$rexx_out")"

# --- upgrade, removal and purge, with a server running ------------------------
# The maintainer scripts' calls of systemctl, where systemd runs: a mount
# namespace shows them a systemd runtime directory, and a systemctl that
# records its arguments (vornel.socket enabled) stands first in the path.
fake=$scratch/fake-systemd calls=$scratch/systemctl.calls
mkdir -p "$fake"
cat >"$fake/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>'$calls'
[ "\$1" = is-enabled ] && [ "\$3" != vornel.socket ] && exit 1
exit 0
EOF
chmod 755 "$fake/systemctl"
if unshare -m true 2>/dev/null; then
  under_systemd() {
    unshare -m sh -c 'mount -t tmpfs none /run && mkdir -p /run/systemd/system && exec "$@"' sh \
      env PATH="$fake:$PATH" "$@"
  }
else
  echo "package test: no mount namespace here; the systemctl calls are not checked"
  under_systemd() { "$@"; }
  calls=""
fi
: >"${calls:-/dev/null}"

start_server
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$scratch/repack"
sed -i "s/^Version: .*/Version: $version+1/" "$scratch/repack/DEBIAN/control"
dpkg-deb -b "$scratch/repack" "$scratch/upgrade.deb" >/dev/null
under_systemd dpkg -i "$scratch/upgrade.deb" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "the upgrade"; }
check "the upgrade installed $version+1" test "$(dpkg-query -W -f='${Version}' "$package")" = "$version+1"
if [ -n "$calls" ]; then
  check "the upgrade stopped no unit ($(tr '\n' ';' <"$calls"))" bash -c "! grep -q '^stop' '$calls'"
  check "it restarted a running standalone server" grep -qx 'try-restart vornel.service' "$calls"
  check "and started the enabled units again" grep -qx 'start vornel.socket' "$calls"
  : >"$calls"
fi
check "a server running through the upgrade serves on" test "$(fetch "pop3://127.0.0.1:$port/" | wc -l)" -eq 3
check "the administrator's settings survive the upgrade" grep -q '^VORNEL_TLS_CERT=' "$env_file"

under_systemd dpkg -r "$package" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
[ -z "$calls" ] || check "dpkg -r stops the units" grep -q '^stop vornel.service vornel.socket vornel-pop3s.socket' "$calls"
check "dpkg -r disables both xinetd entries" test "$(grep -c '^ *disable *= *yes' /etc/xinetd.d/vornel)" -eq 2
check "dpkg -r keeps the mail and the user database" test -f "$etc/user.ini" -a -d "$maildir/anna"

# The server of before the upgrade still runs; the purge must end it first.
check "a server still runs before the purge" kill -0 "$server"
dpkg --purge "$package" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
ended() { [ ! -d "/proc/$1" ] || [ "$(awk '/^State:/ {print $2}' "/proc/$1/status")" = Z ]; }
check "the purge ended the running server" ended "$server"
wait "$server" 2>/dev/null || true
rm -f "$server_pid_file"
check "the account is gone" bash -c "! getent passwd $account >/dev/null && ! getent group $account >/dev/null"
for path in "$etc" "$maildir" "$env_file" /etc/xinetd.d/vornel /etc/logrotate.d/vornel /usr/sbin/vornel \
            /usr/sbin/profilecopy "$wrapper" "/usr/lib/$multiarch/libtozik.so" /lib/systemd/system/vornel.socket \
            /lib/systemd/system/vornel-pop3s.socket /lib/systemd/system/vornel-pop3s@.service; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
check "no lock object of the installation is left" bash -c "! ls /dev/shm/brellis.[mr].* >/dev/null 2>&1"
echo "package test: passed"
