#!/usr/bin/env bash
# Installs what is needed, builds the connector and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVL_BUILD_TESTS=OFF
cmake --build build/release --parallel "$(nproc)" --target quorvale-connector
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found. To run the connector without one, use:" >&2
    echo "  xvfb-run -a build/release/app/quorvale-connector" >&2
    exit 1
fi
exec build/release/app/quorvale-connector "$@"
