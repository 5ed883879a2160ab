#!/usr/bin/env bash
# Installs what is needed, builds everything with warnings as errors, runs every
# suite with CTest, then runs the suites again in an AddressSanitizer +
# UndefinedBehaviorSanitizer build. Exits non-zero on any failure.
#   scripts/test.sh            both passes
#   QVL_SKIP_SANITIZE=1 scripts/test.sh   the plain pass only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/deps.sh

configure_build_test() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DQVL_WERROR=ON "$@"
    cmake --build "$dir" --parallel "$jobs"
    (cd "$dir" && ctest --output-on-failure --parallel "$jobs" --timeout 600 ${QVL_CTEST_ARGS:-})
}

echo "== build and test (RelWithDebInfo)"
configure_build_test "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "${QVL_SKIP_SANITIZE:-0}" != 1 ]; then
    echo "== build and test with address and undefined-behaviour sanitizers"
    # The desktop shell's suites drive WebKitGTK, whose own processes do not run
    # under the sanitizers; the sanitizer pass covers the core and its tests.
    QVL_CTEST_ARGS="-LE no-sanitize" configure_build_test "$root/build/asan" \
        -DCMAKE_BUILD_TYPE=Debug -DQVL_SANITIZE=ON
fi
echo "== all tests passed"
