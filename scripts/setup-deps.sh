#!/usr/bin/env bash
# Installs the dependencies that are missing (Debian packages, as root or through sudo).
#   scripts/setup-deps.sh          what building and running the server needs
#   scripts/setup-deps.sh --test   that, plus what the tests, fuzzers and benchmarks need
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpoco-dev libcrypto++-dev unixodbc-dev odbc-mariadb
  libssl-dev libsystemd-dev libcrypt-dev prometheus-cpp-dev
)
if [ "${1:-}" = "--test" ]; then
  packages+=(
    curl openssl python3 dpkg-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    mariadb-server mariadb-client
    clang libclang-rt-14-dev
    prometheus fail2ban
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
