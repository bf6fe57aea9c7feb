#!/usr/bin/python3
"""Writes swap_txs.golden: a two-step swap (class 37) built by hand from its byte forms: the
promoter's signing bytes, signature and id, and a receiver step's signing bytes, signature,
serialisation and id.

Keys, amounts and outputs are made as make_ledger_txs.py makes them. Run from anywhere:
./make_swap_txs.py > swap_txs.golden
"""

import hashlib
import os
import sys

import nacl.signing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_ledger_txs import ADDR_A, magnitude, u64, vout_bytes  # noqa: E402

CLS = 37
TOKEN_OUT = bytes([0x0A]) * 40
TOKEN_IN = b""
AMOUNT_OUT, AMOUNT_IN, LOCK_PROMOTER = 1000, 300, 500
NONCE, GAS, LOCK, DEAL = 7, 1000, 321, 150
VOUT_RECV = [(500, ADDR_A, 0, b"wz.a", 1)]


def main():
    promoter = nacl.signing.SigningKey(bytes([0x21]) * 32)
    receiver = nacl.signing.SigningKey(bytes([0x31]) * 32)
    puk_p, puk_r = bytes(promoter.verify_key), bytes(receiver.verify_key)
    terms = (TOKEN_OUT + TOKEN_IN + magnitude(AMOUNT_OUT) + magnitude(AMOUNT_IN) +
             u64(LOCK_PROMOTER) + puk_p)
    sign_p = promoter.sign(terms).signature
    id_p = u64(CLS) + hashlib.sha3_256(terms + sign_p).digest()

    outs_recv = b"".join(vout_bytes(v) for v in VOUT_RECV)
    tail = u64(GAS) + u64(LOCK)  # no payload, no comment
    own_signed = terms + sign_p + magnitude(DEAL) + outs_recv
    sign_bytes = u64(CLS) + u64(1) + u64(0) + u64(0) + tail + own_signed
    sign_r = receiver.sign(sign_bytes).signature
    # The receiver-side input: its key only, unsigned, nonce 0.
    vin_recv = puk_r
    tx_bytes = (u64(CLS) + u64(1) + puk_r + sign_r + magnitude(NONCE) + u64(0) + tail + terms +
                sign_p + magnitude(DEAL) + vin_recv + outs_recv)
    id_r = u64(CLS) + hashlib.sha3_256(tx_bytes).digest()
    for field, value in [("promoter.sign_bytes", terms), ("promoter.sign", sign_p),
                         ("promoter.id", id_p), ("receiver.sign_bytes", sign_bytes),
                         ("receiver.sign", sign_r), ("receiver.tx_bytes", tx_bytes),
                         ("receiver.id", id_r)]:
        print(field, value.hex())


if __name__ == "__main__":
    main()
