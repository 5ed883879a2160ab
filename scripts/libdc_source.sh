# Sourced by run.sh and test.sh. Machines that do not reach libdivecomputer's
# upstream repository keep a git bundle of it beside the checkout; use it when
# QVL_LIBDC_SOURCE names no other source.
bundle="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/shared/vendor/libdivecomputer.bundle"
if [ -z "${QVL_LIBDC_SOURCE:-}" ] && [ -f "$bundle" ]; then
    export QVL_LIBDC_SOURCE="$bundle"
fi
unset bundle
