#!/usr/bin/python3
"""Writes ledger_txs.golden: pay, reward and vote-reward transactions built by hand from their
byte forms, with their signing bytes, serialisation, id and Ed25519 signature.

Each transaction is signed by the key of a 32-byte seed of one repeated byte. Run from
anywhere: ./make_ledger_txs.py > ledger_txs.golden
"""

import hashlib
import struct

import nacl.signing


def u64(v):
    return struct.pack("<Q", v)


def magnitude(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


ADDR_A = bytes(range(1, 27))
ADDR_B = bytes(range(101, 127))

# name: class, seed byte, nonce, outputs (value, address, frozen height, domain, domain type),
# gas, lock height, payload, comment, the type's own fields (8 bytes little-endian each).
TXS = [
    ("pay", 4, 0x11, 7,
     [(100, ADDR_A, 0, b"", 0), (30, ADDR_B, 1000, b"bob.wz", 2)],
     500, 1300, b"pay", b"c", []),
    ("reward", 1, 0x22, 0,
     [(810000000, ADDR_A, 0, b"", 0), (50, ADDR_B, 500, b"", 0)],
     0, 301, b"", b"", [810000050]),
    ("vote_reward", 16, 0x33, 258,
     [(100, ADDR_A, 0, b"", 0)],
     500, 400, b"", b"", [10, 20]),
]


def vout_bytes(v):
    value, addr, frozen, domain, dtype = v
    return u64(value) + addr + u64(frozen) + u64(dtype) + domain


def main():
    for name, cls, seed, nonce, vouts, gas, lock, payload, comment, own in TXS:
        key = nacl.signing.SigningKey(bytes([seed]) * 32)
        puk = bytes(key.verify_key)
        outs = b"".join(vout_bytes(v) for v in vouts)
        tail = u64(gas) + u64(lock) + payload + comment
        extra = b"".join(u64(x) for x in own)
        sign_bytes = u64(cls) + u64(1) + u64(0) + u64(len(vouts)) + outs + tail + extra
        sig = key.sign(sign_bytes).signature
        tx_bytes = (u64(cls) + u64(1) + puk + sig + magnitude(nonce) + u64(len(vouts)) + outs +
                    tail + extra)
        txid = u64(cls) + hashlib.sha3_256(tx_bytes).digest()
        for field, value in [("puk", puk), ("sign_bytes", sign_bytes), ("sign", sig),
                             ("tx_bytes", tx_bytes), ("id", txid)]:
            print(name + "." + field, value.hex())


if __name__ == "__main__":
    main()
