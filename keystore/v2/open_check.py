"""Recomputes a value at rest: check value, key and ciphertext, from password and salt."""
import hashlib
import sys

from Cryptodome.Cipher import AES

password, salt, rounds, check, key, cipher, value = open(sys.argv[1]).read().split()
password, salt = bytes.fromhex(password), bytes.fromhex(salt)
ok = True
if hashlib.pbkdf2_hmac("sha256", password, salt, int(rounds), 32).hex() != check:
    print("check value differs")
    ok = False
k = hashlib.pbkdf2_hmac("sha256", password, salt, 1, 32)
if k.hex() != key:
    print("key differs")
    ok = False
plain = bytes.fromhex(value)
n = 16 - len(plain) % 16
if AES.new(k, AES.MODE_CBC, iv=salt).encrypt(plain + bytes([n]) * n).hex() != cipher:
    print("ciphertext differs")
    ok = False
sys.exit(0 if ok else 1)
