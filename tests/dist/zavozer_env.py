"""Runs real zavozer daemons for the tests of the shipped files.

A database is built with zavozer-db from the example feeds, exactly as an
operator would; keys are made with the daemon's own digest mode; each daemon
listens on a free loopback port and is stopped by its process id.
"""

import http.client
import json
import os
import secrets
import signal
import socket
import subprocess
import time

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "..", "..", "examples")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_database(db_tool, directory, extra_feed=None):
    """Builds zavozer.thrt, .overlay and .prev in directory; returns paths."""
    os.makedirs(directory, exist_ok=True)
    paths = {kind: os.path.join(directory, "zavozer." + kind)
             for kind in ("thrt", "overlay", "prev")}
    feeds = [os.path.join(EXAMPLES, "feeds", "blocklist.jsonl"),
             os.path.join(EXAMPLES, "feeds", "partner.csv")]
    if extra_feed:
        feeds.append(extra_feed)
    subprocess.run([db_tool, "threat", "-o", paths["thrt"], *feeds],
                   check=True, capture_output=True)
    subprocess.run([db_tool, "overlay", "-o", paths["overlay"],
                    os.path.join(EXAMPLES, "overlay.txt")],
                   check=True, capture_output=True)
    subprocess.run([db_tool, "prev", "-o", paths["prev"],
                    "--reporting-edges", "12",
                    os.path.join(EXAMPLES, "prevalence.csv")],
                   check=True, capture_output=True)
    return paths


def write_keys(daemon, path, grants_by_name):
    """Writes a key file; returns {name: key text}."""
    texts = {}
    lines = []
    for name, grants in grants_by_name.items():
        text = secrets.token_hex(32)
        digest = subprocess.run([daemon, "-k"], input=text + "\n", text=True,
                                check=True, capture_output=True).stdout.strip()
        texts[name] = text
        lines.append(f"{name} {digest} {grants}".rstrip())
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
              "w") as f:
        f.write("\n".join(lines) + "\n")
    return texts


class Daemon:
    """One zavozer process serving a configuration on a free port."""

    def __init__(self, binary, directory, settings, name="zavozer"):
        self.binary = binary
        self.directory = directory
        self.settings = dict(settings)
        self.name = name
        self.process = None
        self.port = self.settings.get("port")
        self.log_path = os.path.join(directory, name + ".log")
        self.config_path = os.path.join(directory, name + ".json")

    def write_config(self):
        with open(self.config_path, "w") as f:
            json.dump(self.settings, f, indent=1)

    def start(self):
        """Starts and waits until /v1/health answers. Without a port in the
        settings a free one is chosen, and chosen again when another
        process takes it first; a given port is kept (a restart)."""
        choose = self.settings.get("port") is None
        for _ in range(5 if choose else 1):
            if choose:
                self.settings["port"] = free_port()
            self.port = self.settings["port"]
            self.write_config()
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(
                    [self.binary, "-c", self.config_path],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            if self.wait_serving():
                return
            if self.process.poll() is None or "cannot listen" not in self.log_tail():
                break
        raise RuntimeError(f"{self.name} did not start:\n{self.log_tail()}")

    def wait_serving(self, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                status, _, _ = request("127.0.0.1", self.port, "GET",
                                       "/v1/health", timeout=2)
                if status in (200, 503):
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def stop(self):
        """SIGTERM by process id; returns the exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        status = self.process.returncode
        self.process = None
        return status

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


def request(host, port, method, path, headers=None, body=None, timeout=10):
    """One request on a fresh connection: (status, headers, body bytes)."""
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        data = response.read()
        return response.status, response.headers, data
    finally:
        connection.close()
