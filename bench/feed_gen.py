#!/usr/bin/env python3
"""Writes a JSON Lines threat feed of N indicators in the mix real feeds
have, for timing zavozer-db threat: mostly SHA-256 and MD5 digests, then
domains, URLs, IPv4 addresses and CIDR blocks, spread over a few feeds,
with tags on some and a share of values repeated from another feed (which
the build merges).

usage: feed_gen.py N [OUTPUT] [--seed S]

Deterministic for a given N and seed. OUTPUT defaults to standard output.
"""

import argparse
import random
import sys

# Share of each kind, in percent.
MIX = [("sha256", 40), ("md5", 20), ("domain", 15), ("url", 10),
       ("ipv4", 12), ("cidr", 3)]
FEEDS = ["abuse-partner", "sandbox", "honeypot", "dns-watch", "commercial"]
TAGS = ['["campaign-%d"]', '["actor-%d","phishing-kit"]', '["cve-2024-%d"]']
REPEAT_PERCENT = 5  # values given again by another feed
TAGGED_PERCENT = 20


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("n", type=int)
    p.add_argument("output", nargs="?")
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    rnd = random.Random(a.seed)
    bits = rnd.getrandbits
    kinds = []
    for kind, share in MIX:
        kinds += [kind] * share
    out = open(a.output, "w") if a.output else sys.stdout
    recent = []
    lines = []
    for i in range(a.n):
        if recent and rnd.randrange(100) < REPEAT_PERCENT:
            value = recent[rnd.randrange(len(recent))]
        else:
            kind = kinds[bits(7) % 100]
            if kind == "sha256":
                value = "%064x" % bits(256)
            elif kind == "md5":
                value = "%032x" % bits(128)
            elif kind == "domain":
                value = "h%x.%x.example" % (bits(32), bits(12))
            elif kind == "url":
                value = "http://d%x.example/p/%x?id=%d" % (bits(24), bits(40),
                                                          bits(16))
            elif kind == "ipv4":
                value = "%d.%d.%d.%d" % (bits(8) % 223 + 1, bits(8), bits(8),
                                         bits(8))
            else:
                prefix = 16 + bits(4)
                a4 = (bits(32) >> (32 - prefix)) << (32 - prefix)
                a4 = (a4 & 0x00FFFFFF) | ((bits(8) % 223 + 1) << 24)
                value = "%d.%d.%d.%d/%d" % (a4 >> 24, a4 >> 16 & 255,
                                            a4 >> 8 & 255, a4 & 255, prefix)
            if len(recent) < 4096:
                recent.append(value)
            else:
                recent[bits(12)] = value
        line = '{"value":"%s","confidence":%d,"feed":"%s"' % (
            value, bits(7), FEEDS[bits(8) % len(FEEDS)])
        if bits(7) % 100 < TAGGED_PERCENT:
            line += ',"tags":' + TAGS[i % 3] % bits(10)
        lines.append(line + "}\n")
        if len(lines) == 65536:
            out.write("".join(lines))
            lines.clear()
    out.write("".join(lines))
    out.close()


if __name__ == "__main__":
    main()
