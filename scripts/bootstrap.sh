#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when any is missing.
set -euo pipefail

PACKAGES=(g++ cmake ninja-build pkg-config git libsodium-dev nettle-dev libgtest-dev libgmock-dev
          googletest libbenchmark-dev nlohmann-json3-dev python3 tshark)

# The browser the web page's tests drive: without it (no root, no network) those tests skip.
OPTIONAL=(chromium)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

install_optional() {
  local absent=()
  for p in "${OPTIONAL[@]}"; do installed "$p" || absent+=("$p"); done
  [ ${#absent[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Not installed: ${absent[*]} (the browser tests will skip; sudo apt-get install -y ${absent[*]})"
    return 0
  fi
  echo "Installing: ${absent[*]}"
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update -qq && apt-get install -y -qq "${absent[@]}"; } ||
    echo "Could not install ${absent[*]}: the browser tests will skip"
}

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  install_optional
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:"
  echo "  sudo apt-get install -y ${missing[*]}"
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark's package would otherwise ask whether users other than root may capture: they may not.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
install_optional
