#!/usr/bin/python3
"""Three replicas behind HAProxy, with dist/haproxy.cfg, under load.

While wrk sends lookups through HAProxy for a fixed time, one replica is
drained through HAProxy's runtime API, stopped with SIGTERM, started again
and put back; then a new threat file is published to all three replicas
with scripts/publish (built under a staging name next to the first
replica's file, renamed into place, then copied to a temporary name in each
other replica's directory and renamed there), picked up by their reload
timer, and the content identity in each replica's /metrics must agree;
last, another replica is
stopped without draining, which HAProxy's retries must cover, and started
again. No request may fail: every response is a 200 and wrk sees no socket
error.

usage: haproxy_test.py ZAVOZER ZAVOZER_DB HAPROXY_CFG LUA_SCRIPT [SECONDS]
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zavozer_env  # noqa: E402

BACKEND = "zavozer"
PUBLISH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                       "scripts", "publish")
NEW_VALUE = "republished.example"


class Balancer:
    def __init__(self, config, directory, replicas):
        self.socket_path = os.path.join(directory, "admin.sock")
        self.port = zavozer_env.free_port()
        self.log_path = os.path.join(directory, "haproxy.log")
        env = dict(os.environ,
                   ZAVOZER_LB_BIND=f"127.0.0.1:{self.port}",
                   ZAVOZER_LB_SOCKET=self.socket_path)
        for i, replica in enumerate(replicas, 1):
            env[f"ZAVOZER_REPLICA{i}"] = f"127.0.0.1:{replica.port}"
        if os.geteuid() != 0:
            env["ZAVOZER_LB_UNPRIVILEGED"] = "1"
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                ["haproxy", "-db", "-f", config], env=env,
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def command(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.socket_path)
            s.sendall(line.encode() + b"\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data.decode()
                data += chunk

    def servers(self):
        """{server name: row of "show stat" as a dict}."""
        text = self.command(f"show stat {BACKEND} 4 -1")
        lines = [l for l in text.splitlines() if l]
        names = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(names, l.split(","))) for l in lines[1:]]
        return {r["svname"]: r for r in rows}

    def backend(self):
        text = self.command(f"show stat {BACKEND} 2 -1")
        lines = [l for l in text.splitlines() if l]
        return dict(zip(lines[0].lstrip("# ").split(","),
                        lines[1].split(",")))

    def wait_for(self, what, predicate, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("haproxy ended:\n" + self.log_tail())
            try:
                if predicate(self.servers()):
                    return
            except (OSError, IndexError, KeyError):
                pass
            time.sleep(0.1)
        raise RuntimeError(f"haproxy: timed out waiting for {what}: "
                           f"{self.command('show stat')}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def log_tail(self):
        with open(self.log_path, errors="replace") as f:
            return "".join(f.readlines()[-30:])


def generation(replica):
    status, _, body = zavozer_env.request("127.0.0.1", replica.port, "GET",
                                          "/v1/health")
    return json.loads(body)["generation"]


def content_identity(replica, key):
    """The thrt file's content CRC32C as the replica's /metrics shows it."""
    status, _, body = zavozer_env.request(
        "127.0.0.1", replica.port, "GET", "/metrics",
        {"Authorization": "Bearer " + key})
    if status != 200:
        raise RuntimeError(f"{replica.name} /metrics: {status}")
    match = re.search(r'^zavozer_file_content_crc32c\{file="thrt"\} (\d+)$',
                      body.decode(), re.M)
    if match is None:
        raise RuntimeError(f"{replica.name} /metrics: no thrt identity")
    return int(match[1])


def log(message):
    print(f"{time.strftime('%H:%M:%S')} {message}", flush=True)


def run(daemon_bin, db_bin, config, lua, seconds):
    for tool in ("haproxy", "wrk"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing (scripts/setup installs it)")
            return 1
    tmp = tempfile.mkdtemp(prefix="zavozer-haproxy-")
    os.chmod(tmp, 0o755)
    replicas = []
    balancer = None
    load = None
    try:
        keys = zavozer_env.write_keys(daemon_bin, os.path.join(tmp, "keys"),
                                      {"load": "tlp:red,context"})
        for i in (1, 2, 3):
            directory = os.path.join(tmp, f"replica{i}")
            files = zavozer_env.build_database(db_bin, directory)
            replicas.append(zavozer_env.Daemon(daemon_bin, directory, {
                "listen": "127.0.0.1", "keys": os.path.join(tmp, "keys"),
                "thrt": files["thrt"], "overlay": files["overlay"],
                "prev": files["prev"], "reload_seconds": 1,
                "threads": 2}, f"replica{i}"))
        for r in replicas:
            r.start()
        balancer = Balancer(config, tmp, replicas)
        balancer.wait_for("every replica up", lambda s: len(s) == 3 and all(
            row["status"] == "UP" for row in s.values()))
        log(f"three replicas up behind haproxy on port {balancer.port}")

        load = subprocess.Popen(
            ["wrk", "-t2", "-c8", f"-d{seconds}s", "--timeout", "5s",
             "-s", lua, f"http://127.0.0.1:{balancer.port}", "--",
             keys["load"]],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(2)

        # Out: drain, wait for its sessions to end, maintenance, SIGTERM.
        out = replicas[1]
        balancer.command(f"set server {BACKEND}/{out.name} state drain")
        balancer.wait_for("replica2 drained",
                          lambda s: s[out.name]["scur"] == "0")
        balancer.command(f"set server {BACKEND}/{out.name} state maint")
        status = out.stop()
        if status != 0:
            raise RuntimeError(f"replica2 exited {status}:\n{out.log_tail()}")
        log("replica2 drained and stopped")
        time.sleep(2)

        # Back: start on the same port, wait until it serves, re-enable.
        out.start()
        balancer.command(f"set server {BACKEND}/{out.name} state ready")
        balancer.wait_for("replica2 up again",
                          lambda s: s[out.name]["status"] == "UP")
        log("replica2 started and back in rotation")
        time.sleep(1)

        # Republish with scripts/publish: built next to the first
        # replica's file and renamed over it, then copied to the other two.
        before = [generation(r) for r in replicas]
        identities = {content_identity(r, keys["load"]) for r in replicas}
        if len(identities) != 1:
            raise RuntimeError(f"replicas differ before: {identities}")
        feed = os.path.join(tmp, "new.jsonl")
        with open(feed, "w") as f:
            f.write(json.dumps({"value": NEW_VALUE, "confidence": 77,
                                "tlp": "green", "feed": "republish"}) + "\n")
        published = subprocess.run(
            ["sh", PUBLISH, "--tool", db_bin,
             "--target", replicas[0].settings["thrt"],
             "--replica", replicas[1].directory,
             "--replica", replicas[2].directory,
             os.path.join(zavozer_env.EXAMPLES, "feeds", "blocklist.jsonl"),
             os.path.join(zavozer_env.EXAMPLES, "feeds", "partner.csv"),
             feed], capture_output=True, text=True)
        if published.returncode != 0:
            raise RuntimeError(f"scripts/publish exited "
                               f"{published.returncode}:\n{published.stderr}")
        deadline = time.monotonic() + 15
        while [generation(r) for r in replicas] != [
                b + 1 for b in before] and time.monotonic() < deadline:
            time.sleep(0.1)
        after = [generation(r) for r in replicas]
        if any(a <= b for a, b in zip(after, before)):
            raise RuntimeError(f"generations {before} -> {after}")
        now = {content_identity(r, keys["load"]) for r in replicas}
        if len(now) != 1 or now == identities:
            raise RuntimeError(f"content identities {identities} -> {now}")
        log(f"republished: generations {before} -> {after}, every replica's "
            f"thrt identity {now.pop():#010x}")
        for _ in replicas:
            _, _, body = zavozer_env.request(
                "127.0.0.1", balancer.port, "GET",
                "/v1/lookup?value=" + NEW_VALUE,
                {"Authorization": "Bearer " + keys["load"]})
            if not json.loads(body)["matched"]:
                raise RuntimeError(f"{NEW_VALUE} not matched: {body!r}")

        # A replica that ends without being drained first: the requests
        # sent to it until its health checks fail are retried elsewhere.
        abrupt = replicas[2]
        status = abrupt.stop()
        if status != 0:
            raise RuntimeError(f"replica3 exited {status}:\n"
                               f"{abrupt.log_tail()}")
        balancer.wait_for("replica3 down",
                          lambda s: s[abrupt.name]["status"] == "DOWN")
        abrupt.start()
        balancer.wait_for("replica3 up again",
                          lambda s: s[abrupt.name]["status"] == "UP")
        log("replica3 stopped without draining and started again")

        if load.poll() is not None:
            raise RuntimeError(f"the load ended before the replica changes "
                               f"were done; raise SECONDS:\n"
                               f"{load.stdout.read()}")
        output, _ = load.communicate(timeout=seconds + 30)
        load = None
        print(output.strip())
        stats = balancer.backend()
        log(f"haproxy retries {stats['wretr']}, redispatches "
            f"{stats['wredis']}")
        match = re.search(r"load: responses (\d+) others (\d+) errors "
                          r"(\d+) (\d+) (\d+) (\d+)", output)
        if match is None:
            raise RuntimeError("no summary from wrk")
        responses, others = int(match[1]), int(match[2])
        errors = [int(match[i]) for i in (3, 4, 5, 6)]
        if others or any(errors):
            print(f"FAIL: {others} responses other than 200, socket errors "
                  f"(connect read write timeout) {errors}")
            return 1
        if responses < 1000:
            print(f"FAIL: only {responses} responses; the load did not run")
            return 1
        print(f"1 passed, 0 failed: {responses} requests through haproxy, "
              f"all 200")
        return 0
    except Exception as e:
        print(f"FAIL: {e}")
        for r in replicas:
            print(f"--- {r.name}:\n{r.log_tail()}")
        if balancer is not None:
            print(f"--- haproxy:\n{balancer.log_tail()}")
        return 1
    finally:
        if load is not None:
            load.kill()
            load.wait()
        if balancer is not None:
            balancer.stop()
        for r in replicas:
            r.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) not in (5, 6):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(2)
    seconds = int(sys.argv[5]) if len(sys.argv) == 6 else 20
    sys.exit(run(*sys.argv[1:5], seconds))
