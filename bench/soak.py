#!/usr/bin/env python3
"""A soak of a real pemrokd under mixed load, for sanitizer builds.

For a fixed time (60 s by default) it runs, side by side, against one pemrokd on port 3040:
  - a paired phone polling GET /v1/health on a keep-alive connection;
  - phones sending activate-app commands (no application is installed, so the activation
    service answers every one of them with its own refusal, and rate limits answer the rest);
  - pairing attempts with a wrong secret, from several addresses (rate limits answer most);
  - paired phones withdrawing their pairing (DELETE /v1/pairing/self) one after another, and the
    console revoking phones (`phones`, then `revoke 1`);
  - floods of connections from several other addresses that open, hold idle, send half a request
    or close at once.
It samples the daemon's open descriptors and memory every 100 ms and reports, per kind, the
answers by status and the client errors, the descriptor and memory high-water marks, and any
sanitizer report in the daemon's output.

    bench/soak.py [--build build/asan] [--seconds 60]

Traffic goes to 127.0.0.0/8 only. Port 3040 must be free.
"""

import argparse
import collections
import http.client
import json
import os
import pathlib
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

PORT = 3040
# Phones that withdraw their pairing during the run, and phones the console revokes (the oldest
# first, so these are paired before the phones that keep working).
WITHDRAWING_PHONES = 40
REVOCABLE_PHONES = 12
FLOOD_ADDRESSES = [f"127.0.0.{host}" for host in range(20, 28)]
PAIRING_ADDRESSES = [f"127.0.0.{host}" for host in range(40, 44)]
SAMPLE_SECONDS = 0.1
CLIENT_TIMEOUT_SECONDS = 5
# Outcomes that are neither an answer nor a client error.
NOT_ERRORS = {"opened"}


