#!/usr/bin/python3
"""Writes staking_txs.golden: the deposit (2), its withdrawal (3), the revoke of a withdrawal (48),
the vote-in (7), the vote-out (8), the revoke of a vote withdrawal (49), the free-gas deposit
(47) and an NFT transfer (17) built by hand from their byte forms, with their signing bytes, serialisation, id and
Ed25519 signature.

Keys and the common part are made as make_ledger_txs.py makes them; each type's own fields
follow the common part in both the signing bytes and the serialisation. Run from anywhere:
./make_staking_txs.py > staking_txs.golden
"""

import hashlib
import os
import struct
import sys

import nacl.signing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_ledger_txs import ADDR_A, ADDR_B, magnitude, u64, vout_bytes  # noqa: E402


def u16(v):
    return struct.pack("<H", v)


PUK_W = bytes(nacl.signing.SigningKey(bytes([0x44]) * 32).verify_key)
RID = u64(3) + bytes(range(32))

# name: class, seed byte, nonce, outputs, gas, lock height, payload, the type's own bytes.
TXS = [
    ("deposit_in", 2, 0x44, 5, [(100000000000000, ADDR_A, 0, b"", 0)],
     1000, 301, b"node-a", PUK_W + u16(7)),
    ("deposit_out", 3, 0x44, 6, [(100000000000000, ADDR_A, 900, b"", 0)],
     1000, 302, b"", b""),
    ("revoke_deposit_out", 48, 0x44, 7, [(100000000000000, ADDR_B, 0, b"", 0)],
     1000, 303, b"node-a", PUK_W + u16(9) + RID),
    ("vote_in", 7, 0x55, 9, [(10000000000000, ADDR_A, 0, b"", 0)],
     1000, 304, b"community", ADDR_B + u16(1) + u16(20)),
    ("vote_out", 8, 0x55, 10, [(600, ADDR_A, 1200, b"", 0)],
     1000, 305, b"", ADDR_B + u16(2)),
    ("revoke_vote_in", 49, 0x55, 11, [(600, ADDR_A, 0, b"", 0)],
     1000, 306, b"light", ADDR_B + u16(2) + u16(0) + RID),
    ("deposit_free_gas", 47, 0x66, 12, [], 1000, 307, b"", ADDR_B + u64(5000000000)),
    ("nft", 17, 0x77, 13, [], 700, 308, b"", RID + ADDR_B + b"Cat" + b"CAT" + b"ipfs://c"),
]


def main():
    for name, cls, seed, nonce, vouts, gas, lock, payload, own in TXS:
        key = nacl.signing.SigningKey(bytes([seed]) * 32)
        puk = bytes(key.verify_key)
        outs = b"".join(vout_bytes(v) for v in vouts)
        tail = u64(gas) + u64(lock) + payload
        sign_bytes = u64(cls) + u64(1) + u64(0) + u64(len(vouts)) + outs + tail + own
        sig = key.sign(sign_bytes).signature
        tx_bytes = (u64(cls) + u64(1) + puk + sig + magnitude(nonce) + u64(len(vouts)) + outs +
                    tail + own)
        txid = u64(cls) + hashlib.sha3_256(tx_bytes).digest()
        for field, value in [("puk", puk), ("sign_bytes", sign_bytes), ("sign", sig),
                             ("tx_bytes", tx_bytes), ("id", txid)]:
            print(name + "." + field, value.hex())


if __name__ == "__main__":
    main()
