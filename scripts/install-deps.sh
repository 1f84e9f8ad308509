#!/usr/bin/env bash
# Installs the Debian packages the suite builds and tests with. Safe to run again.
set -euo pipefail
# What cpack needs to build the Debian package (its test builds one).
packaging=(dpkg-dev file)
# strace: bench/pg_round_trips.sh counts the database round trips with it.
pkgs=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev sqlite3
      libregina3-dev regina-rexx libcrypt-dev libssl-dev openssl libpq-dev postgresql curl fetchmail mpop
      getmail6 xinetd python3 procps postfix clang libclang-rt-dev logrotate fail2ban haproxy strace)
missing=()
for p in "${pkgs[@]}" "${packaging[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
# Postfix serves the mail-in tests only, each from a private configuration the
# test starts and stops; the system's own instance stays unconfigured and off.
if [[ " ${missing[*]} " == *" postfix "* ]]; then
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
