#!/usr/bin/python3
"""Checks real replies of the daemon against doc/openapi.yaml.

Two daemons serve the example database (one with every file, one whose
threat file is missing) to keys of several grant combinations. Every
request is sent for real; each reply's status must be one the document
lists for that path and method, its headers those of the documented reply,
its body valid against the documented schema. Lookup results and attributes
are also checked against the document's "seen by a key lacking a grant"
schemas for the key that asked, so a member the key must not see fails.

usage: openapi_test.py ZAVOZER ZAVOZER_DB OPENAPI_YAML
"""

import json
import os
import re
import sys
import tempfile
import urllib.parse

import jsonschema
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zavozer_env  # noqa: E402

GRANTS = {
    "nogrants": "",
    "green": "tlp:green",
    "red": "tlp:red",
    "restricted": "restricted",
    "context": "context",
    "all": "tlp:red,restricted,context",
}
TLP_LEVELS = ["clear", "green", "amber", "red"]

# Values of the example feeds and overlay, and a few that nothing lists:
# every visibility rule has a value here that exercises it.
VALUES = [
    "198.51.100.7", "198.51.100.40", "192.0.2.53", "192.0.2.130",
    "203.0.113.5", "203.0.113.200", "2001:db8::5", "2001:db8:bad::1",
    "evil.example", "c2.botnet.test", "local-watch.example",
    "tor-exit.example.net", "insider.invalid", "nothing.example",
    "10.0.0.1", "d41d8cd98f00b204e9800998ecf8427e",
    "da39a3ee5e6b4b0d3255bfef95601890afd80709",
    "http://phish.example.com/login", "payroll@phish.example.net",
]
OTHER_METHODS = ["PUT", "DELETE", "PATCH", "OPTIONS"]
EXTRA_HEADERS = ["Allow", "WWW-Authenticate"]


class Document:
    def __init__(self, path):
        with open(path) as f:
            self.root = yaml.safe_load(f)
        jsonschema.Draft202012Validator.check_schema(
            {"$defs": self.root["components"]["schemas"]})
        self.patterns = []
        for template in self.root["paths"]:
            if "{" not in template:
                continue
            # "/{unknown}" stands for every path without a route, so it is
            # tried last; a path value may hold slashes.
            regex = "^" + re.sub(r"\\\{[^}]*\\\}", ".*",
                                 re.escape(template)) + "$"
            self.patterns.append((template == "/{unknown}", template,
                                  re.compile(regex)))
        self.patterns.sort(key=lambda p: p[0])

    def deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            node = self.pointer(node["$ref"])
        return node

    def pointer(self, ref):
        assert ref.startswith("#/"), ref
        node = self.root
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def template_of(self, path):
        if path in self.root["paths"]:
            return path
        for _, template, regex in self.patterns:
            if regex.match(path):
                return template
        raise AssertionError(f"no path of the document matches {path}")

    def operation(self, template, method):
        item = self.deref(self.root["paths"][template])
        operation = item.get(method.lower())
        assert operation is not None, f"{method} {template} is not documented"
        return operation

    def errors(self, instance, schema):
        # The schema is wrapped in a root that holds the document's
        # components, so that its "#/components/..." references resolve.
        wrapper = {"components": self.root["components"], "allOf": [schema]}
        validator = jsonschema.Draft202012Validator(wrapper)
        return ["/".join(map(str, e.absolute_path)) + ": " + e.message
                for e in validator.iter_errors(instance)]

    def views(self, prefix, grants):
        """The schemas named prefix + "SeenByKey..." that hold for a key
        with these grants."""
        words = [g for g in grants.split(",") if g]
        level = 0
        for g in words:
            if g.startswith("tlp:"):
                level = TLP_LEVELS.index(g[4:])
        chosen = []
        for name, schema in self.root["components"]["schemas"].items():
            if not name.startswith(prefix + "SeenByKey"):
                continue
            when = schema["x-applies-when"]
            if "lacks" in when and when["lacks"] not in words:
                chosen.append(name)
            elif "tlp_at_most" in when and \
                    level <= TLP_LEVELS.index(when["tlp_at_most"]):
                chosen.append(name)
        return chosen


