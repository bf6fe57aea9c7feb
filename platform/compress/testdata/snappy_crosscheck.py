"""Checks our S2 output against python3-snappy and writes python3-snappy's output for us.

Usage: snappy_crosscheck.py DIR. For every DIR/NAME.raw it expects DIR/NAME.ours.blk (our block)
and DIR/NAME.ours.s2 (our framed stream), checks that python3-snappy decodes both to the raw
bytes, and writes DIR/NAME.py.blk and DIR/NAME.py.sz (python3-snappy's block and framed stream
of the raw bytes) for the test to decode.
"""
import glob
import os
import sys

import snappy
import snappy.snappy as framing

_TABLE = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    _TABLE.append(c)


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = _TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


# Debian's build of the framing module's CRC helper fails on this Python; the framing code itself
# is untouched, only its checksum function is supplied.
assert crc32c(b"123456789") == 0xE3069283
framing._crc32c = crc32c

S2_ID = b"\xff\x06\x00\x00S2sTwO"
SNAPPY_ID = b"\xff\x06\x00\x00sNaPpY"

failed = False
for raw_path in sorted(glob.glob(os.path.join(sys.argv[1], "*.raw"))):
    base = raw_path[: -len(".raw")]
    name = os.path.basename(base)
    raw = open(raw_path, "rb").read()

    block = open(base + ".ours.blk", "rb").read()
    if snappy.uncompress(block) != raw:
        print(f"{name}: our block does not decode to the input")
        failed = True

    stream = open(base + ".ours.s2", "rb").read()
    if not stream.startswith(S2_ID):
        print(f"{name}: our stream does not start with the S2 identifier")
        failed = True
    # Snappy readers know only their own identifier; the chunks behind it are the same format.
    decoded = snappy.StreamDecompressor().decompress(SNAPPY_ID + stream[len(S2_ID):])
    if decoded != raw:
        print(f"{name}: our stream does not decode to the input")
        failed = True

    open(base + ".py.blk", "wb").write(snappy.compress(raw))
    open(base + ".py.sz", "wb").write(snappy.StreamCompressor().compress(raw))

sys.exit(1 if failed else 0)
