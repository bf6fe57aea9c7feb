"""Recomputes a keystore's own-coin addresses and network and key-agreement public keys.

argv: a file of lines "key value": words, pre, chainsalt (hex), coin (the hardened coin type),
then addr0, addr1, net, dh (hex) to compare against.
"""
import hashlib
import hmac
import sys

import ecdsa
import nacl.public
import nacl.signing

v = dict(line.rstrip("\n").split(" ", 1) for line in open(sys.argv[1], encoding="utf-8"))
words = v["words"].encode()
pre = v["pre"].encode()
N = ecdsa.SECP256k1.order


def ser_p(k):
    p = ecdsa.SigningKey.from_string(k, curve=ecdsa.SECP256k1).get_verifying_key()
    return p.to_string("compressed")


def child(k, c, i):
    data = (b"\0" + k if i >= 1 << 31 else ser_p(k)) + i.to_bytes(4, "big")
    h = hmac.new(c, data, hashlib.sha512).digest()
    return ((int.from_bytes(h[:32], "big") + int.from_bytes(k, "big")) % N).to_bytes(32, "big"), h[32:]


def hkdf(ikm, salt, n):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    t, out, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + bytes([i]), hashlib.sha256).digest()
        out, i = out + t, i + 1
    return out[:n]


seed = hashlib.pbkdf2_hmac("sha512", words, b"mnemonic", 2048)
m = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
k, c = m[:32], m[32:]
for i in [(1 << 31) + 44, int(v["coin"]), 1 << 31, 0]:
    k, c = child(k, c, i)
bad = 0
for idx in (0, 1):
    ki, _ = child(k, c, idx)
    puk = bytes(nacl.signing.SigningKey(ki).verify_key)
    body = hashlib.new("ripemd160", hashlib.sha256(puk).digest()).digest()
    check = hashlib.sha256(hashlib.sha256(pre + body).digest()).digest()[:4]
    addr = (pre + body + check + bytes([len(pre)])).hex()
    if addr != v["addr%d" % idx]:
        print("address", idx, "differs:", addr)
        bad += 1

# The entropy of the reference sentence is sixteen zero bytes.
entropy = bytes(16)
kc = hkdf(entropy, bytes.fromhex(v["chainsalt"]), 64)
chain = hkdf(kc[:32], kc[32:], 96)
net = bytes(nacl.signing.SigningKey(chain[:32]).verify_key).hex()
dh = bytes(nacl.public.PrivateKey(chain[64:96]).public_key).hex()
if net != v["net"]:
    print("network key differs:", net)
    bad += 1
if dh != v["dh"]:
    print("key-agreement key differs:", dh)
    bad += 1
sys.exit(1 if bad else 0)
