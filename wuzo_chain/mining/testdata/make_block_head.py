#!/usr/bin/python3
"""Writes block_head.golden: block heads built by hand from the head byte table, hashed with
hashlib's SHA3-256 and signed with PyNaCl, and the event bloom of one item from pycryptodome's
Keccak-256.

The key is the Ed25519 key whose seed is 32 bytes 0x01. Run from anywhere:
./make_block_head.py > block_head.golden, or ./make_block_head.py --check block_head.golden.
"""

import hashlib
import struct
import sys

import nacl.signing
from Cryptodome.Hash import keccak

SEED = bytes([1]) * 32


def u64(v):
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def sha3(b):
    return hashlib.sha3_256(b).digest()


# The head's fields; the test builds the same one.
HEIGHT = 7
GROUP_HEIGHT = 3
PREV = sha3(b"prev")
TXS = [u64(4) + sha3(b"tx1"), u64(20) + sha3(b"tx2")]
NTX = len(TXS)
MERKLE = sha3(b"root")
TIME = 1767225600
WITNESS = bytes(range(0x30, 0x30 + 26))
EXT = [bytes([0xAA]) * 64, bytes([0xBB]) * 64]


def head_bytes(growth, ext):
    b = u64(HEIGHT) + u64(GROUP_HEIGHT)
    if growth:
        b += u64(growth)
    b += PREV + u64(NTX) + MERKLE + b"".join(TXS) + u64(TIME) + WITNESS + b"".join(ext)
    return b


def bloom(items):
    out = bytearray(256)
    bits = []
    for item in items:
        d = keccak.new(digest_bits=256, data=item).digest()
        for k in range(3):
            v = ((d[2 * k] << 8) | d[2 * k + 1]) & 2047
            bits.append(v)
            out[255 - v // 8] |= 1 << (v % 8)
    return bytes(out), bits


def lines():
    key = nacl.signing.SigningKey(SEED)
    out = ["puk " + key.verify_key.encode().hex()]
    for name, growth, ext in (("g0", 0, []), ("g1", 1, []), ("ext", 0, EXT)):
        b = head_bytes(growth, ext)
        out.append(f"head_{name} " + b.hex())
        out.append(f"hash_{name} " + sha3(b).hex())
        out.append(f"sign_{name} " + key.sign(b).signature.hex())
    hello, bits = bloom([b"hello"])
    out.append("bloom_hello " + hello.hex())
    out.append("bloom_hello_bits " + " ".join(str(v) for v in bits))
    return out


def main():
    text = "\n".join(lines()) + "\n"
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                sys.exit("block_head.golden differs from what the generator gives")
        return
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
