#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those
# missing. `deps.sh bench` adds the benchmark library; `deps.sh tools` the
# scraper to read the exporter with by hand (neither is needed by the tests).
set -euo pipefail
pkgs=(g++ cmake ninja-build make pkg-config openssl libssl-dev libyaml-cpp-dev
      libgtest-dev libgmock-dev libcpp-httplib-dev nlohmann-json3-dev python3-msgpack
      liburing-dev lld)
for group in "$@"; do
  case "$group" in
    bench) pkgs+=(libbenchmark-dev) ;;
    tools) pkgs+=(prometheus) ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get install -y --no-install-recommends "${missing[@]}" || {
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}
