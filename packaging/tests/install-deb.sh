#!/usr/bin/env bash
# Installs Pemrok's Debian package with apt-get into a fresh, minimal Debian 12 root, as a person
# would on a new machine, then runs both programs there and checks that the files are where the
# install rules put them. Needs root. The root is a throw-away copy, entered in mount and PID
# namespaces of its own, so that the machine running this keeps its packages, mounts and daemons.
#   install-deb.sh PACKAGE.deb
# The minimal root is made once with debootstrap and kept as a tarball under .deps/, with the
# packages apt downloads, so that later runs need only what changed.
set -euo pipefail

package=$(realpath "$1")
cache="$(cd "$(dirname "$0")/../.." && pwd)/.deps/debian-bookworm"
tarball="${cache}/minbase.tar.gz"
archives="${cache}/archives"
mirror=http://deb.debian.org/debian

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deb: needs root (debootstrap, chroot)" >&2
    exit 1
fi

work=$(mktemp -d /tmp/pemrok-install-test.XXXXXX)
cleanup() {
    # The namespaces' mounts went with them; what is left are plain files.
    rm -rf "$work"
}
trap cleanup EXIT
root="${work}/root"
mkdir -p "$root" "${archives}/partial"

if [ ! -f "$tarball" ]; then
    echo "Making a minimal Debian 12 root with debootstrap (once; kept in ${tarball})"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"${work}/debootstrap.log" 2>&1 || {
        tail -20 "${work}/debootstrap.log" >&2
        exit 1
    }
    rm -f "$root"/var/cache/apt/archives/*.deb
    mkdir -p "$cache"
    tar --numeric-owner -C "$root" -czf "${tarball}.tmp" . && mv "${tarball}.tmp" "$tarball"
else
    tar --numeric-owner -C "$root" -xzf "$tarball"
fi

echo "Debian 12 root ready after ${SECONDS} s"

# Inside the root: no service may start (the Avahi daemon would announce itself on this machine's
# network), names resolve as here, and the package is at hand.
printf '#!/bin/sh\nexit 101\n' >"${root}/usr/sbin/policy-rc.d"
chmod +x "${root}/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "${root}/etc/resolv.conf"
# The root is thrown away afterwards, so dpkg need not wait for each file to reach the disk.
echo force-unsafe-io >"${root}/etc/dpkg/dpkg.cfg.d/unsafe-io"
cp "$package" "${root}/tmp/"
deb_name=$(basename "$package")

# What runs inside the root. The paths are the ones the install rules give a /usr prefix.
cat >"${root}/tmp/inside.sh" <<INSIDE
#!/bin/sh
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
started=\$(date +%s)
apt-get update -q >/dev/null
apt-get install -y -q /tmp/${deb_name} >/tmp/apt.log 2>&1 || { tail -30 /tmp/apt.log; exit 1; }
echo "apt-get update and install: \$((\$(date +%s) - started)) s, \$(grep 'newly installed' /tmp/apt.log)"
echo "Installed: \$(dpkg-query -W -f='\${Package} \${Version} \${Status}' pemrok)"
pemrokd --version
pemrok --version
pemrok-remote --version
failed=0
for file in \
    /usr/bin/pemrok /usr/bin/pemrokd /usr/bin/pemrok-remote \
    /usr/share/applications/app.pemrok.Pemrok.desktop \
    /etc/xdg/autostart/app.pemrok.Pemrok.desktop \
    /usr/share/icons/hicolor/scalable/apps/app.pemrok.Pemrok.svg \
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
chmod +x "${root}/tmp/inside.sh"

# Then each program runs as its autostart entry and systemd unit start it, with only what the
# package's dependencies brought: pemrok on Qt's offscreen platform (the root has no display),
# pemrokd with /dev/null for standard input. Each must come up, keep serving once its input has
# ended, and stop cleanly on SIGTERM. They run without network access, so that port 3040 and
# anything they would announce stay inside the test.
cat >"${root}/tmp/run-programs.sh" <<'RUN'
#!/bin/bash
set -eu
mkdir -p -m 0700 /tmp/runtime
export HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME"
failed=0
for program in pemrok pemrokd; do
    log="/tmp/${program}.log"
    output="/tmp/${program}.out"
    mkfifo "$output"
    "$program" </dev/null >"$output" 2>&1 &
    pid=$!
    exec 3<"$output"
    # Its output is read as it comes, up to the line that says its listener started, for at
    # most 20 seconds; the rest goes to the log meanwhile, so that it never blocks on the pipe.
    deadline=$((SECONDS + 20))
    while [ "$SECONDS" -lt "$deadline" ] &&
        IFS= read -r -t "$((deadline - SECONDS))" line <&3; do
        printf '%s\n' "$line" >>"$log"
        case $line in *'listener starting on port 3040'*) break ;; esac
    done
    cat <&3 >>"$log" &
    drain=$!
    exec 3<&-
    if ! kill -0 "$pid" 2>/dev/null; then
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
        echo "${program} ran and stopped on SIGTERM"
    fi
done
exit "$failed"
RUN
chmod +x "${root}/tmp/run-programs.sh"

# The packages apt fetches are kept between runs; the mounts vanish with the namespaces. The
# inner shell expands its own variables.
# shellcheck disable=SC2016
unshare --mount --pid --fork --kill-child --propagation private sh -c '
    set -e
    root=$1 archives=$2
    mount -t proc proc "$root/proc"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    mount -t tmpfs tmpfs "$root/dev/shm" 2>/dev/null || true
    chroot "$root" /tmp/inside.sh
    unshare --net chroot "$root" /tmp/run-programs.sh
' sh "$root" "$archives"