class Checker:
    def __init__(self, document):
        self.doc = document
        self.failures = []
        self.count = 0
        self.covered = set()

    def fail(self, what, message):
        self.failures.append(f"{what}: {message}")

    def check(self, daemon, method, path, expected, key=None, grants="",
              body=None, headers=None, label=None):
        """Sends one request and checks its reply against the document."""
        send = dict(headers or {})
        if key is not None:
            send["Authorization"] = "Bearer " + key
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        status, reply_headers, data = zavozer_env.request(
            "127.0.0.1", daemon.port, method, path, send, body)
        what = f"{method} {path[:60]} ({label or 'no key'})"
        self.count += 1
        if status != expected:
            self.fail(what, f"status {status}, expected {expected}: "
                      f"{data[:200]!r}")
            return None
        template = self.doc.template_of(urllib.parse.urlsplit(path).path)
        self.covered.add((template, method.lower()))
        operation = self.doc.operation(template, method)
        response = operation["responses"].get(str(status))
        if response is None:
            self.fail(what, f"status {status} is not documented")
            return None
        response = self.doc.deref(response)

        documented = {}
        for name, header in response.get("headers", {}).items():
            header = self.doc.deref(header)
            documented[name.lower()] = name
            value = reply_headers.get(name)
            if value is None:
                if header.get("required"):
                    self.fail(what, f"header {name} is missing")
                continue
            for e in self.doc.errors(value, header["schema"]):
                self.fail(what, f"header {name}: {e}")
        for name in EXTRA_HEADERS:
            if name in reply_headers and name.lower() not in documented:
                self.fail(what, f"undocumented header {name}")

        (media, content), = response["content"].items()
        if reply_headers.get("Content-Type") != media:
            self.fail(what, f"Content-Type {reply_headers.get('Content-Type')}")
        if method == "HEAD":
            if data:
                self.fail(what, "a HEAD reply with a body")
            return None
        if media != "application/json":
            text = data.decode()
            for e in self.doc.errors(text, content["schema"]):
                self.fail(what, e[:300])
            return text
        try:
            reply = json.loads(data)
        except ValueError:
            self.fail(what, f"not JSON: {data[:200]!r}")
            return None
        for e in self.doc.errors(reply, content["schema"]):
            self.fail(what, e)

        if status == 200 and body is not None:
            request_schema = operation["requestBody"]["content"][
                "application/json"]["schema"]
            for e in self.doc.errors(json.loads(body), request_schema):
                self.fail(what, "the request itself: " + e)
        if status == 200:
            self.check_views(what, template, reply, grants)
        return reply

    def check_views(self, what, template, reply, grants):
        if template.startswith("/attributes/"):
            items = reply["response"]["Attribute"]
            views = self.doc.views("Attribute", grants)
        elif template.startswith("/v1/lookup"):
            items = reply["results"] if "results" in reply else [reply]
            views = self.doc.views("Result", grants)
        else:
            return
        for item in items:
            for view in views:
                for e in self.doc.errors(
                        item, {"$ref": "#/components/schemas/" + view}):
                    self.fail(what, f"{view}: {e}")


def quote(value):
    return urllib.parse.quote(value, safe="")


def run(daemon_bin, db_bin, openapi_path):
    doc = Document(openapi_path)
    checker = Checker(doc)
    with tempfile.TemporaryDirectory(prefix="zavozer-openapi-") as tmp:
        files = zavozer_env.build_database(db_bin, os.path.join(tmp, "db"))
        keys = zavozer_env.write_keys(daemon_bin, os.path.join(tmp, "keys"),
                                      GRANTS)
        settings = {"listen": "127.0.0.1", "keys": os.path.join(tmp, "keys"),
                    "thrt": files["thrt"], "overlay": files["overlay"],
                    "prev": files["prev"], "max_batch": 25, "max_body": 16384,
                    "reload_seconds": 0}
        full = zavozer_env.Daemon(daemon_bin, tmp, settings, "full")
        # A threat file that is configured but missing: health says 503.
        broken = zavozer_env.Daemon(
            daemon_bin, tmp, dict(settings, thrt=os.path.join(tmp, "none")),
            "broken")
        try:
            full.start()
            broken.start()
            exercise(checker, full, broken, keys)
        finally:
            for d in (full, broken):
                status = d.stop()
                if status not in (0, None):
                    checker.fail(d.name, f"exit status {status} after SIGTERM")
        if checker.failures:
            for d in (full, broken):
                print(f"--- {d.name} log:\n{d.log_tail()}")

    self_check(doc, checker)
    missing = []
    for template, item in doc.root["paths"].items():
        for method in doc.deref(item):
            if method in ("get", "head", "post", "put", "delete", "patch",
                          "options") and (template, method) not in checker.covered:
                missing.append(f"{method.upper()} {template}")
    if missing:
        checker.fail("coverage", "never exercised: " + ", ".join(missing))

    for f in checker.failures:
        print("FAIL", f)
    print(f"{checker.count} replies checked, {len(checker.failures)} failures")
    return 1 if checker.failures else 0


