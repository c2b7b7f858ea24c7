#!/bin/bash
# Runs a program from a Debian root made by scripts/debian-root, as the desktop tests run newer
# compositors than this machine's: in a mount namespace of its own, with /proc, /sys and /dev of
# this machine and the folder the tests keep their sessions in (their runtime folders, buses,
# homes and Wayland sockets) mounted into the root at the same paths, so that a path handed across
# (a socket, a script file, an extension folder) means the same on both sides. The program keeps
# this process's pid, so that the test can signal it.
#   in-root.sh ROOT SHARED-FOLDER PROGRAM [ARGUMENT...]
set -euo pipefail

if [ $# -lt 3 ]; then
    echo "Usage: in-root.sh ROOT SHARED-FOLDER PROGRAM [ARGUMENT...]" >&2
    exit 2
fi
root=$1
shared=$2
shift 2
if [ ! -f "${root}/.pemrok-root-complete" ]; then
    echo "in-root: ${root} is not a complete root made by scripts/debian-root" >&2
    exit 1
fi

exec unshare --mount --propagation private -- /bin/bash -c '
    set -euo pipefail
    root=$1
    shared=$2
    shift 2
    for folder in /proc /sys /dev; do
        mount --rbind "$folder" "${root}${folder}"
    done
    mkdir -p "${root}${shared}"
    mount --rbind "$shared" "${root}${shared}"
    # Programs of the root only, never from a folder of this machine that is on the PATH.
    exec chroot "$root" /usr/bin/env PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin "$@"
' in-root "$root" "$shared" "$@"
