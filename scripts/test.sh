#!/usr/bin/env bash
# Installs what is needed, then builds and runs the suites in five builds,
# warnings as errors; exits non-zero on any failure:
#   build/test         every suite against the libdivecomputer stand-in
#   build/test-libdc   against the real libdivecomputer, the suites that link
#                      it (their results can depend on the library) and the
#                      real-protocol suites
#   build/asan         AddressSanitizer and UndefinedBehaviorSanitizer: the
#                      suites of build/test
#   build/asan-libdc   the same sanitizers on the real-protocol suites
#   build/fuzz         clang, the same sanitizers: each fuzz target for a fixed
#                      number of runs over its corpus
# The real library is the installed one, or built from QVL_LIBDC_SOURCE (a git
# location; by default the upstream repository).
#   QVL_SKIP_SANITIZE=1   leave out the two sanitizer builds
#   QVL_SKIP_LIBDC=1      leave out the two real-library builds
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/deps.sh test
source scripts/libdc_source.sh

# configure_build_test <dir> <ctest arguments> -- <cmake arguments>
configure_build_test() {
    local dir=$1
    shift
    local ctest_args=()
    while [ "$1" != -- ]; do
        ctest_args+=("$1")
        shift
    done
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DQVL_WERROR=ON "$@"
    cmake --build "$dir" --parallel "$jobs"
    (cd "$dir" && ctest --output-on-failure --parallel "$jobs" --timeout 600 "${ctest_args[@]}")
}

real_library=(-DQVL_REQUIRE_LIBDC=ON)
# The desktop shell's suites and the page's drive WebKitGTK or Chromium, whose
# own processes do not run under the sanitizers; the sanitizer builds cover
# the core, the commands and their tests.
sanitizers=(-DCMAKE_BUILD_TYPE=Debug -DQVL_SANITIZE=ON)

echo "== stand-in: build and test (RelWithDebInfo)"
configure_build_test "$root/build/test" -- \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVL_FORCE_STANDIN=ON -DQVL_SUITES=all

if [ "${QVL_SKIP_LIBDC:-0}" != 1 ]; then
    echo "== real libdivecomputer: build and test the suites that link it (RelWithDebInfo)"
    configure_build_test "$root/build/test-libdc" -- \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo "${real_library[@]}" -DQVL_SUITES=libdc
fi

if [ "${QVL_SKIP_SANITIZE:-0}" != 1 ]; then
    echo "== stand-in: build and test with address and undefined-behaviour sanitizers"
    configure_build_test "$root/build/asan" -LE no-sanitize -- \
        "${sanitizers[@]}" -DQVL_FORCE_STANDIN=ON -DQVL_SUITES=all

    if [ "${QVL_SKIP_LIBDC:-0}" != 1 ]; then
        echo "== real libdivecomputer: the real-protocol suites with the sanitizers"
        configure_build_test "$root/build/asan-libdc" -LE no-sanitize -- \
            "${sanitizers[@]}" "${real_library[@]}" -DQVL_SUITES=realdc -DQVL_BUILD_APP=OFF
    fi

    echo "== fuzz targets (clang, with the sanitizers)"
    configure_build_test "$root/build/fuzz" -- \
        "${sanitizers[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQVL_FUZZ=ON \
        -DQVL_FORCE_STANDIN=ON -DQVL_SUITES=fuzz -DQVL_BUILD_APP=OFF
fi
echo "== all tests passed"
