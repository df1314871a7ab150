#!/usr/bin/env bash
# Installs the Debian packages that building and testing Tavelin need.
# Idempotent: packages already present are left alone. As root the missing ones are
# installed with apt-get; otherwise the exact command is printed and the script fails.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ gcc make clang libclang-rt-14-dev
  libxml2-dev libxslt1-dev libicu-dev libssl-dev libsystemd-dev libfcgi-dev
  libmimalloc-dev
  libgtest-dev libgmock-dev
  python3 openssl procps
  # the Debian package: its dependencies (dpkg-shlibdeps) and lintian's check
  dpkg-dev lintian
  # the real peers the integration tests and benchmarks talk to
  nginx-light dnsmasq-base gsasl swaks wrk libfcgi-bin chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm drive the browser of the page tests (scripts/install-browser.sh). Any
# node of version 18 or later will do; Debian's packages only when none is there.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

[ ${#missing[@]} -eq 0 ] && exit 0

cmd="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  echo "  apt-get update && $cmd" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
$cmd
