#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian packages, as root).
set -euo pipefail

packages=(
  build-essential cmake pkg-config curl
  libpoco-dev libcrypto++-dev unixodbc-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  odbc-mariadb mariadb-server mariadb-client
  clang libclang-rt-14-dev
)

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
