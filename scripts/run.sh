#!/usr/bin/env bash
# Installs what building and running need, builds the connector and starts it.
# libdivecomputer is built from source when not installed (QVL_LIBDC_SOURCE
# names another git location of it; see the README).
set -euo pipefail
cd "$(dirname "$0")/.."

# The window needs a graphical session; the self-test (--smoke) does not.
# Checked before the build, which takes minutes.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [[ " $* " != *" --smoke "* ]]; then
    echo "The connector is a desktop program and needs a graphical session:" >&2
    echo "neither DISPLAY nor WAYLAND_DISPLAY is set. Start it from a desktop session," >&2
    echo "or run the self-test, which needs none:  scripts/run.sh --smoke" >&2
    exit 1
fi

scripts/deps.sh run
source scripts/libdc_source.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVL_BUILD_TESTS=OFF
cmake --build build/release --parallel "$(nproc)" --target quorvale-connector
exec build/release/app/quorvale-connector "$@"
