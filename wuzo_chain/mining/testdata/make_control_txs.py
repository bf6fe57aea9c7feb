#!/usr/bin/python3
"""Writes control_txs.golden: multisig, address-control and contract transactions built by hand
from their byte forms (signing bytes, serialisation, id, Ed25519 signatures), and the multisig
key vectors.

Keys are those of 32-byte seeds of one repeated byte, as in make_ledger_txs.py, whose byte
helpers this uses. Run: ./make_control_txs.py > control_txs.golden, or --check FILE.
"""

import hashlib
import os
import struct
import sys

import nacl.signing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_ledger_txs import ADDR_A, ADDR_B, magnitude, u64, vout_bytes  # noqa: E402


def key(seed):
    return nacl.signing.SigningKey(bytes([seed]) * 32)


def puk(seed):
    return bytes(key(seed).verify_key)


def multsign_key(rand_num, puks):
    return hashlib.sha256(magnitude(rand_num) + b"".join(puks)).digest()


def common(cls, nonce, vouts, gas, lock, payload, comment, in_key, in_sig):
    """The common signing bytes of input 0 and the common serialisation."""
    outs = b"".join(vout_bytes(v) for v in vouts)
    tail = u64(gas) + u64(lock) + payload + comment
    sign_bytes = u64(cls) + u64(1) + u64(0) + u64(len(vouts)) + outs + tail
    tx_bytes = (u64(cls) + u64(1) + in_key + in_sig + magnitude(nonce) + u64(len(vouts)) + outs +
                tail)
    return sign_bytes, tx_bytes


# ---- multisig (classes 44 to 46)

MEMBERS = [0x41, 0x42, 0x43]
MULT_ADDR = bytes(range(201, 227))


def multsign_addr():
    """Class 44: the creator (seed 0x40) signs index 0; members are listed by key only."""
    cls, rand_num, majority = 44, 258, 2
    fields = MULT_ADDR + magnitude(rand_num) + b"".join(puk(s) for s in MEMBERS)
    fields += struct.pack("<I", majority)
    vouts = [(100, ADDR_A, 0, b"", 0)]
    sb, _ = common(cls, 5, vouts, 500, 1300, b"", b"team", b"", b"")
    sign_bytes = sb + fields + u64(0)
    sig = key(0x40).sign(sign_bytes).signature
    _, tx = common(cls, 5, vouts, 500, 1300, b"", b"team", puk(0x40), sig)
    tx += fields
    yield from [("puk", puk(0x40)), ("sign_bytes", sign_bytes), ("sign", sig), ("tx_bytes", tx),
                ("id", u64(cls) + hashlib.sha3_256(tx).digest())]


def multsign_members(cls, fields):
    """Classes 45 and 46: the input carries the multisig key and no signature; member i signs
    its own position."""
    mkey = multsign_key(258, [puk(s) for s in MEMBERS])
    vouts = [(1000, ADDR_A, 0, b"", 0), (200, ADDR_B, 0, b"", 0)]
    sb, tx = common(cls, 3, vouts, 500, 1300, b"", b"", mkey, b"")
    tx += fields
    out = [("tx_bytes", tx), ("id", u64(cls) + hashlib.sha3_256(tx).digest())]
    for i, s in enumerate(MEMBERS):
        msg = sb + fields + u64(i)
        out += [("sign_bytes_%d" % i, msg), ("sign_%d" % i, key(s).sign(msg).signature)]
    return out


def multsign_pay():
    fields = MULT_ADDR + b"".join(puk(s) for s in MEMBERS)
    return multsign_members(45, fields)


def multsign_name():
    fields = (MULT_ADDR + b"".join(puk(s) for s in MEMBERS) + b"team.wz" + b"N" * 32 + b"\x07" * 4 +
              ADDR_B + b"\x09" * 4 + u64(1))
    return multsign_members(46, fields)


def multsign_keys():
    k1, k2 = puk(0x41), puk(0x42)
    yield ("k1", k1)
    yield ("k2", k2)
    yield ("rand0", hashlib.sha256(k1 + k2).digest())
    yield ("rand1", hashlib.sha256(b"\x01" + k1 + k2).digest())
    yield ("rand0_swapped", hashlib.sha256(k2 + k1).digest())


# ---- address control (classes 41 to 43): the signer (seed 0x51) signs the common signing bytes
# of its input followed by the type's fields.

def address_control(cls, fields):
    vouts = [(100, ADDR_A, 0, b"", 0)]
    sb, _ = common(cls, 9, vouts, 500, 1300, b"", b"", b"", b"")
    sign_bytes = sb + fields
    sig = key(0x51).sign(sign_bytes).signature
    _, tx = common(cls, 9, vouts, 500, 1300, b"", b"", puk(0x51), sig)
    tx += fields
    return [("sign_bytes", sign_bytes), ("sign", sig), ("tx_bytes", tx),
            ("id", u64(cls) + hashlib.sha3_256(tx).digest())]


def address_bind():
    return address_control(41, u64(1) + ADDR_B)


def address_transfer():
    return address_control(42, ADDR_B)


def address_frozen():
    return address_control(43, u64(0) + ADDR_B)


# ---- contract (class 20): the signer (seed 0x61) signs the common signing bytes of its input,
# then the action, the compressed source and ABI, the contract class and the gas price; the
# serialisation leaves the ABI out, so a changed ABI keeps the id.

def contract():
    cls, nonce, gas, lock = 20, 4, 2000, 1300
    action, source, abi, contract_class, gas_price = b"call", b"\x1f\x8bsrc", b"\x1f\x8babi", 1, 3
    payload = bytes.fromhex("a9059cbb") + bytes(12) + ADDR_B[:20] + (7).to_bytes(32, "big")
    vouts = [(10, ADDR_A, 0, b"", 0)]
    sb, _ = common(cls, nonce, vouts, gas, lock, payload, b"", b"", b"")
    sign_bytes = sb + action + source + abi + u64(contract_class) + u64(gas_price)
    sig = key(0x61).sign(sign_bytes).signature
    _, tx = common(cls, nonce, vouts, gas, lock, payload, b"", puk(0x61), sig)
    tx += action + source + u64(contract_class) + u64(gas_price)
    return [("puk", puk(0x61)), ("payload", payload), ("sign_bytes", sign_bytes), ("sign", sig),
            ("tx_bytes", tx), ("id", u64(cls) + hashlib.sha3_256(tx).digest())]


SECTIONS = [
    ("multsign_key", multsign_keys),
    ("multsign_addr", multsign_addr),
    ("multsign_pay", multsign_pay),
    ("multsign_name", multsign_name),
    ("address_bind", address_bind),
    ("address_transfer", address_transfer),
    ("address_frozen", address_frozen),
    ("contract", contract),
]


def lines():
    for name, make in SECTIONS:
        for field, value in make():
            yield name + "." + field + " " + value.hex()


def main():
    text = "".join(line + "\n" for line in lines())
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                sys.exit(sys.argv[2] + " differs from what the generator writes")
        return
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
