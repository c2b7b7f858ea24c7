#!/usr/bin/env bash
# Installs a build into an empty DESTDIR and checks that exactly the expected files land there:
# none missing, none extra (a test program or a benchmark would be extra), programs executable,
# and every program a desktop entry or the systemd unit starts present where they say.
#   install-layout.sh BUILD-DIR STAGE BINDIR EXPECTED-PATH...
set -euo pipefail

build=$1 stage=$2 bindir=$3
shift 3

rm -rf "$stage"
mkdir -p "$stage"
DESTDIR=$stage cmake --install "$build" >/dev/null

failed=0
actual=$(cd "$stage" && find . -type f -o -type l | sed 's|^\.||' | LC_ALL=C sort)
expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
    echo "The installed files differ from the expected ones (< expected, > installed):" >&2
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    failed=1
fi

for program in "$stage$bindir"/*; do
    if [ ! -x "$program" ]; then
        echo "Not executable: ${program#"$stage"}" >&2
        failed=1
    fi
done

# Each Exec=, TryExec= and ExecStart= names an installed program by its absolute path.
while IFS= read -r -d '' file; do
    while IFS= read -r command; do
        program=${command%% *}
        if [[ "$program" != /* ]] || [ ! -x "$stage$program" ]; then
            echo "${file#"$stage"} starts ${program}, which was not installed" >&2
            failed=1
        fi
    done < <(sed -n 's/^\(Exec\|TryExec\|ExecStart\)=//p' "$file")
done < <(find "$stage" \( -name '*.desktop' -o -name '*.service' \) -print0)

exit "$failed"
