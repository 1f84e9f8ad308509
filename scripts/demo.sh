#!/usr/bin/env bash
# The quick start: installs what is missing, builds the release build, makes
# a fresh demo instance (user "demo", password "demo", one plain and one
# enciphered message, a self-signed certificate for 127.0.0.1), and runs
# vornel in debug mode on 127.0.0.1 in the foreground until Ctrl-C, serving
# POP3 (with STLS) and POP3S.
#
#   bash scripts/demo.sh            run the demo server
#   bash scripts/demo.sh --check    run it in the background, fetch both
#                                   messages with curl in the clear, with
#                                   STLS and over POP3S, compare them with
#                                   what was delivered, stop; exit 0 or 1
#
# VORNEL_DEMO_PORT and VORNEL_DEMO_POP3S_PORT choose the ports (default
# 11110 and 11995). Every run starts from a fresh instance, so the demo can
# be run again and again.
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
tls_port=${VORNEL_DEMO_POP3S_PORT:-11995}
user=demo
password=demo

bash scripts/install-deps.sh
bash scripts/build.sh
bin=$repo/build/release

# Whether something listens on a demo port already (an earlier demo that
# still runs, say). Checked after the build, which may take long.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$port" "$tls_port"; do
  if port_open "$p"; then
    echo "demo: port $p on 127.0.0.1 is in use; stop what listens there or set VORNEL_DEMO_PORT and VORNEL_DEMO_POP3S_PORT" >&2
    exit 1
  fi
done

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
export VORNEL_PORT=$port VORNEL_POP3S_PORT=$tls_port VORNEL_LISTEN_ADDRESS=127.0.0.1

# A self-signed certificate for 127.0.0.1: the server's chain, and what a
# client is told to trust.
cert=$root/etc/demo-cert.pem
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$root/etc/demo-key.pem" -out "$cert" 2>/dev/null
chmod 600 "$root/etc/demo-key.pem"
export VORNEL_TLS_CERT=$cert VORNEL_TLS_KEY=$root/etc/demo-key.pem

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

and over TLS, trusting the demo's self-signed certificate:

  curl --cacert $cert --ssl-reqd -u $user:$password pop3://127.0.0.1:$port/1   # STLS
  curl --cacert $cert -u $user:$password pop3s://127.0.0.1:$tls_port/1         # POP3S

vornel runs in debug mode on 127.0.0.1:$port (POP3S on $tls_port); Ctrl-C stops it.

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
  port_open "$port" && break
  kill -0 "$server" 2>/dev/null || { echo "demo: the server did not start:"; cat "$log"; exit 1; }
  sleep 0.1
done
# The port may have been taken by another program since the check above:
# the one answering must greet as this demo's server, and ours must run.
greeting=$(exec 3<>"/dev/tcp/127.0.0.1/$port" && { printf 'QUIT\r\n' >&3; head -n 1 <&3; })
if ! kill -0 "$server" 2>/dev/null || [ "${greeting%$'\r'}" != "+OK $HOSTNAME Vornel for OS/2 - v1.20/Feb  2 1997 ready." ]; then
  echo "demo: what answers on port $port is not this demo's server (greeting: ${greeting:-none})" >&2
  cat "$log" >&2
  exit 1
fi

failed=0
fetch() { curl -sS --max-time 20 -u "$user:$password" "$@"; }
ways=("clear:pop3://127.0.0.1:$port" "STLS:--cacert $cert --ssl-reqd pop3://127.0.0.1:$port"
      "POP3S:--cacert $cert pop3s://127.0.0.1:$tls_port")
expected=$(printf '1 %s\r\n2 %s\r' "$(wc -c < "$root/samples/1-plain.eml")" "$(wc -c < "$root/samples/2-enciphered.eml")")
for way in "${ways[@]}"; do
  name=${way%%:*}
  read -r -a args <<< "${way#*:}"
  last=$((${#args[@]} - 1))
  url=${args[$last]}
  unset "args[$last]"
  list=$(fetch "${args[@]}" "$url/")
  if [ "$list" = "$expected" ]; then echo "demo check: list ok ($name)"; else echo "demo check: list differs ($name): $list"; failed=1; fi
  for n in 1 2; do
    sample=$(ls "$root"/samples/"$n"-*.eml)
    if fetch "${args[@]}" "$url/$n" | cmp -s - "$sample"; then
      echo "demo check: message $n ($(basename "$sample")) arrived byte for byte ($name)"
    else
      echo "demo check: message $n differs from $(basename "$sample") ($name)"; failed=1
    fi
  done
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
