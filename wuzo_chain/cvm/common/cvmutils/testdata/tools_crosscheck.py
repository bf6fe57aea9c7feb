#!/usr/bin/python3
"""Writes name hashes of random dotted names computed with pycryptodome, one
"name-hex digest-hex" line each (the name as hex, since names may hold any byte).

Usage: tools_crosscheck.py OUT_FILE
"""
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
            out.write(f"{name.hex() or '-'} {namehash(name).hex()}\n")


if __name__ == "__main__":
    main()