def exercise(c, full, broken, keys):
    all_key = keys["all"]
    # Every grant combination over every route that shows data.
    for name, key in keys.items():
        grants = GRANTS[name]
        c.check(full, "GET", "/v1/db", 200, key, grants, label=name)
        c.check(full, "HEAD", "/v1/db", 200, key, grants, label=name)
        for value in VALUES:
            c.check(full, "GET", "/v1/lookup?value=" + quote(value), 200,
                    key, grants, label=name)
        for value in ("198.51.100.7", "2001:db8:bad::1", "evil.example"):
            c.check(full, "GET", "/v1/lookup/" + quote(value), 200, key,
                    grants, label=name)
            c.check(full, "HEAD", "/v1/lookup/" + quote(value), 200, key,
                    grants, label=name)
        c.check(full, "HEAD", "/v1/lookup?value=evil.example", 200, key,
                grants, label=name)
        reply = c.check(full, "POST", "/v1/lookup", 200, key, grants,
                        {"values": VALUES + ["", "x" * 5000]}, label=name)
        if reply is not None and reply["results"][-2:] != [
                {"error": "invalid argument"}, {"error": "value too long"}]:
            c.fail(f"POST /v1/lookup ({name})",
                   f"failed values answered {reply['results'][-2:]}")
        c.check(full, "POST", "/attributes/restSearch", 200, key, grants,
                {"request": {"value": VALUES, "returnFormat": "json"}},
                label=name)
        c.check(full, "POST", "/attributes/restSearch/json", 200, key, grants,
                {"value": "evil.example"}, label=name)

    # The metrics: any key, text in the documented shape.
    for name, key in keys.items():
        text = c.check(full, "GET", "/metrics", 200, key, GRANTS[name],
                       label=name)
        c.check(full, "HEAD", "/metrics", 200, key, GRANTS[name], label=name)
        if text is not None and \
                'zavozer_http_requests_total{route="/v1/db",status="200"}' \
                not in text:
            c.fail(f"GET /metrics ({name})", "no count of /v1/db replies")
    c.check(broken, "GET", "/metrics", 200, all_key, GRANTS["all"],
            label="all")
    c.check(full, "GET", "/metrics", 401)
    c.check(full, "POST", "/metrics", 405, all_key, label="all", body="{}")

    # Health and status with and without the data.
    for d in (full, broken):
        expected = 200 if d is full else 503
        c.check(d, "GET", "/v1/health", expected)
        c.check(d, "HEAD", "/v1/health", expected)
    c.check(broken, "GET", "/v1/db", 200, all_key, GRANTS["all"], label="all")
    c.check(broken, "GET", "/v1/lookup/evil.example", 200, all_key,
            GRANTS["all"], label="all")

    # The router's refusals.
    bad_key = "0" * 64
    c.check(full, "GET", "/v1/db", 401)
    c.check(full, "GET", "/v1/db", 401, bad_key, label="unknown key")
    c.check(full, "GET", "/v1/db", 401, "short", label="short key")
    c.check(full, "POST", "/v1/lookup", 401, body={"values": ["a"]})
    c.check(full, "GET", "/no/such/path", 401)
    c.check(full, "GET", "/no/such/path", 404, all_key, label="all")
    c.check(full, "HEAD", "/nothing", 404, all_key, label="all")
    c.check(full, "POST", "/nothing", 404, all_key, label="all",
            body={"values": ["a"]})
    c.check(full, "POST", "/v1/health", 405)
    c.check(full, "POST", "/v1/db", 405, all_key, label="all", body="{}")
    c.check(full, "POST", "/v1/lookup/evil.example", 405, all_key,
            label="all", body="{}")
    c.check(full, "GET", "/attributes/restSearch", 405, all_key, label="all")
    c.check(full, "HEAD", "/attributes/restSearch", 405, all_key, label="all")
    c.check(full, "GET", "/attributes/restSearch/json", 405, all_key,
            label="all")
    c.check(full, "HEAD", "/attributes/restSearch/json", 405, all_key,
            label="all")
    c.check(full, "GET", "/attributes/restSearch", 401)
    for template, example in (("/v1/health", "/v1/health"),
                              ("/v1/db", "/v1/db"),
                              ("/metrics", "/metrics"),
                              ("/v1/lookup", "/v1/lookup"),
                              ("/v1/lookup/{value}", "/v1/lookup/a"),
                              ("/attributes/restSearch",
                               "/attributes/restSearch"),
                              ("/attributes/restSearch/json",
                               "/attributes/restSearch/json"),
                              ("/{unknown}", "/elsewhere")):
        for method in OTHER_METHODS:
            c.check(full, method, example, 405)
    # Bodies: over max_body, or on a method other than POST.
    c.check(full, "POST", "/v1/lookup", 413, all_key, label="all",
            body="x" * 16385)
    c.check(full, "GET", "/v1/health", 413, body="x")
    c.check(full, "GET", "/v1/db", 413, all_key, label="all", body="x")
    c.check(full, "GET", "/v1/lookup?value=a", 413, all_key, label="all",
            body="x")

    # The single lookup's own 400s.
    for path in ("/v1/lookup", "/v1/lookup/", "/v1/lookup/%00",
                 "/v1/lookup/%4", "/v1/lookup/%g1", "/v1/lookup/" + "x" * 12289,
                 "/v1/lookup/" + "x" * 4097):
        c.check(full, "GET", path, 400, all_key, label="all")
    # The batch and the attribute search: bodies they refuse.
    batch = [("not json", "the body is not a JSON object"),
             ("[]", "the body is not a JSON object"),
             ('{"values": ["a"]} {}', "the body is not a JSON object"),
             ({}, "values is required"),
             ({"values": None}, "values is required"),
             ({"values": 5}, "values must be a string or an array of strings"),
             ({"values": []}, "no value"),
             ({"values": ["a"] * 26}, "more values than max_batch"),
             ({"values": ["a", 1]}, "every value must be a string")]
    for body, message in batch:
        reply = c.check(full, "POST", "/v1/lookup", 400, all_key, label="all",
                        body=body)
        if reply is not None and reply != {"error": message}:
            c.fail(f"POST /v1/lookup {body!r}", f"answered {reply}")
    search = [("{", "the body is not a JSON object"),
              ({"value": "a", "returnFormat": "xml"},
               "returnFormat json is the only format"),
              ({"request": {"returnFormat": "json"}}, "value is required"),
              ({"request": {"value": {}}},
               "values must be a string or an array of strings"),
              ({"value": ["evil.example", "!evil.example"]},
               "wildcards and negation are not supported: values match "
               "exactly"),
              ({"value": ["%evil"]}, "wildcards and negation are not "
               "supported: values match exactly")]
    for body, message in search:
        reply = c.check(full, "POST", "/attributes/restSearch", 400, all_key,
                        label="all", body=body)
        if reply is not None and reply != {"error": message}:
            c.fail(f"POST /attributes/restSearch {body!r}", f"answered {reply}")


