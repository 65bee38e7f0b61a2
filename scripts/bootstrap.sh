#!/usr/bin/env bash
# Installs every package the build and the tests need, from Debian's
# archive. The lists live in scripts/packages/*.txt (one package a line,
# '#' starts a comment). Idempotent: with everything installed it only
# asks dpkg and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(cat scripts/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# The web application needs node 20.19 or newer and npm 10 or newer. A
# suitable pair already on PATH is used as it is: Debian's npm package
# conflicts with a nodejs installed from elsewhere.
version_at_least() { [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]; }
web_tools_missing() {
  local problems=()
  if ! command -v node >/dev/null; then problems+=("node 20.19 or newer")
  elif ! version_at_least "$(node --version | sed 's/^v//')" 20.19; then problems+=("node 20.19 or newer (found $(node --version))"); fi
  if ! command -v npm >/dev/null; then problems+=("npm 10 or newer")
  elif ! version_at_least "$(npm --version)" 10; then problems+=("npm 10 or newer (found $(npm --version))"); fi
  (IFS=','; echo "${problems[*]}")
}
if ! command -v node >/dev/null && ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

web_missing="$(web_tools_missing)"
if [ -n "$web_missing" ]; then
  echo "bootstrap: the web application cannot be built here: missing ${web_missing}" >&2
fi
