#!/usr/bin/env python3
"""What one client address can hold of a zavozer started with the default
limits (per_ip_connections 32, timeout_seconds 10, max_body 1 MiB), on
loopback only. Three bounded phases, each from 127.0.0.1:

  trickle   40 connections each send a request one header byte every 0.5 s;
            reports how many the daemon kept, how long it kept them, and its
            RssAnon meanwhile;
  nokey     32 POSTs of max_body - 1 bytes without a key, held open;
  key       the same with a valid key (what a key holder can make it hold).

Usage: edge_hold.py path/to/zavozer
The daemon runs in a temporary directory and is stopped by its PID.
"""
import hashlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

TRICKLE_CONNECTIONS = 40
TRICKLE_LIMIT_S = 40
MAX_BODY = 1 << 20


def rss_anon_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return -1


def settled_rss(pid, limit_s=10):
    last = rss_anon_kib(pid)
    steady, end = 0, time.time() + limit_s
    while steady < 5 and time.time() < end:
        time.sleep(0.1)
        now = rss_anon_kib(pid)
        steady = steady + 1 if abs(now - last) < 256 else 0
        last = now
    return last


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(binary, work):
    key = os.urandom(32).hex()
    with open(os.path.join(work, "keys"), "w") as f:
        f.write("edge %s\n" % hashlib.sha256(key.encode()).hexdigest())
    os.chmod(os.path.join(work, "keys"), 0o600)
    prev = bytearray(96)
    prev[0:4] = (0x50524556).to_bytes(4, "little")
    prev[4:8] = (3).to_bytes(4, "little")
    prev[16:20] = (1).to_bytes(4, "little")
    prev[32:40] = (80).to_bytes(8, "little")
    with open(os.path.join(work, "db.prev"), "wb") as f:
        f.write(prev)
    port = free_port()
    with open(os.path.join(work, "zavozer.json"), "w") as f:
        f.write('{"keys": "%s/keys", "prev": "%s/db.prev", "port": %d}'
                % (work, work, port))
    err = open(os.path.join(work, "err"), "w")
    proc = subprocess.Popen([binary, "-c", os.path.join(work, "zavozer.json")],
                            stderr=err)
    for _ in range(100):
        with open(os.path.join(work, "err")) as f:
            if "listening on" in f.read():
                return proc, port, key
        time.sleep(0.1)
    proc.kill()
    sys.exit("the daemon did not start")


def closed(sock):
    try:
        sock.setblocking(False)
        data = sock.recv(65536)
        return data == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def trickle(proc, port):
    base = settled_rss(proc.pid)
    socks, opened = [], time.time()
    for _ in range(TRICKLE_CONNECTIONS):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: t\r\nX-Slow: ")
        socks.append(s)
    time.sleep(0.5)
    ended = {}
    peak = rss_anon_kib(proc.pid)
    while len(ended) < len(socks) and time.time() - opened < TRICKLE_LIMIT_S:
        for i, s in enumerate(socks):
            if i in ended:
                continue
            try:
                s.send(b"s")
            except OSError:
                ended[i] = time.time() - opened
                continue
            if closed(s):
                ended[i] = time.time() - opened
        peak = max(peak, rss_anon_kib(proc.pid))
        time.sleep(0.5)
    refused = sum(1 for t in ended.values() if t < 1.0)
    held = [t for t in ended.values() if t >= 1.0]
    still = len(socks) - len(ended)
    for s in socks:
        s.close()
    print("trickle: %d opened, %d refused at once, %d held (longest %.1f s), "
          "%d still open after %d s; RssAnon %d -> peak %d KiB"
          % (len(socks), refused, len(held), max(held) if held else 0.0,
             still, TRICKLE_LIMIT_S, base, peak))


def bodies(proc, port, key, name):
    base = settled_rss(proc.pid)
    head = ("POST /v1/lookup HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n"
            % MAX_BODY)
    if key:
        head += "Authorization: Bearer %s\r\n" % key
    payload = head.encode() + b"\r\n" + b"x" * (MAX_BODY - 1)
    socks = []
    for _ in range(32):
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(10)
        s.sendall(payload)
        socks.append(s)
    held = settled_rss(proc.pid)
    for s in socks:
        s.close()
    print("%s: 32 POSTs of %d bytes held open: RssAnon %d -> %d KiB "
          "(+%d KiB)" % (name, MAX_BODY - 1, base, held, held - base))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as work:
        proc, port, key = start(sys.argv[1], work)
        try:
            trickle(proc, port)
            time.sleep(1)
            bodies(proc, port, None, "nokey")
            time.sleep(1)
            bodies(proc, port, key, "key")
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        with open(os.path.join(work, "err")) as f:
            cut = sum(1 for line in f if "request not complete" in line)
        print("cut-connection lines logged: %d" % cut)


if __name__ == "__main__":
    main()
