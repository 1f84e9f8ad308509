#!/usr/bin/env bash
# The Debian package on the real system: build it (a tree of its own with
# the prefix /usr), install it with dpkg -i, serve one POP3 session through
# the installed programs with the installed settings, load both REXX packages
# with the installed interpreter and no environment, and purge it, leaving
# no file, account or lock object behind.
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
for tool in dpkg cpack curl regina setpriv python3 flock; do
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
  if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/sbin/vornel ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
  fi
  rm -f "$server_pid_file"
}
purge() {
  stop_server
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed\|config-files\|half'; then
    dpkg --purge "$package" >/dev/null
  fi
}
scratch="" xinetd=""
cleanup() {
  [ -z "$xinetd" ] || kill "$xinetd" 2>/dev/null || true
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
cmake --build "$work/build" -j4 --target vornel kelvoran mailuser maildeliver tozik sorbeck \
  >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "build"; }
(cd "$work/build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/build/${package}_*.deb)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for file in /usr/sbin/vornel /usr/sbin/kelvoran /usr/sbin/mailuser /usr/sbin/maildeliver \
            "/usr/lib/$multiarch/mailsuite/libbrellis.so" "/usr/lib/$multiarch/libtozik.so" \
            "/usr/lib/$multiarch/libsorbeck.so" "$wrapper" "$env_file" /etc/xinetd.d/vornel \
            /lib/systemd/system/vornel.socket /lib/systemd/system/vornel@.service \
            /lib/systemd/system/vornel.service /usr/share/man/man8/vornel.8 \
            /usr/share/man/man8/kelvoran.8 /usr/share/man/man8/mailuser.8 \
            /usr/share/man/man8/maildeliver.8 /usr/share/man/man3/tozik.3 /usr/share/man/man3/sorbeck.3; do
  grep -qx -- "$file" <<<"$contents" || fail "the package lacks $file"
done
echo "ok: the package holds the programs, libraries, units, settings and man pages"
check "the settings are conffiles" \
  bash -c "dpkg-deb -I '$deb' conffiles | grep -qx '$env_file'"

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
if systemd-analyze --version >/dev/null 2>&1; then
  check "systemd accepts the units" \
    bash -c "systemd-analyze verify /lib/systemd/system/vornel.socket /lib/systemd/system/vornel@.service \
             /lib/systemd/system/vornel.service >'$work/verify.log' 2>&1 || { cat '$work/verify.log'; false; }"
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

scratch=$(mktemp -d)
chmod 755 "$scratch"
printf 'From: postmaster@localhost\nTo: anna@localhost\nSubject: installed\n\nDelivered by the installed maildeliver.\n.a dot line\n' \
  >"$scratch/message"
sed 's/$/\r/' "$scratch/message" >"$scratch/expected"
as_root maildeliver anna <"$scratch/message"
check "the message file made by root belongs to the owner" \
  test -n "$(find "$maildir/anna" -name '*.msg' -user "$account")"
as_root kelvoran >"$work/kelvoran.log" 2>&1 || { cat "$work/kelvoran.log"; fail "kelvoran"; }

# --- one POP3 session with the installed server -------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin VORNEL_PORT="$port" VORNEL_LISTEN_ADDRESS=127.0.0.1 \
  "$wrapper" /usr/sbin/vornel >"$work/vornel.out" 2>&1 &
echo $! >"$server_pid_file"
server=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$work/vornel.out"; fail "the installed server did not start"; }
  sleep 0.1
done
check "the server started by root runs as the owner" \
  test "$(awk '/^Uid:/ {print $2}' "/proc/$server/status")" = "$(id -u "$account")"
fetch() { curl -sS --max-time 20 -u anna:secret "pop3://127.0.0.1:$port/$1"; }
check "the list shows the delivered message" \
  test "$(fetch "")" = "$(printf '1 %s\r' "$(wc -c <"$scratch/expected")")"
check "the message arrives byte for byte" bash -c "curl -sS --max-time 20 -u anna:secret pop3://127.0.0.1:$port/1 | cmp - '$scratch/expected'"
stop_server

# --- the installed xinetd service, moved to a free loopback port --------------
if [ -x /usr/sbin/xinetd ]; then
  sed -e 's/^service pop3/service vornel_package_test/' -e 's/disable *= yes/disable = no/' \
      -e "s/^{/{\n    type = UNLISTED\n    port = $port\n    bind = 127.0.0.1/" /etc/xinetd.d/vornel >"$scratch/xinetd.conf"
  /usr/sbin/xinetd -dontfork -f "$scratch/xinetd.conf" -pidfile "$scratch/xinetd.pid" >"$work/xinetd.out" 2>&1 &
  xinetd=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  set +e
  xinetd_list=$(fetch "")
  set -e
  kill "$xinetd"
  wait "$xinetd" 2>/dev/null || true
  xinetd=""
  check "the xinetd service serves the session with the installed settings" \
    test "$xinetd_list" = "$(printf '1 %s\r' "$(wc -c <"$scratch/expected")")"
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

# --- purge ------------------------------------------------------------------
dpkg --purge "$package" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
check "the account is gone" bash -c "! getent passwd $account >/dev/null && ! getent group $account >/dev/null"
for path in "$etc" "$maildir" "$env_file" /etc/xinetd.d/vornel /usr/sbin/vornel "$wrapper" \
            "/usr/lib/$multiarch/libtozik.so" /lib/systemd/system/vornel.socket; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
check "no lock object of the installation is left" bash -c "! ls /dev/shm/brellis.[mr].* >/dev/null 2>&1"
echo "package test: passed"
