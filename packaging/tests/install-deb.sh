#!/usr/bin/env bash
# Installs Pemrok's Debian package with apt-get into a fresh, minimal root of each Debian release
# it is built for (Debian 12 and Debian 13 unless named), as a person would on a new machine; checks
# that the files are where the install rules put them; then starts each program as its autostart
# entry and systemd unit do and has it answer a health request on port 3040. Needs root.
#   install-deb.sh PACKAGE.deb [RELEASE...]
# The minimal roots come from scripts/debian-root, which makes each once and keeps it outside the
# clone. Each run works on an overlay of the kept root, entered in mount and PID namespaces of its
# own, so that neither the kept root nor the machine running this (its packages, mounts and
# daemons) changes. The packages apt downloads are kept between runs beside the roots.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "Usage: install-deb.sh PACKAGE.deb [RELEASE...]" >&2
    exit 2
fi
package=$(realpath "$1")
shift
releases=("$@")
if [ ${#releases[@]} -eq 0 ]; then
    releases=(bookworm trixie)
fi
here=$(cd "$(dirname "$0")" && pwd)
debian_root="${here}/../../scripts/debian-root"
archives_cache=${PEMROK_ARCHIVES_CACHE:-/var/cache/pemrok/archives}

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deb: needs root (chroot, namespaces)" >&2
    exit 1
fi

work=$(mktemp -d /tmp/pemrok-install-test.XXXXXX)
cleanup() {
    # The namespaces' mounts went with them; what is left are plain files.
    rm -rf "$work"
}
trap cleanup EXIT
deb_name=$(basename "$package")

# What runs inside the root: the install, then the files. The paths are the ones the install
# rules give a /usr prefix.
cat >"${work}/inside.sh" <<INSIDE
#!/bin/sh
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
started=\$(date +%s)
apt-get update -q >/tmp/apt.log 2>&1 || { tail -30 /tmp/apt.log; exit 1; }
apt-get install -y -q /tmp/${deb_name} >>/tmp/apt.log 2>&1 || { tail -30 /tmp/apt.log; exit 1; }
echo "apt-get update and install: \$((\$(date +%s) - started)) s, \$(grep 'newly installed' /tmp/apt.log)"
echo "Installed: \$(dpkg-query -W -f='\${Package} \${Version} \${Status}' pemrok)"
pemrokd --version
pemrok --version
pemrok-remote --version
failed=0
for file in \
    /usr/bin/pemrok /usr/bin/pemrokd /usr/bin/pemrok-remote /usr/libexec/pemrok/pemrokd-doctor \
    /usr/share/applications/app.pemrok.Pemrok.desktop \
    /etc/xdg/autostart/app.pemrok.Pemrok.desktop \
    /usr/share/icons/hicolor/scalable/apps/app.pemrok.Pemrok.svg \
    /usr/share/icons/hicolor/symbolic/apps/app.pemrok.Pemrok-symbolic.svg \
    /usr/share/metainfo/app.pemrok.Pemrok.metainfo.xml \
    /usr/lib/systemd/user/pemrokd.service \
    /usr/share/man/man1/pemrok.1.gz /usr/share/man/man1/pemrokd.1.gz \
    /usr/share/man/man1/pemrok-remote.1.gz \
    /usr/share/doc/pemrok/copyright /usr/share/doc/pemrok/changelog.gz \
    /usr/share/doc/pemrok/mdi-svg-LICENSE \
    /usr/share/gnome-shell/extensions/window-tracker@pemrok.app/metadata.json \
    /usr/share/gnome-shell/extensions/window-tracker@pemrok.app/extension.js
do
    if [ ! -f "\$file" ]; then
        echo "missing: \$file"
        failed=1
    fi
done
# pemrokd finds the doctor where the package put it; the checks' verdicts in this root do not
# matter here, only that the doctor's report begins.
if ! pemrokd doctor 2>&1 | head -1 | grep -qx "Pemrok doctor"; then
    echo "pemrokd doctor did not run the installed doctor"
    failed=1
fi
# dpkg keeps a person's edits of the autostart entry across upgrades.
if ! grep -qx /etc/xdg/autostart/app.pemrok.Pemrok.desktop /var/lib/dpkg/info/pemrok.conffiles; then
    echo "the autostart entry is not a conffile"
    failed=1
fi
# The programs, and no test or benchmark beside them.
programs=\$(dpkg -L pemrok | grep '^/usr/bin/.' | sort | tr '\\n' ' ')
if [ "\$programs" != "/usr/bin/pemrok /usr/bin/pemrok-remote /usr/bin/pemrokd " ]; then
    echo "unexpected programs: \$programs"
    failed=1
fi
exit \$failed
INSIDE

# Then each program runs as its autostart entry and systemd unit start it, with only what the
# package's dependencies brought: pemrok on Qt's offscreen platform (the root has no display),
# pemrokd with /dev/null for standard input. Each must come up, answer a health request made
# without a credential with Pemrok's own refusal while its input has ended, and stop cleanly on
# SIGTERM. They run in a network of their own with only the loopback interface, so that port 3040
# and anything they would announce stay inside the test.
cat >"${work}/run-programs.sh" <<'RUN'
#!/bin/bash
set -eu
mkdir -p -m 0700 /tmp/runtime
export HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME"
# Starting may be slow on a loaded machine; nothing here waits longer than this for one step.
step_seconds=60
# The refusal of a request without a credential: status 401 and Pemrok's error envelope.
expected_status='HTTP/1.1 401 '
expected_body='{"error":{"code":"UNAUTHORIZED","message":"Unauthorized."}}'

# Asks the service on port 3040 for its health without a credential; prints the whole answer.
health_answer() {
    local answer
    exec 4<>/dev/tcp/127.0.0.1/3040 || return 1
    printf 'GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:3040\r\nConnection: close\r\n\r\n' >&4
    # The service closes the connection after a refusal, which ends the read.
    answer=$(timeout "$step_seconds" cat <&4) || true
    exec 4<&-
    printf '%s' "$answer"
}

failed=0
for program in pemrok pemrokd; do
    log="/tmp/${program}.log"
    output="/tmp/${program}.out"
    mkfifo "$output"
    "$program" </dev/null >"$output" 2>&1 &
    pid=$!
    exec 3<"$output"
    # Its output is read as it comes, up to the line that says its listener is bound, for at most
    # step_seconds; the rest goes to the log meanwhile, so that it never blocks on the pipe.
    listening=0
    deadline=$((SECONDS + step_seconds))
    while [ "$SECONDS" -lt "$deadline" ] &&
        IFS= read -r -t "$((deadline - SECONDS))" line <&3; do
        printf '%s\n' "$line" >>"$log"
        case $line in *'listener starting on port 3040'*)
            listening=1
            break
            ;;
        esac
    done
    cat <&3 >>"$log" &
    drain=$!
    exec 3<&-
    if [ "$listening" -ne 1 ] || ! kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        wait "$drain" || true
        echo "${program} did not start its listener:"
        cat "$log"
        failed=1
        continue
    fi
    # The line is written once the socket listens, so the connection needs no retry.
    answer=$(health_answer) || answer=""
    status_line=${answer%%$'\r'*}
    body=${answer#*$'\r\n\r\n'}
    if [[ "$status_line" != "$expected_status"* ]] || [ "$body" != "$expected_body" ]; then
        echo "${program} did not refuse a health request without a credential as expected:"
        printf '%s\n' "${answer:-(no answer)}"
        failed=1
    else
        echo "${program} answered a health request without a credential: ${status_line}"
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" || true
        wait "$drain" || true
        echo "${program} did not keep running:"
        cat "$log"
        failed=1
        continue
    fi
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    wait "$drain" || true
    if [ "$status" -ne 0 ]; then
        echo "${program} ended with status ${status} on SIGTERM:"
        cat "$log"
        failed=1
    else
        echo "${program} stopped on SIGTERM"
    fi
done
exit "$failed"
RUN
chmod +x "${work}/inside.sh" "${work}/run-programs.sh"

failed=0
for release in "${releases[@]}"; do
    echo "=== ${release} ==="
    started=$SECONDS
    # Made once (minutes), then found at once.
    base=$("$debian_root" "$release")
    echo "Minimal ${release} root ready after $((SECONDS - started)) s: ${base}"
    run="${work}/${release}"
    archives="${archives_cache}/${release}"
    mkdir -p "${run}/upper" "${run}/overlay-work" "${run}/root" "${archives}/partial"
    # Everything written in the root lands in the overlay's upper folder, thrown away at the end.
    # Inside it: no service may start (the Avahi daemon would announce itself on this machine's
    # network), names resolve as here, dpkg need not wait for each file to reach the disk, and the
    # package is at hand.
    # The inner shell expands its own variables.
    # shellcheck disable=SC2016
    if ! unshare --mount --pid --fork --kill-child --propagation private sh -c '
        set -e
        base=$1 run=$2 archives=$3 package=$4 scripts=$5
        root="$run/root"
        mount -t overlay overlay \
            -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/overlay-work" "$root"
        mount -t proc proc "$root/proc"
        mount -t tmpfs tmpfs "$root/tmp"
        mount -t tmpfs tmpfs "$root/dev/shm" 2>/dev/null || true
        mount --bind "$archives" "$root/var/cache/apt/archives"
        printf "#!/bin/sh\nexit 101\n" >"$root/usr/sbin/policy-rc.d"
        chmod +x "$root/usr/sbin/policy-rc.d"
        cp /etc/resolv.conf "$root/etc/resolv.conf"
        echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"
        cp "$package" "$scripts/inside.sh" "$scripts/run-programs.sh" "$root/tmp/"
        chroot "$root" /tmp/inside.sh
        checked=$(date +%s)
        unshare --net sh -c "ip link set lo up && exec chroot \"$root\" /tmp/run-programs.sh"
        echo "Programs checked in $(($(date +%s) - checked)) s"
    ' sh "$base" "$run" "$archives" "$package" "$work"; then
        echo "install test on ${release} failed"
        failed=1
    fi
    echo "${release}: $((SECONDS - started)) s in all"
done
exit "$failed"
