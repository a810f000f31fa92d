#!/usr/bin/env python3
"""Query values for the HTTP lookup benchmarks, matching the large database
that bench/lookup_bench builds (same generators): 10 % hits and 90 % misses,
over IPv4, IPv6, digests, domains, URLs and e-mail addresses.

Usage: lookup_values.py COUNT > values.txt
       lookup_values.py --post COUNT > body.json     (POST /v1/lookup body)
       lookup_values.py --search COUNT > body.json   (attribute search body)
"""
import json
import random
import sys

M = (1 << 64) - 1
TEXTS = 10_000_000
IPV4_RANGES = 1_000_000
IPV6_RANGES = 100_000


def mix64(x):
    x = (x + 0x9E3779B97F4A7C15) & M
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & M
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & M
    return x ^ (x >> 31)


def text_of(i):
    return "%016x%016x" % (mix64(i), mix64(i ^ 0xABCDEF))


def ipv4(a):
    return "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)


def ipv4_first(i):
    return (i << 12) + (mix64(i) & 2047)


def value(rng, hit):
    kind = rng.randrange(6)
    if kind == 0:  # IPv4
        i = rng.randrange(IPV4_RANGES)
        if hit:
            span = (mix64(i + 77) & 1023) + 1
            return ipv4(ipv4_first(i) + rng.randrange(span))
        return ipv4((i << 12) + 3500 + rng.randrange(596))
    if kind == 1:  # IPv6
        i = rng.randrange(IPV6_RANGES)
        prefix = "2001:db8" if hit else "2001:db9"
        return "%s:%x:%x::%x" % (prefix, i >> 16, i & 0xFFFF, rng.randrange(65536))
    if hit or kind == 2:  # digests: the only texts the database holds
        return text_of(rng.randrange(TEXTS) if hit else TEXTS + rng.randrange(1 << 40))
    n = rng.randrange(1 << 32)
    if kind == 3:
        return "host-%08x.example.net" % n
    if kind == 4:
        return "http://www-%08x.example.org/path/%d" % (n, n % 977)
    return "user%08x@example.com" % n


def values(count, seed=7):
    rng = random.Random(seed)
    return [value(rng, i % 10 == 0) for i in range(count)]


def main():
    args = sys.argv[1:]
    if args and args[0] in ("--post", "--search"):
        vs = values(int(args[1]))
        member = "values" if args[0] == "--post" else "value"
        sys.stdout.write(json.dumps({member: vs}))
    else:
        sys.stdout.write("\n".join(values(int(args[0]))) + "\n")


main()
