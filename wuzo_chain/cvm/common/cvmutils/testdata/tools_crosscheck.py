#!/usr/bin/python3
"""Writes name hashes of random dotted names computed with pycryptodome, one
"name NAME-HEX DIGEST-HEX" line each (the name as hex, since names may hold any byte), and
chain addresses with the prefix "IM" built from random machine addresses with hashlib, one
"coin ADDRESS-HEX CHAIN-ADDRESS-HEX" line each. Given a contract-ABI JSON file as well, it writes
the method id of each function, one "method NAME ID-HEX" line each, and the topic of each
event, one "event NAME TOPIC-HEX" line each, from signatures it makes of the elementary types.

Usage: tools_crosscheck.py OUT_FILE [ABI_FILE]
"""
import hashlib
import json
import random
import sys

from Cryptodome.Hash import keccak


def k(data):
    return keccak.new(digest_bits=256, data=data).digest()


def namehash(name):
    node = bytes(32)
    if not name:
        return node
    for label in reversed(name.split(b".")):
        node = k(node + k(label))
    return node


def main():
    rng = random.Random(41)
    alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"
    names = [b"", b"alice.im", b"a..b", b"im", b".", b"a.", b".a", b"Alice.IM"]
    for _ in range(200):
        labels = [bytes(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
                  for _ in range(rng.randrange(1, 6))]
        names.append(b".".join(labels))
    with open(sys.argv[1], "w") as out:
        for name in names:
            out.write(f"name {name.hex() or '-'} {namehash(name).hex()}\n")
        for _ in range(20):
            addr = bytes(rng.randrange(256) for _ in range(20))
            body = b"IM" + addr
            check = hashlib.sha256(hashlib.sha256(body).digest()).digest()[:4]
            out.write(f"coin {addr.hex()} {(body + check + bytes([2])).hex()}\n")
        if len(sys.argv) > 2:
            with open(sys.argv[2]) as f:
                entries = json.load(f)
            for e in entries:
                if e["type"] not in ("function", "event"):
                    continue
                sig = f"{e['name']}({','.join(a['type'] for a in e['inputs'])})".encode()
                digest = k(sig)
                if e["type"] == "function":
                    out.write(f"method {e['name']} {digest[:4].hex()}\n")
                else:
                    out.write(f"event {e['name']} {digest.hex()}\n")


if __name__ == "__main__":
    main()