def self_check(doc, checker):
    """The grant schemas must refuse what they exist to refuse: a reply
    that shows a key too much fails them."""
    result = {"value": "evil.example", "matched": True,
              "threat": {"indicator": {"type": "domain-name",
                                       "confidence": "High",
                                       "marking": {"tlp": "RED"},
                                       "provider": ["f"]},
                         "feed": {"name": ["f"]}},
              "havrel": {"cti": {"confidence": 95, "categories": ["c2"],
                                 "tlp": ["red"], "feeds": ["f"]}}}
    attribute = {"id": "0", "event_id": "0", "object_id": "0",
                 "type": "domain", "category": "Network activity",
                 "to_ids": True, "value": "evil.example", "comment": "",
                 "deleted": False, "disable_correlation": False,
                 "timestamp": "1", "Tag": [{"name": 'havrel:confidence="9"'}]}

    def with_havrel(**members):
        r = json.loads(json.dumps(result))
        r["havrel"].update(members)
        return r

    def with_tag(name):
        a = json.loads(json.dumps(attribute))
        a["Tag"].append({"name": name})
        return a

    refused = [
        ("Result", dict(result, extra=1)),
        ("Result", dict(result, matched=False)),
        ("Result", {"value": "a", "matched": True}),
        ("ResultSeenByKeyWithoutContext", with_havrel(prevalence={
            "count": 1, "edges": 0, "sources": 0})),
        ("ResultSeenByKeyWithoutContext", with_havrel(tags=["t"])),
        ("ResultSeenByKeyWithoutRestricted", with_havrel(restricted={
            "confidence": 1})),
        ("ResultSeenByKeyUpToAmber", result),
        ("ResultSeenByKeyUpToGreen", with_havrel(cti={
            "confidence": 1, "categories": [], "tlp": ["amber"],
            "feeds": []})),
        ("Attribute", dict(attribute, category="Payload delivery")),
        ("AttributeSeenByKeyWithoutRestricted", with_tag("havrel:restricted")),
        ("AttributeSeenByKeyWithoutContext", with_tag("havrel:overlay")),
        ("AttributeSeenByKeyUpToClear", with_tag("tlp:green")),
    ]
    for name, instance in refused:
        if not doc.errors(instance, {"$ref": "#/components/schemas/" + name}):
            checker.fail("self-check", f"{name} accepts {instance}")
    for name, instance in (("Result", result), ("Attribute", attribute)):
        for e in doc.errors(instance, {"$ref": "#/components/schemas/" + name}):
            checker.fail("self-check", f"{name} refuses a good reply: {e}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(2)
    sys.exit(run(*sys.argv[1:]))
