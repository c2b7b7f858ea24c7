#!/usr/bin/env bash
# Runs a format's validator over the files Pemrok installs and fails on anything it says, warnings
# included: a warning in a desktop entry or a man page is what a person or a desktop trips over.
#   validate.sh desktop DESKTOP-FILE-VALIDATE FILE...
#   validate.sh appstream APPSTREAMCLI FILE...
#   validate.sh man MAN FILE...
#   validate.sh systemd SYSTEMD-ANALYZE STAGE BINDIR UNIT
# The systemd check exits 77 (skipped) where systemd-analyze is missing or cannot run here.
set -euo pipefail

readonly skipped=77
kind=$1
tool=$2
shift 2

# Runs "$@" and fails when it fails or writes anything to standard error.
quiet_or_fail() {
    local errors status=0
    errors=$("$@" 2>&1 >/dev/null) || status=$?
    if [ "$status" -ne 0 ] || [ -n "$errors" ]; then
        echo "FAILED (status ${status}): $*" >&2
        [ -z "$errors" ] || echo "$errors" >&2
        return 1
    fi
}

failed=0
case "$kind" in
desktop)
    for file in "$@"; do
        # desktop-file-validate prints its findings on standard output.
        findings=$("$tool" "$file" 2>&1) || true
        if [ -n "$findings" ]; then
            echo "$findings" >&2
            failed=1
        fi
    done
    ;;
appstream)
    for file in "$@"; do
        # Without --no-net it would fetch the URLs it finds; "pedantic" findings are style hints
        # that the Debian and Flathub tools ignore too.
        if ! "$tool" validate --no-net --no-color "$file"; then
            failed=1
        fi
    done
    ;;
man)
    for file in "$@"; do
        if ! MANWIDTH=80 quiet_or_fail "$tool" --warnings -l -E UTF-8 "$file"; then
            failed=1
        fi
    done
    ;;
systemd)
    stage=$(cd "$1" && pwd) bindir=$2 unit=$3
    if [ -z "$tool" ] || [ ! -x "$tool" ]; then
        echo "SKIPPED: systemd-analyze is not installed"
        exit "$skipped"
    fi
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # The unit names the installed program by its final path, which is only in the stage yet.
    sed "s|^ExecStart=${bindir}/|ExecStart=${stage}${bindir}/|" "$unit" >"${work}/$(basename "$unit")"
    # A user manager needs a runtime folder; where no session gave one, a private one will do.
    runtime=${XDG_RUNTIME_DIR:-}
    if [ -z "$runtime" ] || [ ! -d "$runtime" ]; then
        runtime="${work}/runtime"
        mkdir -m 0700 "$runtime"
    fi
    status=0
    errors=$(cd "$work" && XDG_RUNTIME_DIR=$runtime "$tool" verify --user --man=no \
        "./$(basename "$unit")" 2>&1) || status=$?
    if [[ "$errors" == *"Failed to initialize manager"* ]]; then
        echo "SKIPPED: systemd-analyze cannot start a user manager here: ${errors}"
        exit "$skipped"
    fi
    if [ "$status" -ne 0 ] || [ -n "$errors" ]; then
        echo "FAILED (status ${status}): systemd-analyze verify --user ${unit}" >&2
        echo "$errors" >&2
        failed=1
    fi
    ;;
*)
    echo "validate.sh: unknown kind ${kind}" >&2
    exit 2
    ;;
esac
exit "$failed"