class Tally:
    """Answers by status and client-side errors, per kind of request, from many threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.defaultdict(collections.Counter)

    def add(self, kind, outcome):
        with self.lock:
            self.counts[kind][outcome] += 1

    def report(self):
        lines = []
        for kind in sorted(self.counts):
            outcomes = self.counts[kind]
            served = sum(n for key, n in outcomes.items() if isinstance(key, int))
            errors = sum(n for key, n in outcomes.items()
                         if not isinstance(key, int) and key not in NOT_ERRORS)
            detail = ", ".join(f"{key}: {n}" for key, n in sorted(outcomes.items(), key=str))
            lines.append(f"  {kind:<12} answered {served:>7}  client errors {errors:>5}  ({detail})")
        return "\n".join(lines)


def request(tally, kind, method, path, headers=None, body=None, source=None, connection=None):
    """One request; returns the connection to reuse, or None when it was closed."""
    try:
        if connection is None:
            connection = http.client.HTTPConnection(
                "127.0.0.1", PORT, timeout=CLIENT_TIMEOUT_SECONDS,
                source_address=(source, 0) if source else None)
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        response.read()
        tally.add(kind, response.status)
        if response.getheader("connection", "").lower() == "close":
            connection.close()
            return None
        return connection
    except (OSError, http.client.HTTPException) as error:
        tally.add(kind, type(error).__name__)
        if connection is not None:
            connection.close()
        return None


def health(stop, tally, credential):
    connection = None
    while not stop.is_set():
        connection = request(tally, "health", "GET", "/v1/health",
                             {"authorization": f"Bearer {credential}"}, source="127.0.0.2",
                             connection=connection)


def activations(stop, tally, credential, source):
    connection = None
    apps = ["ghostty", "cursor", "dia", "zed", "obsidian", "whatsapp"]
    while not stop.is_set():
        body = json.dumps({"requestId": str(uuid.uuid4()).upper(), "appId": random.choice(apps)})
        connection = request(tally, "activate", "POST", "/v1/commands/activate-app",
                             {"authorization": f"Bearer {credential}",
                              "content-type": "application/json"}, body, source=source,
                             connection=connection)
        if connection is None:
            stop.wait(0.05)


def pairing(stop, tally):
    while not stop.is_set():
        body = json.dumps({"sessionId": str(uuid.uuid4()).upper(),
                           "phoneId": str(uuid.uuid4()).upper(), "phoneName": "Soak"})
        request(tally, "pairing", "POST", "/v1/pairing/requests",
                {"x-helmory-pairing-secret": "not-the-secret", "content-type": "application/json"},
                body, source=random.choice(PAIRING_ADDRESSES))
        stop.wait(0.01)


def withdrawals(stop, tally, credentials, seconds):
    pause = seconds / max(1, len(credentials))
    for credential in credentials:
        if stop.wait(pause):
            return
        request(tally, "withdraw", "DELETE", "/v1/pairing/self",
                {"authorization": f"Bearer {credential}"}, source="127.0.0.3")


def flood(stop, tally, source):
    held = collections.deque()
    while not stop.is_set():
        try:
            sock = socket.create_connection(("127.0.0.1", PORT), timeout=CLIENT_TIMEOUT_SECONDS,
                                            source_address=(source, 0))
        except OSError as error:
            tally.add("flood", type(error).__name__)
            stop.wait(0.01)
            continue
        tally.add("flood", "opened")
        choice = random.random()
        if choice < 0.3:
            sock.sendall(b"GET /v1/hea")
        elif choice < 0.5:
            sock.close()
            continue
        held.append(sock)
        while len(held) > 6:
            held.popleft().close()
        stop.wait(0.005)
    for sock in held:
        sock.close()


def console(stop, daemon, seconds):
    """Revokes a phone from the console now and then, as a person would."""
    while not stop.wait(seconds / 10):
        try:
            daemon.stdin.write(b"phones\nrevoke 1\nstatus\n")
            daemon.stdin.flush()
        except OSError:
            return


def sample(stop, pid, marks):
    while not stop.wait(SAMPLE_SECONDS):
        try:
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            status = pathlib.Path(f"/proc/{pid}/status").read_text()
        except OSError:
            return
        marks["fds"] = max(marks.get("fds", 0), fds)
        for key in ("VmHWM", "VmRSS"):
            match = re.search(rf"^{key}:\s+(\d+) kB", status, re.M)
            if match:
                marks[key] = max(marks.get(key, 0), int(match.group(1)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--seconds", type=float, default=60)
    arguments = parser.parse_args()

    root = pathlib.Path(__file__).resolve().parent.parent
    build = (root / arguments.build).resolve()
    pemrokd = build / "daemon" / "pemrokd"
    # Sanitizer builds leave the benchmarks out; the default build's helper writes the same files.
    seed = build / "bench" / "seed-phone"
    if not seed.exists():
        seed = root / "build" / "default" / "bench" / "seed-phone"
    for tool in (pemrokd, seed):
        if not tool.exists():
            sys.exit(f"missing: {tool} (build it first)")

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        environment = dict(os.environ)
        for name in ("config", "data", "runtime", "apps"):
            (work / name).mkdir()
        (work / "runtime").chmod(0o700)
        environment.update(XDG_CONFIG_HOME=str(work / "config"), XDG_DATA_HOME=str(work / "data"),
                           XDG_RUNTIME_DIR=str(work / "runtime"),
                           # No application is installed, and no display is there.
                           XDG_DATA_DIRS=str(work / "apps"))
        environment.pop("DISPLAY", None)
        credentials = [subprocess.run([str(seed)], env=environment, check=True,
                                      capture_output=True, text=True).stdout.strip()
                       for _ in range(REVOCABLE_PHONES + WITHDRAWING_PHONES + 4)]
        withdrawing = credentials[REVOCABLE_PHONES:REVOCABLE_PHONES + WITHDRAWING_PHONES]
        phone, activating = credentials[-4], credentials[-3:]

        log = open(work / "pemrokd.log", "wb")
        daemon = subprocess.Popen([str(pemrokd)], env=environment, stdin=subprocess.PIPE,
                                  stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 60
            while b"Status: Ready on port 3040" not in (work / "pemrokd.log").read_bytes():
                if time.monotonic() > deadline or daemon.poll() is not None:
                    sys.exit((work / "pemrokd.log").read_text(errors="replace"))
                time.sleep(0.05)

            stop = threading.Event()
            tally = Tally()
            marks = {}
            threads = [threading.Thread(target=health, args=(stop, tally, phone)),
                       threading.Thread(target=pairing, args=(stop, tally)),
                       threading.Thread(target=withdrawals,
                                        args=(stop, tally, withdrawing, arguments.seconds)),
                       threading.Thread(target=console, args=(stop, daemon, arguments.seconds)),
                       threading.Thread(target=sample, args=(stop, daemon.pid, marks))]
            threads += [threading.Thread(target=activations,
                                         args=(stop, tally, credential, f"127.0.0.{10 + i}"))
                        for i, credential in enumerate(activating)]
            threads += [threading.Thread(target=flood, args=(stop, tally, source))
                        for source in FLOOD_ADDRESSES]
            started = time.monotonic()
            for thread in threads:
                thread.start()
            stop.wait(arguments.seconds)
            stop.set()
            for thread in threads:
                thread.join()
            took = time.monotonic() - started

            daemon.stdin.write(b"quit\n")
            daemon.stdin.close()
            status = daemon.wait(timeout=30)
        finally:
            if daemon.poll() is None:
                daemon.kill()
                daemon.wait()
            log.close()

        output = (work / "pemrokd.log").read_text(errors="replace")
        reports = re.findall(r"^(?:==\d+==ERROR|WARNING: ThreadSanitizer|SUMMARY).*$", output,
                             re.M)
        print(f"soak of {pemrokd} for {took:.1f} s")
        print(tally.report())
        print(f"  descriptors high-water {marks.get('fds', 0)}, "
              f"memory high-water {marks.get('VmHWM', 0) / 1024:.1f} MiB "
              f"(largest resident sample {marks.get('VmRSS', 0) / 1024:.1f} MiB)")
        print(f"  exit status {status}, sanitizer reports: {len(reports)}")
        for line in reports[:10]:
            print(f"    {line}")
        return 1 if reports or status != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
