#!/usr/bin/env bash
# Installs what the build needs (Debian packages through apt-get, via sudo when
# not root) and, for the tests, the test tools and the repository's npm
# packages (npm ci). Idempotent and quick when everything is already there.
#   scripts/deps.sh run    what building and running the connector needs
#   scripts/deps.sh test   that and what the tests need (the default)
set -euo pipefail
cd "$(dirname "$0")/.."
set_name=${1:-test}

# Building and running: compilers and build tools (autotools build
# libdivecomputer from source), the libraries the program links.
packages=(
    cmake ninja-build g++ make pkg-config git autoconf automake libtool
    libusb-1.0-0-dev libhidapi-dev libbluetooth-dev
    libasio-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
    libsodium-dev libarchive-dev libbrotli-dev libsecret-1-dev libserialport-dev libglib2.0-dev
    libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
    ca-certificates
)
# Testing: the sanitizer and fuzzing compiler, GoogleTest and Google
# Benchmark, a private X server, D-Bus and keyring, the browser of the page
# tests, release signing tools, udevadm (reads the udev rules).
test_packages=(
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
    xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
    chromium minisign openssl librsvg2-bin udev
)
case "$set_name" in
    run) ;;
    test) packages+=("${test_packages[@]}") ;;
    *)
        echo "usage: scripts/deps.sh [run|test]" >&2
        exit 2
        ;;
esac

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ "$set_name" = test ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
    missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "deps: installing ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages from the committed lock file; skipped when already installed from it.
if [ "$set_name" = test ] && [ -f package-lock.json ]; then
    if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
        npm ci --no-audit --no-fund --loglevel=error
    fi
fi
