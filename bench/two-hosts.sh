# Two hosts on one link for the benches that need them, sourced by them inside the namespaces
# they run in (as root): this one, and a second host with network and mount namespaces of its own,
# joined by a veth pair (vmac 10.77.0.1, vphone 10.77.0.2), each with its own system bus and Avahi
# daemon. The sourcing script owns `work`, `pids` and `deadline`; start_two_hosts leaves the second
# host's pid in `holder`, and descriptors 3 to 7 in use.

# Reads lines from descriptor $1 until one matches the glob $2; fails after $deadline seconds.
# The arrival time of the matching line is left in $arrived.
wait_for() {
    local line
    local until=$((SECONDS + deadline))
    while [ "$SECONDS" -lt "$until" ] && IFS= read -r -t "$((until - SECONDS))" -u "$1" line; do
        if [[ $line == $2 ]]; then
            arrived=$EPOCHREALTIME
            return 0
        fi
    done
    echo "gave up waiting for: $2"
    return 1
}

avahi_conf() { # file, host name, interfaces
    printf '[server]\nhost-name=%s\nallow-interfaces=%s\nuse-ipv4=yes\nuse-ipv6=no\n' "$2" "$3" >"$1"
    printf '[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\npublish-hinfo=no\n' >>"$1"
}

inside() { nsenter -t "$holder" -n -m "$@"; }

# Sets both hosts up, this one named $1 (its PRETTY_HOSTNAME), and starts their daemons.
start_two_hosts() {
    # The first host: this computer, named by a machine-info of our own over /etc.
    ip link set lo up
    mount -t tmpfs -o mode=0755 tmpfs /run/dbus
    mkdir -p /run/avahi-daemon
    mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon
    mkdir -p "$work/etc/upper" "$work/etc/work"
    echo "PRETTY_HOSTNAME=$1" >"$work/etc/upper/machine-info"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc/upper,workdir=$work/etc/work" /etc

    # The second host: its own network and mount namespaces, /run folders and loopback.
    exec 3< <(exec unshare --net --mount --propagation private -- sh -c \
        'mount -t tmpfs -o mode=0755 tmpfs /run/dbus && mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon &&
         ip link set lo up && echo second host ready && exec sleep infinity' 2>&1)
    holder=$!
    pids+=("$holder")
    wait_for 3 "second host ready"

    ip link add vmac type veth peer name vphone netns "$holder"
    ip address add 10.77.0.1/24 dev vmac
    ip link set vmac up multicast on
    inside ip address add 10.77.0.2/24 dev vphone
    inside ip link set vphone up multicast on

    avahi_conf "$work/first.conf" pemrok-bench-mac lo,vmac
    avahi_conf "$work/second.conf" pemrok-bench-phone lo,vphone
    exec 4< <(exec dbus-daemon --system --nofork --nopidfile --print-address 2>&1)
    pids+=($!)
    exec 5< <(exec nsenter -t "$holder" -n -m dbus-daemon --system --nofork --nopidfile --print-address 2>&1)
    pids+=($!)
    wait_for 4 "unix:*"
    wait_for 5 "unix:*"
    exec 6< <(exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/first.conf" 2>&1)
    pids+=($!)
    exec 7< <(exec nsenter -t "$holder" -n -m avahi-daemon --no-drop-root --no-chroot --no-rlimits \
        -f "$work/second.conf" 2>&1)
    pids+=($!)
    wait_for 6 "*Server startup complete*"
    wait_for 7 "*Server startup complete*"
    # Avahi keeps logging; what it says is not needed any more.
    cat <&6 >/dev/null &
    pids+=($!)
    cat <&7 >/dev/null &
    pids+=($!)
}
