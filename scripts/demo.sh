#!/usr/bin/env bash
# The quick start: installs what is missing, builds the release build, makes
# a fresh demo instance (user "demo", password "demo", one plain and one
# enciphered message), and runs vornel in debug mode on 127.0.0.1 in the
# foreground until Ctrl-C.
#
#   bash scripts/demo.sh            run the demo server
#   bash scripts/demo.sh --check    run it in the background, fetch both
#                                   messages with curl, compare them with
#                                   what was delivered, stop; exit 0 or 1
#
# VORNEL_DEMO_PORT chooses the port (default 11110). Every run starts from a
# fresh instance, so the demo can be run again and again.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

mode=run
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: scripts/demo.sh [--check]" >&2; exit 2 ;;
esac

port=${VORNEL_DEMO_PORT:-11110}
user=demo
password=demo

# Whether something listens on the demo port already (an earlier demo that
# still runs, say).
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if port_open; then
  echo "demo: port $port on 127.0.0.1 is in use; stop what listens there or set VORNEL_DEMO_PORT" >&2
  exit 1
fi

bash scripts/install-deps.sh
bash scripts/build.sh
bin=$repo/build/release

# The instance. Every file the programs keep in ETC must fit in 39
# characters (the longest is "/Maildeliver.err"; a log or error file whose
# path is longer is not written), and a user's mail folder "MAILDIR/demo"
# must fit in 39: use the checkout's demo/ when its path is short enough,
# else a short directory below /tmp.
root=$repo/demo
if [ $((${#root} + 4 + 16)) -gt 39 ] || [ $((${#root} + 5 + 1 + ${#user})) -gt 39 ]; then
  root=/tmp/vornel-demo-$(id -u)
  echo "demo: the checkout path is too long for the server's path buffers; using $root"
fi
rm -rf "$root"
mkdir -p "$root/etc" "$root/tmp" "$root/mail" "$root/samples"
chmod 700 "$root"
export ETC=$root/etc TMP=$root/tmp MAILDIR=$root/mail
export HOSTNAME=${HOSTNAME:-$(hostname)}
# Locks of the demo apart from any other installation on this machine.
export BRELLIS_LOCK_NAMESPACE=vornel-demo
export VORNEL_PORT=$port VORNEL_LISTEN_ADDRESS=127.0.0.1

printf '%s\n' "$password" | "$bin/tools/mailuser/mailuser" add "$user" --real-name "Demo User" >/dev/null

# Sample messages as a client receives them (CR LF line ends).
crlf() { sed 's/$/\r/'; }
crlf > "$root/samples/1-plain.eml" <<'EOF'
From: postmaster@localhost
To: demo@localhost
Subject: Welcome (stored plain)

Hello,

this message is stored as plain text in the mail store.
.a line that begins with a dot travels dot-stuffed and arrives as it was.

Bye.
EOF
crlf > "$root/samples/2-enciphered.eml" <<'EOF'
From: postmaster@localhost
To: demo@localhost
Subject: A secret (stored enciphered)

This message is stored DES-enciphered under a key made from the user name;
the server deciphers it for the client.
EOF
"$bin/tools/maildeliver/maildeliver" --plain "$user" < "$root/samples/1-plain.eml"
"$bin/tools/maildeliver/maildeliver" --encipher "$user" < "$root/samples/2-enciphered.eml"

if [ "$mode" = run ]; then
  cat <<EOF

Demo instance in $root (ETC, TMP, MAILDIR; protocol log $root/etc/Vornel.log)
User "$user", password "$password", two messages. Read them with curl:

  curl -u $user:$password pop3://127.0.0.1:$port/        # list
  curl -u $user:$password pop3://127.0.0.1:$port/1       # the plain message
  curl -u $user:$password pop3://127.0.0.1:$port/2       # the enciphered one, deciphered
  curl -u $user:$password -X DELE -I pop3://127.0.0.1:$port/1   # delete message 1

vornel runs in debug mode on 127.0.0.1:$port; Ctrl-C stops it.

EOF
  # Ctrl-C must stop it even where the caller ignores SIGINT (a background job).
  exec env --default-signal=INT,QUIT,TERM "$bin/server/vornel" -d
fi

# --check: the same instance, the server in the background.
log=$root/vornel.out
"$bin/server/vornel" -d >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  port_open && break
  kill -0 "$server" 2>/dev/null || { echo "demo: the server did not start:"; cat "$log"; exit 1; }
  sleep 0.1
done

failed=0
fetch() { curl -sS --max-time 20 -u "$user:$password" "pop3://127.0.0.1:$port/$1"; }
list=$(fetch "")
expected=$(printf '1 %s\r\n2 %s\r' "$(wc -c < "$root/samples/1-plain.eml")" "$(wc -c < "$root/samples/2-enciphered.eml")")
if [ "$list" = "$expected" ]; then echo "demo check: list ok"; else echo "demo check: list differs: $list"; failed=1; fi
for n in 1 2; do
  sample=$(ls "$root"/samples/"$n"-*.eml)
  if fetch "$n" | cmp -s - "$sample"; then
    echo "demo check: message $n ($(basename "$sample")) arrived byte for byte"
  else
    echo "demo check: message $n differs from $(basename "$sample")"; failed=1
  fi
done
stored=$(ls "$MAILDIR/$user" | sort)
if [ "$(echo "$stored" | wc -l)" -eq 2 ] && ! grep -q "secret (stored" "$MAILDIR/$user"/*; then
  echo "demo check: the enciphered message is not readable on disk"
else
  echo "demo check: expected one plain and one enciphered file in $MAILDIR/$user"; failed=1
fi
if [ -n "$(ls -A "$TMP")" ]; then echo "demo check: temporary files left in $TMP"; failed=1; fi
[ $failed -eq 0 ] && echo "demo check: passed" || echo "demo check: FAILED (server output in $log)"
exit $failed
