#!/usr/bin/python3
"""Writes Keccak-256 vectors computed by pycryptodome: one "input-hex digest-hex" line each.

Usage: keccak_crosscheck.py OUT_FILE
"""
import random
import sys

from Cryptodome.Hash import keccak


def main():
    rng = random.Random(20261215)
    lengths = [0, 1, 31, 32, 33, 135, 136, 137, 271, 272, 273, 1000]
    lengths += [rng.randrange(0, 1001) for _ in range(200)]
    with open(sys.argv[1], "w") as out:
        for n in lengths:
            data = bytes(rng.randrange(256) for _ in range(n))
            digest = keccak.new(digest_bits=256, data=data).hexdigest()
            out.write(f"{data.hex() or '-'} {digest}\n")


if __name__ == "__main__":
    main()
