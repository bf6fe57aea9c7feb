"""Checks lines of entropy, sentence and seed (passphrase "TREZOR") against python3-mnemonic."""
import sys

from mnemonic import Mnemonic

m = Mnemonic("english")
bad = 0
count = 0
for line in open(sys.argv[1], encoding="utf-8"):
    entropy, sentence, seed = line.rstrip("\n").split("\t")
    count += 1
    if m.to_mnemonic(bytes.fromhex(entropy)) != sentence:
        print("sentence differs for", entropy)
        bad += 1
    if bytes(m.to_entropy(sentence)).hex() != entropy:
        print("entropy differs for", entropy)
        bad += 1
    if Mnemonic.to_seed(sentence, "TREZOR").hex() != seed:
        print("seed differs for", entropy)
        bad += 1
sys.exit(1 if bad or count == 0 else 0)
