#!/usr/bin/python3
"""Writes pay_tx.golden: a signed pay transaction built by hand from its byte forms.

One input (nonce 256), two outputs (the second names a domain), gas, a lock height, a payload
and a comment, signed with the Ed25519 key of RFC 8032 section 7.1 test 1 by openssl. Run from
anywhere: ./make_pay_tx.py > pay_tx.golden
"""

import base64
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMAS = os.path.normpath(os.path.join(HERE, "..", "..", "protos"))

SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
PUK = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")


def u64(v):
    return struct.pack("<Q", v)


# The transaction's fields; the test builds the same one.
TYPE = 4
NONCE = 256
VOUTS = [
    # value, address, frozen height, domain, domain type
    (1000, bytes(range(1, 27)), 0, b"", 0),
    (2500, bytes(range(101, 127)), 7, b"alice.wz", 1),
]
GAS = 1000
LOCK_HEIGHT = 123456
PAYLOAD = b"hello"
COMMENT = b"note"


def vout_bytes(v):
    value, addr, frozen, domain, dtype = v
    return u64(value) + addr + u64(frozen) + u64(dtype) + domain


def tail():
    return u64(GAS) + u64(LOCK_HEIGHT) + PAYLOAD + COMMENT


def sign(msg, tmp):
    der = bytes.fromhex("302e020100300506032b657004220420") + SEED
    pem = os.path.join(tmp, "key.pem")
    with open(pem, "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\n")
        f.write(base64.b64encode(der).decode() + "\n")
        f.write("-----END PRIVATE KEY-----\n")
    inp = os.path.join(tmp, "msg.bin")
    with open(inp, "wb") as f:
        f.write(msg)
    return subprocess.run(
        ["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", inp],
        check=True, capture_output=True).stdout


def txpay(tmp, sig, txid):
    subprocess.run(["protoc", "-I", SCHEMAS, "--python_out", tmp, "txbase.proto",
                    "tx_pay.proto"], check=True)
    sys.path.insert(0, tmp)
    import tx_pay_pb2  # noqa: E402

    rec = tx_pay_pb2.TxPay()
    b = rec.TxBase
    b.Hash = txid
    b.Type = TYPE
    b.Vin_total = 1
    vin = b.Vin.add()
    vin.Puk = PUK
    vin.Sign = sig
    vin.Nonce = NONCE.to_bytes((NONCE.bit_length() + 7) // 8, "big")
    b.Vout_total = len(VOUTS)
    for value, addr, frozen, domain, dtype in VOUTS:
        o = b.Vout.add()
        o.Value = value
        o.Address = addr
        o.FrozenHeight = frozen
        o.Domain = domain
        o.DomainType = dtype
    b.Gas = GAS
    b.LockHeight = LOCK_HEIGHT
    b.Payload = PAYLOAD
    b.Comment = COMMENT
    return rec.SerializeToString()


def main():
    outs = b"".join(vout_bytes(v) for v in VOUTS)
    sign_bytes = u64(TYPE) + u64(1) + u64(0) + u64(len(VOUTS)) + outs + tail()
    with tempfile.TemporaryDirectory() as tmp:
        sig = sign(sign_bytes, tmp)
        nonce = NONCE.to_bytes((NONCE.bit_length() + 7) // 8, "big")
        tx_bytes = (u64(TYPE) + u64(1) + PUK + sig + nonce + u64(len(VOUTS)) + outs + tail())
        txid = u64(TYPE) + hashlib.sha3_256(tx_bytes).digest()
        pay = txpay(tmp, sig, txid)
    for name, value in [("puk", PUK), ("tx_bytes", tx_bytes), ("sign_bytes", sign_bytes),
                        ("sign", sig), ("id", txid), ("txpay", pay)]:
        print(name, value.hex())


if __name__ == "__main__":
    main()
