#!/usr/bin/python3
"""A real Prometheus server scrapes a real daemon.

The daemon serves the example database on a free loopback port; a
Prometheus server, with its own temporary directory and on another free
loopback port, scrapes /metrics every second with the API key from a
credentials file. The test sends lookups and then asks Prometheus's HTTP
API until the request counter it stored has grown by as many. Every wait is
bounded; both processes are stopped by their process ids.

usage: prometheus_test.py ZAVOZER ZAVOZER_DB [PROMETHEUS]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zavozer_env  # noqa: E402

COUNTER = 'zavozer_http_requests_total{route="/v1/lookup",status="200"}'
LOOKUPS = 25


def query(port, expression):
    """The instant vector of `expression` as [(labels, value)]."""
    status, _, data = zavozer_env.request(
        "127.0.0.1", port, "GET",
        "/api/v1/query?query=" + urllib.parse.quote(expression))
    if status != 200:
        raise AssertionError(f"query {expression}: {status} {data[:200]!r}")
    reply = json.loads(data)
    return [(r["metric"], float(r["value"][1]))
            for r in reply["data"]["result"]]


def wait_for(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got = check()
        if got is not None:
            return got
        time.sleep(0.25)
    raise AssertionError(f"gave up waiting for {what}")


def start_prometheus(binary, tmp, target_port, key_path):
    config = os.path.join(tmp, "prometheus.yml")
    with open(config, "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: zavozer
    authorization:
      type: Bearer
      credentials_file: {key_path}
    static_configs:
      - targets: ["127.0.0.1:{target_port}"]
""")
    for _ in range(5):
        port = zavozer_env.free_port()
        log = open(os.path.join(tmp, "prometheus.log"), "ab")
        process = subprocess.Popen(
            [binary, "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(tmp, "data"),
             "--web.listen-address=127.0.0.1:" + str(port)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=tmp)
        log.close()

        def ready():
            if process.poll() is not None:
                return False
            try:
                status, _, _ = zavozer_env.request(
                    "127.0.0.1", port, "GET", "/-/ready", timeout=2)
                return True if status == 200 else None
            except OSError:
                return None
        if wait_for("Prometheus to start", ready):
            return process, port
    raise AssertionError("Prometheus did not start")


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run(daemon_bin, db_bin, prometheus_bin):
    with tempfile.TemporaryDirectory(prefix="zavozer-prometheus-") as tmp:
        files = zavozer_env.build_database(db_bin, os.path.join(tmp, "db"))
        keys = zavozer_env.write_keys(daemon_bin, os.path.join(tmp, "keys"),
                                      {"scraper": "", "client": "tlp:red"})
        key_path = os.path.join(tmp, "scraper.key")
        with open(os.open(key_path, os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write(keys["scraper"])
        daemon = zavozer_env.Daemon(daemon_bin, tmp, {
            "listen": "127.0.0.1", "keys": os.path.join(tmp, "keys"),
            "thrt": files["thrt"], "overlay": files["overlay"],
            "prev": files["prev"], "reload_seconds": 0,
            "access_log": True})
        prometheus = None
        try:
            daemon.start()
            prometheus, port = start_prometheus(prometheus_bin, tmp,
                                                daemon.port, key_path)

            def scraped():
                up = query(port, 'up{job="zavozer"}')
                return up if up and up[0][1] == 1 else None
            wait_for("a successful scrape", scraped)
            # No lookup has been answered yet: the series may not exist.
            sample = query(port, COUNTER)
            before = sample[0][1] if sample else 0.0

            for i in range(LOOKUPS):
                status, _, _ = zavozer_env.request(
                    "127.0.0.1", daemon.port, "GET",
                    "/v1/lookup?value=198.51.100." + str(i),
                    {"Authorization": "Bearer " + keys["client"]})
                assert status == 200, status

            def grown():
                v = query(port, COUNTER)
                return v[0][1] if v and v[0][1] >= before + LOOKUPS else None
            after = wait_for(f"{COUNTER} to grow by {LOOKUPS}", grown)
            identity = query(port, 'zavozer_file_content_crc32c{file="thrt"}')
            assert identity and identity[0][1] > 0, identity
            print(f"{COUNTER}: {before:g} -> {after:g} in Prometheus; "
                  f"content identity of thrt {int(identity[0][1]):#010x}")
            if "scraper" not in open(daemon.log_path).read():
                raise AssertionError("the scrapes were not made with the key")
            return 0
        except AssertionError as e:
            print("FAIL", e)
            print("--- zavozer log:\n" + daemon.log_tail())
            try:
                with open(os.path.join(tmp, "prometheus.log"),
                          errors="replace") as f:
                    print("--- prometheus log:\n" + "".join(
                        f.readlines()[-20:]))
            except OSError:
                pass
            return 1
        finally:
            if prometheus is not None:
                stop(prometheus)
            daemon.stop()


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(2)
    binary = sys.argv[3] if len(sys.argv) == 4 else (
        shutil.which("prometheus") or "/usr/bin/prometheus")
    if not os.access(binary, os.X_OK):
        print("prometheus is not installed (scripts/setup installs it)")
        sys.exit(77)
    sys.exit(run(sys.argv[1], sys.argv[2], binary))
